#include "test/env/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace vuvedu::testenv {
namespace {

// Runs jobs on a thread that never ends, one at a time.
class Spawner {
 public:
  // The spawner of this process: a child made by fork (a death test) has none of its parent's
  // threads and gets one of its own.
  static Spawner& ForThisProcess() {
    static std::mutex mu;
    static Spawner* current = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(mu);
    if (current == nullptr || owner != ::getpid()) {
      current = new Spawner();  // lives as long as the process, as its thread does
      owner = ::getpid();
    }
    return *current;
  }

  void Run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.wait();
  }

 private:
  Spawner() {
    std::thread([this] {
      // Signals for the process go to its other threads.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      while (true) {
        std::packaged_task<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
};

// `name` when it holds "/", else the first executable file of that name in PATH.
std::optional<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The child's side, between fork and exec: system calls only. A failure reports errno on
// `report` and ends the child.
[[noreturn]] void BecomeProgram(const ChildOptions& o, const char* path, char* const* argv,
                                char* const* envp, pid_t parent, int report) {
  auto fail = [report] [[noreturn]] {
    int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent went before the request took
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int fds[3] = {o.in, o.out, o.err};
  for (int target = 0; target < 3; ++target) {
    int fd = fds[target];
    if (fd == kClosed) {
      ::close(target);
      continue;
    }
    if (fd == kNullDevice) {
      fd = ::open("/dev/null", O_RDWR);
      if (fd < 0) fail();
      if (fd != target) {
        if (::dup2(fd, target) < 0) fail();
        ::close(fd);
      }
      continue;
    }
    if (::dup2(fd, target) < 0) fail();
  }
  if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) fail();
  ::execve(path, argv, envp);
  fail();
}

}  // namespace

errors::Result<pid_t> SpawnChild(const ChildOptions& options) {
  if (options.argv.empty()) return errors::Fail("cannot run a program without a name");
  const std::string& name = options.argv.front();
  auto path = FindProgram(name);
  if (!path) return errors::Fail("cannot run {}: {}", name, std::strerror(ENOENT));
  std::vector<std::string> args = options.argv;
  std::vector<std::string> env;
  if (options.env) {
    env = *options.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return errors::Fail("cannot run {}: {}", name, std::strerror(errno));
  }
  pid_t pid = -1;
  int fork_error = 0;
  const pid_t parent = ::getpid();
  Spawner::ForThisProcess().Run([&] {
    pid = ::fork();
    if (pid == 0) BecomeProgram(options, path->c_str(), argv.data(), envp.data(), parent, report[1]);
    if (pid < 0) fork_error = errno;
  });
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return errors::Fail("cannot run {}: {}", name, std::strerror(fork_error));
  }
  // Nothing to read once the program runs: the pipe closed on exec.
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return errors::Fail("cannot run {}: {}", name, std::strerror(child_error));
  }
  return pid;
}

}  // namespace vuvedu::testenv
