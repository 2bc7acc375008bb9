/*
 * Checks cron parsing, the search for the next start, and zone loading. One helper reads UTC text
 * into a clock time and another prints the result, so the search table compares plain strings.
 * Separate tests probe both ends of the clock's range, compare exact error texts, and check the
 * winter and summer offsets of a loaded zone.
 */
#include "platform/cron/cron.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/cron/location.h"

namespace vuvedu::cron {
namespace {

// Reads the text as UTC. The check is the non-fatal kind because GoogleTest's fatal assertions
// cannot be used in a function that returns a value.
Schedule::Time At(const std::string& text) {
  std::istringstream in(text);
  date::sys_seconds tp;
  in >> date::parse("%Y-%m-%d %H:%M:%S", tp);
  EXPECT_FALSE(in.fail()) << text;
  return Schedule::Time(tp);
}

// Floors to seconds because the date library would otherwise print the clock's fraction after %S.
// The word "never" lets one string column hold both outcomes.
std::string Format(std::optional<Schedule::Time> t) {
  if (!t) return "never";
  return date::format("%Y-%m-%d %H:%M:%S", date::floor<std::chrono::seconds>(*t));
}

TEST(CronTest, Next) {
  struct Case {
    std::string expr;
    std::string after;
    std::string want;  // UTC
  };
  const Case cases[] = {
      {"0 * * * *", "2026-01-05 10:00:00", "2026-01-05 11:00:00"},  // strictly after
      {"0 * * * *", "2026-01-05 09:59:59", "2026-01-05 10:00:00"},
      {"*/15 9-17 * * mon-fri", "2026-01-09 17:50:00", "2026-01-12 09:00:00"},  // Fri -> Mon
      {"30 23 31 * *", "2026-02-01 00:00:00", "2026-03-31 23:30:00"},  // skips short months
      {"0 0 29 2 *", "2026-01-01 00:00:00", "2028-02-29 00:00:00"},    // leap day
      {"0 0 30 2 *", "2026-01-01 00:00:00", "never"},
      {"0 0 13 * FRI", "2026-02-01 00:00:00", "2026-02-06 00:00:00"},  // either day field
      {"0 0 * * 7", "2026-01-01 00:00:00", "2026-01-04 00:00:00"},     // 7 is Sunday
      {"5/20 0 1 jan,jul *", "2026-06-30 00:00:00", "2026-07-01 00:05:00"},
      {"0 12 */2 * *", "2026-01-02 00:00:00", "2026-01-03 12:00:00"},
      // The schedule's own zone, across the spring-forward change (CET -> CEST on March 29).
      {"CRON_TZ=Europe/Berlin 0 9 * * *", "2026-03-28 09:00:00", "2026-03-29 07:00:00"},
      // 02:30 never shows on the clock that day: the next 02:30 is Monday's.
      {"TZ=Europe/Berlin 30 2 * * *", "2026-03-28 12:00:00", "2026-03-30 00:30:00"},
      {"CRON_TZ=America/New_York 30 2 * * *", "2026-03-08 05:00:00", "2026-03-09 06:30:00"},
      {"CRON_TZ=America/New_York 0 * * * *", "2026-03-08 06:30:00", "2026-03-08 07:00:00"},
      // Clocks going back repeat 02:00-03:00 in Berlin and 01:00-02:00 in New York: each
      // repeated start runs twice, once per offset.
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2026-10-25 00:00:00", "2026-10-25 00:30:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2026-10-25 00:30:00", "2026-10-25 01:30:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2026-10-25 01:30:00", "2026-10-26 01:30:00"},
      {"CRON_TZ=America/New_York 0 * * * *", "2026-11-01 04:30:00", "2026-11-01 05:00:00"},
      {"CRON_TZ=America/New_York 0 * * * *", "2026-11-01 05:45:00", "2026-11-01 06:00:00"},
      {"CRON_TZ=America/New_York 0 * * * *", "2026-11-01 06:00:00", "2026-11-01 07:00:00"},
      // Steps beyond the field's range select the start alone, however large.
      {"1/2147483647 * * * *", "2026-01-05 10:00:00", "2026-01-05 10:01:00"},
      {"1/2147483647 * * * *", "2026-01-05 10:01:00", "2026-01-05 11:01:00"},
      {"0 */2147483647 * * *", "2026-01-05 10:00:00", "2026-01-06 00:00:00"},
      {"0 0 1 2/2147483647 *", "2026-01-01 00:00:00", "2026-02-01 00:00:00"},
      {"0 0 * * 1/2147483647", "2026-01-01 00:00:00", "2026-01-05 00:00:00"},
      {"0-59/60 * * * *", "2026-01-05 10:00:00", "2026-01-05 11:00:00"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share the same checks.
    SCOPED_TRACE(c.expr + " after " + c.after);
    auto schedule = Parse(c.expr);
    // Fatal, because the next line uses the parsed schedule.
    ASSERT_TRUE(schedule) << schedule.error().message();
    EXPECT_EQ(Format(schedule->Next(At(c.after))), c.want);
  }
}

TEST(CronTest, NextAtTheEdgesOfTheClock) {
  using Time = Schedule::Time;
  // The leap-day expression makes the search run for years from the clock's minimum. With a 64-bit
  // nanosecond clock that is September 1677, and February 1680 is the first leap day after it.
  for (const char* expr :
       {"0 * * * *", "CRON_TZ=America/New_York 0 * * * *", "CRON_TZ=Asia/Tokyo 0 0 29 2 *"}) {
    SCOPED_TRACE(expr);
    auto schedule = Parse(expr);
    ASSERT_TRUE(schedule) << schedule.error().message();
    auto first = schedule->Next(Time::min());
    ASSERT_TRUE(first);
    // The exact instant depends on the clock's range, so only the strict ordering is checked.
    EXPECT_GT(*first, Time::min());
    EXPECT_FALSE(schedule->Next(Time::max()));
    // With 64-bit nanoseconds the clock ends at 23:47:16 UTC on April 11, 2262. Half an hour
    // earlier is 23:17, and the next full hour already lies past the end, so the result must be
    // empty and not a wrapped time.
    EXPECT_FALSE(schedule->Next(Time::max() - std::chrono::minutes(30)));
  }
}

TEST(CronTest, ParseErrors) {
  struct Case {
    std::string expr;
    std::string want;
  };
  // A lone value is both start and end of its range, which decides the wording: 60 in the minute
  // field fails the upper check as an end, and 0 in the day field fails the lower check as a
  // beginning. The count errors quote the text that was split.
  const Case cases[] = {
      {"", "empty spec string"},
      {"0 * * * * *", "expected exactly 5 fields, found 6: 0 * * * * *"},
      {"* * * *", "expected exactly 5 fields, found 4: * * * *"},
      {"@hourly", "descriptors are not accepted: @hourly"},
      {"CRON_TZ=Mars/Base 0 * * * *",
       "provided bad location Mars/Base: unknown time zone Mars/Base"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"x * * * *", "failed to parse int from x: invalid syntax"},
      {"0 * * foo *", "failed to parse int from foo: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto schedule = Parse(c.expr);
    // Fatal, so that error() is read only after a failed parse.
    ASSERT_FALSE(schedule);
    EXPECT_EQ(schedule.error().message(), c.want);
  }
}

TEST(CronTest, LoadLocation) {
  ASSERT_TRUE(LoadLocation(""));
  // Compares pointers: the empty name and "UTC" must both yield the very zone object that UTC()
  // returns.
  EXPECT_EQ(*LoadLocation(""), UTC());
  EXPECT_EQ(*LoadLocation("UTC"), UTC());
  auto berlin = LoadLocation("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // One zone gives two offsets, one hour in January and two in July, so the lookup has to depend
  // on the instant.
  EXPECT_EQ(OffsetAt(*berlin, At("2026-01-15 12:00:00")), std::chrono::hours(1));
  EXPECT_EQ(OffsetAt(*berlin, At("2026-07-15 12:00:00")), std::chrono::hours(2));
  // A name that is a relative path must fail, just like the unknown zone after it.
  EXPECT_FALSE(LoadLocation("../etc/passwd"));
  EXPECT_FALSE(LoadLocation("Nowhere/City"));
}

}  // namespace
}  // namespace vuvedu::cron
