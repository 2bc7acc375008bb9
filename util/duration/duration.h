// Durations in Go's text form.
//
// The system prints and reads durations the way Go does: "1h0m0s", "3m0s", "1m30s", "1.5s",
// "100ms", "0s". Both directions live here so that what is printed reads back unchanged.
//
//   auto timeout = duration::ParseDuration(flag_value);   // "5m" -> 300s
//   if (!timeout) return errors::Fail(timeout.error());
//   std::cout << duration::FormatDuration(*timeout);      // "5m0s"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::duration {

using Duration = std::chrono::nanoseconds;

// Go's text form of a duration: hours, minutes and seconds with the unit letters ("1h2m3.5s",
// "3m0s"), and below one second the smallest fitting unit ("100ms", "1.5µs", "12ns"); zero is
// "0s"; a negative duration gets a leading "-". Trailing zeros of fractions are dropped.
std::string FormatDuration(Duration d);

// Parses Go's duration syntax: an optional sign and a sequence of decimal numbers, each with
// an optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), such as
// "300ms", "-1.5h" or "2h45m". "0" alone is allowed without a unit.
// Errors (the input quoted as Go quotes it): `time: invalid duration "x"`,
// `time: missing unit in duration "5"`, `time: unknown unit "d" in duration "5d"`.
errors::Result<Duration> ParseDuration(std::string_view text);

}  // namespace vuvedu::duration
