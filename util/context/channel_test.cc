/*
 * Checks order, blocking and wake-up of Channel. Helper threads send, cancel or close while the
 * test's own thread waits. They are jthreads declared after the channel, so they are joined before
 * it is destroyed.
 */
#include "util/context/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vuvedu::context {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenDrainsAfterClose) {
  Channel<std::string> ch;
  EXPECT_TRUE(ch.Send("a"));
  EXPECT_TRUE(ch.Send("b"));
  ch.Close();
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.TryRecv(), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

// The refused TrySend drops its 2, so the producer starts again at 2; receiving 1 to 50 leaves
// expected at 51.
TEST(Channel, BoundedBlocksSenders) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::jthread producer([&] {
    for (int i = 2; i <= 50; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  int expected = 1;
  while (auto v = ch.Recv()) {
    EXPECT_EQ(*v, expected++);
    EXPECT_LE(ch.Size(), 1u);
  }
  EXPECT_EQ(expected, 51);
}

TEST(Channel, ContextEndsWaits) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  EXPECT_TRUE(ctx.Done());

  ASSERT_TRUE(ch.Send(1));
  // ctx has already ended and would not wait, so the blocked send gets a context of its own.
  auto [send_ctx, cancel_send] = WithCancel(Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    cancel_send();
  });
  EXPECT_FALSE(ch.Send(send_ctx, 2));  // full until cancelled
  EXPECT_EQ(ch.Recv(ctx), 1);          // queued values still come out of an ended context
}

TEST(Channel, CloseWakesReceivers) {
  Channel<int> ch;
  // The sleep lets Recv block first; the result is the same if Close wins.
  std::jthread closer([&] {
    std::this_thread::sleep_for(10ms);
    ch.Close();
  });
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_TRUE(ch.Closed());
}

}  // namespace
}  // namespace vuvedu::context
