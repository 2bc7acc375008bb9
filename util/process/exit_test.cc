#include "util/process/exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace vuvedu::process {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

class ExitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct Noisy {
  ~Noisy() { std::fputs("static destroyed\n", stderr); }
};

// What is written stays written; what would run under the threads that still work does not.
TEST_F(ExitDeathTest, FlushesAndRunsOnlyTheQuickExitHandlers) {
  EXPECT_EXIT(
      {
        static char buffer[4096];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);  // nothing reaches the fd by itself
        std::cerr.unsetf(std::ios::unitbuf);
        static Noisy noisy;
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        // Straight to the descriptor, as such handlers write: nothing flushes after them.
        std::at_quick_exit([] {
          constexpr char kLine[] = "quick-exit handler ran\n";
          [[maybe_unused]] auto n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
        });
        std::fputs("from stdio\n", stderr);
        std::cerr << "from a stream\n";
        Exit(20);
      },
      ::testing::ExitedWithCode(20),
      AllOf(HasSubstr("from stdio\nfrom a stream\n"), HasSubstr("quick-exit handler ran"),
            Not(HasSubstr("\nexit handler ran")), Not(HasSubstr("static destroyed"))));
}

TEST_F(ExitDeathTest, AForcedStatusWins) {
  EXPECT_EXIT(
      {
        ForceExitStatus(130);
        Exit(0);
      },
      ::testing::ExitedWithCode(130), "");
}

// A second thread that ends the process while the first is ending it waits for that end.
TEST_F(ExitDeathTest, OnlyTheFirstThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        ASSERT_TRUE(ClaimExit());
        ASSERT_TRUE(ClaimExit());  // the owner may ask again
        std::atomic<bool> started{false};
        std::thread([&] {
          EXPECT_FALSE(ClaimExit());
          started = true;
          Exit(3);
        }).detach();
        while (!started) std::this_thread::yield();
        Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace vuvedu::process
