// Runs the built `vuvedu` program as a child process, for end-to-end tests.
//
//   e2e::Program vuvedu;                              // a fresh HOME, nothing else inherited
//   auto run = vuvedu.Run({"version"});
//   EXPECT_EQ(run.status, 0);
//   EXPECT_EQ(run.out, "v1.2.0\n");
//   auto failed = vuvedu.Run({"describe"}, {{"VUVEDU_OPTS", "x --server"}});
//
// The child gets only PATH, a HOME in a temporary directory of its own (removed with the
// Program), the variables set with `Setenv`, and those given to one `Run`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vuvedu::e2e {

struct Result {
  std::string out;      // standard output
  std::string err;      // standard error
  int status = -1;      // exit status; 128 + signal number when killed by a signal
  long max_rss_kb = 0;  // the program's peak resident memory, when measured (MeasureMemory)
};

// A run in the background (Program::Start), for programs that serve until they are stopped:
//
//   auto dashboard = vuvedu.Start({"admin", "dashboard", "--port", "0"});
//   ASSERT_TRUE(testenv::Eventually([&] { return dashboard->Out().find("available") != npos; }));
//   dashboard->Signal(SIGINT);
//   auto ended = dashboard->Wait();          // status, and everything it wrote
//
// A program still running when the object goes is killed (SIGKILL) and reaped.
class Running {
 public:
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // What the program wrote so far.
  std::string Out() const;
  std::string Err() const;
  void Signal(int signal) const;
  // Waits for the program to end; its streams and status. A second call returns the same.
  Result Wait();
  // The same within `timeout`; when it passes first the program is killed and nothing is
  // returned (Out and Err still tell what it wrote).
  std::optional<Result> Wait(std::chrono::milliseconds timeout);

 private:
  friend class Program;
  Running() = default;
  int pid_ = -1;
  std::string out_path_, err_path_, in_path_;
  std::optional<Result> result_;
};

// A run of the program in a pseudo-terminal of its own (its standard input, output and error
// all on it, as a user's shell runs it), for what a user at a terminal does: typing, Ctrl-C.
//
//   auto run = vuvedu.StartInTerminal({"app", "wait", "web", "--core"});
//   ... until run->Output() shows that it waits ...
//   run->Type("\x03");                                   // Ctrl-C: SIGINT from the terminal
//   auto done = run->Wait(std::chrono::seconds(10));      // nullopt: still running, killed
//
// Destroying it kills a program still running.
class TerminalRun {
 public:
  ~TerminalRun();
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  // Writes `bytes` to the terminal as typed ("\x03" is Ctrl-C).
  void Type(const std::string& bytes);
  // Sends `signal` to the program.
  void Signal(int signal);
  // Waits for the end: the status (as Result::status) with the whole output in `out`. When
  // `timeout` passes first the program is killed and nothing is returned.
  std::optional<Result> Wait(std::chrono::milliseconds timeout);
  // What the program wrote so far.
  std::string Output() const;

 private:
  friend class Program;
  TerminalRun() = default;
  void Read();

  pid_t pid_ = -1;
  int master_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool ended_ = false;  // the program has ended and its output is read
  int status_ = -1;
  std::thread reader_;
};

class Program {
 public:
  // The program at $VUVEDU_BINARY_DIR/vuvedu (else the build directory compiled in).
  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The temporary home directory.
  const std::string& home() const { return home_; }
  // The program that runs (for scripts that run it themselves, such as an editor).
  const std::string& binary() const { return binary_; }
  // Sets a variable for every later run.
  void Setenv(const std::string& name, const std::string& value) { env_[name] = value; }
  // Later runs report the program's peak resident memory in Result::max_rss_kb. They run under
  // GNU time, which starts the program from a small process of its own: the figure is the
  // program's alone (a child spawned straight from the test would carry the test's own peak).
  void MeasureMemory() { measure_memory_ = true; }
  // Later runs read standard input from `path` (a file, a folder, ...) instead of the `input`
  // text; an empty path runs them with standard input closed.
  void StdinFrom(std::string path) { stdin_from_ = std::move(path); }

  // Runs the program with `args` and the extra variables; `input` is its standard input. Runs
  // may proceed on several threads at once. A run still going after 200 s is killed (status
  // 137, a note at the end of `err`).
  Result Run(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {},
             const std::string& input = "") const;

  // Starts the program as Run does and returns at once (memory is not measured); null when it
  // cannot start.
  std::unique_ptr<Running> Start(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env = {},
                                 const std::string& input = "") const;

  // Starts the program with `args` in a pseudo-terminal of its own (see TerminalRun); null when
  // it cannot be started.
  std::unique_ptr<TerminalRun> StartInTerminal(
      const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env = {}) const;

 private:
  std::unique_ptr<Running> Spawn(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& input, const std::string* rss_path) const;
  // The environment text of a run ("NAME=value").
  std::vector<std::string> Environment(const std::map<std::string, std::string>& env) const;

  std::string binary_;
  std::string base_;  // holds the home and the captured streams
  std::string home_;
  std::map<std::string, std::string> env_;
  std::optional<std::string> stdin_from_;
  bool measure_memory_ = false;
  mutable std::atomic<int> runs_{0};
  mutable std::atomic<int> rss_runs_{0};
};

}  // namespace vuvedu::e2e
