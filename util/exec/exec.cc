#include "util/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "util/duration/duration.h"
#include "util/env/env.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

extern char** environ;

namespace vuvedu::exec {
namespace {

std::chrono::nanoseconds ConfiguredTimeout() {
  return env::ParseDurationFromEnv("VUVEDU_EXEC_TIMEOUT", std::chrono::seconds(90),
                                   std::chrono::nanoseconds(0), std::chrono::nanoseconds::max());
}

// Keeps the last entry of each name, in the order of those last entries.
std::vector<std::string> Dedupe(const std::vector<std::string>& env) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string name = it->substr(0, it->find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string CommandLine(const Cmd& cmd) {
  std::string line = cmd.program;
  for (const auto& a : cmd.args) line += " " + a;
  return line;
}

errors::Result<std::string> Run(const Cmd& cmd) {
  const std::string line = CommandLine(cmd);
  log::Info(line);
  auto fail = [&](const std::string& cause, const std::string& stderr_text) {
    std::string msg = gofmt::Sprintf("`%v` failed %v", line, cause);
    std::string trimmed = TrimSpace(stderr_text);
    if (!trimmed.empty()) msg += ": " + trimmed;
    return errors::Fail(errors::Error(std::move(msg)));
  };

  Pipe out, err;
  if (!out.ok() || !err.ok()) return fail(std::strerror(errno), "");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  std::vector<std::string> env_entries = cmd.env.empty() ? Environ() : Dedupe(cmd.env);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  argv_store.push_back(cmd.program);
  argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (rc == ENOENT) {
      return fail(gofmt::Sprintf("exec: %q: executable file not found in $PATH", cmd.program), "");
    }
    return fail(gofmt::Sprintf("fork/exec %s: %s", cmd.program, std::strerror(rc)), "");
  }
  out.CloseWrite();
  err.CloseWrite();

  auto timeout = cmd.timeout ? *cmd.timeout : ConfiguredTimeout();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  std::string stdout_text, stderr_text;
  pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (timeout.count() > 0 && left.count() <= 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int wait_ms =
        timeout.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)) : 1000;
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        (i == 0 ? stdout_text : stderr_text).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (timed_out) {
    return fail("timeout after " + duration::FormatDuration(timeout), stderr_text);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fail(gofmt::Sprintf("exit status %d", WEXITSTATUS(status)), stderr_text);
  }
  if (WIFSIGNALED(status)) return fail(gofmt::Sprintf("signal: %d", WTERMSIG(status)), stderr_text);
  if (stdout_text.ends_with('\n')) stdout_text.pop_back();
  return stdout_text;
}

}  // namespace vuvedu::exec
