// The time formatting of the template language, for code outside the function library that
// prints or reads times the way templates do.
//
//   auto t = tmpl::ParseTimeLayout("2006-01-02T15:04:05Z07:00", "2024-03-10T07:08:09+01:00");
//   tmpl::FormatTimeLayout(*t, "Mon, 02 Jan 2006 15:04:05 MST", "Europe/Paris");
//   // "Sun, 10 Mar 2024 07:08:09 CET"
//   tmpl::TimeValue(*t);   // "2024-03-10T06:08:09Z": a time handed to a JSON Function
//
// Layouts are written with the reference time Mon Jan 2 15:04:05 MST 2006 (see times.h for
// every element); zones come from the system's time-zone files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::tmpl {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// `t` printed by `layout` in the zone named `zone` (empty: UTC). Error: the zone cannot be
// loaded.
errors::Result<std::string> FormatTimeLayout(TimePoint t, std::string_view layout,
                                             std::string_view zone = "");

// Reads `value` by `layout`; a value without a zone is UTC. Errors read
// `parsing time "<value>" as "<layout>": cannot parse ...`.
errors::Result<TimePoint> ParseTimeLayout(std::string_view layout, std::string_view value);

// The text of a time as a JSON Function receives it: RFC 3339 in UTC with up to nine
// fractional digits, trailing zeros dropped.
std::string TimeValue(TimePoint t);

}  // namespace vuvedu::tmpl
