#include "util/cpu/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace vuvedu::cpu {
namespace {

// A thread confined to one processor sees one, whatever the machine has; the mask is restored
// afterwards.
TEST(UsableProcessors, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  const std::size_t all = UsableProcessors();
  EXPECT_GE(all, 1u);
  EXPECT_EQ(all, static_cast<std::size_t>(CPU_COUNT(&saved)));

  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &saved)) first = i;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t confined = UsableProcessors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(confined, 1u);
}

}  // namespace
}  // namespace vuvedu::cpu
