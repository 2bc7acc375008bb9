#include "util/lua/safe_os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/lua/lua.h"
#include "util/lua/lua_testing.h"

namespace vuvedu::lua {
namespace {

using namespace ::vuvedu::lua::testing;
using nlohmann::json;

class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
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
    EXPECT_EQ(Eval("os.date('%c', 1709647629)"), "05 Mar 24 14:07 UTC");
    EXPECT_EQ(
        Eval("os.date('%a %A %b %B %d %F %H %I %m %M %p %P %S %w %x %X %y %Y %z %Z', 1709647629)"),
        "Tue Tuesday Mar March 05 2024-03-05 14 02 03 07 PM pm 09 2 03/05/24 14:07:09 24 2024 "
        "+0000 UTC");
    EXPECT_EQ(Eval("os.date('%%d|%q|100%', 0)"), "%d|%q|100%");
    EXPECT_EQ(
        Eval("os.date('*t', 0).wday .. os.date('*t', 0).yday .. tostring(os.date('*t', 0).isdst)"),
        "50false");
    EXPECT_EQ(Eval("os.time({year = 2024, month = 1, day = 1})"), "1704110400");
    EXPECT_EQ(Eval("os.time({year = 2024, month = 13, day = 1}) == os.time({year = 2025, month = "
                   "1, day = 1})"),
              "true");
    EXPECT_EQ(Eval("math"), "nil");
    auto now = std::time(nullptr);
    auto got = std::stoll(Eval("os.time()"));
    EXPECT_LE(std::llabs(got - now), 2);
  }
  {
    TimeZone berlin("Europe/Berlin");
    EXPECT_EQ(Eval("os.date('!%Y-%m-%dT%XZ', 0)"), "1970-01-01T00:00:00Z");
    EXPECT_EQ(Eval("os.date('%Y-%m-%d %H:%M %Z %z', 0)"), "1970-01-01 01:00 CET +0100");
    EXPECT_EQ(Eval("os.date('%H %Z %z', 1720000000)"), "11 CEST +0200");
    EXPECT_EQ(Eval("os.time({year = 2024, month = 1, day = 1})"), "1704106800");
    EXPECT_EQ(Eval("os.date('*t', 1704106800).hour"), "12");
    EXPECT_EQ(Eval("os.time({year = 2024, month = 3, day = 0, hour = 0})"),
              Eval("os.time({year = 2024, month = 2, day = 29, hour = 0})"));
  }
  EXPECT_NE(Eval("pcall(os.time, 'x')"), "true");
  auto bad = Health("os.date('%Y', 'soon')");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("bad argument #2 to 'date'"), std::string::npos)
      << bad.error().message();
}

TEST(LuaTest, StrftimeOfZoneWithoutAbbreviation) {
  ZonedTime t;
  t.tm.tm_year = 124;
  t.tm.tm_mday = 1;
  t.offset_seconds = 3 * 3600;
  t.zone = "+03";
  EXPECT_EQ(Strftime("%Z|%z|%", t), "+0300|+0300|%");
  t.zone.clear();
  t.offset_seconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(Strftime("%Z", t), "-0530");
}

}  // namespace
}  // namespace vuvedu::lua
