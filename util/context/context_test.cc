#include "util/context/context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vuvedu::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(1ms));
  EXPECT_EQ(ctx.OnDone([] { FAIL(); }), 0u);
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  int calls = 0;
  child.OnDone([&] { ++calls; });

  cancel_child();
  cancel_child();  // idempotent
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(errors::Is(*child.Err(), Canceled()));
  EXPECT_EQ(errors::CodeOf(*child.Err()), errors::Code::kCanceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err()->message(), "context canceled");
  auto [late, cancel_late] = WithCancel(parent);  // a child of an ended parent starts ended
  EXPECT_TRUE(late.Done());
}

// A time-out longer than the clock reaches ends at its last instant, not in the past.
TEST(Context, TimeoutsPastTheClocksRangeSaturate) {
  auto [ctx, cancel] = WithTimeout(Background(), Duration::max());
  EXPECT_EQ(ctx.Deadline(), Time::max());
  EXPECT_TRUE(ctx.WaitFor(10ms));                       // the wait ran its time
  auto [child, cancel_child] = WithTimeout(ctx, 20ms);  // an earlier deadline still counts
  EXPECT_FALSE(child.WaitFor(10s));
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, DeadlineEndsWaitsEarly) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  auto [child, cancel_child] = WithTimeout(ctx, 1h);  // a later deadline changes nothing
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  auto start = Clock::now();
  EXPECT_FALSE(child.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(errors::Is(*ctx.Err(), DeadlineExceeded()));
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  cancel();  // after the deadline, cancel keeps the first reason
  EXPECT_TRUE(errors::Is(*ctx.Err(), DeadlineExceeded()));

  auto [past, cancel_past] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, OnDoneRegistration) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> ran = 0;
  auto removed = ctx.OnDone([&] { ran += 10; });
  ctx.OnDone([&] { ran += 1; });
  EXPECT_TRUE(ctx.RemoveOnDone(removed));
  std::thread canceller([&] { cancel(); });
  ctx.Wait();
  canceller.join();
  EXPECT_EQ(ran, 1);
  ctx.OnDone([&] { ran += 100; });  // already ended: runs at once
  EXPECT_EQ(ran, 101);
}

TEST(Context, ValuesFollowTheChain) {
  auto [base, cancel] = WithCancel(Background());
  Context with_user = WithValue(base, "user", std::string("admin"));
  auto [child, cancel_child] = WithCancel(with_user);
  EXPECT_EQ(std::any_cast<std::string>(child.Value("user")), "admin");
  EXPECT_FALSE(child.Value("other").has_value());
  cancel();
  EXPECT_TRUE(with_user.Done());
  EXPECT_TRUE(child.Done());
}

// Exits with 0 when an interrupt cancels the interrupt context and its children.
[[noreturn]] void InterruptAndCheck() {
  Context ctx = InterruptContext();
  auto [child, cancel] = WithCancel(ctx);
  if (ctx.Done()) _exit(2);
  raise(SIGINT);
  if (child.WaitFor(60s)) _exit(3);
  if (!errors::Is(*ctx.Err(), Canceled())) _exit(4);
  if (!InterruptContext().Done()) _exit(5);
  _exit(0);
}

TEST(Context, InterruptCancels) {
  // The interrupt context is the process's and stays cancelled: the signal goes to a process of
  // its own, started afresh, so that the other tests of this program find it as it was.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InterruptAndCheck(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vuvedu::context
