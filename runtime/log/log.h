// The plugin frame's own logger: short human-oriented lines with a type indicator, hidden when
// their verbosity exceeds the threshold taken from QMV_CLI_LOG_LEVEL (default 3).
//
//   runtime::log::V(4).Infof("using context %s", name);      // shown with QMV_CLI_LOG_LEVEL>=4
//   auto log = runtime::log::Root().WithName("kube");
//   log.Info("connected", "server", url, "attempt", 2);      // [kube] [i] connected server="..." attempt=2
//   log.Error(&err, "request failed");                       // [kube] [x] request failed: <err>
//
// Lines go to standard error (OUTPUT lines to standard output) through one process-wide
// Writer, which can also copy them to a log file and an audit file. Loggers are cheap values:
// each derived logger is a copy that shares the threshold of the logger it came from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/errors/errors.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::runtime::log {

enum class LogType { kInfo, kWarn, kError, kSuccess, kOutput };

// "INFO", "WARN", "ERROR", "SUCCESS", "OUTPUT".
std::string_view LogTypeName(LogType type);

// "[i] " for INFO, "[!] " for WARN, "[x] " for ERROR, "[ok] " for SUCCESS, "" otherwise.
std::string_view GetLogTypeIndicator(LogType type);

// One key or value of a log entry. Keys must be texts; "msg" values must be texts and "error"
// values errors, otherwise the entry is rejected with a warning (see LoggerImpl::Print).
class Value {
 public:
  using Data = std::variant<std::string, int64_t, uint64_t, double, bool, std::nullptr_t,
                            errors::Error, nlohmann::json>;

  Value(const char* s) : data_(std::string(s ? s : "")) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(bool b) : data_(b) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(double d) : data_(d) {}
  Value(float f) : data_(static_cast<double>(f)) {}
  Value(errors::Error e) : data_(std::move(e)) {}
  Value(nlohmann::json j) : data_(std::move(j)) {}
  template <typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      data_ = static_cast<int64_t>(v);
    } else {
      data_ = static_cast<uint64_t>(v);
    }
  }

  const Data& data() const { return data_; }
  const std::string* text() const { return std::get_if<std::string>(&data_); }
  const errors::Error* error() const { return std::get_if<errors::Error>(&data_); }
  // The default text form, as in messages ("1", "x", "<nil>").
  std::string String() const;
  // The JSON encoding; fails for values JSON cannot hold (NaN, infinities).
  errors::Result<std::string> ToJSON() const;

 private:
  Data data_;
};

using KeyValues = std::vector<Value>;

// The process-wide sink of all plugin loggers.
class Writer {
 public:
  Writer() = default;

  void QuietMode(bool quiet) { quiet_ = quiet; }
  void SetAuditLog(std::string path) { audit_file_ = std::move(path); }
  void SetFile(std::string path) { log_file_ = std::move(path); }
  // Streams for console lines; null means the process's own.
  void SetStderr(std::ostream* out) { stderr_ = out; }
  void SetStdout(std::ostream* out) { stdout_ = out; }
  // Sets the writer's verbosity and raises the process-wide file verbosity to it when larger.
  void SetVerbosity(int32_t level);
  void ShowTimestamp(bool show) { show_timestamp_ = show; }

  // Writes one line: to the audit file (levels below 9), to the log file (levels up to the
  // file verbosity), and, unless quiet and only when `enabled`, to the console: standard
  // output for OUTPUT, standard error otherwise. The console gets header + body when
  // timestamps are shown and the type is not OUTPUT, else the body alone. Returns the length
  // of the console text. A file that cannot be written ends the process with status 1 after a
  // message on standard error.
  size_t Write(std::string_view header, std::string_view body, bool enabled, int32_t level,
               LogType type);

 private:
  std::string log_file_;
  int32_t verbosity_ = 0;
  bool quiet_ = false;
  std::string audit_file_;
  bool show_timestamp_ = false;
  std::ostream* stdout_ = nullptr;
  std::ostream* stderr_ = nullptr;
};

// The process-wide writer.
Writer& DefaultWriter();
// A writer with all settings off.
std::unique_ptr<Writer> NewWriter();

// The level up to which lines are copied to the log file (initially 4).
int32_t FileVerbosity();

// Reads QMV_CLI_LOG_LEVEL: an unsigned decimal number that fits 32 bits (values above the
// largest int32 count as that largest value). An unset or empty variable gives 3; any other
// value prints `invalid value "<v>" for QMV_CLI_LOG_LEVEL` and a newline on `err` (standard
// error when null) and gives 3.
int32_t ReadThreshold(std::ostream* err = nullptr);

class LoggerImpl {
 public:
  // A logger without threshold (every line enabled) at level 0.
  LoggerImpl() = default;
  explicit LoggerImpl(std::shared_ptr<int32_t> threshold) : threshold_(std::move(threshold)) {}

  LoggerImpl Clone() const { return *this; }
  LoggerImpl CloneWithLevel(int32_t level) const;
  // True when there is no threshold or it is at least the logger's level.
  bool Enabled() const { return !threshold_ || *threshold_ >= level_; }

  template <typename... KV>
  void Info(std::string_view msg, const KV&... kv) const {
    Print(msg, nullptr, LogType::kInfo, {Value(kv)...});
  }
  template <typename... KV>
  void Warning(std::string_view msg, const KV&... kv) const {
    Print(msg, nullptr, LogType::kWarn, {Value(kv)...});
  }
  template <typename... KV>
  void Success(std::string_view msg, const KV&... kv) const {
    Print(msg, nullptr, LogType::kSuccess, {Value(kv)...});
  }
  // `err` may be null.
  template <typename... KV>
  void Error(const errors::Error* err, std::string_view msg, const KV&... kv) const {
    Print(msg, err, LogType::kError, {Value(kv)...});
  }
  // Prints at type ERROR, then ends the process with status 1, whether or not the line was
  // shown.
  template <typename... KV>
  [[noreturn]] void Fatal(const errors::Error* err, std::string_view msg, const KV&... kv) const {
    Print(msg, err, LogType::kError, {Value(kv)...});
    Exit(1);
  }

  template <typename... Ts>
  void Infof(std::string_view format, const Ts&... args) const {
    Print(gofmt::Sprintf(format, args...), nullptr, LogType::kInfo, {});
  }
  template <typename... Ts>
  void Warningf(std::string_view format, const Ts&... args) const {
    Print(gofmt::Sprintf(format, args...), nullptr, LogType::kWarn, {});
  }
  template <typename... Ts>
  void Successf(std::string_view format, const Ts&... args) const {
    Print(gofmt::Sprintf(format, args...), nullptr, LogType::kSuccess, {});
  }
  template <typename... Ts>
  void Errorf(std::string_view format, const Ts&... args) const {
    Print(gofmt::Sprintf(format, args...), nullptr, LogType::kError, {});
  }
  // Shown on standard output, without indicator.
  template <typename... Ts>
  void Outputf(std::string_view format, const Ts&... args) const {
    Print(gofmt::Sprintf(format, args...), nullptr, LogType::kOutput, {});
  }

  // The common printer: the message gets the type's indicator, the entry list is the logger's
  // values, `kv`, "msg" and (with an error) "error"; it is flattened into
  // "[prefix] <msg>[: <error>][ key=<json>...]\n" and handed to the writer with a timestamp
  // header. An entry that cannot be flattened (odd count, a key that is not a text, a "msg"
  // that is not a text, an "error" that is not an error, a value JSON cannot encode) is
  // replaced by a WARN line holding the reason, and the entry prints nothing.
  void Print(std::string_view msg, const errors::Error* err, LogType type,
             const KeyValues& kv) const;

  // Makes the logger use `threshold` from now on (null: every line enabled).
  void SetThreshold(std::shared_ptr<int32_t> threshold) { threshold_ = std::move(threshold); }
  const std::shared_ptr<int32_t>& threshold() const { return threshold_; }

  LoggerImpl V(int32_t level) const { return CloneWithLevel(level); }
  LoggerImpl WithCallDepth(int depth) const;
  // A copy whose prefix is "<old>/<name>", or `name` when the old prefix is empty.
  LoggerImpl WithName(std::string_view name) const;
  template <typename... KV>
  LoggerImpl WithValues(const KV&... kv) const {
    LoggerImpl copy = *this;
    (copy.values_.emplace_back(kv), ...);
    return copy;
  }

  int32_t level() const { return level_; }
  const std::string& prefix() const { return prefix_; }

  // Directs console and file output of all loggers to `writer` (null: the default writer).
  // For tests.
  static void SetWriterForTesting(Writer* writer);

 private:
  [[noreturn]] static void Exit(int status);

  std::shared_ptr<int32_t> threshold_;
  int32_t level_ = 0;
  std::string prefix_;
  KeyValues values_;
  int call_depth_ = 0;
  bool show_caller_ = false;
};

// A root logger with a fresh threshold read from the environment.
LoggerImpl NewLogger();

// The process-wide root logger, made at first use with the threshold from the environment.
const LoggerImpl& Root();

// The root logger at `level`.
LoggerImpl V(int32_t level);

// The root logger prints at type ERROR, then the process ends with status 1.
template <typename... KV>
[[noreturn]] void Fatal(const errors::Error* err, std::string_view msg, const KV&... kv) {
  Root().Fatal(err, msg, kv...);
}

// Joins the entries into the text of one line (see LoggerImpl::Print); exposed for tests.
errors::Result<std::string> Flatten(std::string_view prefix, const KeyValues& entries);

}  // namespace vuvedu::runtime::log
