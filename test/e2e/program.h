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

 private:
  std::string binary_;
  std::string base_;  // holds the home and the captured streams
  std::string home_;
  std::map<std::string, std::string> env_;
  std::optional<std::string> stdin_from_;
  bool measure_memory_ = false;
  mutable std::atomic<int> runs_{0};
};

}  // namespace vuvedu::e2e
