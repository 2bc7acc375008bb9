#include "platform/jq/jq.h"

#include <fmt/format.h>

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/cpu/cpu.h"

extern char** environ;

namespace vuvedu::jq {
namespace {

// A worker is this program started again with this variable naming its connection's
// descriptor; the hook below turns such a start into the worker loop before main runs.
constexpr char kWorkerEnv[] = "VUVEDU_JQ_WORKER_FD";
constexpr int kWorkerFd = 3;
// Compiled programs a worker keeps; beyond this it starts over.
constexpr size_t kMaxCachedPrograms = 256;
constexpr uint32_t kCompileOnly = 0xffffffff;
constexpr uint32_t kBatch = 0xfffffffe;
// Inputs per batch request, and their bytes at most (a single larger input still goes alone).
constexpr size_t kMaxBatchInputs = 512;
constexpr size_t kMaxBatchBytes = 8 << 20;

// libjq keeps some process-wide state that is not safe to initialise from two threads at once.
std::mutex& CompileMutex() {
  static std::mutex mu;
  return mu;
}

// libjq, and the regular-expression library it needs, are opened when a program is first
// compiled, so that commands that never run jq do not load them when the program starts.
// clang-format off
#define VUVEDU_JQ_FUNCTIONS(X)                                                                  \
  X(jq_init) X(jq_compile) X(jq_format_error) X(jq_next) X(jq_set_error_cb) X(jq_start)        \
  X(jq_teardown) X(jv_copy) X(jv_dump_string) X(jv_free) X(jv_get_kind) X(jv_invalid_get_msg) \
  X(jv_invalid_has_msg) X(jv_parse_sized) X(jv_string_value)
// clang-format on

constexpr char kLibraryName[] = "libjq.so.1";

struct Library {
#define VUVEDU_JQ_POINTER(name) decltype(&::name) name = nullptr;
  VUVEDU_JQ_FUNCTIONS(VUVEDU_JQ_POINTER)
#undef VUVEDU_JQ_POINTER
  // Why the library cannot be used; empty when it can.
  std::string error;
};

const Library& Lib() {
  static const Library lib = [] {
    Library out;
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      out.error = fmt::format("jq: cannot load {} (install the jq library): {}", kLibraryName,
                              why != nullptr ? why : "unknown error");
      return out;
    }
#define VUVEDU_JQ_RESOLVE(name)                                                \
  out.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));      \
  if (out.name == nullptr && out.error.empty()) {                              \
    out.error = fmt::format("jq: {} has no function {}", kLibraryName, #name); \
  }
    VUVEDU_JQ_FUNCTIONS(VUVEDU_JQ_RESOLVE)
#undef VUVEDU_JQ_RESOLVE
    return out;
  }();
  return lib;
}

// jv.h's own jv_is_valid is inline and would bind libjq at link time.
bool IsValid(jv value) { return Lib().jv_get_kind(value) != JV_KIND_INVALID; }

bool WriteFull(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadFull(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Text of a jv message: strings as they are, anything else as JSON. Takes `msg`.
std::string MessageText(jv msg) {
  std::string out;
  if (Lib().jv_get_kind(msg) == JV_KIND_STRING) {
    out = Lib().jv_string_value(msg);
    Lib().jv_free(msg);
  } else {
    jv dumped = Lib().jv_dump_string(msg, 0);
    out = Lib().jv_string_value(dumped);
    Lib().jv_free(dumped);
  }
  return out;
}

void CollectError(void* data, jv msg) {
  auto* out = static_cast<std::vector<std::string>*>(data);
  out->push_back(MessageText(Lib().jq_format_error(msg)));
}

std::string JoinMessages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += "; ";
    out += m;
  }
  return out.empty() ? "jq: compile error" : out;
}

// A compiled program, or null with the compiler's messages.
jq_state* CompileProgram(const std::string& program, std::string* error) {
  if (!Lib().error.empty()) {
    *error = Lib().error;
    return nullptr;
  }
  std::vector<std::string> messages;
  jq_state* jq = Lib().jq_init();
  if (jq == nullptr) {
    *error = "jq: cannot allocate a program";
    return nullptr;
  }
  Lib().jq_set_error_cb(jq, CollectError, &messages);
  int ok = Lib().jq_compile(jq, program.c_str());
  Lib().jq_set_error_cb(jq, nullptr, nullptr);
  if (!ok) {
    Lib().jq_teardown(&jq);
    *error = JoinMessages(messages);
    return nullptr;
  }
  return jq;
}

// Runs one program on one input: the answer's status and text.
std::pair<RunStatus, std::string> Execute(jq_state* jq, std::string_view input) {
  jv value = Lib().jv_parse_sized(input.data(), static_cast<int>(input.size()));
  if (!IsValid(value)) {
    return {RunStatus::kError,
            "cannot parse input: " + MessageText(Lib().jv_invalid_get_msg(value))};
  }
  Lib().jq_start(jq, value, 0);
  jv first = Lib().jq_next(jq);
  if (!IsValid(first)) {
    if (Lib().jv_invalid_has_msg(Lib().jv_copy(first))) {
      return {RunStatus::kError, MessageText(Lib().jv_invalid_get_msg(first))};
    }
    Lib().jv_free(first);
    return {RunStatus::kNoOutput, ""};
  }
  jv second = Lib().jq_next(jq);
  bool more = IsValid(second) || Lib().jv_invalid_has_msg(Lib().jv_copy(second));
  Lib().jv_free(second);
  if (more) {
    Lib().jv_free(first);
    return {RunStatus::kMultiple, ""};
  }
  jv dumped = Lib().jv_dump_string(first, 0);
  std::string text = Lib().jv_string_value(dumped);
  Lib().jv_free(dumped);
  return {RunStatus::kOutput, std::move(text)};
}

// Start: the worker writes one byte when ready. Request: u32 program size, u32 input size (or
// kCompileOnly, or kBatch followed by u32 count and each input as u32 size and bytes), program,
// input. Answer, one per input: u8 status, u32 size, text. A compile-only request
// answers kOutput or kError; the pool sends one for each program a worker has not compiled yet,
// so that compiling (slow in libjq: it compiles its built-ins each time) never counts against
// a run's time-out.
[[noreturn]] void WorkerLoop(int fd) {
  std::unordered_map<std::string, jq_state*> programs;
  std::string program;
  std::string input;
  std::string reply;
  // Tells the pool that start-up is over, so that start-up never counts against a time-out.
  if (!WriteFull(fd, "R", 1)) _exit(0);
  for (;;) {
    uint32_t sizes[2];
    if (!ReadFull(fd, sizes, sizeof sizes)) _exit(0);
    const bool compile_only = sizes[1] == kCompileOnly;
    const bool batch = sizes[1] == kBatch;
    program.resize(sizes[0]);
    if (!ReadFull(fd, program.data(), program.size())) _exit(0);
    // The inputs: one, or a count and then each with its size.
    std::vector<std::string> inputs;
    if (batch) {
      uint32_t count = 0;
      if (!ReadFull(fd, &count, sizeof count)) _exit(0);
      inputs.resize(count);
      for (auto& in : inputs) {
        uint32_t size = 0;
        if (!ReadFull(fd, &size, sizeof size)) _exit(0);
        in.resize(size);
        if (!ReadFull(fd, in.data(), in.size())) _exit(0);
      }
    } else if (!compile_only) {
      inputs.emplace_back(sizes[1], '\0');
      if (!ReadFull(fd, inputs[0].data(), inputs[0].size())) _exit(0);
    }
    std::optional<std::pair<RunStatus, std::string>> compile_error;
    auto it = programs.find(program);
    if (it == programs.end()) {
      if (programs.size() >= kMaxCachedPrograms) {
        for (auto& [text, state] : programs) Lib().jq_teardown(&state);
        programs.clear();
      }
      std::string error;
      jq_state* jq = CompileProgram(program, &error);
      if (jq != nullptr)
        it = programs.emplace(program, jq).first;
      else
        compile_error = {RunStatus::kError, std::move(error)};
    }
    auto answer = [&](const std::pair<RunStatus, std::string>& a) {
      // Header and text in one write: one system call per answer.
      uint32_t size = static_cast<uint32_t>(a.second.size());
      reply.assign(1, static_cast<char>(a.first));
      reply.append(reinterpret_cast<const char*>(&size), sizeof size);
      reply.append(a.second);
      if (!WriteFull(fd, reply.data(), reply.size())) _exit(0);
    };
    if (compile_only) {
      answer(compile_error ? *compile_error : std::pair{RunStatus::kOutput, std::string()});
      continue;
    }
    // Answers go out one by one, so that the pool can time each run on its own.
    for (const auto& in : inputs) answer(compile_error ? *compile_error : Execute(it->second, in));
  }
}

// Before main: a process started as a worker never reaches the program's own code.
__attribute__((constructor(101))) void MaybeRunWorker() {
  const char* fd_text = std::getenv(kWorkerEnv);
  if (fd_text == nullptr) return;
  int fd = std::atoi(fd_text);
  if (fd < 0) _exit(2);
  WorkerLoop(fd);
}

bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline);

// How long a new worker may take to start.
constexpr std::chrono::seconds kStartTimeout{60};

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  // The programs the worker holds compiled, kept in step with its own cache.
  std::shared_ptr<std::unordered_set<std::string>> compiled;
  // Bytes read from the worker and not yet taken as answers: one read often brings several.
  std::shared_ptr<std::string> inbox;
};

void StopWorker(Worker& w) {
  if (w.pid > 0) {
    ::kill(w.pid, SIGKILL);
    while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (w.fd >= 0) ::close(w.fd);
  w = Worker{};
}

errors::Result<Worker> StartWorker() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return errors::Fail("jq worker: socketpair: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], kWorkerFd);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing else of this process: a descriptor opened without close-on-exec (by a library,
  // say) would otherwise stay open in the worker, and a connection the parent closes would
  // not close while a worker lives.
  posix_spawn_file_actions_addclosefrom_np(&actions, kWorkerFd + 1);
  // The worker's environment: this process's, plus the marker.
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, kWorkerEnv, sizeof kWorkerEnv - 1) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back(fmt::format("{}={}", kWorkerEnv, kWorkerFd));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "vuvedu-jq-worker";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return errors::Fail("jq worker: cannot start: {}", std::strerror(rc));
  }
  Worker w{pid, sv[0], std::make_shared<std::unordered_set<std::string>>(),
           std::make_shared<std::string>()};
  char ready = 0;
  if (!WaitReadable(w.fd, std::chrono::steady_clock::now() + kStartTimeout) ||
      !ReadFull(w.fd, &ready, 1) || ready != 'R') {
    StopWorker(w);
    return errors::Fail("jq worker: did not start");
  }
  return w;
}

// Waits until `fd` is readable or the deadline passes; false on time-out.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    // Round up so that a sub-millisecond rest still waits.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
    if (rc > 0) return true;
    if (rc < 0 && errno == EINTR) continue;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Reads one answer; kTimedOut when the deadline passes before any of it has come. Errors mean
// the worker is gone.
errors::Result<RunResult> ReadAnswer(Worker& w, std::chrono::steady_clock::time_point deadline) {
  constexpr size_t kHeader = 5;
  std::string& in = *w.inbox;
  for (;;) {
    if (in.size() >= kHeader) {
      uint32_t size = 0;
      std::memcpy(&size, in.data() + 1, sizeof size);
      const auto status = static_cast<uint8_t>(in[0]);
      if (status > static_cast<uint8_t>(RunStatus::kMultiple)) {
        return errors::Fail("jq worker: ended unexpectedly");
      }
      if (in.size() - kHeader >= size) {
        RunResult out{static_cast<RunStatus>(status), in.substr(kHeader, size)};
        in.erase(0, kHeader + size);
        return out;
      }
    }
    // Once an answer has begun, the rest follows without a time-out, as the worker writes it
    // at once.
    if (in.empty() && !WaitReadable(w.fd, deadline)) return RunResult{RunStatus::kTimedOut, ""};
    char buf[64 << 10];
    ssize_t n = ::read(w.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errors::Fail("jq worker: ended unexpectedly");
    in.append(buf, static_cast<size_t>(n));
  }
}

// Sends one request (a single input, or none to compile only) and reads its answer.
errors::Result<RunResult> Exchange(Worker& w, std::string_view program,
                                   std::optional<std::string_view> input,
                                   std::chrono::steady_clock::time_point deadline) {
  uint32_t sizes[2] = {static_cast<uint32_t>(program.size()),
                       input ? static_cast<uint32_t>(input->size()) : kCompileOnly};
  const int fd = w.fd;
  if (!WriteFull(fd, sizes, sizeof sizes) || !WriteFull(fd, program.data(), program.size()) ||
      (input && !WriteFull(fd, input->data(), input->size()))) {
    return errors::Fail("jq worker: cannot send the program: {}", std::strerror(errno));
  }
  return ReadAnswer(w, deadline);
}

// Sends a batch request; its answers are read one by one.
bool SendBatch(int fd, std::string_view program, const std::vector<std::string_view>& inputs) {
  std::string buf;
  size_t total = 12 + program.size();
  for (auto in : inputs) total += 4 + in.size();
  buf.reserve(total);
  auto put32 = [&](uint32_t v) { buf.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put32(static_cast<uint32_t>(program.size()));
  put32(kBatch);
  buf.append(program);
  put32(static_cast<uint32_t>(inputs.size()));
  for (auto in : inputs) {
    put32(static_cast<uint32_t>(in.size()));
    buf.append(in);
  }
  return WriteFull(fd, buf.data(), buf.size());
}

}  // namespace

errors::Status Compile(std::string_view program) {
  // libjq compiles its built-ins with every program, which takes milliseconds; programs seen to
  // compile are remembered (a bounded set, cleared when full).
  static std::unordered_set<std::string> good;
  std::lock_guard lock(CompileMutex());
  std::string text(program);
  if (good.contains(text)) return {};
  std::string error;
  jq_state* jq = CompileProgram(text, &error);
  if (jq == nullptr) return errors::Fail(errors::Error(std::move(error)));
  Lib().jq_teardown(&jq);
  if (good.size() >= kMaxCachedPrograms) good.clear();
  good.insert(std::move(text));
  return {};
}

struct Runner::State {
  size_t max_workers;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Worker> idle;
  size_t alive = 0;  // idle ones and those running
};

Runner::Runner(size_t max_workers) : state_(std::make_unique<State>()) {
  state_->max_workers = std::max<size_t>(1, max_workers);
}

Runner::~Runner() {
  std::lock_guard lock(state_->mu);
  for (auto& w : state_->idle) StopWorker(w);
}

Runner& Runner::Shared() {
  // Never destroyed: workers end on their own when this process's descriptors close.
  static Runner* runner = new Runner(cpu::UsableProcessors());
  return *runner;
}

size_t Runner::WorkerCount() const {
  std::lock_guard lock(state_->mu);
  return state_->alive;
}

// A worker taken from the pool (started when none is idle), with `program` compiled. On
// failure the worker is gone and its place is freed; a compile error is an answer.
struct Runner::Lease {
  State* state = nullptr;
  Worker worker;

  void Release() {
    std::lock_guard lock(state->mu);
    state->idle.push_back(worker);
    state->cv.notify_one();
    worker = Worker{};
  }
  void Discard() {
    StopWorker(worker);
    std::lock_guard lock(state->mu);
    --state->alive;
    state->cv.notify_one();
  }
};

errors::Result<Runner::Lease> Runner::Acquire(std::string_view program,
                                              std::optional<RunResult>* compile_error) {
  State& s = *state_;
  Lease lease{&s, {}};
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.idle.empty() || s.alive < s.max_workers; });
    if (!s.idle.empty()) {
      lease.worker = s.idle.back();
      s.idle.pop_back();
    } else {
      ++s.alive;
    }
  }
  if (lease.worker.pid < 0) {
    auto started = StartWorker();
    if (!started) {
      lease.Discard();
      return errors::Fail(started.error());
    }
    lease.worker = *started;
  }
  Worker& w = lease.worker;
  if (!w.compiled->contains(std::string(program))) {
    auto answer =
        Exchange(w, program, std::nullopt, std::chrono::steady_clock::now() + kStartTimeout);
    if (!answer || answer->status == RunStatus::kTimedOut) {
      lease.Discard();
      return errors::Fail(answer ? errors::Error("jq worker: compiling took too long")
                                 : answer.error());
    }
    if (answer->status == RunStatus::kError) {
      *compile_error = std::move(*answer);
      return lease;
    }
    if (w.compiled->size() >= kMaxCachedPrograms) w.compiled->clear();
    w.compiled->insert(std::string(program));
  }
  return lease;
}

errors::Result<RunResult> Runner::Run(std::string_view program, std::string_view input,
                                      std::chrono::nanoseconds timeout) {
  std::optional<RunResult> compile_error;
  auto lease = Acquire(program, &compile_error);
  if (!lease) return errors::Fail(lease.error());
  if (compile_error) {
    lease->Release();
    return *compile_error;
  }
  auto answer = Exchange(lease->worker, program, input, std::chrono::steady_clock::now() + timeout);
  if (!answer || answer->status == RunStatus::kTimedOut) {
    lease->Discard();
    return answer;
  }
  lease->Release();
  return answer;
}

errors::Result<std::vector<RunResult>> Runner::RunBatch(std::string_view program,
                                                        const std::vector<std::string_view>& inputs,
                                                        std::chrono::nanoseconds timeout) {
  std::vector<RunResult> out;
  out.reserve(inputs.size());
  while (out.size() < inputs.size()) {
    std::optional<RunResult> compile_error;
    auto lease = Acquire(program, &compile_error);
    if (!lease) return errors::Fail(lease.error());
    if (compile_error) {
      lease->Release();
      out.resize(inputs.size(), *compile_error);
      break;
    }
    // The next chunk.
    std::vector<std::string_view> chunk;
    size_t bytes = 0;
    for (size_t i = out.size(); i < inputs.size() && chunk.size() < kMaxBatchInputs; ++i) {
      if (!chunk.empty() && bytes + inputs[i].size() > kMaxBatchBytes) break;
      chunk.push_back(inputs[i]);
      bytes += inputs[i].size();
    }
    if (!SendBatch(lease->worker.fd, program, chunk)) {
      lease->Discard();
      return errors::Fail("jq worker: cannot send the program: {}", std::strerror(errno));
    }
    bool worker_lost = false;
    for (size_t k = 0; k < chunk.size(); ++k) {
      // Each run has its own time-out, from the answer before it.
      auto answer = ReadAnswer(lease->worker, std::chrono::steady_clock::now() + timeout);
      if (!answer) {
        lease->Discard();
        return errors::Fail(answer.error());
      }
      out.push_back(std::move(*answer));
      if (out.back().status == RunStatus::kTimedOut) {
        // The rest of the chunk goes to a new worker.
        lease->Discard();
        worker_lost = true;
        break;
      }
    }
    if (!worker_lost) lease->Release();
  }
  return out;
}

}  // namespace vuvedu::jq
