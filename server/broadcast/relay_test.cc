#include "server/broadcast/relay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "test/grpcharness/echo.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/client.h"

namespace vuvedu::server::broadcast {
namespace {

using grpcharness::Echo;
using EchoRelay = Relay<Echo>;

// The server side of the test: every stream call gets a queue and a relay that sends the
// events whose count is not negative, doubled.
struct Served {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Queue<Echo>>> queues;
  std::vector<std::shared_ptr<EchoRelay>> relays;
  int failed_sends = 0;

  std::shared_ptr<Queue<Echo>> WaitQueue(size_t i) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return queues.size() > i; });
    return queues.at(i);
  }
};

// Events whose count is odd "may block": their step goes through a worker thread.
void Register(grpc::Registry& r, std::shared_ptr<Served> served) {
  r.ServerStream(grpcharness::kEchoServerStream,
                 [served](grpc::ServerCall& call, const Echo& req,
                          grpc::ServerWriter<Echo>&) -> errors::Status {
                   auto queue = std::make_shared<Queue<Echo>>(static_cast<size_t>(req.count));
                   auto relay = EchoRelay::Start(
                       queue, call.Detach(),
                       [](const Echo& e) -> std::optional<std::string> {
                         if (e.count < 0) return std::nullopt;
                         return grpcharness::EncodeEcho(Echo{e.text, e.count * 2});
                       },
                       [served](bool ok) {
                         std::lock_guard lock(served->mu);
                         served->failed_sends += ok ? 0 : 1;
                       },
                       [](const Echo& e) { return e.count % 2 != 0; });
                   call.context().OnDone([relay] { relay->Stop(); });
                   std::lock_guard lock(served->mu);
                   served->queues.push_back(queue);
                   served->relays.push_back(relay);
                   served->cv.notify_all();
                   return {};
                 });
}

bool Push(Queue<Echo>& q, std::string text, int count) {
  return q.TryPush(std::make_shared<const Echo>(Echo{std::move(text), count}));
}

// Refused events, and events handed to a worker because their step may block, keep the order.
TEST(Relay, SendsTransformedEventsInOrderAndSkipsRefusedOnes) {
  auto served = std::make_shared<Served>();
  grpcharness::Harness h;
  Register(h.registry(), served);
  ASSERT_TRUE(h.Start());
  auto conn = h.Connect();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(30));
  auto stream =
      grpc::OpenServerStream(conn, grpcharness::kEchoServerStream, {.ctx = ctx}, Echo{"", 100});
  ASSERT_TRUE(stream);
  auto queue = served->WaitQueue(0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Push(*queue, "e", i % 5 == 4 ? -1 : i));
  }
  for (int i = 0; i < 20; ++i) {
    if (i % 5 == 4) continue;
    auto m = stream->Recv();
    ASSERT_TRUE(m && *m) << (m ? "end" : m.error().message());
    EXPECT_EQ((*m)->count, i * 2);
  }
  // The client going away stops the relay and ends the call on the server.
  cancel();
  served->relays.at(0)->StopAndWait();
  EXPECT_EQ(served->failed_sends, 0);
}

// With capacity 0 an event is taken only while the relay is idle; the relay, busy with a send,
// lets the queue refuse the rest.
TEST(Relay, AnIdleRelayTakesAnEventAtCapacityZero) {
  auto served = std::make_shared<Served>();
  grpcharness::Harness h;
  Register(h.registry(), served);
  ASSERT_TRUE(h.Start());
  auto conn = h.Connect();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(30));
  auto stream =
      grpc::OpenServerStream(conn, grpcharness::kEchoServerStream, {.ctx = ctx}, Echo{"", 0});
  ASSERT_TRUE(stream);
  auto queue = served->WaitQueue(0);
  bool taken = false;
  for (int i = 0; i < 2000 && !taken; ++i) {
    taken = Push(*queue, "zero", 21);
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(taken);
  auto m = stream->Recv();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->count, 42);
  cancel();
  served->relays.at(0)->StopAndWait();
}

}  // namespace
}  // namespace vuvedu::server::broadcast
