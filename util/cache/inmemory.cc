/*
 * Keeps the JSON text of values in a map guarded by one mutex, which a background sweeper thread
 * shares. Set and HasSame encode before they take the lock and Get decodes after releasing it, so
 * slow conversions do not hold up other callers. An entry counts as gone once its expiry is
 * reached, even while it waits in the map for the next sweep, so lookups compare the expiry
 * themselves.
 */
#include "util/cache/inmemory.h"

namespace vuvedu::cache {

namespace {
constexpr auto kSweepInterval = std::chrono::seconds(60);
}

InMemoryCache::InMemoryCache(Duration expiration) : default_expiration_(expiration) {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      // The predicate is constantly false, so only the timeout or a stop request ends the wait,
      // and a spurious wake-up starts no sweep. The lock is released while waiting.
      wake_.wait_for(lock, stop, kSweepInterval, [] { return false; });
      if (stop.stop_requested()) break;
      const auto now = Clock::now();
      std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
    }
  });
}

// The stop request interrupts the wait, so joining does not take up to a minute. The thread must
// end before the mutex and the map it uses are destroyed.
InMemoryCache::~InMemoryCache() {
  sweeper_.request_stop();
  sweeper_.join();
}

std::shared_ptr<InMemoryCache> NewInMemoryCache(Duration expiration) {
  return std::make_shared<InMemoryCache>(expiration);
}

// The caller must hold mu_. With a default of 24h, an expiration of 0 becomes 24h, while a
// negative one never expires; a default of 0 also means no expiry.
void InMemoryCache::Store(const std::string& key, std::shared_ptr<const std::string> bytes,
                          Duration expiration) {
  if (expiration == Duration::zero()) expiration = default_expiration_;
  auto expires = expiration > Duration::zero()
                     ? Clock::now() + std::chrono::duration_cast<Clock::duration>(expiration)
                     : Clock::time_point::max();
  entries_[key] = Entry{std::move(bytes), expires};
}

errors::Status InMemoryCache::Set(const Item& item) {
  // Must come before Store, which would keep an item with a negative expiration forever.
  if (item.opts.expiration < Duration::zero()) return {};
  std::string bytes = item.object.ToJSON();
  std::lock_guard lock(mu_);
  if (item.opts.disable_overwrite) {
    auto it = entries_.find(item.key);
    // An expired entry that has not been swept yet does not block the write.
    if (it != entries_.end() && it->second.expires > Clock::now()) return {};
  }
  Store(item.key, std::make_shared<const std::string>(std::move(bytes)), item.opts.expiration);
  return {};
}

errors::Status InMemoryCache::Get(const std::string& key, const Target& target) {
  // Entries are never changed in place, so the text is shared rather than copied: a read
  // decodes it outside the lock.
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= Clock::now()) {
      return std::unexpected(ErrKeyMissing());
    }
    bytes = it->second.bytes;
  }
  return target.FromJSON(*bytes);
}

errors::Status InMemoryCache::Rename(const std::string& old_key, const std::string& new_key,
                                     Duration expiration) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(old_key);
  if (it == entries_.end() || it->second.expires <= Clock::now()) {
    return std::unexpected(ErrKeyMissing());
  }
  auto bytes = std::move(it->second.bytes);
  // The bytes are moved out first because erasing destroys the entry. Erasing before storing also
  // lets a key be renamed to itself without losing its value.
  entries_.erase(it);
  Store(new_key, std::move(bytes), expiration);
  return {};
}

errors::Status InMemoryCache::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
  return {};
}

errors::Status InMemoryCache::NotifyUpdated(const std::string&) { return {}; }

errors::Status InMemoryCache::OnUpdated(const context::Context&, const std::string&,
                                        const std::function<errors::Status()>&) {
  return {};
}

errors::Result<bool> InMemoryCache::HasSame(const std::string& key, const Object& value) {
  std::string bytes = value.ToJSON();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires <= Clock::now()) return false;
  return *it->second.bytes == bytes;
}

std::map<std::string, std::string> InMemoryCache::Snapshot() {
  std::map<std::string, std::string> out;
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  for (const auto& [key, e] : entries_) {
    if (e.expires > now) out.emplace(key, *e.bytes);
  }
  return out;
}

void InMemoryCache::Flush() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace vuvedu::cache
