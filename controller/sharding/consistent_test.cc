#include "controller/sharding/consistent.h"

#include <gtest/gtest.h>

#include <map>

namespace vuvedu::controller::sharding {
namespace {

// The ring's points as the test computes them: "<host><i>" for i below 1000, later hosts
// taking the points whose texts earlier hosts share.
std::map<uint64_t, std::string> Points(const std::vector<std::string>& hosts) {
  std::map<uint64_t, std::string> points;
  for (const auto& host : hosts) {
    for (int i = 0; i < 1000; ++i) points[Consistent::Hash(host + std::to_string(i))] = host;
  }
  return points;
}

// The owner of the first point after `from` (wrapping) that `skip` does not own.
std::string NextOwnerBesides(const std::map<uint64_t, std::string>& points, uint64_t from,
                             const std::string& skip) {
  auto it = points.upper_bound(from);
  while (true) {
    if (it == points.end()) it = points.begin();
    if (it->second != skip) return it->second;
    ++it;
  }
}

TEST(ConsistentTest, HashIsTheLittleEndianHeadOfBlake2b512) {
  // BLAKE2b-512 of "" begins 78 6a 02 f7 42 01 59 03.
  EXPECT_EQ(Consistent::Hash(""), 0x03590142f7026a78ULL);
}

TEST(ConsistentTest, EmptySingleAndRepeatedHosts) {
  Consistent ring;
  auto none = ring.GetLeast("cluster");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no hosts added");
  EXPECT_TRUE(errors::Is(none.error(), ErrNoRingHosts()));

  ring.Add("0");
  ring.UpdateLoad("0", 1000);  // a lone host is under the bound whatever its load
  for (const char* key : {"a", "b", "c"}) EXPECT_EQ(*ring.GetLeast(key), "0");

  ring.Add("1");
  ring.UpdateLoad("1", 5);
  ring.Add("1");  // kept as it is, load included
  ring.UpdateLoad("never-added", 7);
  // With loads 1000 and 5 (total 1005, average 502, bound 628) host 1 takes every key.
  for (const char* key : {"a", "b", "c"}) EXPECT_EQ(*ring.GetLeast(key), "1");
}

TEST(ConsistentTest, LaterHostsTakeSharedPointTexts) {
  Consistent ring;
  std::vector<std::string> hosts;
  for (int i = 0; i <= 11; ++i) {
    hosts.push_back(std::to_string(i));
    ring.Add(hosts.back());
  }
  EXPECT_EQ(ring.Owner(Consistent::Hash("111")), "11");
  EXPECT_EQ(ring.Owner(Consistent::Hash("10")), "1");
}

TEST(ConsistentTest, WalksPastExactPointsAndLoadedHosts) {
  Consistent ring;
  std::vector<std::string> hosts = {"0", "1", "2"};
  for (const auto& h : hosts) ring.Add(h);
  auto points = Points(hosts);

  // A key that is a point text of host 0 hashes exactly to that point: the next point decides.
  for (int i = 0; i < 1000; ++i) {
    std::string key = "0" + std::to_string(i);
    uint64_t h = Consistent::Hash(key);
    auto next = points.upper_bound(h);
    if (next == points.end()) next = points.begin();
    if (next->second == "0") continue;
    EXPECT_EQ(*ring.GetLeast(key), next->second) << key;
    break;
  }

  // Loads 2, 0, 0: total 2, average 1, bound 2, so host 0 is passed over.
  ring.UpdateLoad("0", 2);
  int checked = 0;
  for (int i = 0; checked < 5; ++i) {
    std::string key = "cluster-" + std::to_string(i);
    uint64_t h = Consistent::Hash(key);
    auto first = points.upper_bound(h);
    if (first == points.end()) first = points.begin();
    if (first->second != "0") continue;
    EXPECT_EQ(*ring.GetLeast(key), NextOwnerBesides(points, h, "0")) << key;
    ++checked;
  }
  // Loads 2, 1, 1: total 4, average 1, bound 2: host 0 is still full, the others are not.
  ring.UpdateLoad("1", 1);
  ring.UpdateLoad("2", 1);
  for (int i = 0; i < 20; ++i) EXPECT_NE(*ring.GetLeast("k" + std::to_string(i)), "0");
}

}  // namespace
}  // namespace vuvedu::controller::sharding
