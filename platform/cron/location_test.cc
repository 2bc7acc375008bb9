/*
 * Checks the zone lookup against the system's own zdump tool and checks how bad names and damaged
 * files are refused. The first test turns zdump's output into expected offsets and span edges, and
 * compares them with what At returns on both sides of each clock change. It needs zdump and the
 * installed zone files; the cases reach from the 1940s to 2401, so both the transition table and
 * the footer rule are exercised.
 */
#include "platform/cron/location.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace vuvedu::cron {
namespace {

struct Change {
  std::chrono::sys_seconds at;
  int offset;
  bool dst;
};

// The instants on either side of each clock change in [from, to), as `zdump -v` reports them.
std::vector<Change> Zdump(const std::string& zone, int from, int to) {
  std::string command =
      "zdump -v -c " + std::to_string(from) + "," + std::to_string(to) + " " + zone;
  std::vector<Change> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line = buffer;
    // Lines without these markers carry no usable instant and are passed over. The zone's name
    // opens the line, so the UTC date lies between its length and " UT = ".
    size_t ut = line.find(" UT = ");
    size_t gmtoff = line.find("gmtoff=");
    size_t isdst = line.find("isdst=");
    if (ut == std::string::npos || gmtoff == std::string::npos) continue;
    std::tm tm{};
    std::string when = line.substr(zone.size(), ut - zone.size());
    if (strptime(when.c_str(), " %a %b %d %H:%M:%S %Y", &tm) == nullptr) continue;
    // timegm reads the broken-down time as UTC; mktime would apply the machine's own zone.
    out.push_back({std::chrono::sys_seconds{std::chrono::seconds{timegm(&tm)}},
                   std::stoi(line.substr(gmtoff + 7)), line[isdst + 6] == '1'});
  }
  pclose(pipe);
  return out;
}

TEST(LocationTest, MatchesZdump) {
  struct Case {
    const char* zone;
    int from, to;
    size_t min_changes;  // zdump prints two lines per change
  };
  const Case cases[] = {
      {"America/New_York", 2024, 2026, 8}, {"Europe/Berlin", 2024, 2026, 8},
      {"Australia/Sydney", 2024, 2026, 8}, {"Europe/Dublin", 2024, 2026, 8},
      {"Pacific/Chatham", 2024, 2026, 8},  {"America/Sao_Paulo", 2017, 2021, 4},
      {"Asia/Kolkata", 1940, 1946, 4},     {"Europe/Berlin", 2095, 2097, 8},
      {"America/New_York", 2400, 2402, 8}, {"Australia/Sydney", 2199, 2201, 8},
      {"America/Santiago", 2090, 2092, 8}, {"Europe/London", 1968, 1972, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.from));
    auto zone = LoadLocation(c.zone);
    ASSERT_TRUE(zone) << zone.error().message();
    auto changes = Zdump(c.zone, c.from, c.to);
    // Without a minimum, a missing zdump or an empty answer would let the loop below run zero
    // times and the test pass.
    ASSERT_GE(changes.size(), c.min_changes);
    for (size_t i = 0; i < changes.size(); ++i) {
      const Change& want = changes[i];
      Span got = (*zone)->At(want.at);
      EXPECT_EQ(got.offset.count(), want.offset) << want.at.time_since_epoch().count();
      EXPECT_EQ(got.dst, want.dst) << want.at.time_since_epoch().count();
      // A span includes its first instant and excludes its end, so the last second before a change
      // must give an end exactly one second later.
      EXPECT_TRUE(got.begin <= want.at && want.at < got.end);
      // The second line of each pair is the first instant of the new span.
      if (i % 2 == 1) { EXPECT_EQ(got.begin, want.at); }
      if (i % 2 == 0) { EXPECT_EQ(got.end, want.at + std::chrono::seconds{1}); }
    }
  }
}

TEST(LocationTest, NamesAndBadFiles) {
  // Compares pointers: both names must lead to the one shared UTC zone.
  EXPECT_EQ(*LoadLocation(""), UTC());
  EXPECT_EQ(*LoadLocation("UTC"), UTC());
  EXPECT_EQ(LoadLocation("Mars/Olympus").error().message(), "unknown time zone Mars/Olympus");
  EXPECT_EQ(LoadLocation("../../etc/passwd").error().message(), "invalid location name");
  EXPECT_EQ(LoadLocation("/etc/localtime").error().message(), "invalid location name");
  EXPECT_TRUE(LoadLocation("Local"));
  // The same zone is loaded once.
  EXPECT_EQ(*LoadLocation("Europe/Paris"), *LoadLocation("Europe/Paris"));

  std::ifstream in("/usr/share/zoneinfo/Europe/Paris", std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  std::string file = data.str();
  ASSERT_TRUE(Zone::Parse("Paris", file));
  // The cuts fall before the magic, inside the header, right after the 44-byte header (4 + 16 + 6
  // * 4), and at two places further into the file.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{44}, file.size() / 3, file.size() / 2 + 1}) {
    EXPECT_FALSE(Zone::Parse("Paris", file.substr(0, cut))) << cut;
  }
  EXPECT_FALSE(Zone::Parse("Paris", "TZjf" + file.substr(4)));
}

}  // namespace
}  // namespace vuvedu::cron
