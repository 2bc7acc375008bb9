// Times as the template language holds them (GoTime, value.h): layouts written with the
// reference time Mon Jan 2 15:04:05 MST 2006, zones from the system's time-zone files, and
// the default text "2006-01-02 15:04:05.999999999 -0700 MST".
//
//   auto t = ParseTime("2006-01-02", "2020-03-04", LocalZoneName());  // midnight, local time
//   TimeText(*t, "Jan 2, 2006");                                      // "Mar 4, 2020"
//   auto paris = InZone(*t, "Europe/Paris");                          // same instant
//   TimeString(*paris);                                 // "2020-03-04 01:00:00 +0100 CET"
//
// Layout elements: January Jan 1 01 Monday Mon 2 _2 02 __2 002 15 3 03 4 04 5 05 2006 06 PM pm
// MST -0700 -07:00 -07 -070000 -07:00:00 Z0700 Z07:00 Z07 Z070000 Z07:00:00, and fractions
// ".000" (exactly that many digits) and ".999" (up to that many, trailing zeros dropped), also
// with "," for ".".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/template/value.h"
#include "util/errors/errors.h"

namespace vuvedu::tmpl {

// `t` printed by `layout` in its own zone.
std::string TimeText(const GoTime& t, std::string_view layout);
// time.Time's String form, with " m=+SECONDS" when it carries a clock reading.
std::string TimeString(const GoTime& t);

// Reads `value` by `layout`. A value that names no zone is a time of the zone `location`
// ("Local", "UTC" or a zone name). Errors read `parsing time "VALUE" as "LAYOUT": cannot parse
// "REST" as "ELEMENT"`, or `parsing time "VALUE": month out of range` and the like.
errors::Result<GoTime> ParseTime(std::string_view layout, std::string_view value,
                                 std::string_view location);

// What t.Location prints: the zone's name (the machine's zone by the name it is known by), or
// for a time with a fixed offset the zone's abbreviation.
std::string LocationName(const GoTime& t);

// The same instant in the zone `name`. Error: the zone cannot be loaded.
errors::Result<GoTime> InZone(const GoTime& t, std::string_view name);
// The instant `sec` (+ `nsec`) in the machine's own zone.
GoTime LocalTime(std::int64_t sec, std::int32_t nsec = 0);
// The current time in the machine's own zone, with a reading of the process's clock.
GoTime NowTime();
// `t` moved by `ns` nanoseconds (keeping its zone's rules).
GoTime AddDuration(const GoTime& t, std::int64_t ns);
// The instant whose wall time in the zone of `zone_of` is `local_sec` (seconds since
// 1970-01-01T00:00:00 of that wall clock) and `nsec`.
GoTime FromWall(const GoTime& zone_of, std::int64_t local_sec, std::int32_t nsec);
// Days since 1970-01-01 of a calendar date; months and days beyond their ranges roll over.
std::int64_t DaysOfDate(std::int64_t year, std::int64_t month, std::int64_t day);

// Calendar parts of `t` in its zone.
struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second, weekday, yday;
};
Civil CivilOf(const GoTime& t);

// time.Duration's text ("1h2m3.5s", "300ms", "0s").
std::string DurationString(std::int64_t ns);
// Reads a duration text ("-1.5h", "1h30m", "300ms"). Errors as time.ParseDuration words them.
errors::Result<std::int64_t> ParseDurationText(std::string_view text);

std::string MonthName(int month);      // 1..12: "January"...
std::string WeekdayName(int weekday);  // 0..6: "Sunday"...

}  // namespace vuvedu::tmpl
