/*
 * Hands out per-key read and write locks as guards that unlock when destroyed. Acquire finds or
 * makes the key's entry and counts the caller in it; the lock call then waits on that entry
 * outside mu_, so a busy key does not hold up others. Release undoes both steps.
 */
#include "platform/keylock/keylock.h"

namespace vuvedu::keylock {

KeyLock::Guard::Guard(KeyLock* owner, Map::iterator entry, bool shared)
    : owner_(owner), entry_(entry), shared_(shared) {}

KeyLock::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_), entry_(other.entry_), shared_(other.shared_) {
  other.owner_ = nullptr;
}

KeyLock::Guard::~Guard() {
  if (owner_ != nullptr) owner_->Release(entry_, shared_);
}

KeyLock::Map::iterator KeyLock::Acquire(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) it = locks_.try_emplace(std::string(key)).first;
  ++it->second.users;
  return it;  // map iterators stay valid while the entry has users
}

void KeyLock::Release(Map::iterator entry, bool shared) {
  // Unlocks before the count drops: at 0 the entry is erased, and a mutex must not be destroyed
  // while held.
  if (shared) {
    entry->second.mu.unlock_shared();
  } else {
    entry->second.mu.unlock();
  }
  std::lock_guard lock(mu_);
  if (--entry->second.users == 0) locks_.erase(entry);
}

KeyLock::Guard KeyLock::RLock(std::string_view key) {
  auto entry = Acquire(key);
  entry->second.mu.lock_shared();
  return Guard(this, entry, true);
}

KeyLock::Guard KeyLock::Lock(std::string_view key) {
  auto entry = Acquire(key);
  entry->second.mu.lock();
  return Guard(this, entry, false);
}

std::size_t KeyLock::Size() const {
  std::lock_guard lock(mu_);
  return locks_.size();
}

}  // namespace vuvedu::keylock
