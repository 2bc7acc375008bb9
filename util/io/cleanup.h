// Removing the program's private temporary folders when it ends on any path: a normal return,
// exit() (fatal errors end that way), quick_exit() or a terminating signal (SIGINT, SIGTERM,
// SIGHUP).
//
//   auto guard = io::RemoveOnExit(dir, {dir + "/s"});   // the folder and what it may hold
//   ...                                                  // the program may end here
//   guard.Done();   // the owner removed them itself: nothing is left to do at exit
//
// Meant for folders of sockets that live while a connection or a forwarder runs. At most
// kMaxRemoveOnExit folders are registered at once; past that, registration is a no-op (the
// owner still removes its folder on its normal path).
#pragma once

#include <string>
#include <vector>

namespace vuvedu::io {

inline constexpr int kMaxRemoveOnExit = 32;

// A registration made by RemoveOnExit. Moving hands it over; destroying it does nothing (the
// removal at exit stays armed until Done).
class RemoveOnExitGuard {
 public:
  RemoveOnExitGuard() = default;
  explicit RemoveOnExitGuard(int slot) : slot_(slot) {}
  RemoveOnExitGuard(RemoveOnExitGuard&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  RemoveOnExitGuard& operator=(RemoveOnExitGuard&& other) noexcept;
  RemoveOnExitGuard(const RemoveOnExitGuard&) = delete;
  RemoveOnExitGuard& operator=(const RemoveOnExitGuard&) = delete;

  // Disarms the removal at exit; later calls do nothing.
  void Done();

 private:
  int slot_ = -1;
};

// Arms the removal of `files` and then of the folder `dir` for when the program ends.
// Paths longer than the platform's limit are not registered.
RemoveOnExitGuard RemoveOnExit(const std::string& dir, const std::vector<std::string>& files);

}  // namespace vuvedu::io
