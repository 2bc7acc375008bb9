// Running external programs and collecting what they print.
//
//   exec::Cmd cmd{.program = "gpg", .args = {"--list-public-keys"}};
//   cmd.env = exec::Environ();
//   cmd.env.push_back("GNUPGHOME=/tmp/home");   // later entries win over earlier ones
//   auto out = exec::Run(cmd);                   // stdout without its last "\n"
//   if (!out) log::Error(out.error().message()); // "`gpg --list-public-keys` failed exit status 2:
//   ..."
//
// The program runs with standard input closed (read from /dev/null) and is killed when
// VUVEDU_EXEC_TIMEOUT (a duration, default 90s) passes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::exec {

struct Cmd {
  std::string program;  // looked up in PATH when it holds no "/"
  std::vector<std::string> args;
  // "NAME=value" entries; empty means the process's own environment. When a name appears
  // twice, the later entry is the one the program sees.
  std::vector<std::string> env;
  std::string dir;  // working directory; empty: the current one
  // Overrides VUVEDU_EXEC_TIMEOUT when set.
  std::optional<std::chrono::nanoseconds> timeout;
};

// The process's environment as "NAME=value" entries.
std::vector<std::string> Environ();

// The command line as logged and quoted in errors: program and arguments joined by spaces.
std::string CommandLine(const Cmd& cmd);

// Logs the command line at info level, runs the program and returns its standard output with
// one trailing line break removed. Failures read "`<command line>` failed <cause>" followed by
// ": " and the trimmed standard error when the program wrote any; the cause is "exit status N",
// "signal: N", "timeout after <duration>" or the reason the program could not start.
errors::Result<std::string> Run(const Cmd& cmd);

}  // namespace vuvedu::exec
