/*
 * Holds the per-thread side of Published: the cached values, the depth of nested read scopes and
 * the values waiting to be released. All of it is thread_local, so only the id counter is shared
 * between threads.
 */
#include "util/rbac/published.h"

#include <unordered_map>
#include <vector>

namespace vuvedu::rbac::internal {
namespace {

// Slots of objects that are gone are dropped once a thread holds this many.
constexpr size_t kSweepAt = 16;

struct ThreadSlots {
  int depth = 0;
  std::vector<std::shared_ptr<const void>> retired;
  std::unordered_map<std::uint64_t, ThreadSlot> slots;
  size_t sweep_at = kSweepAt;
};

ThreadSlots& Slots() {
  thread_local ThreadSlots slots;
  return slots;
}

std::atomic<std::uint64_t> next_id{1};

}  // namespace

ThreadSlot* FindSlot(std::uint64_t id) {
  auto& slots = Slots().slots;
  auto it = slots.find(id);
  return it == slots.end() ? nullptr : &it->second;
}

// Sweeps slots whose owner has expired before adding one. The next threshold is twice the
// survivors, at least 16: with 12 left it is 24, with 5 it is 16, which keeps the cost of sweeping
// low.
ThreadSlot& AddSlot(std::uint64_t id) {
  ThreadSlots& thread = Slots();
  if (thread.slots.size() >= thread.sweep_at) {
    for (auto it = thread.slots.begin(); it != thread.slots.end();) {
      if (it->second.owner.expired()) {
        Retire(std::move(it->second.value));
        it = thread.slots.erase(it);
      } else {
        ++it;
      }
    }
    thread.sweep_at = std::max(kSweepAt, 2 * thread.slots.size());
  }
  return thread.slots[id];
}

void Retire(std::shared_ptr<const void> value) {
  ThreadSlots& thread = Slots();
  if (thread.depth > 0 && value) thread.retired.push_back(std::move(value));
}

std::uint64_t NextId() { return next_id.fetch_add(1, std::memory_order_relaxed); }

void EnterScope() { ++Slots().depth; }

void LeaveScope() {
  ThreadSlots& thread = Slots();
  // Inner scopes release nothing, since outer ones may still hold references.
  if (--thread.depth == 0) thread.retired.clear();
}

}  // namespace vuvedu::rbac::internal
