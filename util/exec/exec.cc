/*
 * Runs an external program to its end or time-out and turns the result into text or an error. Run,
 * RunWithRedactor and RunWithExecRunOpts narrow down to RunCommandExt, which calls Start to spawn
 * the program and then sleeps on the condition variable in RunState. A detached thread in Wait
 * fills that state from the two output pipes, reaps the program and wakes the run. One mutex
 * guards output, exit and signalling alike, so that a signal cannot go to a pid already reaped.
 * The shared pointer lets the state outlive a run that returns early.
 */
#include "util/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "engine/pkg/utils/tracing/tracing.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/rand/rand.h"

extern char** environ;

namespace vuvedu::exec {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Keeps the last entry of each name, in the order of those last entries; entries without "="
// are dropped.
std::vector<std::string> DedupeEnv(const std::vector<std::string>& env) {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> out;
  // Walks backwards so that the first sight of a name is its last entry, then reverses the result:
  // A=1, B=2, A=3 is collected as A=3, B=2 and returned as B=2, A=3.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    // A leading "=" belongs to the name (as in Windows' per-drive variables).
    size_t eq = it->find('=', it->empty() ? 0 : 1);
    if (eq == std::string::npos) continue;
    if (seen.insert(it->substr(0, eq)).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Text of nothing but white space ends here; below, both searches are sure to find a character.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Follows symbolic links and accepts any of the three execute bits, so a true result does not
// prove that this process may run the file.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The path a program name stands for: the name itself when it holds a "/", else the first
// executable file of that name in the process's PATH.
errors::Result<std::string> LookPath(const std::string& program) {
  // A name with a "/" is not checked here; if it cannot be run, the spawn in Start reports it.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  // An empty name skips the search and fails below. An empty PATH entry stands for the current
  // directory: "/a::/b" tries /a, then ".", then /b.
  while (!program.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return errors::Fail(
      errors::Error(gofmt::Sprintf("exec: %q: executable file not found in $PATH", program)));
}

// "exit status 3", "signal: killed" and the like for a wait status.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return gofmt::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
    // Lowers the first letter only, by the ASCII distance of 32: "Killed" becomes "killed".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
      text[0] = static_cast<char>(text[0] + 32);
    std::string out = "signal: " + text;
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return gofmt::Sprintf("wait status %d", status);
}

// What the program's waiter shares with the run: the collected output and the exit.
struct RunState {
  explicit RunState(pid_t p, std::size_t limit) : pid(p), max_output(limit) {}

  // Sends `sig` unless the program has been reaped already (its pid may then be reused).
  void Signal(int sig) {
    // Wait reaps and sets the flag under this same lock, so the pid cannot be freed between the
    // test and the kill.
    std::lock_guard lock(mu);
    if (!reaped) ::kill(pid, sig);
  }

  const pid_t pid;
  const std::size_t max_output;
  // Guards every field below except cv; the two above are constant.
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  std::string err;
  // Set once the output would pass max_output; what arrives later is read and dropped.
  bool overflow = false;
  bool reaped = false;
  // The raw wait status, meaningful only once reaped is true.
  int status = 0;
};

// Reads both pipes to their end, then reaps the program and posts the exit. Runs on a thread
// of its own that outlives the run when the run returns at a time-out.
void Wait(std::shared_ptr<RunState> state, int out_fd, int err_fd) {
  // A negative fd marks a pipe as finished: poll skips such an entry and reports no events for it.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN, because a closed pipe may report only a hang-up; the
      // read then returns 0 and ends it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        std::lock_guard lock(state->mu);
        if (state->overflow) continue;  // drain until the killed program's pipes close
        // The chunk that would cross the limit is dropped whole, so the stored output never
        // exceeds it; reaching it exactly is allowed. The kill needs no reaped test, since only
        // this thread reaps, and does so later.
        if (state->out.size() + state->err.size() + static_cast<size_t>(got) > state->max_output) {
          state->overflow = true;
          ::kill(state->pid, SIGKILL);
          continue;
        }
        (i == 0 ? state->out : state->err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        // Keeps poll from watching the closed number and the loop below from closing it a second
        // time.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Finds something to close only when poll itself failed.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Wait without reaping, so that a signal sent meanwhile under the lock still reaches this
  // program and not a new process with the same pid.
  siginfo_t info{};
  while (::waitid(P_PID, state->pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // The program has already ended, so waitpid does not hold the lock for long. Reaping and setting
  // the flag must look like one step to whoever sends a signal.
  std::lock_guard lock(state->mu);
  int status = 0;
  while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
  }
  state->status = status;
  state->reaped = true;
  state->cv.notify_all();
}

// Owns both ends of a pipe and closes what is left at destruction. An end of -1 is closed or
// handed over. Copying is ruled out because two owners would close the same descriptor twice.
class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps these descriptors out of other programs started at the same time; a
    // stray copy of a write end would hold back the end of file. On failure both ends become -1,
    // which ok() reports and Close ignores.
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    Close(0);
    Close(1);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // Hands the write end over to the caller.
  int ReleaseWrite() {
    int fd = fds_[1];
    fds_[1] = -1;
    return fd;
  }
  // Hands the read end over to the caller.
  int ReleaseRead() {
    int fd = fds_[0];
    fds_[0] = -1;
    return fd;
  }
  void Close(int end) {
    if (fds_[end] >= 0) ::close(fds_[end]);
    fds_[end] = -1;
  }

 private:
  int fds_[2];
};

// Starts the program with its output going into two pipes and a waiter thread collecting it.
errors::Result<std::shared_ptr<RunState>> Start(const Cmd& cmd, std::size_t max_output) {
  auto path = LookPath(cmd.program);
  if (!path) return std::unexpected(path.error());
  // Checked ahead of the spawn, whose single error number would not tell a bad directory from a
  // bad program.
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      return errors::Fail("chdir {}: {}", cmd.dir, io::ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return errors::Fail("chdir {}: not a directory", cmd.dir);
  }
  Pipe out, err;
  if (!out.ok() || !err.ok()) return errors::Fail("pipe: {}", io::ErrnoText(errno));
  std::optional<Pipe> in;
  if (!cmd.stdin_data.empty()) {
    in.emplace();
    if (!in->ok()) return errors::Fail("pipe: {}", io::ErrnoText(errno));
  }

  std::vector<std::string> env_entries;
  if (cmd.env) {
    env_entries = DedupeEnv(*cmd.env);
  } else {
    env_entries = Environ();
    if (!cmd.dir.empty()) {
      // The inherited PWD names the parent's directory, not the program's.
      std::error_code ec;
      auto abs = std::filesystem::absolute(cmd.dir, ec);
      // Appended last so that DedupeEnv prefers it to the inherited PWD.
      if (!ec) env_entries.push_back("PWD=" + abs.string());
      env_entries = DedupeEnv(env_entries);
    }
  }
  std::vector<char*> envp;
  // These pointers reach into env_entries, which must stay unchanged until the spawn returns.
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  // The program sees the name as the caller gave it, not the path found by LookPath. The list is
  // filled before pointers are taken, as growth could move the strings.
  argv_store.push_back(cmd.program);
  argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in) {
    // The duplicate made by dup2 does not carry close-on-exec, so descriptor 0 survives into the
    // program while the pipe's own ends close.
    posix_spawn_file_actions_adddup2(&actions, in->read_end(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  // Takes effect in the child before the program is executed, so a relative program path such as
  // "./x" is resolved from this directory.
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  // The program starts with default signal handling and nothing blocked, whatever this
  // process has ignored or blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  // The error comes back as the return value, which is why rc and not errno is reported.
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errors::Fail("fork/exec {}: {}", *path, io::ErrnoText(rc));
  // The program holds its own copies of the write ends. If these stayed open here, Wait would
  // never see the end of the output.
  out.Close(1);
  err.Close(1);
  if (in) {
    // With the read end still open here, the writer could block forever on a full pipe after the
    // program has gone, instead of getting an error.
    in->Close(0);
    // A separate writer: a program that does not read its input must not block the start.
    std::thread([fd = in->ReleaseWrite(), data = cmd.stdin_data] {
      // A program that exits without reading gives EPIPE here, not a process-wide SIGPIPE.
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      // The mask belongs to this thread alone, so the rest of the process keeps its own handling.
      pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      std::string_view rest = data;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    }).detach();
  }

  auto state = std::make_shared<RunState>(pid, max_output);
  // The read ends now belong to Wait, so the Pipe destructors leave them alone. The thread holds
  // its own reference to the state.
  std::thread(Wait, state, out.ReleaseRead(), err.ReleaseRead()).detach();
  return state;
}

std::string Identity(std::string_view text) { return std::string(text); }

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string CmdError::Error() const {
  std::string text = gofmt::Sprintf("`%v` failed %v", args, cause.message());
  if (!stderr_text.empty()) text += ": " + stderr_text;
  return text;
}

// Uses WithCause and not Wrap because standard error may follow the cause in the text.
errors::Error CmdError::ToError() const { return errors::Error::WithCause(Error(), cause); }

errors::Result<std::string> RunCommandExt(const Cmd& cmd, const CommandOptions& options) {
  auto exec_id = rand::RandHex(5);
  if (!exec_id) return std::unexpected(exec_id.error());
  // Calling an empty std::function throws, so a missing redactor is replaced here once for all
  // uses below.
  const Redactor redact = options.redactor ? options.redactor : Redactor(Identity);
  int timeout_signal = SIGKILL;
  bool wait_after_signal = false;
  if (options.timeout_signal != 0) {
    timeout_signal = options.timeout_signal;
    wait_after_signal = options.wait_after_signal;
  }
  const std::string args = redact(CommandLine(cmd));
  log::WithFields({{"execID", *exec_id}, {"dir", cmd.dir}}).Info(args);

  // Taken before the spawn, so the time needed to start counts towards the time-out.
  const auto start = SteadyClock::now();
  auto started = Start(cmd, options.max_output == 0 ? kMaxOutputBytes : options.max_output);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<RunState> state = *started;
  // Ending the caller's context kills the program; the run then ends as an exit.
  struct OnDoneGuard {
    const context::Context& ctx;
    context::Context::OnDoneHandle handle;
    // Removes the callback on every way out, so that it does not stay registered with the context
    // after the run.
    ~OnDoneGuard() { ctx.RemoveOnDone(handle); }
  } on_done{cmd.ctx, cmd.ctx.OnDone([state] { state->Signal(SIGKILL); })};

  // The output collected so far; the caller holds the lock.
  auto assemble = [&] {
    std::string output = state->out;
    if (options.include_stderr) output += state->err;
    log::WithFields({{"execID", *exec_id}, {"duration", SteadyClock::now() - start}})
        .Debug(redact(output));
    // Removes one newline only: "a\n\n" comes back as "a\n".
    if (output.ends_with('\n')) output.pop_back();
    return output;
  };
  auto fail = [&](const CmdError& cmd_error, bool always_log) {
    errors::Error err = cmd_error.ToError();
    if (always_log || !options.suppress_error_log) {
      log::WithField("execID", *exec_id).Error(err.message());
    }
    return std::unexpected(err);
  };

  // Declared after on_done, so it is released before the callback is removed; that callback takes
  // the same mutex in Signal.
  std::unique_lock lock(state->mu);
  const duration::Duration timeout = options.timeout;
  bool exited = true;
  if (timeout.count() != 0) {
    // Returns the predicate's value, so a program reaped right at the deadline counts as exited.
    // With a negative time-out the deadline has already passed, and a program still running is
    // signalled at once.
    exited = state->cv.wait_until(lock, start + timeout, [&] { return state->reaped; });
  } else {
    state->cv.wait(lock, [&] { return state->reaped; });
  }

  if (!exited) {
    // Calls kill directly because the lock is already held, and Signal would try to take it again.
    if (!state->reaped) ::kill(state->pid, timeout_signal);
    if (wait_after_signal) {
      // A program that ends within the grace period leaves this block and is judged by its exit
      // status below, so exit 0 after the signal still counts as success.
      bool ended = true;
      if (options.fatal_timeout.count() != 0) {
        // Both limits count from the start: 90s and 10s put this deadline 100s after it, not 10s
        // after the signal was handled.
        ended = state->cv.wait_until(lock, start + timeout + options.fatal_timeout,
                                     [&] { return state->reaped; });
      } else {
        state->cv.wait(lock, [&] { return state->reaped; });
      }
      if (!ended) {
        if (!state->reaped) ::kill(state->pid, SIGKILL);
        // Waits for the reaping, so the output logged next is complete.
        state->cv.wait(lock, [&] { return state->reaped; });
        assemble();
        return fail(CmdError{.args = args,
                             .cause = errors::Error(gofmt::Sprintf(
                                 "fatal timeout after %v", timeout + options.fatal_timeout))},
                    true);
      }
    } else {
      // Called for its debug log only. The run returns without waiting for the reaping, which the
      // detached thread still carries out.
      assemble();
      return fail(CmdError{.args = args,
                           .cause = errors::Error(gofmt::Sprintf("timeout after %v", timeout))},
                  true);
    }
  }

  std::string output = assemble();
  // Tested before the exit status, because the kill in Wait would otherwise show up as a plain
  // "signal: killed". The shift turns bytes into MiB: 268435456 >> 20 is 256.
  if (state->overflow) {
    return fail(
        CmdError{.args = args,
                 .cause = errors::Error(gofmt::Sprintf(
                     "output exceeded the limit of %d MiB",
                     (options.max_output == 0 ? kMaxOutputBytes : options.max_output) >> 20))},
        true);
  }
  int status = state->status;
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return fail(CmdError{.args = args,
                         .stderr_text = TrimSpace(redact(state->err)),
                         .cause = errors::Error(redact(ExitText(status)))},
                false);
  }
  return output;
}

errors::Result<std::string> RunWithExecRunOpts(const Cmd& cmd, const RunOptions& options) {
  auto logger = log::NewWithCurrentConfig();
  engine::tracing::LoggingTracer tracer(log::NewServiceLoggerAdapter(*logger));
  // Declared after the tracer it uses, so it is destroyed first, once RunCommandExt has returned.
  engine::tracing::ScopedSpan span(tracer, "exec " + cmd.program);
  span->SetBaggageItem("dir", cmd.dir);
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::string args = gofmt::Sprint(argv);
  // Redacted here as well, since the span is logged apart from the texts RunCommandExt masks.
  span->SetBaggageItem("args", options.redactor ? options.redactor(args) : args);
  return RunCommandExt(cmd, CommandOptions{.timeout = ExecTimeout(),
                                           .fatal_timeout = ExecFatalTimeout(),
                                           .redactor = options.redactor,
                                           .timeout_signal = options.timeout_signal,
                                           .wait_after_signal = options.wait_after_signal,
                                           .suppress_error_log = options.suppress_error_log,
                                           .include_stderr = options.include_stderr});
}

errors::Result<std::string> RunWithRedactor(const Cmd& cmd, Redactor redactor) {
  return RunWithExecRunOpts(cmd, RunOptions{.redactor = std::move(redactor)});
}

// The null pointer makes an empty Redactor, which RunCommandExt replaces by Identity.
errors::Result<std::string> Run(const Cmd& cmd) { return RunWithRedactor(cmd, nullptr); }

duration::Duration TimeoutFromEnv(std::string_view name, duration::Duration default_value) {
  // The copy supplies the terminating null that getenv needs and a string_view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return default_value;
  auto parsed = duration::ParseDuration(value);
  return parsed ? *parsed : default_value;
}

duration::Duration ExecTimeout() {
  // A function-local static is initialised once, even when several threads arrive together; later
  // changes to the variable have no effect.
  static const duration::Duration timeout =
      TimeoutFromEnv("VUVEDU_EXEC_TIMEOUT", std::chrono::seconds(90));
  return timeout;
}

duration::Duration ExecFatalTimeout() {
  // Matters only to runs that set both a time-out signal and wait_after_signal; others never look
  // at it.
  static const duration::Duration timeout =
      TimeoutFromEnv("VUVEDU_EXEC_FATAL_TIMEOUT", std::chrono::seconds(10));
  return timeout;
}

}  // namespace vuvedu::exec
