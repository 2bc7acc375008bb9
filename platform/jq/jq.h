// jq programs run under a time-out.
//
//   auto st = jq::Compile("del(.spec.replicas)");          // syntax check, in process
//   auto out = jq::Runner::Shared().Run("del(.spec.replicas)", R"({"spec":{"replicas":1}})",
//                                       std::chrono::seconds(1));
//   if (out && out->status == jq::RunStatus::kOutput) use(out->text);   // {"spec":{}}
//
// libjq cannot be interrupted once a program runs, so programs run in worker processes: each
// worker is a fork of this process that reads a program and an input, runs it, and answers
// with the first output and whether a second exists. A worker is reused for run after run and
// keeps its compiled programs, so a run costs two small messages and no process start. When a
// run passes its time-out the worker is killed and a new one is started for the next run.
//
// Workers start with no descriptors of this process but their own connection (and standard
// input and output on /dev/null), and end when that connection closes. The pool grows on demand up
// to the number of processors; idle workers stay.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::jq {

// Compiles `program` in this process and throws it away. Fails with jq's messages (for example
// "jq: error: syntax error, ...; jq: 1 compile error").
errors::Status Compile(std::string_view program);

enum class RunStatus {
  kOutput,    // the program gave exactly one output: `text`
  kNoOutput,  // the program gave no output
  kError,     // the first output is an error: `text` is its message
  kMultiple,  // the program gave a first output and then more (outputs or errors)
  kTimedOut,  // the time-out passed; the worker was killed
};

struct RunResult {
  RunStatus status = RunStatus::kNoOutput;
  // kOutput: the output as compact JSON; kError: the error message.
  std::string text;
};

// A pool of worker processes. Safe to use from several threads; each run has a worker to
// itself.
class Runner {
 public:
  // At most `max_workers` processes at once (at least 1); callers beyond wait for one.
  explicit Runner(size_t max_workers);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The pool of the process, sized to the usable processors.
  static Runner& Shared();

  // Runs `program` on the JSON text `input`. The time-out counts from when a worker takes the
  // run. Errors are failures of the pool itself (a worker that cannot start or that died), not
  // of the program: "jq worker: ...".
  errors::Result<RunResult> Run(std::string_view program, std::string_view input,
                                std::chrono::nanoseconds timeout);

  // Runs `program` on each input in turn, in as few requests as sizes allow: one answer per
  // input, in order. Each run has the time-out of its own, counted from the end of the run
  // before it; after a time-out the remaining inputs go to a new worker.
  errors::Result<std::vector<RunResult>> RunBatch(std::string_view program,
                                                  const std::vector<std::string_view>& inputs,
                                                  std::chrono::nanoseconds timeout);

  // Worker processes alive now (for tests).
  size_t WorkerCount() const;

 private:
  struct State;
  struct Lease;
  errors::Result<Lease> Acquire(std::string_view program, std::optional<RunResult>* compile_error);
  std::unique_ptr<State> state_;
};

}  // namespace vuvedu::jq
