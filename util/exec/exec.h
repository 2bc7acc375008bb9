// The command runner: every external program the system uses (helm, kustomize, gpg) starts
// here, runs under a time-out, has its output collected, and is logged under a short random run
// id with secrets masked.
//
//   exec::Cmd cmd{.program = "helm", .args = {"repo", "add", "--password", password, name, url}};
//   cmd.env = exec::Environ();
//   cmd.env->push_back("HELM_CONFIG_HOME=/tmp/helm/config");   // later entries win
//   auto out = exec::RunWithRedactor(cmd, exec::Redact({password}));
//   if (!out) return errors::Fail(out.error());
//   // "`helm repo add --password ****** name url` failed exit status 1: Error: ..."
//
// Each run:
//   - draws a run id of five hex digits, logged as the field "execID";
//   - logs the command line at info level (with "dir"), its output at debug level and a
//     failure at error level, every text passed through the caller's redactor;
//   - runs the program with standard input from the null device (or `stdin_data`) and collects standard output
//     and standard error whole in memory, up to kMaxOutputBytes together (past that the
//     program is killed and the run fails);
//   - returns standard output (followed by standard error with `include_stderr`) with one
//     trailing "\n" removed. The output itself is never redacted.
//
// Failures of a program that ran are CmdError texts: "`<command line>` failed <cause>",
// followed by ": <standard error>" when the program wrote any. The cause is the exit ("exit
// status 1", "signal: killed"), "timeout after 1m30s" or "fatal timeout after 1m40s". A program
// that cannot start gives the start error alone (`exec: "helm": executable file not found in
// $PATH`, "chdir /x: no such file or directory", "fork/exec ./x: permission denied").
//
// Time-outs: Run, RunWithRedactor and RunWithExecRunOpts use VUVEDU_EXEC_TIMEOUT (default 90s:
// the program is killed then) and VUVEDU_EXEC_FATAL_TIMEOUT (default 10s), read once. The
// values are durations ("90s", "1m30s", "2.5s"); an unset or unreadable value gives the default
// without a warning, 0 means no time-out and a negative value expires at once. RunCommandExt
// takes its time-outs from the caller.
//
// All functions may be called from several threads at once.
#pragma once

#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context/context.h"
#include "util/duration/duration.h"
#include "util/errors/errors.h"

namespace vuvedu::exec {

// A prepared process.
struct Cmd {
  // The program: a path, or a name looked up in the process's PATH when it holds no "/".
  // It is also the first element of the argument vector.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // "NAME=value" entries; absent inherits the process's environment. When a name appears twice
  // the later entry is the one the program sees.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty: the current one.
  std::string dir;
  // Written to the program's standard input, which is then closed; empty: the null device.
  // Meant for small secrets (a password read with --password-stdin), never logged.
  std::string stdin_data;
  // Ending the context kills the program (SIGKILL); the run then fails with "signal: killed".
  context::Context ctx;
};

// The process's environment as "NAME=value" entries.
std::vector<std::string> Environ();

// The command line as logged and quoted in errors: the program and its arguments joined by
// single blanks, without quoting.
std::string CommandLine(const Cmd& cmd);

// The command line for showing to a user: as CommandLine, except that an empty argument is
// written "" and an argument holding white space is written in double quotes with Go-style
// backslash escapes. Nothing is redacted.
std::string GetCommandArgsToLog(const Cmd& cmd);

// Masks secrets in the texts the runner logs and reports. Empty means the identity.
using Redactor = std::function<std::string(std::string_view)>;

// A redactor that replaces every occurrence of each of `secrets` by "******", in list order.
// An empty list gives the identity.
Redactor Redact(std::vector<std::string> secrets);

// The most output (standard output and standard error together) a run collects.
inline constexpr std::size_t kMaxOutputBytes = std::size_t{256} << 20;

// Every option of a run. Fields left zero take the defaults noted.
struct CommandOptions {
  // Time after the start at which `timeout_signal` is sent; 0: no time-out.
  duration::Duration timeout{0};
  // With `wait_after_signal`, the further time after which the program is killed; 0: wait for
  // it to end however long it takes.
  duration::Duration fatal_timeout{0};
  // Applied to everything logged and to every CmdError; empty: the identity.
  Redactor redactor;
  // Sent at the time-out: 0 means SIGKILL. Only with a signal of its own does
  // `wait_after_signal` apply.
  int timeout_signal = 0;
  // After the time-out signal, wait up to `fatal_timeout` for the program before killing it.
  bool wait_after_signal = false;
  // Do not log a failed exit at error level (time-outs are always logged).
  bool suppress_error_log = false;
  // Return standard output followed by standard error.
  bool include_stderr = false;
  // Limit on collected output; 0: kMaxOutputBytes.
  std::size_t max_output = 0;
};

// The options callers of RunWithExecRunOpts choose; the time-outs come from the environment.
struct RunOptions {
  Redactor redactor;
  int timeout_signal = 0;
  bool wait_after_signal = false;
  bool suppress_error_log = false;
  bool include_stderr = false;
};

// The failure of a program that ran: it exited with an error, was killed, timed out or wrote
// too much.
struct CmdError {
  std::string args;         // the command line, redacted
  std::string stderr_text;  // standard error, redacted and trimmed; empty for time-outs
  errors::Error cause;

  // "`<args>` failed <cause>", then ": <stderr_text>" when there is any.
  std::string Error() const;
  std::string String() const { return Error(); }
  // The error value the runner returns: Error() as its text, `cause` as its cause.
  errors::Error ToError() const;
};

// RunWithRedactor without a redactor.
errors::Result<std::string> Run(const Cmd& cmd);

// RunWithExecRunOpts with only the redactor set.
errors::Result<std::string> RunWithRedactor(const Cmd& cmd, Redactor redactor);

// RunCommandExt with `options` and the time-outs of the environment, inside a trace span
// "exec <program>" that logs "Trace" at info level when the run ends, with the baggage "dir"
// (the working directory) and "args" (the argument vector as "[a b c]", redacted), and the
// fields "operation_name" and "time_ms".
errors::Result<std::string> RunWithExecRunOpts(const Cmd& cmd, const RunOptions& options);

// The run itself; see the top of this file. The error is a CmdError's (ToError) or a start
// error; a failure of the random source is returned as it is, before anything starts.
errors::Result<std::string> RunCommandExt(const Cmd& cmd, const CommandOptions& options);

// VUVEDU_EXEC_TIMEOUT and VUVEDU_EXEC_FATAL_TIMEOUT, read on first use.
duration::Duration ExecTimeout();
duration::Duration ExecFatalTimeout();

// The duration in variable `name` now, or `default_value` when it is unset, empty or not a
// duration; never logs. The rule of the two tunables above.
duration::Duration TimeoutFromEnv(std::string_view name, duration::Duration default_value);

}  // namespace vuvedu::exec
