// Go-style formatting for the texts the system prints.
//
// The system's messages are written with Go's printf verbs ("failed to get repo %q: %w",
// "%v" of a list as "[a b]"). These helpers take such formats verbatim so the texts come out
// exactly as specified:
//
//   gofmt::Sprintf("failed to get repo %q: %w", url, err);        // failed to get repo "x": ...
//   gofmt::Sprintf("%-10s|%5d|%.2f|%v", "ab", 42, 1.5, names);     // "ab        |   42|1.50|[a b]"
//   errors::Error e = gofmt::Errorf("unable to sync %s: %w", name, cause);   // wraps `cause`
//
// Verbs: %v %s %q %d %f %F %e %g %t %x %X %o %b %c %w %T %%, with width, precision ("%.2f",
// "%.3s"), '*' width/precision and the flags '-' (left align), '0' (zero pad), '+', ' ', '#'.
// %+v and %#v print like %v. A missing argument prints "%!d(MISSING)", an extra one
// "%!(EXTRA type=value)", as Go does. Unlike Go, a verb that does not suit the value (%d of a
// text) prints the value as %v would rather than a "%!d(string=...)" complaint.
//
// Values accepted (by reference, only for the duration of the call):
//   - texts (std::string, std::string_view, const char*, char, filesystem paths): %s/%v as is,
//     %q quoted, %x hex;
//   - integers, floating point (%v like Go: shortest form, "1e+06" from a million), bool;
//   - errors::Error: its message (%w as well, Errorf also keeps it as the cause);
//   - std::chrono durations: Go's duration text ("1m30s"); %d prints nanoseconds;
//   - system_clock time points: Go's default time text;
//   - nullptr and an empty std::optional: "<nil>"; a full optional prints its value;
//   - ranges (vector, set, array, ...): "[a b]", each element formatted with the same verb;
//   - maps: "map[k1:v1 k2:v2]" in key order;
//   - nlohmann::json: strings as is, null "<nil>", arrays "[a b]", objects "map[k:v]";
//   - any type with a `String()` member (Go's Stringer) or an fmt formatter; enums as numbers.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::gofmt {

// Go's strconv.Quote: double quotes; \a \b \f \n \r \t \v \\ \" escaped; other control bytes,
// DEL and invalid UTF-8 as \xNN; non-printable code points as \uNNNN / \UNNNNNNNN; printable
// Unicode (accents, CJK, emoji) kept as is.
std::string Quote(std::string_view text);

// One parsed directive: verb, flags, width and precision (-1 when absent).
struct Spec {
  char verb = 'v';
  int width = -1;
  int precision = -1;
  bool minus = false;
  bool plus = false;
  bool zero = false;
  bool sharp = false;
  bool space = false;
};

// A type-erased reference to one argument. Built by MakeArg; it must not outlive the value.
class Arg {
 public:
  enum class Kind { kNil, kString, kInt, kUint, kFloat, kBool, kError, kDuration, kTime, kCustom };
  // Renders an object of a type only the template knows (ranges, maps, Stringers).
  using CustomFn = void (*)(const void* object, const Spec& spec, std::string& out);

  static Arg Nil() { return Arg(Kind::kNil); }
  static Arg String(std::string_view s) {
    Arg a(Kind::kString);
    a.str_ = s;
    return a;
  }
  static Arg Int(std::int64_t v) {
    Arg a(Kind::kInt);
    a.int_ = v;
    return a;
  }
  static Arg Uint(std::uint64_t v) {
    Arg a(Kind::kUint);
    a.uint_ = v;
    return a;
  }
  // `single`: the value was a float, whose shortest text is shorter than its double's.
  static Arg Float(double v, bool single = false) {
    Arg a(Kind::kFloat);
    a.float_ = v;
    a.uint_ = single ? 32 : 64;
    return a;
  }
  static Arg Bool(bool v) {
    Arg a(Kind::kBool);
    a.int_ = v ? 1 : 0;
    return a;
  }
  static Arg Err(const errors::Error& err) {
    Arg a(Kind::kError);
    a.object_ = &err;
    return a;
  }
  static Arg Duration(std::chrono::nanoseconds d) {
    Arg a(Kind::kDuration);
    a.int_ = d.count();
    return a;
  }
  static Arg Time(std::chrono::system_clock::time_point t) {
    Arg a(Kind::kTime);
    a.int_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return a;
  }
  static Arg Custom(const void* object, CustomFn fn, std::string_view type_name) {
    Arg a(Kind::kCustom);
    a.object_ = object;
    a.fn_ = fn;
    a.str_ = type_name;
    return a;
  }

  Kind kind() const { return kind_; }
  // The error behind a kError argument, else null.
  const errors::Error* error() const {
    return kind_ == Kind::kError ? static_cast<const errors::Error*>(object_) : nullptr;
  }
  // Go's name of the argument's type for %T and "%!(EXTRA ...)" ("string", "int", ...).
  std::string_view TypeName() const;

  // Appends the argument formatted by `spec` to `out`.
  void Format(const Spec& spec, std::string& out) const;

 private:
  explicit Arg(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string_view str_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  const void* object_ = nullptr;
  CustomFn fn_ = nullptr;
};

namespace internal {

// Formats `format` with `args`. When `wrapped` is given, it receives the error bound to the
// first %w (or null).
std::string Format(std::string_view format, std::span<const Arg> args,
                   const errors::Error** wrapped = nullptr);
// Go's Sprint: operands concatenated, with a space between two operands when neither is a
// text.
std::string Print(std::span<const Arg> args);
// Builds the error of Errorf from its text and the %w cause.
errors::Error MakeError(std::string message, const errors::Error* wrapped);
void FormatJson(const void* json, const Spec& spec, std::string& out);
void PadAndAppend(std::string_view text, const Spec& spec, std::string& out);

template <typename T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <typename T>
concept MapLike = std::ranges::input_range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct IsTimePoint : std::false_type {};
template <typename D>
struct IsTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

}  // namespace internal

// The Arg for one value (see the list of accepted values above).
template <typename T>
Arg MakeArg(const T& value);

namespace internal {

template <typename R>
void FormatRange(const void* object, const Spec& spec, std::string& out) {
  const R& range = *static_cast<const R*>(object);
  out += '[';
  bool first = true;
  for (const auto& element : range) {
    if (!first) out += ' ';
    first = false;
    MakeArg(element).Format(spec, out);
  }
  out += ']';
}

template <typename M>
void FormatMap(const void* object, const Spec& spec, std::string& out) {
  const M& map = *static_cast<const M*>(object);
  // Go prints maps in key order; sort the rendered entries for unordered maps.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, value] : map) {
    std::string k, v;
    MakeArg(key).Format(spec, k);
    MakeArg(value).Format(spec, v);
    entries.emplace_back(std::move(k), std::move(v));
  }
  if constexpr (!requires { typename M::key_compare; }) {
    std::sort(entries.begin(), entries.end());
  }
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
}

template <typename T>
void FormatOptional(const void* object, const Spec& spec, std::string& out) {
  const T& opt = *static_cast<const T*>(object);
  if (opt.has_value()) {
    MakeArg(*opt).Format(spec, out);
  } else {
    Arg::Nil().Format(spec, out);
  }
}

template <typename T>
void FormatStringer(const void* object, const Spec& spec, std::string& out) {
  std::string text = static_cast<const T*>(object)->String();
  Arg::String(text).Format(spec, out);
}

template <typename T>
void FormatWithFmt(const void* object, const Spec& spec, std::string& out) {
  std::string text = fmt::format("{}", *static_cast<const T*>(object));
  Arg::String(text).Format(spec, out);
}

}  // namespace internal

template <typename T>
Arg MakeArg(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Arg>) {
    return value;
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    // Before the text check: a complete json converts implicitly to string_view.
    return Arg::Custom(&value, &internal::FormatJson, "interface {}");
  } else if constexpr (std::is_same_v<U, errors::Error>) {
    return Arg::Err(value);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    return Arg::Nil();
  } else if constexpr (std::is_same_v<U, bool>) {
    return Arg::Bool(value);
  } else if constexpr (std::is_same_v<U, char>) {
    return Arg::String(std::string_view(&value, 1));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Arg::String(std::string_view(value));
  } else if constexpr (requires {
                         { value.native() } -> std::convertible_to<std::string_view>;
                       }) {
    // Filesystem paths print as their text (iterating one would never end).
    return Arg::String(std::string_view(value.native()));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Arg::Int(value);
  } else if constexpr (std::is_integral_v<U>) {
    return Arg::Uint(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Arg::Float(static_cast<double>(value), std::is_same_v<U, float>);
  } else if constexpr (internal::IsDuration<U>::value) {
    return Arg::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (internal::IsTimePoint<U>::value) {
    return Arg::Time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(value));
  } else if constexpr (internal::IsOptional<U>::value) {
    return Arg::Custom(&value, &internal::FormatOptional<U>, "optional");
  } else if constexpr (internal::Stringer<U>) {
    return Arg::Custom(&value, &internal::FormatStringer<U>, "Stringer");
  } else if constexpr (internal::MapLike<U>) {
    return Arg::Custom(&value, &internal::FormatMap<U>, "map");
  } else if constexpr (std::ranges::input_range<U>) {
    return Arg::Custom(&value, &internal::FormatRange<U>, "slice");
  } else if constexpr (fmt::is_formattable<U>::value) {
    return Arg::Custom(&value, &internal::FormatWithFmt<U>, "value");
  } else if constexpr (std::is_enum_v<U>) {
    return MakeArg(static_cast<std::underlying_type_t<U>>(value));
  } else {
    static_assert(sizeof(U) == 0, "gofmt: no text form for this type");
  }
}

// Go's fmt.Sprintf.
template <typename... Ts>
std::string Sprintf(std::string_view format, const Ts&... values) {
  const std::array<Arg, sizeof...(Ts)> args{MakeArg(values)...};
  return internal::Format(format, args);
}

// Go's fmt.Sprint: default text forms concatenated, a space between two operands when neither
// is a text.
template <typename... Ts>
std::string Sprint(const Ts&... values) {
  const std::array<Arg, sizeof...(Ts)> args{MakeArg(values)...};
  return internal::Print(args);
}

// Go's fmt.Errorf: an error whose message is Sprintf's text. The error bound to the first %w
// becomes the cause (reachable through Is, Unwrap and CodeOf) wherever it stands in the text.
template <typename... Ts>
errors::Error Errorf(std::string_view format, const Ts&... values) {
  const std::array<Arg, sizeof...(Ts)> args{MakeArg(values)...};
  const errors::Error* wrapped = nullptr;
  std::string message = internal::Format(format, args, &wrapped);
  return internal::MakeError(std::move(message), wrapped);
}

}  // namespace vuvedu::gofmt
