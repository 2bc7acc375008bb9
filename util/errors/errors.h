// Errors as values.
//
// An `Error` carries a message, an optional wrapped cause and an optional gRPC status code.
// Functions that can fail return `Result<T>` (`std::expected<T, Error>`) or `Status`
// (`Result<void>`); exceptions are reserved for programming errors.
//
//   Result<Config> Load(const std::string& path) {
//     auto text = ReadFile(path);
//     if (!text) return Fail(Wrap(text.error(), "failed to read {:?}", path));
//     ...
//   }
//
// Wrapping follows the system's convention: a lower-case context prefix, ": ", then the cause's
// message. The full text of an error is `message()`; `Is` walks the cause chain looking for a
// sentinel, and `CodeOf` finds the first gRPC code on the chain.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vuvedu::errors {

// gRPC status codes, numbered as on the wire.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The gRPC name of a code ("NotFound", "PermissionDenied", ...).
std::string_view CodeName(Code code);

class Error {
 public:
  // A plain error with the given full message.
  explicit Error(std::string message);
  // An error that carries a gRPC status code.
  Error(Code code, std::string message);

  // A distinct error value that callers compare against with `Is`, like a package-level
  // error variable: two sentinels are equal only when they are the same sentinel.
  static Error Sentinel(std::string message);
  static Error Sentinel(Code code, std::string message);

  // `prefix + ": " + cause.message()`, keeping `cause` reachable for `Is`, `Unwrap` and `CodeOf`.
  static Error Wrap(std::string prefix, Error cause);
  // An error with exactly `message` whose cause is `cause`, for messages that hold the cause's
  // text somewhere other than at the end.
  static Error WithCause(std::string message, Error cause);

  // The full text, causes included.
  const std::string& message() const { return message_; }
  // The code set on this error itself, if any (see CodeOf for the chain).
  std::optional<Code> code() const { return code_; }
  // The wrapped cause, or null.
  const Error* Unwrap() const { return cause_.get(); }

  // Returns a copy that carries `code` (the message and cause unchanged).
  Error WithCode(Code code) const;

  // Returns a copy that `Is` recognises as `kind` (a sentinel), keeping this error's message,
  // code and cause. Serves error kinds whose text is the cause's own:
  //   Error::Wrap("", cause).AsKind(kCredentialsConfigurationError)
  Error AsKind(const Error& kind) const;

 private:
  std::string message_;
  std::optional<Code> code_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;  // set on sentinels only

  friend bool Is(const Error& err, const Error& target);
};

// True when `err` or one of its causes is `target`. For a sentinel target identity decides;
// for a plain target the message and code must match.
bool Is(const Error& err, const Error& target);

// The first gRPC code on the cause chain, or kUnknown when there is none.
Code CodeOf(const Error& err);
// True when the chain carries `code`.
inline bool HasCode(const Error& err, Code code) { return CodeOf(err) == code; }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// An error built with fmt's formatting ("{}" placeholders).
template <typename... Args>
Error New(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause` under a prefix built with fmt's formatting.
template <typename... Args>
Error Wrap(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace vuvedu::errors

template <>
struct fmt::formatter<vuvedu::errors::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vuvedu::errors::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
