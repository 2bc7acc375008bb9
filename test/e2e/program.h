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

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vuvedu::e2e {

struct Result {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status; 128 + signal number when killed by a signal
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

 private:
  friend class Program;
  Running() = default;
  int pid_ = -1;
  std::string out_path_, err_path_, in_path_;
  std::optional<Result> result_;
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
  // may proceed on several threads at once.
  Result Run(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {},
             const std::string& input = "") const;

  // Starts the program as Run does and returns at once (memory is not measured); null when it
  // cannot start.
  std::unique_ptr<Running> Start(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env = {},
                                 const std::string& input = "") const;

 private:
  std::unique_ptr<Running> Spawn(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& input, const std::string* rss_path) const;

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
