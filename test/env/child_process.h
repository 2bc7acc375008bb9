// Child processes of test fixtures (redis-server, git daemon, sshd, the registry, the program
// itself) that end with the test process, even when it is killed: SIGKILL runs no destructor
// that could stop them. Each child asks the kernel for SIGKILL when its parent goes
// (PR_SET_PDEATHSIG). The kernel sends it when the *thread* that started the child ends, so
// every child is started from one thread that lives as long as the process.
//
//   int log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
//   auto pid = testenv::SpawnChild({.argv = {"redis-server", conf}, .out = log, .err = log});
//   ::close(log);
//   if (!pid) return std::unexpected(pid.error());       // "cannot run redis-server: ..."
//   ...
//   ::kill(*pid, SIGTERM);
//   ::waitpid(*pid, nullptr, 0);                           // the caller reaps its children
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::testenv {

// What a standard descriptor of the child is instead of one of this process's descriptors.
inline constexpr int kNullDevice = -1;
inline constexpr int kClosed = -2;

struct ChildOptions {
  // The program and its arguments; a program name without "/" is looked up in this process's
  // PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries; absent: this process's environment.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty: this process's.
  std::string dir;
  // The child's standard input, output and error: descriptors of this process (above 2),
  // kNullDevice or kClosed. The child gets no other descriptor that is close-on-exec here.
  int in = kNullDevice;
  int out = kNullDevice;
  int err = kNullDevice;
};

// Starts the program with every signal unblocked and returns its pid once it runs the program.
// Error: "cannot run <program>: <reason>" when it cannot be found, changed into its folder or
// executed.
errors::Result<pid_t> SpawnChild(const ChildOptions& options);

}  // namespace vuvedu::testenv
