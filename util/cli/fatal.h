// The shared end of every command: errors end the process through one check that logs at
// fatal level on the service logger and exits with status 20.
//
//   auto app = client.Get(ctx, name);
//   cli::CheckError(app);          // returns only when `app` holds a value
//   cli::Fatal(1, "unknown sync option: ", option);
#pragma once

#include <cstdlib>
#include <string_view>

#include "util/errors/errors.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::cli {

// The exit status of the shared error check.
inline constexpr int kErrorGeneric = 20;
// The exit status of a command ended by Ctrl-C.
inline constexpr int kInterruptedExitStatus = 130;

namespace internal {
[[noreturn]] void LogFatalAndExit(int status, std::string_view message);
}  // namespace internal

// Logs the values' default text forms, concatenated as Go's Sprint does, at fatal level on the
// service logger, then ends the process with `status`.
template <typename... Ts>
[[noreturn]] void Fatal(int status, const Ts&... values) {
  internal::LogFatalAndExit(status, gofmt::Sprint(values...));
}

// Nothing without an error; otherwise Fatal(20, error).
void CheckError(const errors::Error& err);
inline void CheckError(const errors::Error* err) {
  if (err != nullptr) CheckError(*err);
}
template <typename T>
void CheckError(const errors::Result<T>& result) {
  if (!result.has_value()) CheckError(result.error());
}

// Applies the `logformat` flag: "json" (any case) or "text"/"" set the service logger's format
// and export VUVEDU_LOG_FORMAT; anything else logs "Unknown log format '<value>'" at fatal
// level and ends the process with status 1.
void SetLogFormat(std::string_view format);

// Applies the `loglevel` flag: an empty name means "info"; a level name (any case) sets the
// service logger's level and exports VUVEDU_LOG_LEVEL ("warn" as "warning"); anything else
// ends the process through CheckError (status 20) with the parser's message.
void SetLogLevel(std::string_view level);

}  // namespace vuvedu::cli
