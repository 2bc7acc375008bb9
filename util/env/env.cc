/*
 * Turns environment variables into typed values, falling back to the caller's default. The numeric
 * and duration readers share one path: fetch the text, parse it, then check the range, with a
 * warning when either of the last two steps rejects the value. Text and boolean readers skip the
 * range check and log nothing. No value is cached, so a changed variable is seen at the next call.
 */
#include "util/env/env.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::env {
namespace {

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> NonEmpty(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Both bounds are inclusive. The default is returned as given, without being checked against them,
// so a caller may pass one outside the range. `show` converts a value to the type that `verb`
// formats, such as float to double for "%f".
template <typename T>
T CheckRange(std::string_view name, T value, T default_value, T min, T max, const char* verb,
             auto show) {
  if (value < min) {
    log::Warn(gofmt::Sprintf(std::string("Value in %s is ") + verb +
                                 ", which is less than minimum " + verb + " allowed",
                             name, show(value), show(min)));
    return default_value;
  }
  if (value > max) {
    log::Warn(gofmt::Sprintf(std::string("Value in %s is ") + verb +
                                 ", which is greater than maximum " + verb + " allowed",
                             name, show(value), show(max)));
    return default_value;
  }
  return value;
}

int64_t ParseInteger(std::string_view name, int64_t default_value, int64_t min, int64_t max,
                     std::string_view kind) {
  auto text = NonEmpty(name);
  if (!text) return default_value;
  // Overflow also fails here, so a number too big for 64 bits is logged as a parse failure, not a
  // range failure.
  auto n = Atoi(*text);
  if (!n) {
    log::Warn(gofmt::Sprintf("Could not parse '%s' as a %s from environment %s", *text, kind,
                             name));
    return default_value;
  }
  return CheckRange<int64_t>(name, *n, default_value, min, max, "%d",
                             [](int64_t v) { return v; });
}

// A whole number followed by exactly one unit letter: s, m, h or d.
std::optional<duration::Duration> ParseShortDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  int64_t unit_seconds = 0;
  switch (text.back()) {
    case 's': unit_seconds = 1; break;
    case 'm': unit_seconds = 60; break;
    case 'h': unit_seconds = 3600; break;
    case 'd': unit_seconds = 86400; break;
    default: return std::nullopt;
  }
  std::string_view digits = text.substr(0, text.size() - 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character it cannot use, so "1.5d" leaves `end` at the dot and
  // is refused. It does accept a minus sign, hence the test for negatives.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // Dividing the limit instead of multiplying `n` keeps the check itself from overflowing. The cap
  // is 9223372036 seconds, so for days the largest accepted number is 106751.
  if (n > kMaxSeconds / unit_seconds) return std::nullopt;
  return std::chrono::seconds(n * unit_seconds);
}

}  // namespace

errors::Result<int64_t> Atoi(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    return errors::Fail(errors::Error(gofmt::Sprintf("%q is %s", text, why)));
  };
  // With only digits left, the conversion below can fail only by overflow. This also refuses a
  // second sign, as in "+-5".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("not a whole number");
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: 2^63 is allowed after a minus but not otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || magnitude > limit) return fail("out of range");
  // Negating while unsigned wraps without undefined behaviour, so a magnitude of 2^63 becomes the
  // smallest int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

int64_t ParseNumFromEnv(std::string_view name, int64_t default_value, int64_t min, int64_t max) {
  return ParseInteger(name, default_value, min, max, "number");
}

int64_t ParseInt64FromEnv(std::string_view name, int64_t default_value, int64_t min,
                          int64_t max) {
  return ParseInteger(name, default_value, min, max, "int64");
}

float ParseFloatFromEnv(std::string_view name, float default_value, float min, float max) {
  auto text = NonEmpty(name);
  if (!text) return default_value;
  const char* begin = text->c_str();
  char* end = nullptr;
  // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
  // reject a good value.
  errno = 0;
  // strtof would skip leading white space. Not calling it leaves `end` null, which the next test
  // treats as a parse failure.
  float v = std::isspace(static_cast<unsigned char>(*begin)) ? 0 : std::strtof(begin, &end);
  if (end == nullptr || end == begin || *end != '\0' || errno == ERANGE) {
    log::Warn(gofmt::Sprintf("Could not parse '%s' as a float32 from environment %s", *text,
                             name));
    return default_value;
  }
  return CheckRange<float>(name, v, default_value, min, max, "%f",
                           [](float f) { return static_cast<double>(f); });
}

duration::Duration ParseDurationFromEnv(std::string_view name, duration::Duration default_value,
                                        duration::Duration min, duration::Duration max) {
  auto text = NonEmpty(name);
  if (!text) return default_value;
  std::optional<duration::Duration> d;
  // The short form is tried only after the general parser refuses the text, as a fallback for
  // values like "2d".
  if (auto parsed = duration::ParseDuration(*text)) {
    d = *parsed;
  } else {
    d = ParseShortDuration(*text);
  }
  if (!d) {
    log::Warn(gofmt::Sprintf("Could not parse '%s' as a duration from environment %s", *text,
                             name));
    return default_value;
  }
  return CheckRange<duration::Duration>(name, *d, default_value, min, max, "%s",
                                        [](duration::Duration v) { return v; });
}

std::string StringFromEnv(std::string_view name, std::string_view default_value,
                          const std::vector<StringFromEnvOpts>& opts) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v != nullptr && *v != '\0') return v;
  if (v != nullptr) {
    for (const auto& o : opts) {
      // One option that allows empty text is enough, whatever the others say.
      if (o.allow_empty) return "";
    }
  }
  return std::string(default_value);
}

bool ParseBoolFromEnv(std::string_view name, bool default_value) {
  auto text = NonEmpty(name);
  if (!text) return default_value;
  std::string lower;
  // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast.
  for (char c : *text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "true") return true;
  if (lower == "false") return false;
  return default_value;
}

}  // namespace vuvedu::env
