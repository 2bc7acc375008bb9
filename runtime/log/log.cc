/*
 * Turns log calls into single text lines and sends them to the console, a log file and an audit
 * file. A logger's Print merges its stored values with those of the call, has Flatten join them
 * into one line, and hands the result with a time header to the active Writer, which picks the
 * destinations. Loggers are copied freely, and copies share one threshold through a pointer, while
 * the writer and the file verbosity are shared by the whole process. The root logger is built
 * during static initialization, so the environment variable is read before main runs.
 */
#include "runtime/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>

#include "util/process/exit.h"

namespace vuvedu::runtime::log {
namespace {

// Shared by all writers, and compared with a line's level only for the log file; console output
// depends on the logger's threshold instead.
int32_t file_verbosity = 4;
// Not owned: whoever sets it must keep the writer alive until it is reset to null.
Writer* writer_override = nullptr;

Writer& ActiveWriter() { return writer_override ? *writer_override : DefaultWriter(); }

// RFC 3339 with seconds and the local zone offset ("Z" for UTC).
std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Seconds east of UTC, so zones west of Greenwich are negative.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that the division gives positive parts: -12600 becomes 12600,
  // then 3 hours and 30 minutes, printed as "-03:30".
  off = std::labs(off);
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Appends `line` to `path`, creating the directory (owner-only) and the file (0600) as needed.
// Failures end the process with status 1.
void AppendToFile(const std::string& path, std::string_view line) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // Must be asked before create_directories, because afterwards a new directory can't be told
    // from an old one.
    bool existed = std::filesystem::exists(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::cerr << "Unable to create log directory: " << dir.string() << std::flush;
      process::Exit(1);
    }
    // A directory made here is the owner's alone (searchable, so 0700 rather than 0600); one
    // that was already there keeps its mode.
    if (!existed) ::chmod(dir.c_str(), 0700);
  }
  // The file is opened anew for each line, so one removed in between is created again. O_APPEND
  // puts each write at the current end, and O_CLOEXEC keeps the descriptor out of executed
  // programs.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "open " << path << ": " << std::strerror(errno) << std::flush;
    process::Exit(1);
  }
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved at once because close may overwrite errno before the message is built.
  int saved = errno;
  ::close(fd);
  // A partial write leaves errno without a meaning, so it gets its own text.
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    std::cerr << "write " << path << ": " << (n < 0 ? std::strerror(saved) : "short write")
              << std::flush;
    process::Exit(1);
  }
}

}  // namespace

std::string_view LogTypeName(LogType type) {
  switch (type) {
    case LogType::kInfo: return "INFO";
    case LogType::kWarn: return "WARN";
    case LogType::kError: return "ERROR";
    case LogType::kSuccess: return "SUCCESS";
    case LogType::kOutput: return "OUTPUT";
  }
  return "";
}

std::string_view GetLogTypeIndicator(LogType type) {
  switch (type) {
    case LogType::kInfo: return "[i] ";
    case LogType::kWarn: return "[!] ";
    case LogType::kError: return "[x] ";
    case LogType::kSuccess: return "[ok] ";
    default: return "";
  }
}

std::string Value::String() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // A null has its own branch so that it reads "<nil>" in messages, while ToJSON gives
        // "null" for it.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else {
          return gofmt::Sprint(v);
        }
      },
      data_);
}

errors::Result<std::string> Value::ToJSON() const {
  return std::visit(
      [](const auto& v) -> errors::Result<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          // The JSON library would write NaN and infinities as null without complaint, so they are
          // turned into an error here.
          if (!std::isfinite(v)) {
            return errors::Fail(errors::Error(
                "json: unsupported value: " + gofmt::Sprint(v)));
          }
          return nlohmann::json(v).dump();
        } else if constexpr (std::is_same_v<T, errors::Error>) {
          return nlohmann::json(v.message()).dump();
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
          // With the replace handler, invalid UTF-8 becomes the replacement character; the default
          // handler would throw.
          return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else {
          return nlohmann::json(v).dump();
        }
      },
      data_);
}

void Writer::SetVerbosity(int32_t level) {
  verbosity_ = level;
  // Only ever raised: after calls with 6 and then 2, verbosity_ is 2 but the file level stays 6.
  if (level > file_verbosity) file_verbosity = level;
}

size_t Writer::Write(std::string_view header, std::string_view body, bool enabled, int32_t level,
                     LogType type) {
  std::string full;
  full.reserve(header.size() + body.size());
  full.append(header).append(body);
  // Both files get header and body whatever `enabled` and quiet mode say; those two affect the
  // console alone.
  if (!audit_file_.empty() && level < 9) AppendToFile(audit_file_, full);
  if (!log_file_.empty() && level <= file_verbosity) AppendToFile(log_file_, full);
  std::string_view console =
      show_timestamp_ && type != LogType::kOutput ? std::string_view(full) : body;
  if (!quiet_ && enabled) {
    std::ostream* out = type == LogType::kOutput ? (stdout_ ? stdout_ : &std::cout)
                                                 : (stderr_ ? stderr_ : &std::cerr);
    out->write(console.data(), static_cast<std::streamsize>(console.size()));
    out->flush();
  }
  // Counted even when nothing was shown on the console.
  return console.size();
}

Writer& DefaultWriter() {
  // Never deleted, so code that logs from static destructors still finds a live writer.
  static Writer* writer = new Writer();
  return *writer;
}

std::unique_ptr<Writer> NewWriter() { return std::make_unique<Writer>(); }

int32_t FileVerbosity() { return file_verbosity; }

int32_t ReadThreshold(std::ostream* err) {
  constexpr int32_t kDefault = 3;
  constexpr const char* kName = "QMV_CLI_LOG_LEVEL";
  const char* v = std::getenv(kName);
  if (v == nullptr || *v == '\0') return kDefault;
  std::string_view text(v);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing into 64 bits separates two cases: 3000000000 fits 32 unsigned bits and is capped to
  // 2147483647 below, while 5000000000 does not and gives the default 3.
  if (text.find_first_not_of("0123456789") != std::string_view::npos || ec != std::errc() ||
      end != text.data() + text.size() || n > std::numeric_limits<uint32_t>::max()) {
    (err ? *err : std::cerr) << gofmt::Sprintf("invalid value %q for %s", text, kName) << "\n"
                             << std::flush;
    return kDefault;
  }
  return static_cast<int32_t>(
      std::min<uint64_t>(n, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

errors::Result<std::string> Flatten(std::string_view prefix, const KeyValues& entries) {
  if (entries.size() % 2 != 0) {
    return errors::Fail("log entry cannot have odd number off keyAndValues");
  }
  std::string msg;
  std::optional<errors::Error> err;
  // Holds pointers into `entries`, which stays unchanged for the whole call. A vector keeps the
  // fields in order of first appearance.
  std::vector<std::pair<std::string, const Value*>> fields;
  for (size_t i = 0; i < entries.size(); i += 2) {
    const std::string* key = entries[i].text();
    const Value& value = entries[i + 1];
    if (key == nullptr) {
      return errors::Fail(
          errors::Error(gofmt::Sprintf("WARNING: key is not a string: %s", entries[i].String())));
    }
    if (*key == "msg") {
      if (value.text() == nullptr) {
        return errors::Fail(errors::Error(gofmt::Sprintf(
            "WARNING: the msg value is not of type string: %s", value.String())));
      }
      // The last "msg" wins. Print appends its own at the end, so a caller's "msg" value is
      // replaced.
      msg = *value.text();
    } else if (*key == "error") {
      if (value.error() == nullptr) {
        return errors::Fail(errors::Error(gofmt::Sprintf(
            "WARNING: the error value is not of type error: %s", value.String())));
      }
      err = *value.error();
    } else {
      auto it = std::find_if(fields.begin(), fields.end(),
                             [&](const auto& f) { return f.first == *key; });
      if (it == fields.end()) {
        fields.emplace_back(*key, &value);
      } else {
        // A repeated key keeps its first position but takes the newest value: a=1, b=2, a=3 prints
        // " a=3 b=2".
        it->second = &value;
      }
    }
  }
  std::string line;
  if (!prefix.empty()) line.append("[").append(prefix).append("] ");
  line += msg;
  if (err) {
    if (!msg.empty()) line += ": ";
    line += err->message();
  }
  for (const auto& [key, value] : fields) {
    auto encoded = value->ToJSON();
    if (!encoded) {
      return errors::Fail(errors::Error(gofmt::Sprintf("Failed to marshal %s", value->String()) +
                                        ": " + encoded.error().message()));
    }
    line.append(" ").append(key).append("=").append(*encoded);
  }
  // A message that already ends in a newline, with no fields after it, doesn't get a second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

LoggerImpl LoggerImpl::CloneWithLevel(int32_t level) const {
  LoggerImpl copy = *this;
  copy.level_ = level;
  return copy;
}

LoggerImpl LoggerImpl::WithCallDepth(int depth) const {
  LoggerImpl copy = *this;
  copy.call_depth_ = depth;
  return copy;
}

LoggerImpl LoggerImpl::WithName(std::string_view name) const {
  LoggerImpl copy = *this;
  // Nested names build a path: "kube" followed by "client" gives "kube/client".
  copy.prefix_ = prefix_.empty() ? std::string(name) : prefix_ + "/" + std::string(name);
  return copy;
}

void LoggerImpl::Print(std::string_view msg, const errors::Error* err, LogType type,
                       const KeyValues& kv) const {
  std::string displayed = std::string(GetLogTypeIndicator(type)) + std::string(msg);
  // The logger's values go first, so a key passed in the call overrides the same key set through
  // WithValues.
  KeyValues entries = values_;
  entries.insert(entries.end(), kv.begin(), kv.end());
  entries.emplace_back("msg");
  entries.emplace_back(std::move(displayed));
  if (err != nullptr) {
    entries.emplace_back("error");
    entries.emplace_back(*err);
  }
  // Caller positions are never switched on in this program; the header is the time alone.
  std::string header = LocalTimestamp() + " ";
  if (show_caller_) header += "[???:1] ";
  Writer& writer = ActiveWriter();
  auto body = Flatten(prefix_, entries);
  if (!body) {
    // Level 0 is used rather than the logger's own, so the reason for the rejection passes the
    // file level checks even for a very verbose logger.
    writer.Write("", body.error().message(), Enabled(), 0, LogType::kWarn);
    body = std::string();
  }
  writer.Write(header, *body, Enabled(), level_, type);
}

void LoggerImpl::SetWriterForTesting(Writer* writer) { writer_override = writer; }

void LoggerImpl::Exit(int status) { process::Exit(status); }

// Each call allocates a separate threshold, so changing one through its pointer affects only
// loggers copied from this one.
LoggerImpl NewLogger() { return LoggerImpl(std::make_shared<int32_t>(ReadThreshold())); }

const LoggerImpl& Root() {
  static const LoggerImpl* root = new LoggerImpl(NewLogger());
  return *root;
}

LoggerImpl V(int32_t level) { return Root().V(level); }

namespace {
// The threshold is read, and a malformed value reported, once when the process starts.
[[maybe_unused]] const LoggerImpl& root_at_start = Root();
}  // namespace

}  // namespace vuvedu::runtime::log
