/*
 * Takes and releases the lock on the configuration's lock file, with a time-out and cancellation
 * around a system call that has neither. WaitForFileLock leaves the blocking request to a detached
 * thread and waits on a condition variable; the two settle under one mutex who closes the
 * descriptor. AcquireQmvConfigLock and ReleaseQmvConfigLock build on it with process-wide state,
 * and must be called in pairs on the same thread because a plain mutex is held between them.
 */
#include "runtime/config/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/config/config.h"
#include "util/process/exit.h"

namespace vuvedu::runtime::config {
namespace {

errors::Error ErrnoError(std::string_view what, int err) {
  return errors::New("{}: {}", what, std::strerror(err));
}

// Creates `dir` and its missing parents with mode 0700.
errors::Status MakeDirs(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which means the working directory, so there is
  // nothing to create.
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (auto st = MakeDirs(dir.parent_path()); !st) return st;
  // EEXIST is accepted because another process may create the directory between the check above
  // and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(ErrnoError(fmt::format("mkdir {}", dir.string()), errno));
  }
  return {};
}

// What the waiting thread and the caller share.
struct LockWait {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool cancelled = false;
  // Set by the caller when it gives up; from then on the descriptor belongs to the thread.
  bool abandoned = false;
  int error = 0;
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  process::Exit(1);
}

struct ProcessLock {
  std::mutex state_mu;  // guards the fields below
  // Computed at the first acquisition and kept, so later changes of QMV_CONFIG do not move the
  // lock.
  std::optional<std::string> path;
  std::optional<FileLock> held;
  std::mutex in_process;  // serialises holders within the process
};

ProcessLock& State() {
  // Not deleted, so threads still running while the program exits can use it.
  static ProcessLock* state = new ProcessLock();
  return *state;
}

}  // namespace

errors::Result<FileLock> WaitForFileLock(const std::string& path,
                                         std::chrono::milliseconds timeout,
                                         const context::Context& ctx) {
  std::filesystem::path file(path);
  if (auto st = MakeDirs(file.parent_path()); !st) return std::unexpected(st.error());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(ErrnoError(fmt::format("open {}", path), errno));

  auto wait = std::make_shared<LockWait>();
  std::thread([wait, fd] {
    // Zeroed as a whole because open-file-description locks require l_pid to be 0.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 1;
    int rc;
    do {
      rc = ::fcntl(fd, F_OFD_SETLKW, &request);
    } while (rc != 0 && errno == EINTR);
    int err = rc == 0 ? 0 : errno;
    // `abandoned` and `finished` are decided under this mutex, so exactly one side ends up closing
    // the descriptor.
    std::lock_guard lock(wait->mu);
    if (wait->abandoned) {
      ::close(fd);  // frees the lock, if we got it, for the next holder
      return;
    }
    wait->finished = true;
    wait->error = err;
    wait->cv.notify_all();
  }).detach();

  auto on_done = ctx.OnDone([wait] {
    std::lock_guard lock(wait->mu);
    wait->cancelled = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  bool ended = wait->cv.wait_for(lock, timeout, [&] { return wait->finished || wait->cancelled; });
  // Testing `finished` first lets a granted lock win over a cancellation that arrives at the same
  // moment.
  if (!wait->finished) {
    wait->abandoned = true;
    // The callback locks this mutex too, so it is not held while the callback is being removed.
    lock.unlock();
    ctx.RemoveOnDone(on_done);
    // The predicate held without `finished`, so the context must have ended and has an error to
    // return.
    if (ended) return std::unexpected(*ctx.Err());
    return errors::Fail("timeout waiting for lock");
  }
  lock.unlock();
  ctx.RemoveOnDone(on_done);
  lock.lock();
  if (wait->error != 0) {
    ::close(fd);
    return std::unexpected(ErrnoError("lock " + path, wait->error));
  }
  return FileLock{fd};
}

errors::Status UnlockFile(FileLock lock) {
  struct flock request {};
  request.l_type = F_UNLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 1;
  int rc = ::fcntl(lock.fd, F_OFD_SETLK, &request);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(lock.fd);
  if (rc != 0) return std::unexpected(ErrnoError("unlock", err));
  return {};
}

void AcquireQmvConfigLock() {
  ProcessLock& state = State();
  std::string lock_path;
  {
    std::lock_guard guard(state.state_mu);
    if (!state.path) {
      auto config_path = ClientConfigPath();
      if (!config_path) {
        Die(fmt::format(
            "cannot get config path while acquiring lock on qmv config file, reason: {}",
            config_path.error().message()));
      }
      state.path = (std::filesystem::path(*config_path).parent_path() / ".qmv.lock").string();
    }
    lock_path = *state.path;
  }
  // Waiting happens outside state_mu, so other threads can still reach the state, above all the
  // holder that has to release.
  auto interrupt = context::InstalledInterruptContext();
  auto lock = WaitForFileLock(lock_path, kLockTimeout, interrupt.value_or(context::Background()));
  if (!lock && interrupt && interrupt->Done()) {
    std::fprintf(stderr, "interrupted: %s\n", lock.error().message().c_str());
    // 130 is the shell convention for an interrupt: 128 plus signal number 2.
    process::Exit(130);
  }
  if (!lock) {
    Die(fmt::format("cannot acquire lock for qmv config file, reason: {}", lock.error().message()));
  }
  // The previous holder frees the file lock before this mutex, so a thread may get here early;
  // waiting keeps `held` from being set before that release is complete.
  state.in_process.lock();
  std::lock_guard guard(state.state_mu);
  state.held = *lock;
}

void ReleaseQmvConfigLock() {
  ProcessLock& state = State();
  std::optional<FileLock> held;
  {
    std::lock_guard guard(state.state_mu);
    // Taking the value out under the mutex means that a second call finds nothing and returns.
    held.swap(state.held);
  }
  if (!held) return;
  if (auto st = UnlockFile(*held); !st) {
    Die(fmt::format("cannot release lock for qmv config file, reason: {}", st.error().message()));
  }
  state.in_process.unlock();
}

}  // namespace vuvedu::runtime::config
