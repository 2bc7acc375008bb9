// A read/write lock per key: holders of one key exclude writers of that key only, and locks
// of other keys never wait on each other. Locks exist while someone holds or waits for them.
//
//   keylock::KeyLock projects;
//   {
//     auto reading = projects.RLock("default");   // several readers of "default" at once
//     ... create an application of project "default" ...
//   }                                              // released when the guard goes
//   auto writing = projects.Lock("default");      // waits until no reader of "default" holds it
//
// A thread must not take the same key twice (a read after a write, or a write after a read,
// waits for itself). All members are thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vuvedu::keylock {

class KeyLock {
  struct Entry {
    std::shared_mutex mu;
    std::size_t users = 0;  // holders and waiters; the entry goes when it drops to 0
  };
  using Map = std::map<std::string, Entry, std::less<>>;

 public:
  // Holds one key, shared or exclusive, until destroyed (or moved from).
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class KeyLock;
    Guard(KeyLock* owner, Map::iterator entry, bool shared);
    KeyLock* owner_;
    Map::iterator entry_;
    bool shared_;
  };

  KeyLock() = default;
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

  // The read side of `key`: waits while a writer of `key` holds it.
  Guard RLock(std::string_view key);
  // The write side of `key`: waits until nobody else holds `key`.
  Guard Lock(std::string_view key);

  // How many keys have a lock now (held or waited for); for tests.
  std::size_t Size() const;

 private:
  Map::iterator Acquire(std::string_view key);
  void Release(Map::iterator entry, bool shared);

  mutable std::mutex mu_;  // the map and the users counts
  Map locks_;
};

}  // namespace vuvedu::keylock
