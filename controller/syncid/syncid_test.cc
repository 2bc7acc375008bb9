/*
 * Checks the padding of Format and the ids Generate yields, first singly and then from four
 * threads at once.
 */
#include "controller/syncid/syncid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <thread>
#include <vector>

namespace vuvedu::controller::syncid {
namespace {

TEST(SyncIDTest, NumbersGrowPastFiveDigitsAndEveryIdIsUnique) {
  EXPECT_EQ(Format(1, "abcde"), "00001-abcde");
  EXPECT_EQ(Format(99999, "abcde"), "99999-abcde");
  EXPECT_EQ(Format(100000, "abcde"), "100000-abcde");

  auto first = Generate();
  ASSERT_TRUE(first) << first.error().message();
  // Five digits, a hyphen and five letters make 11 characters.
  ASSERT_EQ(first->size(), 11u) << *first;
  EXPECT_EQ((*first)[5], '-');
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isdigit((*first)[i])) << *first;
  for (int i = 6; i < 11; ++i) EXPECT_TRUE(std::isalpha((*first)[i])) << *first;

  // Ids from many threads at once are all different and all numbered after the first.
  std::vector<std::string> ids(400);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ids, t] {
      // Each thread fills its own 100 slots, thread 1 those from 100 to 199, so the vector needs
      // no lock.
      for (int i = 0; i < 100; ++i) ids[t * 100 + i] = *Generate();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> numbers;
  for (const auto& id : ids) {
    std::string number = id.substr(0, id.find('-'));
    // Compares text, which agrees with numeric order while both numbers are padded to five digits.
    EXPECT_GT(number, first->substr(0, 5));
    numbers.insert(number);
  }
  EXPECT_EQ(numbers.size(), ids.size());
}

}  // namespace
}  // namespace vuvedu::controller::syncid
