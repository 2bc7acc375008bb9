/*
 * Checks how a handler turns add, update and delete notifications into events and fans them out to
 * subscriber queues, and how those queues behave by themselves. The handler tests call OnAdd,
 * OnUpdate or OnDelete and then look at queue contents, filter calls or captured logs. They expect
 * delivery to be finished when the notification call returns, so they read the queues right
 * afterwards without waiting. Two tests start threads: one needs a receiver blocked in Recv, the
 * other mixes senders with changing subscriptions.
 */
#include "server/broadcast/broadcast.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "test/env/log_capture.h"

namespace vuvedu::server::broadcast {
namespace {

using namespace std::chrono_literals;

struct Obj {
  std::string name;
  int version = 0;
};
struct Event {
  std::string type;
  Obj obj;
};
using TestHandler = Handler<Obj, Event>;
using EventQueue = Queue<Event>;

std::unique_ptr<TestHandler> NewTestHandler() {
  return std::make_unique<TestHandler>(
      [](const Obj& o, std::string_view type) {
        return Event{std::string(type), o};
      },
      [](const Obj& o) {
        return log::Fields{{"name", o.name}};
      });
}

// Empties the queue into strings such as "ADDED x", oldest first; the version is left out, so
// tests compare type and name alone.
std::vector<std::string> Drain(EventQueue& q) {
  std::vector<std::string> out;
  // Recv looks at the queued items before it considers the context, so a context that has already
  // ended still yields them, while an empty queue returns nullopt at once instead of hanging the
  // test.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  while (q.Size() > 0) {
    auto e = q.Recv(ctx);
    if (!e) break;
    out.push_back((*e)->type + " " + (*e)->obj.name);
  }
  return out;
}

TEST(Handler, DeliversEachNotificationAsItsEventTypeToEverySubscriber) {
  auto h = NewTestHandler();
  auto a = std::make_shared<EventQueue>(10);
  auto b = std::make_shared<EventQueue>(10);
  auto unsub_a = h->Subscribe(a);
  auto unsub_b = h->Subscribe(b);
  h->OnAdd({"x"}, true);
  h->OnUpdate({"x", 1}, {"x", 1});  // a resync of an unchanged object still counts
  h->OnDelete({"x"});
  const std::vector<std::string> want = {"ADDED x", "MODIFIED x", "DELETED x"};
  EXPECT_EQ(Drain(*a), want);
  EXPECT_EQ(Drain(*b), want);
}

TEST(Handler, FiltersRunInOrderAndTheFirstRefusalStops) {
  auto h = NewTestHandler();
  auto q = std::make_shared<EventQueue>(10);
  int second_calls = 0;
  auto unsub = h->Subscribe(q, {[](const Event& e) { return e.obj.name == "wanted"; },
                                [&](const Event&) {
                                  ++second_calls;
                                  return true;
                                }});
  h->OnAdd({"other"}, false);
  // The first filter refused "other", so the second, which counts its calls, must not have run.
  EXPECT_EQ(second_calls, 0);
  h->OnAdd({"wanted"}, false);
  EXPECT_EQ(second_calls, 1);
  EXPECT_EQ(Drain(*q), std::vector<std::string>{"ADDED wanted"});
}

TEST(Handler, UnsubscribingKeepsTheOthersInOrderAndIsIdempotent) {
  auto h = NewTestHandler();
  std::vector<std::string> order;
  std::vector<std::function<void()>> unsub;
  std::vector<std::shared_ptr<EventQueue>> queues;
  for (int i = 0; i < 3; ++i) {
    queues.push_back(std::make_shared<EventQueue>(10));
    // Each filter records its subscriber's number, which shows the order across subscribers; the
    // separate queues could not. The loop variable is captured by value so that each filter keeps
    // its own number.
    unsub.push_back(h->Subscribe(queues.back(), {[&order, i](const Event&) {
                                   order.push_back(std::to_string(i));
                                   return true;
                                 }}));
  }
  unsub[1]();
  // The repeated call must not remove a neighbour that moved into the freed place: subscribers 0
  // and 2 remain.
  unsub[1]();
  EXPECT_EQ(h->SubscriberCount(), 2u);
  h->OnAdd({"x"}, false);
  EXPECT_EQ(order, (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(queues[1]->Size(), 0u);
}

// A full queue loses every further event, one warning each, and does not hold up the others.
TEST(Handler, AFullQueueDropsWithAWarningPerEvent) {
  testenv::LogCapture logs;
  auto h = NewTestHandler();
  auto small = std::make_shared<EventQueue>(2);
  auto big = std::make_shared<EventQueue>(10);
  auto u1 = h->Subscribe(small);
  auto u2 = h->Subscribe(big);
  // The small queue takes app0 and app1 and refuses app2, app3 and app4, hence three warnings; the
  // big one has room for all five.
  for (int i = 0; i < 5; ++i) h->OnAdd({"app" + std::to_string(i)}, false);
  EXPECT_EQ(small->Size(), 2u);
  EXPECT_EQ(big->Size(), 5u);
  EXPECT_EQ(logs.Count("unable to send event notification"), 3u);
  // app4 is the last event dropped, so the log has to tell which object was lost, not merely that
  // something was.
  EXPECT_TRUE(logs.Contains("app4"));
  // After reading, there is room again.
  Drain(*small);
  h->OnAdd({"later"}, false);
  EXPECT_EQ(Drain(*small), std::vector<std::string>{"ADDED later"});
}

TEST(Handler, WithoutSubscribersNothingIsBuiltOrLogged) {
  testenv::LogCapture logs;
  int built = 0;
  // Built by hand rather than with NewTestHandler so that the event function can count its calls.
  TestHandler h(
      [&](const Obj& o, std::string_view type) {
        ++built;
        return Event{std::string(type), o};
      },
      [](const Obj&) { return log::Fields{}; });
  h.OnAdd({"x"}, false);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(logs.Text(), "");
}

// Capacity 0: an event is taken only by a receiver waiting at that moment.
TEST(Queue, CapacityZeroHandsOverOnlyToAWaitingReceiver) {
  auto h = NewTestHandler();
  auto q = std::make_shared<EventQueue>(0);
  auto unsub = h->Subscribe(q);
  // With capacity 0 and no receiver, the queue's check is 0 >= 0 + 0, so the event is refused.
  h->OnAdd({"nobody-waits"}, false);
  EXPECT_EQ(q->Size(), 0u);

  // The async policy matters: a deferred task would not start during the offering loop, so no
  // receiver would ever be waiting. The 10s limit turns a lost hand-over into "none" instead of a
  // hang.
  auto received = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 10s);
    auto e = q->Recv(ctx);
    cancel();
    return e ? (*e)->obj.name : std::string("none");
  });
  // Offer until the receiver is waiting and takes it.
  for (int i = 0; i < 1000 && received.wait_for(5ms) != std::future_status::ready; ++i) {
    // Refused until Recv raises the waiting count to 1; then 0 >= 0 + 1 is false and the event
    // goes in.
    h->OnAdd({"taken"}, false);
  }
  EXPECT_EQ(received.get(), "taken");
  // Further offers cannot leave a second event behind: until the receiver wakes, 1 >= 0 + 1
  // refuses them, and it lowers the waiting count and takes the event under one lock.
  EXPECT_EQ(q->Size(), 0u);
}

TEST(Queue, NotifyRunsOnceWhenAnEventArrivesForAnIdleReceiver) {
  EventQueue q(0);
  int notified = 0;
  // Finding nothing registers the function and counts the receiver as waiting, which makes room
  // for exactly one event.
  EXPECT_FALSE(q.NextOrNotify([&] { ++notified; }));
  EXPECT_TRUE(q.TryPush(std::make_shared<const Event>(Event{"ADDED", {"a"}})));
  // The receiver is busy until it asks again: nothing more fits with capacity 0.
  EXPECT_FALSE(q.TryPush(std::make_shared<const Event>(Event{"ADDED", {"b"}})));
  EXPECT_EQ(notified, 1);
  // An event is queued, so it is returned directly and this function is not registered.
  auto next = q.NextOrNotify([&] { ++notified; });
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->obj.name, "a");
  // The queue is empty again, so this call does register; CancelNotify must then take back both
  // the function and the waiting count, or "c" would be accepted.
  EXPECT_FALSE(q.NextOrNotify([&] { ++notified; }));
  q.CancelNotify();
  EXPECT_FALSE(q.TryPush(std::make_shared<const Event>(Event{"ADDED", {"c"}})));
  EXPECT_EQ(notified, 1);
}

TEST(Queue, RecvEndsWithItsContext) {
  EventQueue q(5);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 50ms);
  EXPECT_FALSE(q.Recv(ctx));
  cancel();
}

// The informer glue: objects that do not decode are ignored; the rest reach the subscribers.
TEST(InformerHandler, IgnoresObjectsOfAnotherType) {
  auto h = NewTestHandler();
  auto q = std::make_shared<EventQueue>(10);
  auto unsub = h->Subscribe(q);
  auto glue = InformerHandler<Obj, Event>(*h, [](const nlohmann::json& j) -> std::optional<Obj> {
    if (!j.contains("name")) return std::nullopt;
    return Obj{j["name"].get<std::string>()};
  });
  auto good = std::make_shared<const nlohmann::json>(nlohmann::json{{"name", "a"}});
  auto bad = std::make_shared<const nlohmann::json>(nlohmann::json{{"other", 1}});
  glue.on_add(good, true);
  glue.on_delete(bad);
  // The same object serves as old and new state and still gives a MODIFIED event.
  glue.on_update(good, good);
  EXPECT_EQ(Drain(*q), (std::vector<std::string>{"ADDED a", "MODIFIED a"}));
}

// Many informer threads against subscribers that come and go: nothing is lost for a
// subscriber whose queue has room, and nothing crashes.
TEST(Handler, ConcurrentDeliveryAndSubscription) {
  testenv::LogCapture logs;  // the churning subscribers drop events
  auto h = NewTestHandler();
  // Far above the 4 * 2000 = 8000 events sent, so a smaller final size can only mean a lost
  // delivery, not a full queue.
  auto steady = std::make_shared<EventQueue>(100000);
  auto unsub = h->Subscribe(steady);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto q = std::make_shared<EventQueue>(1);
      auto u = h->Subscribe(q);
      u();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) h->OnUpdate({"x"}, {"x"});
    });
  }
  // Senders are joined before the stop flag is set, so subscriptions keep changing for as long as
  // events are being delivered.
  for (auto& s : senders) s.join();
  stop = true;
  churn.join();
  EXPECT_EQ(steady->Size(), 8000u);
}

}  // namespace
}  // namespace vuvedu::server::broadcast
