// Reading numbers from text as the language's conversions read them: integers in the
// language's literal syntax ("0x1F", "017" in octal, "0b101", "1_000"), decimal-only integers,
// and floating-point numbers ("1e3", "0x1p-2", "Inf").
//
//   ParseInteger("017", 0).value;   // 15
//   ParseInteger("017", 10).value;  // 17
//   ParseFloatText("1e3");          // 1000
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vuvedu::tmpl {

struct ParsedInteger {
  bool ok = false;           // read without error
  bool out_of_range = false; // well formed but beyond 64 bits; `value` is clamped
  std::int64_t value = 0;
};

// A signed 64-bit integer. `base` 0: the literal syntax (prefixes, underscores between
// digits, a leading 0 for octal); 10: decimal digits only. An optional sign either way.
ParsedInteger ParseInteger(std::string_view s, int base);
// An unsigned 64-bit integer in the literal syntax (no sign).
std::optional<std::uint64_t> ParseUnsigned(std::string_view s);
// A float64 in the literal syntax, also "Inf", "Infinity" and "NaN" in any case; nothing for
// bad syntax or a value beyond the float64 range.
std::optional<double> ParseFloatText(std::string_view s);

// Conversions with the machine's rules where the language leaves them to it: a float64 out of
// the int64 range (or NaN) becomes the smallest int64.
std::int64_t FloatToInt64(double d);
// Wrapping 64-bit arithmetic.
std::int64_t WrapAdd(std::int64_t a, std::int64_t b);
std::int64_t WrapSub(std::int64_t a, std::int64_t b);
std::int64_t WrapMul(std::int64_t a, std::int64_t b);

}  // namespace vuvedu::tmpl
