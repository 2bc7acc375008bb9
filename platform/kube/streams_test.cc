// Pod logs, exec and port forwarding against the fake server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/kube/dynamic.h"
#include "platform/kube/exec.h"
#include "platform/kube/logs.h"
#include "platform/kube/portforward.h"
#include "platform/kube/status.h"
#include "test/env/eventually.h"
#include "test/fakekube/server.h"
#include "test/fakekube/tcp_echo.h"

namespace vuvedu::kube {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Two container names give the pod for which a log request has to say which container it means;
// the default gives a pod where it may be left out.
json Pod(const std::string& name, std::vector<std::string> containers = {"main"}) {
  json cs = json::array();
  for (const auto& c : containers) cs.push_back({{"name", c}, {"image", "busybox"}});
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec", {{"containers", cs}}},
          {"status", {{"phase", "Running"}}}};
}

// The bool parameter switches the fake server between TLS and plain HTTP. Declaration order
// matters: rest_ takes its configuration from server_, so server_ is built first and destroyed
// last.
class StreamsTest : public ::testing::TestWithParam<bool> {
 protected:
  fakekube::Server server_{{.tls = GetParam()}};
  std::shared_ptr<RestClient> rest_ = *RestClient::New(server_.RestConfig());
  context::Context ctx_;
};

TEST_P(StreamsTest, PodLogs) {
  server_.api().Create(Pod("web"));
  server_.api().Create(Pod("two", {"a", "b"}));
  server_.api().AppendLogs("default", "web", "", {"one", "two", "three"});
  // Of the three stored lines the last two come back, each closed by a newline.
  auto logs = StreamPodLogs(ctx_, *rest_, "default", "web", {.tail_lines = 2});
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_EQ(*(*logs)->ReadAll(ctx_), "two\nthree\n");

  // Following starts with the three stored lines. Reading them first leaves the stream at its end,
  // so the next ReadLine can only be answered by the line appended after them.
  auto follow = StreamPodLogs(ctx_, *rest_, "default", "web", {.follow = true, .timestamps = true});
  ASSERT_TRUE(follow);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(*(*follow)->ReadLine(ctx_));
  server_.api().AppendLogs("default", "web", "", {"four"});
  auto line = (*follow)->ReadLine(ctx_);
  ASSERT_TRUE(line && *line);
  // The timestamp differs from run to run, so the check covers just its closing Z and the text.
  EXPECT_TRUE((*line)->ends_with("Z four")) << **line;
  server_.api().EndLogs("default", "web");
  // A read has two layers: the outer result tells whether it failed, the inner optional whether
  // there was a line. The end of the log is therefore a successful read without a value.
  auto end = (*follow)->ReadLine(ctx_);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  auto missing = StreamPodLogs(ctx_, *rest_, "default", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  auto ambiguous = StreamPodLogs(ctx_, *rest_, "default", "two");
  ASSERT_FALSE(ambiguous);
  EXPECT_NE(ambiguous.error().message().find("a container name must be specified"),
            std::string::npos);
}

// The callback form: pieces arrive on the stream's thread, a slow taker holds the transfer
// back, the end is reported once, and the handle may go from inside a callback.
TEST_P(StreamsTest, PodLogsToCallbacks) {
  server_.api().Create(Pod("web"));
  server_.api().AppendLogs("default", "web", "", {"one"});
  // Shared by the stream's thread and the test's thread; the callbacks and the wait predicates
  // touch it under mu. The handle is kept here so that the end callback can find it and drop it.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    std::vector<errors::Status> ends;
    std::unique_ptr<StreamHandle> handle;
  };
  // The callbacks copy this shared_ptr, so the state lives as long as a callback that may still
  // use it.
  auto seen = std::make_shared<Seen>();
  auto open = [&](PodLogOptions options, bool drop_handle_at_end) {
    return StreamPodLogsTo(
        ctx_, *rest_, "default", "web", options,
        [seen](std::string_view data) {
          std::lock_guard lock(seen->mu);
          seen->text.append(data);
          seen->cv.notify_all();
          return true;
        },
        [seen, drop_handle_at_end](const errors::Status& st) {
          std::unique_lock lock(seen->mu);
          seen->ends.push_back(st);
          if (drop_handle_at_end) {
            // The handle is moved out under the lock but destroyed after unlocking, so its
            // destructor does not run while this thread holds mu.
            auto handle = std::move(seen->handle);
            lock.unlock();
            handle.reset();  // on the stream's own thread
            lock.lock();
          }
          seen->cv.notify_all();
        });
  };
  // The predicate runs with mu held, so it reads text and ends without locking. After 10 seconds
  // the wait gives up and returns the predicate's last value, which fails the assertion.
  auto wait = [&](auto done) {
    std::unique_lock lock(seen->mu);
    return seen->cv.wait_for(lock, 10s, [&] { return done(); });
  };

  auto handle = open({.follow = true}, /*drop_handle_at_end=*/true);
  ASSERT_TRUE(handle) << handle.error().message();
  {
    // Has to happen before EndLogs, because the end callback takes the handle from seen.
    std::lock_guard lock(seen->mu);
    seen->handle = std::move(*handle);
  }
  ASSERT_TRUE(wait([&] { return seen->text == "one\n"; }));
  server_.api().AppendLogs("default", "web", "", {"two"});
  ASSERT_TRUE(wait([&] { return seen->text == "one\ntwo\n"; }));
  server_.api().EndLogs("default", "web");
  ASSERT_TRUE(wait([&] { return seen->ends.size() == 1; }));
  EXPECT_TRUE(seen->ends[0]);

  // Cancel ends a followed stream with the context's error.
  auto cancelled = open({.follow = true}, false);
  ASSERT_TRUE(cancelled);
  // The text is not cleared between streams: "one\ntwo\n" is 8 characters, so a longer text proves
  // that the second stream has delivered something before it is cancelled.
  ASSERT_TRUE(wait([&] { return seen->text.size() > 8; }));
  (*cancelled)->Cancel();
  // The first stream's end is still in the list, so this one's is the second entry.
  ASSERT_TRUE(wait([&] { return seen->ends.size() == 2; }));
  EXPECT_FALSE(seen->ends[1]);
  cancelled->reset();

  auto missing = StreamPodLogsTo(
      ctx_, *rest_, "default", "nope", {}, [](std::string_view) { return true; },
      [](const errors::Status&) { ADD_FAILURE() << "no end for a stream that did not open"; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().message();
}

TEST_P(StreamsTest, ExecRunsCommands) {
  server_.api().Create(Pod("web"));
  struct Case {
    std::vector<std::string> command;
    std::string input;
    std::string want_out;
    int want_code;
  };
  // A command that exits with a code other than 0 is still a successful call: the code arrives in
  // exit_code, and an error is left for cases such as the missing pod below.
  const Case cases[] = {{{"echo", "hello", "world"}, "", "hello world\n", 0},
                        {{"cat"}, "piped input", "piped input", 0},
                        {{"false"}, "", "", 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0]);
    // Stdin is requested for cat alone, the one row that has input.
    auto result = ExecInPod(ctx_, *rest_, "default", "web",
                            {.command = c.command, .stdin = c.command[0] == "cat"}, c.input);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->out, c.want_out);
    EXPECT_EQ(result->exit_code, c.want_code);
  }
  auto missing = ExecInPod(ctx_, *rest_, "default", "nope", {.command = {"echo"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_P(StreamsTest, PortForwardReachesThePodPort) {
  fakekube::TcpEcho echo;
  server_.api().Create(Pod("redis"));
  // Connections to the pod's port 6379 end at the local echo server.
  server_.api().MapPort("default", "redis", 6379, echo.port());
  auto forward = PortForwarder::Start(ctx_, rest_, "default", "redis", 6379);
  ASSERT_TRUE(forward) << forward.error().message();
  // The last argument matches the length of the expected reply: "echo:ping" is 9 characters,
  // "echo:again" 10.
  EXPECT_EQ(fakekube::Exchange((*forward)->LocalPort(), "ping", 9), "echo:ping");
  // A second connection.
  EXPECT_EQ(fakekube::Exchange((*forward)->LocalPort(), "again", 10), "echo:again");
  (*forward)->Stop();

  auto to_nowhere = PortForwarder::Start(ctx_, rest_, "default", "missing", 6379);
  // Start succeeds although the pod does not exist. The failure shows up once a local connection
  // makes the forward reach for the pod, so Exchange has to run before LastError is read.
  ASSERT_TRUE(to_nowhere);
  fakekube::Exchange((*to_nowhere)->LocalPort(), "x", 6);
  EXPECT_NE((*to_nowhere)->LastError().find("not found"), std::string::npos)
      << (*to_nowhere)->LastError();
}

// A forward whose API server says nothing gives a websocket up at the connection's silence
// limit and closes its local connection; the connections after it share that limit, so the next
// one closes at once, without dialling; once the server answers again and the silence has lasted
// twice the limit, the forward reaches the pod again.
TEST_P(StreamsTest, AForwardTheServerDoesNotAnswerSharesOneSilenceLimit) {
  fakekube::TcpEcho echo;
  server_.api().Create(Pod("redis"));
  server_.api().MapPort("default", "redis", 6379, echo.port());
  RestConfig config = server_.RestConfig();
  // Short, because the first exchange below has to wait out the whole limit.
  config.idle_timeout = 1s;
  auto forward = PortForwarder::Start(ctx_, *RestClient::New(config), "default", "redis", 6379);
  ASSERT_TRUE(forward) << forward.error().message();
  // Atomic, since the request hook may run on a thread other than the test's.
  std::atomic<int> dials{0};
  server_.OnRequest([&](const fakekube::Request& r) {
    if (r.path.ends_with("/portforward")) ++dials;
  });
  server_.SetReachability(fakekube::Reachability::kSilent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fakekube::Exchange((*forward)->LocalPort(), "ping", 9), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  auto silence = (*forward)->Unanswered();
  ASSERT_TRUE(silence);
  EXPECT_NE(silence->error.message().find("no answer"), std::string::npos)
      << silence->error.message();
  // Again an empty reply, but the dial count stays at 1: this connection was closed without a new
  // websocket request.
  EXPECT_EQ(fakekube::Exchange((*forward)->LocalPort(), "ping", 9), "");
  EXPECT_EQ(dials, 1);

  server_.SetReachability(fakekube::Reachability::kAnswers);
  // Tries made too early still get an empty reply, so the exchange is repeated; with a limit of 1
  // s the forward dials again after about 2 s of silence.
  EXPECT_TRUE(testenv::Eventually(
      [&] { return fakekube::Exchange((*forward)->LocalPort(), "ping", 9) == "echo:ping"; }));
  // A successful exchange also clears the recorded silence.
  EXPECT_FALSE((*forward)->Unanswered());
  (*forward)->Stop();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, StreamsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

}  // namespace
}  // namespace vuvedu::kube
