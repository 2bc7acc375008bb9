/*
 * Checks how points in time are written as text and how RFC 3339 text is read back, mostly through
 * tables of inputs and expected results. One instant with a 120 ms fraction runs through both
 * directions, so truncation, dropped zeros and offsets are judged against the same value. The
 * local-zone test changes TZ for the whole process and restores it before it ends.
 */
#include "util/duration/rfc3339.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace vuvedu::duration {
namespace {

using namespace std::chrono;

// 2024-05-01T12:30:05.120000000Z
Time Sample() { return Time(sys_days(2024y / May / 1) + 12h + 30min + 5s + 120ms); }

TEST(FormatTime, Layouts) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const Time t = Sample();
  // The year day is 122 because 2024 is a leap year: 31 + 29 + 31 + 30 + 1. "Jane Monkey" must
  // come back unchanged although its words begin with the elements "Jan" and "Mon".
  const Case cases[] = {
      {"rfc3339", FormatRFC3339(t), "2024-05-01T12:30:05Z"},
      {"nano", FormatRFC3339Nano(t), "2024-05-01T12:30:05.12Z"},
      {"nano whole second", FormatRFC3339Nano(Time(sys_days(2024y / May / 1))),
       "2024-05-01T00:00:00Z"},
      {"go default", FormatGoTime(t), "2024-05-01 12:30:05.12 +0000 UTC"},
      {"go default whole", FormatGoTime(Time(sys_days(1999y / December / 31) + 23h)),
       "1999-12-31 23:00:00 +0000 UTC"},
      {"fixed fraction", FormatLayout(t, "15:04:05.000"), "12:30:05.120"},
      {"comma fraction", FormatLayout(t, "05,000000"), "05,120000"},
      {"names", FormatLayout(t, "Mon Jan _2 3:04PM 2006"), "Wed May  1 12:30PM 2024"},
      {"long names", FormatLayout(t, "Monday, January 2, 06"), "Wednesday, May 1, 24"},
      {"numeric offsets", FormatLayout(t, "-0700 -07:00 -07 Z0700"), "+0000 +00:00 +00 Z"},
      {"year day", FormatLayout(t, "002 __2"), "122 122"},
      {"not tokens", FormatLayout(t, "Jane Monkey"), "Jane Monkey"},
      {"before epoch", FormatRFC3339(Time(sys_days(1969y / December / 31) + 23h + 59min + 59s)),
       "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FormatTime, LocalZone) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  // POSIX counts offsets west of Greenwich as positive, so "-02:30" is ahead of UTC and 12:30:05
  // becomes 15:00:05.
  setenv("TZ", "XST-02:30", 1);
  tzset();
  EXPECT_EQ(FormatLayout(Sample(), kRFC3339, Zone::kLocal), "2024-05-01T15:00:05+02:30");
  EXPECT_EQ(FormatGoTime(Sample(), Zone::kLocal), "2024-05-01 15:00:05.12 +0230 XST");
  // A failed EXPECT_EQ does not end the test, so this restore still runs.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ParseRFC3339, Accepts) {
  struct Case {
    std::string in;
    Time want;
  };
  // A positive offset is subtracted to reach UTC (14:30 - 02:00 = 12:30) and a negative one added
  // (10:00 + 02:30 = 12:30). The 1ns row compiles only where the system clock's tick is that fine.
  const Case cases[] = {
      {"2024-05-01T12:30:05Z", Time(sys_days(2024y / May / 1) + 12h + 30min + 5s)},
      {"2024-05-01T12:30:05.12Z", Sample()},
      {"2024-05-01T14:30:05.120+02:00", Sample()},
      {"2024-05-01T10:00:05.12-02:30", Sample()},
      {"2024-05-01T12:30:05.000000001Z", Time(sys_days(2024y / May / 1) + 12h + 30min + 5s + 1ns)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    // Stops the test before the dereference below could touch an absent value.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(FormatRFC3339Nano(ParseRFC3339(FormatRFC3339Nano(Sample())).value()),
            "2024-05-01T12:30:05.12Z");
}

TEST(ParseRFC3339, Rejects) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Years 1600 and 3000 lie outside what a signed 64-bit count of nanoseconds from 1970 can hold,
  // roughly 1677 to 2262.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-05-01",
       R"(parsing time "2024-05-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2024-05-01T12:30:05",
       R"(parsing time "2024-05-01T12:30:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-05-01T12:30:05Zjunk",
       R"(parsing time "2024-05-01T12:30:05Zjunk": extra text: "junk")"},
      {"2024-02-30T12:30:05Z", R"(parsing time "2024-02-30T12:30:05Z": day out of range)"},
      {"2024-05-01T25:30:05Z", R"(parsing time "2024-05-01T25:30:05Z": hour out of range)"},
      {"3000-01-01T00:00:00Z", R"(parsing time "3000-01-01T00:00:00Z": year out of range)"},
      {"1600-01-01T00:00:00Z", R"(parsing time "1600-01-01T00:00:00Z": year out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::duration
