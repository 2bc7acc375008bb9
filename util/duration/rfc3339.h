// Points in time as the system writes and reads them.
//
// Resource timestamps travel as RFC 3339 text at second precision in UTC
// ("2024-05-01T12:30:00Z"); some fields carry nanoseconds. Go's default text form of a time
// ("2024-05-01 12:30:00 +0000 UTC") appears in a few messages, and log timestamps may use any
// Go layout ("2006-01-02T15:04:05Z07:00").
//
//   auto created = duration::ParseRFC3339("2024-05-01T14:30:00+02:00");   // 12:30 UTC
//   std::string text = duration::FormatRFC3339(*created);                // "...T12:30:00Z"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::duration {

using Time = std::chrono::system_clock::time_point;

// Which clock face a formatted time shows.
enum class Zone {
  kUTC,    // offset 0, zone name "UTC"
  kLocal,  // the machine's local offset (from TZ / the system), zone abbreviation as given
};

// "2006-01-02T15:04:05Z": UTC, whole seconds (fractions are truncated).
std::string FormatRFC3339(Time t);

// "2006-01-02T15:04:05.999999999Z": UTC with the fraction, trailing zeros dropped (no fraction
// at all on a whole second).
std::string FormatRFC3339Nano(Time t);

// Parses RFC 3339 with an optional fraction of up to nine digits and a "Z" or "±hh:mm" offset;
// the result is the absolute point in time. Error on anything else:
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"` (the
// element named is where parsing stopped).
errors::Result<Time> ParseRFC3339(std::string_view text);

// Go's default text form: "2006-01-02 15:04:05.999999999 -0700 MST" (fraction only when
// non-zero, trailing zeros dropped); in UTC "2024-05-01 12:30:00 +0000 UTC".
std::string FormatGoTime(Time t, Zone zone = Zone::kUTC);

// Formats `t` with a Go layout, whose elements are spelt as the reference time
// Mon Jan 2 15:04:05 MST 2006: "2006" "06" "01" "1" "Jan" "January" "02" "2" "_2" "15" "3" "03"
// "04" "4" "05" "5" "PM" "pm" "Mon" "Monday" "MST" "Z07:00" "Z0700" "Z07" "-07:00" "-0700" "-07"
// ".000" ".999" (any count of 0 or 9 digits, also after ","), "002" (day of year).
// Everything else is copied as is. E.g. FormatLayout(t, "2006-01-02T15:04:05Z07:00").
std::string FormatLayout(Time t, std::string_view layout, Zone zone = Zone::kUTC);

// Layouts as Go names them.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

}  // namespace vuvedu::duration
