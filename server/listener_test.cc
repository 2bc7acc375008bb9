/*
 * Checks StartListener with real local sockets: the port it reports, and how long it keeps trying
 * on a busy one.
 */
#include "server/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace vuvedu::server {
namespace {

TEST(StartListenerTest, PortZeroTakesAFreePortAndAGivenPortIsUsedAsItIs) {
  auto free = StartListener("localhost", 0);
  ASSERT_TRUE(free) << free.error().message();
  const int port = (*free)->Port();
  EXPECT_GT(port, 0);
  // The port has to be given up before the second listen can ask for the same number.
  ASSERT_TRUE((*free)->Close());
  auto again = StartListener("localhost", port);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Port(), port);
}

TEST(StartListenerTest, ABusyPortIsTriedFiveTimesOverAboutTwoSeconds) {
  // Held until the test ends, so all five tries meet a busy port.
  auto taken = StartListener("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  const auto start = std::chrono::steady_clock::now();
  auto second = StartListener("127.0.0.1", (*taken)->Port());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(),
              ::testing::MatchesRegex("listen tcp 127.0.0.1:[0-9]+: Address already in use"));
  // Four pauses of 500 ms, each lengthened by up to a tenth.
  EXPECT_GE(took, std::chrono::milliseconds(2000));
  // The pauses add up to about 2200 ms at most; the rest is room for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(2600));
}

}  // namespace
}  // namespace vuvedu::server
