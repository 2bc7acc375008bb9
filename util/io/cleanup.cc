#include "util/io/cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vuvedu::io {
namespace {

constexpr int kMaxFiles = 2;

// Fixed storage, so that a signal handler can read it without allocating or locking. Every
// member has an initialiser, so the table is zero-filled at load and no code touches its
// pages before a folder is registered.
struct Slot {
  std::atomic<bool> armed{false};
  char dir[PATH_MAX] = {};
  char files[kMaxFiles][PATH_MAX] = {};
};

std::array<Slot, kMaxRemoveOnExit> slots;
std::mutex register_mu;

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[3];

void RemoveAll() {
  for (auto& slot : slots) {
    if (!slot.armed.exchange(false)) continue;
    for (const auto& file : slot.files) {
      if (file[0] != '\0') ::unlink(file);
    }
    ::rmdir(slot.dir);
  }
}

extern "C" void RemoveAtExit() { RemoveAll(); }

extern "C" void RemoveOnSignal(int sig) {
  int saved = errno;
  RemoveAll();
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] != sig) continue;
    if (previous[i].sa_handler == SIG_DFL || previous[i].sa_handler == SIG_IGN) {
      // End as the signal would have ended the program.
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    } else if ((previous[i].sa_flags & SA_SIGINFO) == 0) {
      auto handler = previous[i].sa_handler;
      // A handler installed to run once leaves the default action behind, as it would have.
      if ((previous[i].sa_flags & SA_RESETHAND) != 0) previous[i].sa_handler = SIG_DFL;
      handler(sig);
    }
  }
  errno = saved;
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(RemoveAtExit);
    std::at_quick_exit(RemoveAtExit);
    for (size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction current {};
      sigaction(kSignals[i], nullptr, &current);
      // A signal that the program ignores stays ignored.
      if (current.sa_handler == SIG_IGN) continue;
      previous[i] = current;
      struct sigaction action {};
      action.sa_handler = RemoveOnSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      sigaction(kSignals[i], &action, nullptr);
    }
  });
}

}  // namespace

RemoveOnExitGuard& RemoveOnExitGuard::operator=(RemoveOnExitGuard&& other) noexcept {
  if (this != &other) {
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void RemoveOnExitGuard::Done() {
  if (slot_ < 0) return;
  slots[slot_].armed.store(false);
  slot_ = -1;
}

RemoveOnExitGuard RemoveOnExit(const std::string& dir, const std::vector<std::string>& files) {
  if (dir.size() >= PATH_MAX || files.size() > kMaxFiles) return RemoveOnExitGuard();
  for (const auto& f : files) {
    if (f.size() >= PATH_MAX) return RemoveOnExitGuard();
  }
  InstallOnce();
  std::lock_guard lock(register_mu);
  for (int i = 0; i < kMaxRemoveOnExit; ++i) {
    Slot& slot = slots[i];
    if (slot.armed.load()) continue;
    std::memcpy(slot.dir, dir.c_str(), dir.size() + 1);
    for (int f = 0; f < kMaxFiles; ++f) {
      if (f < static_cast<int>(files.size())) {
        std::memcpy(slot.files[f], files[f].c_str(), files[f].size() + 1);
      } else {
        slot.files[f][0] = '\0';
      }
    }
    slot.armed.store(true);
    return RemoveOnExitGuard(i);
  }
  return RemoveOnExitGuard();
}

}  // namespace vuvedu::io
