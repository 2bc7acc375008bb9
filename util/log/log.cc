/*
 * Turns log calls into JSON, plain key=value or coloured lines and writes them to a stream or to
 * standard error. Logger guards its level, formatter, clock, output and byte limit with one mutex;
 * Log and InputWarn take it, decide whether the line counts, and pass it to WriteLocked, which
 * formats and writes it before the lock is released. Entry collects fields and hands back a new
 * entry for each addition. The format and level chosen for the process are kept both in the
 * default logger and in environment variables, from which NewWithCurrentConfig builds further
 * loggers. Fatal calls end the process through a shared routine that lets a single thread do so.
 */
#include "util/log/log.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "util/duration/rfc3339.h"
#include "util/process/exit.h"

namespace vuvedu::log {
namespace {

// The origin of the elapsed seconds in coloured lines: when the program started.
const Time kProcessStart = std::chrono::system_clock::now();

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holds for non-ASCII bytes on many platforms.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the value "1" switches a setting on; unset, empty or "true" all mean off.
bool EnvIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && Lower(value) == "1";
}

// Values made only of these characters are written bare in text lines; others are quoted.
bool NeedsQuoting(std::string_view text) {
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  // Empty text also gets here, so an empty value appears as "key=" with nothing after it, not as a
  // pair of quotes.
  return false;
}

void AppendValue(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    out += gofmt::Quote(text);
  } else {
    out += text;
  }
}

// ANSI foreground codes for the escape sequences in FormatLine: 37 white, 33 yellow, 31 red and 36
// cyan. Info takes the default branch.
int LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kTrace:
      return 37;
    case Level::kWarn:
      return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      return 31;
    default:
      return 36;
  }
}

// The replace handler turns invalid UTF-8 into the replacement character. With the library's
// default handler dump would throw, and a stray byte in a message would make the log call fail.
std::string JsonString(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Go's JSON encoder escapes these for safe embedding in HTML.
std::string EscapeHTML(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      // The three bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8. Adding 2 here, plus
      // the loop's own step, moves past the whole sequence.
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Fields named like the fixed keys are kept under "fields.<name>".
Fields ResolveClashes(const Fields& fields) {
  if (!fields.contains("time") && !fields.contains("msg") && !fields.contains("level")) {
    return fields;
  }
  Fields out;
  for (const auto& [key, value] : fields) {
    if (key == "time" || key == "msg" || key == "level") {
      out["fields." + key] = value;
    } else {
      out[key] = value;
    }
  }
  return out;
}

}  // namespace

// ParseLevel accepts each level name returned here, including "warning". SetLogLevel depends on
// that when it stores the name for NewWithCurrentConfig to parse.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

// Case is ignored, but the error quotes the name as it was given.
errors::Result<Level> ParseLevel(std::string_view name) {
  std::string lower = Lower(name);
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return errors::Fail(errors::Error("not a valid log level: " + gofmt::Quote(name)));
}

// The result is unquoted; AppendValue adds quotes where a text line needs them. A bool is held in
// int_, so it shares that member with signed integers.
std::string Value::Text() const {
  switch (kind_) {
    case Kind::kString:
      return text_;
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kUint:
      return std::to_string(uint_);
    case Kind::kFloat:
      return gofmt::Sprintf("%v", float_);
    case Kind::kBool:
      return int_ != 0 ? "true" : "false";
    case Kind::kNull:
      return "<nil>";
  }
  return "";
}

std::string Value::JsonText() const {
  switch (kind_) {
    case Kind::kString:
      return JsonString(text_);
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kUint:
      return std::to_string(uint_);
    case Kind::kFloat:
      // JSON has no form for NaN or infinity, and the library writes null for them.
      return nlohmann::json(float_).dump();
    case Kind::kBool:
      return int_ != 0 ? "true" : "false";
    case Kind::kNull:
      return "null";
  }
  return "null";
}

// Anything but "text", the empty string included, selects JSON. The environment is read once,
// here, so later changes to these variables do not reach a formatter already made.
Formatter CreateFormatter(std::string_view format) {
  Formatter formatter;
  formatter.format = Lower(format) == "text" ? Format::kText : Format::kJSON;
  formatter.force_colors = EnvIsOne("FORCE_LOG_COLORS");
  formatter.full_timestamp = EnvIsOne("VUVEDU_LOG_FORMAT_ENABLE_FULL_TIMESTAMP");
  if (const char* layout = std::getenv("VUVEDU_LOG_FORMAT_TIMESTAMP")) {
    formatter.timestamp_layout = layout;
  }
  return formatter;
}

Logger::Logger() : clock_([] { return std::chrono::system_clock::now(); }), base_(kProcessStart) {}

void Logger::SetLevel(Level level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

Level Logger::GetLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

// A smaller number is a more severe level: with the level at info, warnings pass and debug lines
// do not.
bool Logger::IsLevelEnabled(Level level) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(level) <= static_cast<int>(level_);
}

// Also false once the output limit has been hit. A caller that skips its line on this answer does
// not add to DroppedLines, which counts only lines that reached WriteLocked.
bool Logger::Accepting(Level level) const {
  std::lock_guard lock(mu_);
  return !full_ && static_cast<int>(level) <= static_cast<int>(level_);
}

// Zero means no limit. Setting a limit starts a new count and reopens a full logger, while the
// number of dropped lines carries on.
void Logger::SetOutputLimit(std::size_t max_bytes) {
  std::lock_guard lock(mu_);
  output_limit_ = max_bytes;
  written_ = 0;
  full_ = false;
}

std::size_t Logger::DroppedLines() const {
  std::lock_guard lock(mu_);
  return dropped_lines_;
}

void Logger::SetFormatter(Formatter formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

Formatter Logger::GetFormatter() const {
  std::lock_guard lock(mu_);
  return formatter_;
}

// Null selects standard error. The logger keeps only the pointer, so the stream must stay alive
// until another output is set or the logger is no longer used.
void Logger::SetOutput(std::ostream* out) {
  std::lock_guard lock(mu_);
  out_ = out;
}

void Logger::SetClock(std::function<Time()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void Logger::SetBaseTime(Time base) {
  std::lock_guard lock(mu_);
  base_ = base;
}

// Reads the clock, formatter and base time without taking the lock, so the caller must hold it, as
// WriteLocked does.
std::string Logger::FormatLine(Level level, std::string_view message, const Fields& raw_fields,
                               bool colored) const {
  const Time now = clock_();
  const std::string_view layout = formatter_.timestamp_layout.empty()
                                      ? duration::kRFC3339
                                      : std::string_view(formatter_.timestamp_layout);
  const Fields fields = ResolveClashes(raw_fields);
  std::string line;
  if (formatter_.format == Format::kJSON) {
    // Members in key order, as Go encodes a map.
    std::map<std::string_view, std::string> members;
    // The map's keys are views into the local copy of the fields, which therefore has to outlive
    // the map.
    for (const auto& [key, value] : fields) members.emplace(key, value.JsonText());
    // ResolveClashes has already renamed fields with these three names, so the assignments
    // overwrite nothing. A field app=x and the message "hi" at info give the members app, level,
    // msg and time, in that order.
    members["time"] = JsonString(duration::FormatLayout(now, layout, duration::Zone::kLocal));
    members["msg"] = JsonString(message);
    members["level"] = JsonString(LevelName(level));
    line += '{';
    for (const auto& [key, text] : members) {
      // Before the first member the line holds just the opening brace, so its size is 1 and no
      // comma is added.
      if (line.size() > 1) line += ',';
      line += JsonString(key);
      line += ':';
      line += text;
    }
    line += '}';
    // The whole finished line can be escaped at once, because the characters concerned occur only
    // inside JSON strings and not in the syntax around them.
    line = EscapeHTML(std::move(line));
  } else if (colored) {
    std::string_view text = message;
    // One trailing newline is dropped since the line gets its own at the end; left in, it would
    // split the message from its fields.
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::string level_text = std::string(LevelName(level));
    for (char& c : level_text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Four letters keep the column even: WARNING becomes WARN, ERROR becomes ERRO and INFO is
    // unchanged.
    level_text.resize(std::min<std::size_t>(4, level_text.size()));
    const int color = LevelColor(level);
    std::string stamp;
    if (formatter_.full_timestamp) {
      stamp = duration::FormatLayout(now, layout, duration::Zone::kLocal);
    } else {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - base_).count();
      // Whole seconds since the base time, padded to four digits: 7 gives 0007, while 12345 keeps
      // all five.
      stamp = fmt::format("{:04d}", elapsed);
    }
    line = fmt::format("\x1b[{}m{}\x1b[0m[{}] ", color, level_text, stamp);
    // Padding the message to 44 columns lines up the fields of successive short messages; longer
    // messages are not cut.
    line += gofmt::Sprintf("%-44s ", text);
    for (const auto& [key, value] : fields) {
      line += fmt::format(" \x1b[{}m{}\x1b[0m=", color, key);
      AppendValue(line, value.Text());
    }
  } else {
    line += "time=";
    // The default RFC 3339 layout contains colons, so its time stamps come out in quotes.
    AppendValue(line, duration::FormatLayout(now, layout, duration::Zone::kLocal));
    line += " level=";
    line += LevelName(level);
    if (!message.empty()) {
      line += " msg=";
      AppendValue(line, message);
    }
    for (const auto& [key, value] : fields) {
      line += ' ';
      line += key;
      line += '=';
      AppendValue(line, value.Text());
    }
  }
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view message, const Fields& fields) {
  std::lock_guard lock(mu_);
  if (static_cast<int>(level) > static_cast<int>(level_)) return;
  WriteLocked(level, message, fields);
}

void Logger::SetShowInputWarnings(bool show) {
  std::lock_guard lock(mu_);
  show_input_warnings_ = show;
}

// With show_input_warnings_ set, the warning is written even when the level is error or stricter.
void Logger::InputWarn(std::string_view message, const Fields& fields) {
  std::lock_guard lock(mu_);
  if (!show_input_warnings_ && static_cast<int>(Level::kWarn) > static_cast<int>(level_)) return;
  WriteLocked(Level::kWarn, message, fields);
}

// The caller must hold mu_ and have checked the level already; nothing here looks at it again.
void Logger::WriteLocked(Level level, std::string_view message, const Fields& fields) {
  if (full_) {
    ++dropped_lines_;
    return;
  }
  const bool to_stderr = out_ == nullptr;
  // Colours need the text format. They then appear when forced, or when the output is standard
  // error and that is a terminal; a stream given to SetOutput gets them only when forced.
  const bool colored = formatter_.format == Format::kText &&
                       (formatter_.force_colors || (to_stderr && isatty(STDERR_FILENO) == 1));
  std::string line = FormatLine(level, message, fields, colored);
  if (output_limit_ != 0) {
    // written_ stays at or below the limit, so the subtraction cannot wrap. With a limit of 100
    // and 80 written, a line of 20 bytes fits and one of 21 closes the output. From then on
    // shorter lines are dropped too, so the output ends on a whole line and has no gaps.
    if (line.size() > output_limit_ - written_) {
      full_ = true;
      ++dropped_lines_;
      return;
    }
    written_ += line.size();
  }
  std::ostream& out = to_stderr ? std::cerr : *out_;
  out << line;
  // Flushing each line gets it out before Panic aborts, which flushes no streams.
  out.flush();
}

Entry Logger::WithField(std::string key, Value value) {
  Fields fields;
  fields.emplace(std::move(key), std::move(value));
  return Entry(this, std::move(fields));
}

Entry Logger::WithFields(Fields fields) { return Entry(this, std::move(fields)); }

Entry Logger::WithError(const errors::Error& err) { return WithField("error", err.message()); }

namespace {

// The end after a fatal line: one thread writes its line and ends the process (see
// process::Exit); another that fails meanwhile waits for that end.
[[noreturn]] void FatalEnd(const std::function<void()>& log_line) {
  if (!process::ClaimExit()) {
    // pause returns after a signal handler has run, so it is called again and again; this function
    // must not return.
    for (;;) ::pause();
  }
  log_line();
  process::Exit(1);
}

}  // namespace

// The line is still subject to the level and the output limit, but the process ends with status 1
// whether or not it was written.
void Logger::Fatal(std::string_view message) {
  FatalEnd([&] { Log(Level::kFatal, message); });
}

void Logger::Panic(std::string_view message) {
  Log(Level::kPanic, message);
  std::abort();
}

// The entry itself stays unchanged, so it can serve as a base for several others. A key already
// present takes the new value.
Entry Entry::WithField(std::string key, Value value) const {
  Fields fields = fields_;
  fields.insert_or_assign(std::move(key), std::move(value));
  return Entry(logger_, std::move(fields));
}

Entry Entry::WithFields(const Fields& more) const {
  Fields fields = fields_;
  for (const auto& [key, value] : more) fields.insert_or_assign(key, value);
  return Entry(logger_, std::move(fields));
}

Entry Entry::WithError(const errors::Error& err) const { return WithField("error", err.message()); }

void Entry::Fatal(std::string_view message) const {
  FatalEnd([&] { Log(Level::kFatal, message); });
}

// Created on first use with the constructor's settings. The environment variables are not read
// here; SetLogFormat and SetLogLevel are what bring the two in line.
Logger& Default() {
  // Never destroyed: other static objects may log while the program exits.
  static Logger* logger = new Logger();
  return *logger;
}

std::unique_ptr<Logger> NewWithCurrentConfig() {
  auto logger = std::make_unique<Logger>();
  const char* format = std::getenv("VUVEDU_LOG_FORMAT");
  logger->SetFormatter(CreateFormatter(format != nullptr ? format : ""));
  const char* level = std::getenv("VUVEDU_LOG_LEVEL");
  auto parsed = ParseLevel(level != nullptr ? level : "");
  // An unset, empty or unknown level falls back to info without an error.
  logger->SetLevel(parsed ? *parsed : Level::kInfo);
  return logger;
}

// The choice is also put in the environment, where NewWithCurrentConfig and child processes find
// it. Call it before other threads read the environment, since setenv must not run alongside
// getenv. An unknown format changes nothing.
errors::Status SetLogFormat(std::string_view format) {
  std::string lower = Lower(format);
  if (lower == "json") {
    setenv("VUVEDU_LOG_FORMAT", "json", 1);
    Default().SetFormatter(CreateFormatter("json"));
    return {};
  }
  // Empty means text here, whereas CreateFormatter takes an empty name as JSON.
  if (lower == "text" || lower.empty()) {
    setenv("VUVEDU_LOG_FORMAT", "text", 1);
    Default().SetFormatter(CreateFormatter("text"));
    return {};
  }
  return errors::Fail(errors::Error("Unknown log format '" + std::string(format) + "'"));
}

errors::Status SetLogLevel(std::string_view name) {
  auto level = ParseLevel(name.empty() ? "info" : name);
  if (!level) return errors::Fail(level.error());
  // Stores the standard name and not the caller's spelling: "WARN" is kept as "warning".
  setenv("VUVEDU_LOG_LEVEL", std::string(LevelName(*level)).c_str(), 1);
  Default().SetLevel(*level);
  return {};
}

// Names nest with a slash: "b" on a logger named "a" gives "a/b". Only the copy gets the new name
// and its "logger" field.
StructuredLogger StructuredLogger::WithName(std::string_view name) const {
  StructuredLogger copy = *this;
  copy.name_ = name_.empty() ? std::string(name) : name_ + "/" + std::string(name);
  copy.fields_["logger"] = copy.name_;
  return copy;
}

}  // namespace vuvedu::log
