// Tunables read from environment variables, each with a default and an allowed range.
//
// The variable is read at every call. An unset or empty variable gives the default silently; a
// value that does not parse, or lies outside [min, max] (bounds allowed), is logged as a
// warning on the service logger and the default is returned. Nothing here fails or exits.
//
//   int64_t size = env::ParseNumFromEnv("VUVEDU_WATCH_API_BUFFER_SIZE", 1000, 0, INT32_MAX);
//   auto ttl = env::ParseDurationFromEnv("VUVEDU_CACHE_TTL", 24h, 0s, 720h);   // "2d" works
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration/duration.h"

namespace vuvedu::env {

// A decimal integer (optional sign, digits only). Parse failure logs
// "Could not parse '<value>' as a number from environment <name>"; range failures log
// "Value in <name> is <v>, which is less than minimum <min> allowed" (or "greater than
// maximum").
int64_t ParseNumFromEnv(std::string_view name, int64_t default_value, int64_t min, int64_t max);

// As ParseNumFromEnv, with the parse message "... as a int64 from environment ...".
int64_t ParseInt64FromEnv(std::string_view name, int64_t default_value, int64_t min,
                          int64_t max);

// A 32-bit floating-point number. Messages as above with "as a float32" and the numbers in
// %f form ("1.500000").
float ParseFloatFromEnv(std::string_view name, float default_value, float min, float max);

// A duration text ("90s", "1h30m"), else a whole number with one unit letter s, m, h or d
// (d = 24h), as in "2d". Messages as above with "as a duration"; the range messages show
// durations in their text form ("1m30s").
duration::Duration ParseDurationFromEnv(std::string_view name, duration::Duration default_value,
                                        duration::Duration min, duration::Duration max);

struct StringFromEnvOpts {
  // A set but empty variable gives the empty text instead of the default.
  bool allow_empty = false;
};

// The variable's value when it is not empty; when it is set but empty, the empty text if one
// of `opts` allows it; otherwise the default. Never logs.
std::string StringFromEnv(std::string_view name, std::string_view default_value,
                          const std::vector<StringFromEnvOpts>& opts = {});

// "true" or "false" in any case; any other value gives the default without a message.
bool ParseBoolFromEnv(std::string_view name, bool default_value);

// A decimal 64-bit integer: an optional sign and decimal digits, nothing else. The error says
// what is wrong with the text: `"x" is not a whole number` (or `"..." is out of range`).
errors::Result<int64_t> Atoi(std::string_view text);

}  // namespace vuvedu::env
