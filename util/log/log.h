// The service logger: one process-wide, structured, levelled logger on standard error.
//
//   log::Info("refreshing application");
//   log::WithField("app", name).WithField("revision", rev).Warn("comparison failed");
//   log::WithError(err).Error("unable to sync");
//   log::Infof("deleted %d resources of %q", count, name);     // Go verbs, see util/gofmt
//
// Levels, most to least severe: panic, fatal, error, warning, info (default), debug, trace.
// Two formats:
//   text, plain (output not a terminal and colours not forced):
//     time="2024-05-01T12:30:00Z" level=info msg="refreshing application" app=guestbook
//   text, coloured (a terminal, or FORCE_LOG_COLORS=1): level in capitals cut to four letters,
//   seconds since start (or the full timestamp with VUVEDU_LOG_FORMAT_ENABLE_FULL_TIMESTAMP=1),
//   message padded to 44 columns and a blank, then " key=value" per field, keys coloured:
//     ESC[36mINFOESC[0m[0003] refreshing application<22 blanks>  ESC[36mappESC[0m=guestbook
//   json: one object per line, keys sorted, "<", ">" and "&" escaped as \u003c and so on:
//     {"app":"guestbook","level":"info","msg":"refreshing","time":"2024-05-01T12:30:00Z"}
// Fields are printed in key order. In text, a value is quoted (Go %q) unless it consists only
// of letters, digits and "-._/@^+"; in JSON, numbers and booleans keep their type. A field
// named time, msg or level is renamed fields.time / fields.msg / fields.level. Timestamps use
// the Go layout in VUVEDU_LOG_FORMAT_TIMESTAMP, else RFC 3339, in local time.
//
// Lines are written whole under a lock: the logger is safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/errors/errors.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::log {

using Time = std::chrono::system_clock::time_point;

enum class Level { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// The canonical lower-case name: "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Parses a level name case-insensitively ("warn" and "warning" both mean kWarn). Error:
// `not a valid log level: "x"`.
errors::Result<Level> ParseLevel(std::string_view name);

// One field value. Numbers and booleans keep their type (for JSON); every other value is kept
// as its Go default text (errors: their message, durations: "1m30s", lists: "[a b]").
class Value {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kNull };

  Value() : kind_(Kind::kNull) {}
  Value(const char* s) : kind_(Kind::kString), text_(s ? s : "") {}
  Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
  Value(std::nullptr_t) : kind_(Kind::kNull) {}
  Value(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  Value(double d) : kind_(Kind::kFloat), float_(d) {}
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Value> &&
           !std::is_same_v<std::remove_cvref_t<T>, bool> &&
           !std::is_convertible_v<const T&, std::string_view>) Value(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      kind_ = Kind::kInt;
      int_ = v;
    } else if constexpr (std::is_integral_v<U>) {
      kind_ = Kind::kUint;
      uint_ = v;
    } else if constexpr (std::is_floating_point_v<U>) {
      kind_ = Kind::kFloat;
      float_ = v;
    } else {
      kind_ = Kind::kString;
      text_ = gofmt::Sprint(v);
    }
  }

  Kind kind() const { return kind_; }
  // The Go default text ("<nil>" for null).
  std::string Text() const;
  // The value as JSON text (a string quoted and escaped, numbers and booleans bare).
  std::string JsonText() const;

 private:
  Kind kind_;
  std::string text_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
};

using Fields = std::map<std::string, Value, std::less<>>;

enum class Format { kText, kJSON };

// How lines are written. CreateFormatter fills it from the environment.
struct Formatter {
  Format format = Format::kText;
  bool force_colors = false;     // text: colours even when not writing to a terminal
  bool full_timestamp = false;   // text, coloured: the time instead of elapsed seconds
  std::string timestamp_layout;  // Go layout; empty: RFC 3339
};

// "json" (any case) gives the JSON format, "text" (any case) the text format, any other value
// the JSON format. The options come from FORCE_LOG_COLORS and
// VUVEDU_LOG_FORMAT_ENABLE_FULL_TIMESTAMP ("1" turns them on) and VUVEDU_LOG_FORMAT_TIMESTAMP.
Formatter CreateFormatter(std::string_view format);

class Entry;

class Logger {
 public:
  // Text format, level info, writing to standard error.
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level);
  Level GetLevel() const;
  // True when a message at `level` would be written (level at or above the threshold).
  bool IsLevelEnabled(Level level) const;

  void SetFormatter(Formatter formatter);
  Formatter GetFormatter() const;

  // Where lines go; null means standard error. The stream must outlive its use. Colours are
  // chosen automatically only for standard error on a terminal.
  void SetOutput(std::ostream* out);

  // Bounds what the logger writes from now on to `max_bytes` (0: no bound): lines are written
  // whole while they fit; the first that does not is dropped, and so is every later one, without
  // being formatted (DroppedLines counts them). For loggers that capture into memory.
  void SetOutputLimit(std::size_t max_bytes);
  // Lines dropped by the output limit.
  std::size_t DroppedLines() const;
  // IsLevelEnabled, and the output limit not reached: whether building an expensive line is
  // worth it. A line logged while this is false is still counted as dropped.
  bool Accepting(Level level) const;

  // The clock for timestamps (tests pass a fixed one) and the origin of the elapsed seconds
  // of the coloured text format (by default the time the program started).
  void SetClock(std::function<Time()> clock);
  void SetBaseTime(Time base);

  // Writes one line at `level` when enabled. Never exits, whatever the level: callers that
  // end the process on a fatal message (the shared error check) log with kFatal here and
  // then exit with their own status.
  void Log(Level level, std::string_view message, const Fields& fields = {});

  Entry WithField(std::string key, Value value);
  Entry WithFields(Fields fields);
  // WithField("error", err.message()).
  Entry WithError(const errors::Error& err);

  void Trace(std::string_view message) { Log(Level::kTrace, message); }
  void Debug(std::string_view message) { Log(Level::kDebug, message); }
  void Info(std::string_view message) { Log(Level::kInfo, message); }
  void Warn(std::string_view message) { Log(Level::kWarn, message); }
  void Error(std::string_view message) { Log(Level::kError, message); }
  // Logs at fatal level, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message);
  // Logs at panic level, then aborts.
  [[noreturn]] void Panic(std::string_view message);

  // A warning about what the user gave (a flag, a field of a request), such as a value the
  // program goes on with in another form ("Invalid time zone ... Using UTC as default time
  // zone"): written at warning level when warnings are enabled, or whatever the level once
  // SetShowInputWarnings(true) was called. Only the user can act on it.
  void InputWarn(std::string_view message, const Fields& fields = {});
  // For a process that keeps its own lines quiet below the level the user chose: core mode
  // runs a whole API server inside the command and shows its errors only, yet the user must
  // still learn what became of their input.
  void SetShowInputWarnings(bool show);

 private:
  friend class Entry;
  // Writes one line (the level already checked); the lock is held.
  void WriteLocked(Level level, std::string_view message, const Fields& fields);
  std::string FormatLine(Level level, std::string_view message, const Fields& fields,
                         bool colored) const;

  mutable std::mutex mu_;
  Level level_ = Level::kInfo;
  Formatter formatter_;
  std::ostream* out_ = nullptr;
  std::size_t output_limit_ = 0;  // 0: none
  std::size_t written_ = 0;
  bool full_ = false;
  bool show_input_warnings_ = false;
  std::size_t dropped_lines_ = 0;
  std::function<Time()> clock_;
  Time base_;
};

// A message under construction: fields gathered, then logged at a level.
class Entry {
 public:
  explicit Entry(Logger* logger, Fields fields = {})
      : logger_(logger), fields_(std::move(fields)) {}

  Entry WithField(std::string key, Value value) const;
  Entry WithFields(const Fields& fields) const;
  Entry WithError(const errors::Error& err) const;
  const Fields& fields() const { return fields_; }
  // The logger's Accepting: whether a line at `level` would be written.
  bool Accepting(Level level) const { return logger_->Accepting(level); }

  void Log(Level level, std::string_view message) const { logger_->Log(level, message, fields_); }
  void Trace(std::string_view message) const { Log(Level::kTrace, message); }
  void Debug(std::string_view message) const { Log(Level::kDebug, message); }
  void Info(std::string_view message) const { Log(Level::kInfo, message); }
  void Warn(std::string_view message) const { Log(Level::kWarn, message); }
  void Error(std::string_view message) const { Log(Level::kError, message); }
  [[noreturn]] void Fatal(std::string_view message) const;

  template <typename... Ts>
  void Logf(Level level, std::string_view format, const Ts&... values) const {
    if (logger_->IsLevelEnabled(level)) Log(level, gofmt::Sprintf(format, values...));
  }
  template <typename... Ts>
  void Debugf(std::string_view format, const Ts&... values) const {
    Logf(Level::kDebug, format, values...);
  }
  template <typename... Ts>
  void Infof(std::string_view format, const Ts&... values) const {
    Logf(Level::kInfo, format, values...);
  }
  template <typename... Ts>
  void Warnf(std::string_view format, const Ts&... values) const {
    Logf(Level::kWarn, format, values...);
  }
  template <typename... Ts>
  void Errorf(std::string_view format, const Ts&... values) const {
    Logf(Level::kError, format, values...);
  }

 private:
  Logger* logger_;
  Fields fields_;
};

// The process-wide service logger.
Logger& Default();

// A new logger with the formatter CreateFormatter gives for VUVEDU_LOG_FORMAT and the level
// named by VUVEDU_LOG_LEVEL (info when that is not a level name).
std::unique_ptr<Logger> NewWithCurrentConfig();

// Sets the default logger's format and exports VUVEDU_LOG_FORMAT: "json" (any case) → JSON,
// "text" or "" → text. Any other value changes nothing and returns the error
// "Unknown log format '<value>'" (the caller logs it at fatal level and exits with 1).
errors::Status SetLogFormat(std::string_view format);

// Sets the default logger's level and exports VUVEDU_LOG_LEVEL with the canonical name
// ("warn" is exported as "warning"); "" means info. A name that is not a level changes
// nothing and returns ParseLevel's error.
errors::Status SetLogLevel(std::string_view level);

// Shorthands for the default logger.
inline void SetLevel(Level level) { Default().SetLevel(level); }
inline Level GetLevel() { return Default().GetLevel(); }
inline bool IsLevelEnabled(Level level) { return Default().IsLevelEnabled(level); }
inline void SetOutput(std::ostream* out) { Default().SetOutput(out); }
inline void SetFormatter(Formatter formatter) { Default().SetFormatter(std::move(formatter)); }
inline void Log(Level level, std::string_view message, const Fields& fields = {}) {
  Default().Log(level, message, fields);
}
inline Entry WithField(std::string key, Value value) {
  return Default().WithField(std::move(key), std::move(value));
}
inline Entry WithFields(Fields fields) { return Default().WithFields(std::move(fields)); }
inline Entry WithError(const errors::Error& err) { return Default().WithError(err); }
inline void Trace(std::string_view message) { Default().Trace(message); }
inline void Debug(std::string_view message) { Default().Debug(message); }
inline void Info(std::string_view message) { Default().Info(message); }
inline void Warn(std::string_view message) { Default().Warn(message); }
inline void Error(std::string_view message) { Default().Error(message); }
inline void InputWarn(std::string_view message) { Default().InputWarn(message); }
[[noreturn]] inline void Fatal(std::string_view message) { Default().Fatal(message); }

template <typename... Ts>
void Debugf(std::string_view format, const Ts&... values) {
  Entry(&Default()).Debugf(format, values...);
}
template <typename... Ts>
void Infof(std::string_view format, const Ts&... values) {
  Entry(&Default()).Infof(format, values...);
}
template <typename... Ts>
void Warnf(std::string_view format, const Ts&... values) {
  Entry(&Default()).Warnf(format, values...);
}
template <typename... Ts>
void Errorf(std::string_view format, const Ts&... values) {
  Entry(&Default()).Errorf(format, values...);
}
template <typename... Ts>
void InputWarnf(std::string_view format, const Ts&... values) {
  Default().InputWarn(gofmt::Sprintf(format, values...));
}
// Logs at fatal level, then ends the process with status 1.
template <typename... Ts>
[[noreturn]] void Fatalf(std::string_view format, const Ts&... values) {
  Default().Fatal(gofmt::Sprintf(format, values...));
}

// The generic structured-logging interface that Kubernetes client code and the sync engine
// expect: messages with alternating key/value arguments, verbosity levels and names, written
// through a service logger. V(0) logs at info, V(1) at debug, V(2) and above at trace;
// WithName joins names with "/" into the field "logger".
//
//   auto logger = log::NewServiceLoggerAdapter(log::Default()).WithName("sync");
//   logger.V(1).Info("applying", "kind", kind, "name", name);
//   logger.Error(err, "apply failed", "name", name);
class StructuredLogger {
 public:
  explicit StructuredLogger(Logger* logger) : logger_(logger) {}

  bool Enabled() const { return logger_->IsLevelEnabled(LevelOf(verbosity_)); }

  template <typename... KV>
  void Info(std::string_view message, const KV&... key_values) const {
    static_assert(sizeof...(KV) % 2 == 0, "key/value arguments come in pairs");
    if (!Enabled()) return;
    Fields fields = fields_;
    AddPairs(fields, key_values...);
    logger_->Log(LevelOf(verbosity_), message, fields);
  }

  // Logs at error level whatever the verbosity, with the error under "error".
  template <typename... KV>
  void Error(const errors::Error& err, std::string_view message, const KV&... key_values) const {
    static_assert(sizeof...(KV) % 2 == 0, "key/value arguments come in pairs");
    Fields fields = fields_;
    AddPairs(fields, key_values...);
    fields["error"] = err.message();
    logger_->Log(Level::kError, message, fields);
  }

  // A logger whose Info messages are `level` steps more verbose.
  StructuredLogger V(int level) const {
    StructuredLogger copy = *this;
    copy.verbosity_ += level < 0 ? 0 : level;
    return copy;
  }

  template <typename... KV>
  StructuredLogger WithValues(const KV&... key_values) const {
    static_assert(sizeof...(KV) % 2 == 0, "key/value arguments come in pairs");
    StructuredLogger copy = *this;
    AddPairs(copy.fields_, key_values...);
    return copy;
  }

  StructuredLogger WithName(std::string_view name) const;

 private:
  static Level LevelOf(int verbosity) {
    return verbosity <= 0 ? Level::kInfo : verbosity == 1 ? Level::kDebug : Level::kTrace;
  }
  static void AddPairs(Fields&) {}
  template <typename K, typename V, typename... Rest>
  static void AddPairs(Fields& fields, const K& key, const V& value, const Rest&... rest) {
    fields[gofmt::Sprint(key)] = Value(value);
    AddPairs(fields, rest...);
  }

  Logger* logger_;
  int verbosity_ = 0;
  std::string name_;
  Fields fields_;
};

// The structured-logging adapter over `logger` (which must outlive it).
inline StructuredLogger NewServiceLoggerAdapter(Logger& logger) {
  return StructuredLogger(&logger);
}

}  // namespace vuvedu::log
