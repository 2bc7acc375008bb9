#include "util/grpc/server.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/env/eventually.h"
#include "test/grpcharness/echo.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/client.h"

namespace vuvedu::grpc {
namespace {

using grpcharness::Echo;

Registry EchoRegistry() {
  Registry r;
  r.Unary(grpcharness::kEchoUnary, [](ServerCall&, const Echo& e) -> errors::Result<Echo> {
    return Echo{e.text + "!", e.count};
  });
  return r;
}

// Front ends that speak JSON (the REST gateway) convert through the handler's message types.
TEST(Registry, JSONConversionsAndLookup) {
  Registry registry = EchoRegistry();
  const MethodHandler* h = registry.Find("/test.EchoService/Unary");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(registry.Find("/test.EchoService/Nope"), nullptr);
  auto bytes = h->request_from_json({{"text", "a"}, {"count", 3}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, grpcharness::EncodeEcho(Echo{"a", 3}));
  auto json = h->response_to_json(*bytes);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["text"], "a");
  EXPECT_EQ(registry.MethodNames(), std::vector<std::string>{"/test.EchoService/Unary"});
}

// A handler that throws with no recovery step around it still fails its call, with a generic
// text rather than the exception's.
TEST(Server, AThrowingHandlerFailsItsCallWithoutItsText) {
  grpcharness::Harness h;
  h.registry().Unary(grpcharness::kEchoUnary, [](ServerCall&, const Echo&) -> errors::Result<Echo> {
    throw std::runtime_error("token=abc123");
  });
  ASSERT_TRUE(h.Start());
  auto got = Invoke(h.Connect(), grpcharness::kEchoUnary, {}, Echo{"x", 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kInternal);
  EXPECT_EQ(StatusMessage(got.error()), kRecoveredPanicMessage);
}

// An error text longer than a peer takes in its trailers reaches the client cut, with a note,
// instead of ending the connection; one that fits arrives whole.
TEST(Server, LongStatusMessagesReachTheClientCut) {
  grpcharness::Harness h;
  h.registry().Unary(grpcharness::kEchoUnary, [](ServerCall&, const Echo& e) -> errors::Result<Echo> {
    std::string text;
    for (int i = 0; text.size() < static_cast<size_t>(e.count); ++i)
      text += "line " + std::to_string(i) + " \"quoted\" ü\n";
    return errors::Fail(errors::Error(errors::Code::kInvalidArgument, text));
  });
  ASSERT_TRUE(h.Start());
  auto conn = h.Connect();
  auto small = Invoke(conn, grpcharness::kEchoUnary, {}, Echo{"x", 100});
  ASSERT_FALSE(small);
  EXPECT_TRUE(StatusMessage(small.error()).starts_with("line 0 \"quoted\" ü\nline 1"));
  EXPECT_EQ(StatusMessage(small.error()).find("not shown"), std::string::npos);
  for (int size : {20 << 10, 2 << 20}) {
    SCOPED_TRACE(size);
    auto big = Invoke(conn, grpcharness::kEchoUnary, {}, Echo{"x", size});
    ASSERT_FALSE(big);
    EXPECT_EQ(errors::CodeOf(big.error()), errors::Code::kInvalidArgument);
    const std::string message = StatusMessage(big.error());
    EXPECT_TRUE(message.starts_with("line 0 ")) << message.substr(0, 100);
    EXPECT_NE(message.find("more bytes not shown: too long for a gRPC status)"), std::string::npos);
    EXPECT_LT(message.size(), 8u << 10);
  }
}

// --- Detached server streams -----------------------------------------------------------------

// The detached streams of a test, fed from a thread of the test's own.
struct Streams {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<AsyncServerWriter<Echo>>> open;
  std::atomic<int> finished{0};

  void Add(std::shared_ptr<AsyncServerWriter<Echo>> w) {
    std::lock_guard lock(mu);
    open.push_back(std::move(w));
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return open.size() >= n; });
  }
  std::shared_ptr<AsyncServerWriter<Echo>> At(size_t i) {
    std::lock_guard lock(mu);
    return open.at(i);
  }
};

// A watch-like handler: sends one message on its own thread, detaches, and finishes when the
// call's context ends.
void RegisterDetaching(Registry& r, std::shared_ptr<Streams> streams) {
  r.ServerStream(
      grpcharness::kEchoServerStream,
      [streams](ServerCall& call, const Echo& req, ServerWriter<Echo>& out) -> errors::Status {
        if (req.text == "fail") return errors::Fail("refused at once");
        if (auto st = out.Send(Echo{"initial", 0}); !st) return st;
        auto async = out.Detach();
        call.context().OnDone([async, streams] {
          async->Finish({});
          ++streams->finished;
        });
        streams->Add(async);
        return {};
      });
}

// Sends one message through a detached writer and waits until it is done.
bool SendAndWait(AsyncServerWriter<Echo>& w, const Echo& m) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> result;
  w.Send(m, [&](bool ok) {
    std::lock_guard lock(mu);
    result = ok;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return result.has_value(); });
  return *result;
}

size_t ThreadCount() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

TEST(DetachedStream, SendsFromAnotherThreadAfterTheHandlerReturned) {
  auto streams = std::make_shared<Streams>();
  grpcharness::Harness h;
  RegisterDetaching(h.registry(), streams);
  ASSERT_TRUE(h.Start());
  auto conn = h.Connect();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(30));
  auto stream = OpenServerStream(conn, grpcharness::kEchoServerStream, {.ctx = ctx}, Echo{"w", 0});
  ASSERT_TRUE(stream) << stream.error().message();
  auto first = stream->Recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->text, "initial");
  ASSERT_TRUE(streams->WaitFor(1));
  auto writer = streams->At(0);
  std::thread([&] {
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(SendAndWait(*writer, Echo{"later", i}));
    writer->Finish({});
  }).join();
  for (int i = 1; i <= 3; ++i) {
    auto m = stream->Recv();
    ASSERT_TRUE(m && *m) << (m ? "end" : m.error().message());
    EXPECT_EQ((*m)->count, i);
  }
  auto end = stream->Recv();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_FALSE(*end);  // finished with OK
  // After the end, sends are refused.
  EXPECT_FALSE(SendAndWait(*writer, Echo{"too late", 9}));
  cancel();
}

// Idle detached streams hold no thread; cancelling them ends each through its context.
TEST(DetachedStream, IdleStreamsHoldNoThreadAndEndWhenTheClientGoes) {
  auto streams = std::make_shared<Streams>();
  grpcharness::Harness h;
  RegisterDetaching(h.registry(), streams);
  ASSERT_TRUE(h.Start());
  auto conn = h.Connect();
  // One stream first, so that the library's own threads have started.
  auto [warm_ctx, warm_cancel] = context::WithCancel(context::Background());
  auto warm = OpenServerStream(conn, grpcharness::kEchoServerStream, {.ctx = warm_ctx}, Echo{});
  ASSERT_TRUE(warm && warm->Recv());
  ASSERT_TRUE(streams->WaitFor(1));
  const size_t before = ThreadCount();

  constexpr int kStreams = 60;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::vector<StreamReader<Echo>> open;
  for (int i = 0; i < kStreams; ++i) {
    auto s = OpenServerStream(conn, grpcharness::kEchoServerStream, {.ctx = ctx}, Echo{});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Recv());
    open.push_back(std::move(*s));
  }
  ASSERT_TRUE(streams->WaitFor(kStreams + 1));
  const size_t during = ThreadCount();
  EXPECT_LT(during, before + kStreams / 3) << "before " << before << ", during " << during;

  cancel();
  warm_cancel();
  testenv::Eventually([&] { return streams->finished >= kStreams + 1; }, std::chrono::seconds(60));
  EXPECT_EQ(streams->finished, kStreams + 1);
}

// A handler that fails before it detaches ends its call with the failure as usual; the server
// shutting down ends detached streams through their contexts.
// A failed call's error may pass on a URL written with a password (a repository's, as a user
// wrote it): the client reads it hidden, whether the handler returned the error or a detached
// stream ended with it.
TEST(Server, FailedCallsHidePasswordsWrittenIntoURLs) {
  auto streams = std::make_shared<Streams>();
  grpcharness::Harness h;
  RegisterDetaching(h.registry(), streams);
  h.registry().Unary(
      grpcharness::kEchoUnary, [](ServerCall&, const Echo& e) -> errors::Result<Echo> {
        return errors::Fail(
            errors::Error(errors::Code::kNotFound, "repository not found: " + e.text));
      });
  ASSERT_TRUE(h.Start());
  auto conn = h.Connect();
  auto unary = Invoke(conn, grpcharness::kEchoUnary, {}, Echo{"https://u:pw@h/r.git", 0});
  ASSERT_FALSE(unary);
  EXPECT_EQ(errors::CodeOf(unary.error()), errors::Code::kNotFound);
  EXPECT_EQ(StatusMessage(unary.error()), "repository not found: https://u:xxxxx@h/r.git");

  auto stream = OpenServerStream(conn, grpcharness::kEchoServerStream, {}, Echo{});
  ASSERT_TRUE(stream && stream->Recv());
  ASSERT_TRUE(streams->WaitFor(1));
  streams->At(0)->Finish(errors::Fail("lost https://u:pa/ss@h/r.git"));
  auto end = stream->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(StatusMessage(end.error()), "lost https://u:xxxxx@h/r.git");
}

TEST(DetachedStream, FailuresAndShutdown) {
  auto streams = std::make_shared<Streams>();
  grpcharness::Harness h;
  RegisterDetaching(h.registry(), streams);
  ASSERT_TRUE(h.Start());
  auto conn = h.Connect();
  auto failed = OpenServerStream(conn, grpcharness::kEchoServerStream, {}, Echo{"fail", 0});
  ASSERT_TRUE(failed);
  auto m = failed->Recv();
  ASSERT_FALSE(m);
  EXPECT_EQ(StatusMessage(m.error()), "refused at once");

  auto open = OpenServerStream(conn, grpcharness::kEchoServerStream, {}, Echo{});
  ASSERT_TRUE(open && open->Recv());
  ASSERT_TRUE(streams->WaitFor(1));
  h.Stop();
  EXPECT_EQ(streams->finished, 1);
}

// A transport that can send only from the handler's thread, as some front ends do.
class BlockingTransport final : public ServerTransport {
 public:
  explicit BlockingTransport(std::string request) : request_(std::move(request)) {}
  errors::Result<std::optional<std::string>> Recv() override {
    if (read_) return std::optional<std::string>();
    read_ = true;
    return std::optional<std::string>(request_);
  }
  errors::Status Send(const std::string& message) override {
    EXPECT_EQ(std::this_thread::get_id(), handler_thread_);
    sent.push_back(grpcharness::DecodeEcho(message)->text);
    return {};
  }
  void AddHeader(const std::string&, const std::string&) override {}
  std::thread::id handler_thread_;
  std::vector<std::string> sent;

 private:
  std::string request_;
  bool read_ = false;
};

TEST(DetachedStream, ATransportWithoutDetachServesTheStreamOnTheHandlersThread) {
  auto streams = std::make_shared<Streams>();
  Registry registry;
  RegisterDetaching(registry, streams);
  int hooked = 0;
  registry.AddInterceptor([&](ServerCall& call, const Next& next) {
    call.OnSend([&] { ++hooked; });
    return next(call);
  });
  BlockingTransport transport(grpcharness::EncodeEcho(Echo{"w", 0}));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  errors::Status result;
  std::thread handler([&] {
    transport.handler_thread_ = std::this_thread::get_id();
    ServerCall call(grpcharness::kEchoServerStream.info, ctx, {}, "peer", &transport);
    result = registry.Dispatch(call);
  });
  ASSERT_TRUE(streams->WaitFor(1));
  EXPECT_TRUE(SendAndWait(*streams->At(0), Echo{"later", 1}));
  cancel();  // the handler's OnDone finishes the stream
  handler.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(transport.sent, (std::vector<std::string>{"initial", "later"}));
  EXPECT_EQ(hooked, 2);
}

}  // namespace
}  // namespace vuvedu::grpc
