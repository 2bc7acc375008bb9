/*
 * Checks the sandbox's os.time and os.date through scripts, and the formatter behind os.date by
 * direct calls. Tests that depend on local time hold a TimeZone object, which changes the TZ
 * variable of the whole process until its scope ends. The threaded test asks only for UTC dates
 * with the '!' prefix, so it neither needs nor changes that setting.
 */
#include "util/lua/safe_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "util/lua/lua.h"
#include "util/lua/lua_testing.h"

namespace vuvedu::lua {
namespace {

using namespace ::vuvedu::lua::testing;
using nlohmann::json;

// Sets TZ for the lifetime of the object and puts the former state back afterwards. The
// environment belongs to the whole process, so no other thread may be reading it while an object
// is created or destroyed.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", zone, 1);
    // localtime_r is not required to reread TZ, so the new zone has to be loaded explicitly.
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An unset variable selects the system's default zone, which an empty value would not do.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(LuaTest, SafeOsInUTCAndBerlin) {
  {
    TimeZone utc("UTC");
    EXPECT_EQ(Eval("os.date('!%Y-%m-%dT%XZ', 0)"), "1970-01-01T00:00:00Z");
    // The layout of %c is the formatter's own: day, short month, two-digit year, then hours and
    // minutes without seconds.
    EXPECT_EQ(Eval("os.date('%c', 1709647629)"), "05 Mar 24 14:07 UTC");
    EXPECT_EQ(
        Eval("os.date('%a %A %b %B %d %F %H %I %m %M %p %P %S %w %x %X %y %Y %z %Z', 1709647629)"),
        "Tue Tuesday Mar March 05 2024-03-05 14 02 03 07 PM pm 09 2 03/05/24 14:07:09 24 2024 "
        "+0000 UTC");
    // "%%" is consumed as a pair, so the d after it is plain text. The unknown %q and the trailing
    // percent sign are copied.
    EXPECT_EQ(Eval("os.date('%%d|%q|100%', 0)"), "%d|%q|100%");
    // The leading 5 is Thursday, as wday counts from 1 for Sunday.
    EXPECT_EQ(
        Eval("os.date('*t', 0).wday .. os.date('*t', 0).yday .. tostring(os.date('*t', 0).isdst)"),
        "50false");
    // A missing hour defaults to 12, so this is noon, 43200 seconds after midnight.
    EXPECT_EQ(Eval("os.time({year = 2024, month = 1, day = 1})"), "1704110400");
    // mktime carries month 13 over into January of the next year.
    EXPECT_EQ(Eval("os.time({year = 2024, month = 13, day = 1}) == os.time({year = 2025, month = "
                   "1, day = 1})"),
              "true");
    EXPECT_EQ(Eval("math"), "nil");
    auto now = std::time(nullptr);
    auto got = std::stoll(Eval("os.time()"));
    // Two seconds of slack cover the clock moving on between the two readings.
    EXPECT_LE(std::llabs(got - now), 2);
  }
  {
    TimeZone berlin("Europe/Berlin");
    EXPECT_EQ(Eval("os.date('!%Y-%m-%dT%XZ', 0)"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(Eval("os.date('%Y-%m-%d %H:%M %Z %z', 0)"), "1970-01-01 01:00 CET +0100");
    // A summer instant, 09:46 UTC, shows that both name and offset follow daylight saving time.
    EXPECT_EQ(Eval("os.date('%H %Z %z', 1720000000)"), "11 CEST +0200");
    // Noon in Berlin in winter is 11:00 UTC, hence 3600 less than the UTC result above.
    EXPECT_EQ(Eval("os.time({year = 2024, month = 1, day = 1})"), "1704106800");
    EXPECT_EQ(Eval("os.date('*t', 1704106800).hour"), "12");
    // Day 0 of March is the day before March 1, which is February 29 in a leap year.
    EXPECT_EQ(Eval("os.time({year = 2024, month = 3, day = 0, hour = 0})"),
              Eval("os.time({year = 2024, month = 2, day = 29, hour = 0})"));
  }
  EXPECT_NE(Eval("pcall(os.time, 'x')"), "true");
  auto bad = Health("os.date('%Y', 'soon')");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("bad argument #2 to 'date'"), std::string::npos)
      << bad.error().message();
}

// The buffer is not NUL-terminated, so the text is built from the returned length. A small room
// exercises the overflow result.
std::string Format(std::string_view format, const ZonedTime& t, size_t room = 256) {
  std::vector<char> out(room);
  auto n = Strftime(format, t, out);
  return n ? std::string(out.data(), *n) : "(too long)";
}

TEST(LuaTest, StrftimeOfZoneWithoutAbbreviation) {
  ZonedTime t;
  // Years count from 1900, so 124 is 2024, and the month left at zero is January.
  t.tm.tm_year = 124;
  t.tm.tm_mday = 1;
  t.offset_seconds = 3 * 3600;
  std::strcpy(t.zone, "+03");
  EXPECT_EQ(Format("%Z|%z|%", t), "+0300|+0300|%");
  t.zone[0] = '\0';
  // The sign is written separately and the rest comes from the absolute value: 19800 seconds are
  // 330 minutes, giving 05 and 30.
  t.offset_seconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(Format("%Z", t), "-0530");
  // The text has exactly seven characters and fits because no terminator is stored. With room for
  // six, the last digit marks the buffer as full and the whole result is dropped.
  EXPECT_EQ(Format("%Y-%m", t, 7), "2024-01");
  EXPECT_EQ(Format("%Y-%m", t, 6), "(too long)");
}

// Both library sets get the same bounded, reentrant functions; a time or date outside what
// the clock or the year holds gives nil, and a format past the limit is refused.
TEST(LuaTest, SafeOsBoundsAndRanges) {
  TimeZone utc("UTC");
  struct Case {
    const char* expr;
    const char* want;
  };
  // The second and third dates straddle the last year that fits an int, 2147483647. Year -2^31
  // fits by itself but not after 1900 is subtracted. A format of 257 "%c" is 514 bytes, over the
  // limit of 512, while 256 are accepted and give 256 times 19 characters, or 4864. The error
  // names '?' because pcall calls the function directly, without a name.
  const Case cases[] = {
      {"os.date('!%Y-%m-%d', 253402300800)", "10000-01-01"},
      {"os.date('!%Y', 67767976201996800)", "2147483647"},
      {"os.date('!%Y', 67767976233532800)", "nil"},
      {"os.date('!%Y', 67767987341548800)", "nil"},
      {"os.date('%Y', 1e300)", "nil"},
      {"os.date('!*t', -1e300)", "nil"},
      {"os.date('!%Y', 0/0)", "nil"},
      {"os.time({year = 0/0, month = 1, day = 1})", "nil"},
      {"os.time({year = 1e300, month = 1, day = 1})", "nil"},
      {"os.time({year = 2024, month = 1, day = 1, sec = 2^40})", "nil"},
      {"os.time({year = -2^31, month = 1, day = 1})", "nil"},
      {"os.time({year = 2024, month = 1, day = 1, hour = 0})", "1704067200"},
      {"os.date('*t', 0).yday", "0"},
      {"select(2, pcall(os.date, (function() local f = '' for i = 1, 257 do f = f .. '%c' end "
       "return f end)()))",
       "bad argument #1 to '?' (format too long)"},
      {"#os.date((function() local f = '' for i = 1, 256 do f = f .. '%c' end return f end)(), "
       "0)",
       "4864"},
  };
  for (bool open_libs : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.expr) + (open_libs ? " (open libs)" : ""));
      EXPECT_EQ(Eval(c.expr, open_libs), c.want);
    }
  }
  // An 8 MiB format is refused at once instead of looping and allocating outside the limits
  // (which took 13-17 s). Building the format alone takes seconds under ThreadSanitizer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(Eval("select(2, pcall(os.date, ('%c'):rep(4 * 2^20)))", true).find("format too long"),
            std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Dates made on many threads at once are each right.
TEST(LuaTest, SafeOsDatesOnManyThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 40; ++i) {
        // Each thread works on its own range of days, 1000 apart, so a date taken from another
        // thread would not match.
        long long when = 86400LL * (t * 1000 + i);
        std::time_t tt = static_cast<std::time_t>(when);
        std::tm tm{};
        gmtime_r(&tt, &tm);
        char want[32];
        // The expected text comes from the C library, and these directives give digits only, so
        // the locale does not matter.
        std::strftime(want, sizeof want, "%Y-%m-%d", &tm);
        std::string got = Eval("os.date('!%Y-%m-%d', " + std::to_string(when) + ")", i % 2 == 0);
        if (got != want) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vuvedu::lua
