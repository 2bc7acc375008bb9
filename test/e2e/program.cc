/*
 * Runs the built program as a child process for the end-to-end tests, with its streams on files or
 * inside a pseudo-terminal. A Program owns a temporary folder with the private home that its runs
 * share, and builds their environment itself. Start and Run go through Spawn, which returns a
 * Running; its Wait reaps the child once and keeps the result for later calls. StartInTerminal
 * returns a TerminalRun, whose reader thread gathers the output, reaps the child and wakes Wait. A
 * Running should be destroyed before its Program, which deletes the folder holding its files.
 */
#include "test/e2e/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test/env/child_process.h"

namespace vuvedu::e2e {
namespace {

// A file that cannot be opened gives an empty string. While the program is still running, the
// result is what it has written so far.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

Program::Program() {
  const char* dir = std::getenv("VUVEDU_BINARY_DIR");
#ifdef VUVEDU_BINARY_DIR
  // The environment variable comes first and the path set at build time second; an empty value
  // counts as unset.
  if (!dir || !*dir) dir = VUVEDU_BINARY_DIR;
#endif
  if (!dir || !*dir) throw std::runtime_error("VUVEDU_BINARY_DIR is not set");
  binary_ = std::string(dir) + "/vuvedu";
  std::string pattern = (std::filesystem::temp_directory_path() / "vuvedu-e2e-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary home");
  base_ = pattern;
  // The home is a subfolder, so the stream files kept in base_ never show up among the program's
  // own files.
  home_ = base_ + "/home";
  std::filesystem::create_directory(home_);
}

Program::~Program() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(base_, ec);
}

Running::~Running() {
  // The pid check matters because kill with 0 or a negative number signals whole process groups.
  // Wait then reaps the child, and it reads the output files, so they are removed last.
  if (pid_ > 0 && !result_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  for (const auto& p : {in_path_, out_path_, err_path_}) std::remove(p.c_str());
}

std::string Running::Out() const { return result_ ? result_->out : ReadFile(out_path_); }
std::string Running::Err() const { return result_ ? result_->err : ReadFile(err_path_); }

void Running::Signal(int signal) const {
  // Once a result is stored the child has been reaped and its pid may belong to another process,
  // so no signal is sent.
  if (pid_ > 0 && !result_) ::kill(pid_, signal);
}

Result Running::Wait() {
  if (result_) return *result_;
  Result result;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
  if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  result.out = ReadFile(out_path_);
  result.err = ReadFile(err_path_);
  result_ = result;
  return result;
}

// On timeout the child is killed and reaped and nullopt is returned, but the result stays stored,
// so a later plain Wait still gives its status and output. Run relies on this.
std::optional<Result> Running::Wait(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ended = [&] {
    siginfo_t info{};
    // WNOWAIT leaves the ended child in place for Wait to reap. With WNOHANG the call also
    // succeeds when nothing has ended, and si_pid, zeroed above, tells the two apart.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  };
  // A process descriptor becomes readable when the program ends (Wait then reaps it); where
  // the kernel has none, the end is looked for every 10 ms.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  while (!ended()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      ::kill(pid_, SIGKILL);
      Wait();
      return std::nullopt;
    }
    if (pidfd >= 0) {
      // Each poll lasts at most a second, which keeps the value within an int and has ended()
      // asked again regularly.
      pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return Wait();
}

// Later sources win: Setenv values, then the private HOME, then the variables of the single run.
// Nothing else of the test's environment is passed on except PATH and the sanitizer settings.
std::vector<std::string> Program::Environment(const std::map<std::string, std::string>& env) const {
  std::map<std::string, std::string> vars = env_;
  vars["HOME"] = home_;
  // emplace does not replace an existing entry, so a PATH the test chose itself is kept.
  if (const char* path = std::getenv("PATH")) vars.emplace("PATH", path);
  // The sanitizers' settings of the test run reach the program under test too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) vars.emplace(name, value);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  return env_text;
}

std::unique_ptr<Running> Program::Start(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env,
                                        const std::string& input) const {
  return Spawn(args, env, input, nullptr);
}

std::unique_ptr<Running> Program::Spawn(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env,
                                        const std::string& input,
                                        const std::string* rss_path) const {
  std::vector<std::string> env_text = Environment(env);
  // Each run has its own number, so several children of one Program can run at once without
  // sharing stream files.
  const std::string run = std::to_string(runs_++);
  std::vector<std::string> argv_text;
  // The memory figure goes to a file of its own, so it does not mix with the program's standard
  // error.
  if (rss_path != nullptr) argv_text = {"/usr/bin/time", "-f", "%M", "-o", *rss_path};
  argv_text.push_back(binary_);
  argv_text.insert(argv_text.end(), args.begin(), args.end());

  std::unique_ptr<Running> running(new Running());
  running->in_path_ = base_ + "/stdin-" + run;
  running->out_path_ = base_ + "/stdout-" + run;
  running->err_path_ = base_ + "/stderr-" + run;
  std::ofstream(running->in_path_, std::ios::binary) << input;
  int in = testenv::kClosed;
  // Three cases: no choice made reads the input file, a path reads that path, and an empty path
  // leaves standard input closed.
  if (!stdin_from_ || !stdin_from_->empty()) {
    in = ::open(stdin_from_ ? stdin_from_->c_str() : running->in_path_.c_str(),
                O_RDONLY | O_CLOEXEC);
  }
  const int out =
      ::open(running->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err =
      ::open(running->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto pid = testenv::SpawnChild(
      {.argv = argv_text, .env = env_text, .dir = home_, .in = in, .out = out, .err = err});
  // The child has its own copies by now, so these are closed whether or not it started; otherwise
  // each run would use up descriptors of the test process.
  for (int fd : {in, out, err}) {
    if (fd >= 0) ::close(fd);
  }
  if (!pid) return nullptr;
  running->pid_ = *pid;
  return running;
}

Result Program::Run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& input) const {
  const std::string rss_path = base_ + "/rss-" + std::to_string(rss_runs_++);
  auto running = Spawn(args, env, input, measure_memory_ ? &rss_path : nullptr);
  if (!running) {
    Result failed;
    failed.err = "cannot start " + binary_;
    return failed;
  }
  // A run that hangs fails its test with what it wrote, well before the test runner's own
  // time limit ends the whole test without a word.
  constexpr std::chrono::seconds kRunLimit(200);
  Result result;
  if (auto ended = running->Wait(kRunLimit)) {
    result = *ended;
  } else {
    // The child was killed and reaped by the timed Wait, so this returns the stored result at
    // once, with all it wrote before the kill.
    result = running->Wait();
    result.err += "\n[killed by the test: still running after 200 s]\n";
  }
  if (measure_memory_) {
    // The last line holds the figure (a line about the exit status may come before it).
    std::istringstream lines(ReadFile(rss_path));
    for (std::string line; std::getline(lines, line);) {
      // Only lines that begin with a digit count, and the last one wins: "Command exited with
      // non-zero status 1" is skipped and "51234" after it is taken.
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
        result.max_rss_kb = std::atol(line.c_str());
      }
    }
    std::remove(rss_path.c_str());
  }
  return result;
}

std::unique_ptr<TerminalRun> Program::StartInTerminal(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const {
  std::vector<std::string> env_text = Environment(env);
  std::vector<char*> envp;
  // The pointers refer into env_text, which must not change from here until exec. Both arrays are
  // built before the fork because the child may not allocate memory.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {binary_};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_NOCTTY keeps the terminal from becoming the test's own, and O_CLOEXEC keeps the program from
  // inheriting the master side.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    return nullptr;
  }
  const char* name = ::ptsname(master);
  if (name == nullptr) {
    ::close(master);
    return nullptr;
  }
  // ptsname returns a shared buffer that a later call may overwrite, so the name is copied.
  const std::string slave_name = name;
  // Only async-signal-safe calls between fork and exec: the test process has threads.
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(master);
    return nullptr;
  }
  if (pid == 0) {
    ::setsid();
    // setsid has made the child a session leader without a terminal, which TIOCSCTTY below
    // requires.
    int slave = ::open(slave_name.c_str(), O_RDWR);
    // _exit skips the exit handlers and stream buffers copied from the test process. 126 marks a
    // failed preparation and 127 a failed exec.
    if (slave < 0) ::_exit(126);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // A slave numbered 0 to 2 is itself one of the standard streams and must stay open.
    if (slave > 2) ::close(slave);
    if (::chdir(home_.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::unique_ptr<TerminalRun> run(new TerminalRun());
  run->pid_ = pid;
  run->master_ = master;
  // The thread starts last because Read uses pid_ and master_ without the lock. The plain pointer
  // stays valid, since the destructor joins the thread.
  run->reader_ = std::thread([r = run.get()] { r->Read(); });
  return run;
}

void TerminalRun::Read() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program and its children closed the terminal
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) status_ = 128 + WTERMSIG(status);
  // Set under the same lock as status_ and after the last output, so a Wait that sees ended_ also
  // sees the full result.
  ended_ = true;
  cv_.notify_all();
}

TerminalRun::~TerminalRun() {
  {
    std::lock_guard lock(mu_);
    if (!ended_) ::kill(pid_, SIGKILL);
  }
  // Killing the child closes its side of the terminal, which lets Read finish. The master is
  // closed only after the join, because Read still uses it.
  if (reader_.joinable()) reader_.join();
  ::close(master_);
}

void TerminalRun::Type(const std::string& bytes) {
  [[maybe_unused]] auto n = ::write(master_, bytes.data(), bytes.size());
}

void TerminalRun::Signal(int signal) { ::kill(pid_, signal); }

std::optional<Result> TerminalRun::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Nothing is reaped here on timeout: the reader thread does that after the kill, and a later
  // Wait can still fetch the result.
  if (!cv_.wait_for(lock, timeout, [&] { return ended_; })) {
    ::kill(pid_, SIGKILL);
    return std::nullopt;
  }
  Result result;
  result.status = status_;
  // The terminal carries both output streams, so out holds them mixed and err is not filled.
  result.out = output_;
  return result;
}

std::string TerminalRun::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

}  // namespace vuvedu::e2e
