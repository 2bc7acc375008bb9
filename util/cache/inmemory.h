// The cache client that keeps entries inside the process, for commands that work without the
// cluster's Redis.
//
//   auto client = cache::NewInMemoryCache(24h);        // 0: entries never expire
//   auto cache = cache::NewCache(client);
//   auto all = client->Items<ResourceDiff>();          // every live entry, decoded
//
// Entries hold the encoded bytes of a value (its JSON text), so a read returns a copy that is
// independent of what is stored and of other readers. Expired entries are ignored on read and
// swept every 60 seconds. A negative expiration stores nothing, as on Redis.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/cache/cache.h"

namespace vuvedu::cache {

class InMemoryCache : public CacheClient {
 public:
  explicit InMemoryCache(Duration expiration);
  ~InMemoryCache() override;

  errors::Status Delete(const std::string& key) override;
  errors::Status Get(const std::string& key, const Target& target) override;
  // Does nothing: there are no other processes to tell.
  errors::Status NotifyUpdated(const std::string& key) override;
  // Returns success at once, without calling the callback.
  errors::Status OnUpdated(const context::Context& ctx, const std::string& key,
                           const std::function<errors::Status()>& callback) override;
  // Stores the same bytes under the new key with `expiration` (0: the default, negative: no
  // expiry), then removes the old key. ErrKeyMissing when the old key holds nothing.
  errors::Status Rename(const std::string& old_key, const std::string& new_key,
                        Duration expiration) override;
  // With disable_overwrite a live entry is kept. Lifetime: the item's expiration when above 0,
  // the default for 0; below 0 nothing is stored.
  errors::Status Set(const Item& item) override;

  // Whether the key holds exactly the encoding of `value` (false on a miss).
  errors::Result<bool> HasSame(const std::string& key, const Object& value);
  // Every live entry decoded as T; the first decoding failure ends the walk.
  template <typename T>
  errors::Result<std::map<std::string, T>> Items() {
    std::map<std::string, T> out;
    for (auto& [key, bytes] : Snapshot()) {
      T value{};
      if (auto st = Target(&value).FromJSON(bytes); !st) return std::unexpected(st.error());
      out.emplace(key, std::move(value));
    }
    return out;
  }
  // Removes every entry.
  void Flush();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<const std::string> bytes;
    Clock::time_point expires;  // max(): never
  };
  std::map<std::string, std::string> Snapshot();
  void Store(const std::string& key, std::shared_ptr<const std::string> bytes, Duration expiration);

  Duration default_expiration_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;
};

std::shared_ptr<InMemoryCache> NewInMemoryCache(Duration expiration);

}  // namespace vuvedu::cache
