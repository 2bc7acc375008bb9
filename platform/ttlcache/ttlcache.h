// An in-memory map whose entries carry lifetimes, for process-wide caches of credentials and
// tokens.
//
//   ttlcache::Cache<std::string> tokens(/*default_lifetime=*/ttlcache::kNoExpiration,
//                                       /*purge_interval=*/std::chrono::minutes(1));
//   tokens.Set("key", "value", std::chrono::minutes(55));
//   std::optional<std::string> hit = tokens.Get("key");   // nullopt once expired
//
// An entry past its lifetime counts as absent at once. With a purge interval, expired entries
// are also dropped from memory: at most once per interval, during a Set or Get (no thread of
// its own). Safe for use from several threads.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vuvedu::platform::ttlcache {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// A lifetime that never ends.
inline constexpr Duration kNoExpiration = Duration::max();
// "Use the cache's default lifetime" in Set.
inline constexpr Duration kDefaultExpiration = Duration::zero();

template <typename V>
class Cache {
 public:
  // `purge_interval` of zero: expired entries stay in memory until overwritten.
  explicit Cache(Duration default_lifetime = kNoExpiration, Duration purge_interval = Duration{})
      : default_lifetime_(default_lifetime), purge_interval_(purge_interval) {}

  // Stores `value` for `lifetime` (kDefaultExpiration: the default; kNoExpiration: forever).
  // A negative lifetime stores an entry that is already expired.
  void Set(const std::string& key, V value, Duration lifetime = kDefaultExpiration) {
    if (lifetime == kDefaultExpiration) lifetime = default_lifetime_;
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    MaybePurge(now);
    Clock::time_point expires = Clock::time_point::max();
    if (lifetime != kNoExpiration) {
      expires =
          lifetime >= Clock::time_point::max() - now ? Clock::time_point::max() : now + lifetime;
    }
    entries_.insert_or_assign(key, Entry{std::move(value), expires});
  }

  // The value while its lifetime lasts.
  std::optional<V> Get(const std::string& key) {
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    MaybePurge(now);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  void Delete(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

  // Entries held in memory, expired ones not yet purged included.
  size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    Clock::time_point expires;
  };

  void MaybePurge(Clock::time_point now) {
    if (purge_interval_ <= Duration::zero() || now < next_purge_) return;
    next_purge_ = now + purge_interval_;
    std::erase_if(entries_, [&](const auto& item) { return item.second.expires <= now; });
  }

  Duration default_lifetime_;
  Duration purge_interval_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  Clock::time_point next_purge_{};
};

}  // namespace vuvedu::platform::ttlcache
