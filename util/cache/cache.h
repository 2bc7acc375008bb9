// The key/value cache of the server-side parts: records stored under versioned keys through one
// client, over Redis (shared with the service's other components) or in memory.
//
//   auto cache = cache::NewCache(cache::NewRedisCache(redis_client, 24h,
//   cache::kRedisCompressionGZip)); std::vector<ResourceDiff> diffs = ...;
//   cache->SetItem("app|managed-resources|guestbook", diffs, nullptr);   // key "...|1.8.3(.gz)"
//
//   std::vector<ResourceDiff> back;
//   auto st = cache->GetItem("app|managed-resources|guestbook", &back);
//   if (!st && errors::Is(st.error(), cache::ErrKeyMissing())) ...     // a miss
//
//   cache->NotifyUpdated("k");                          // PUBLISH on "k|1.8.3"
//   cache->OnUpdated(ctx, "k", [] { ...; return errors::Status{}; });   // blocks until ctx ends
//
// A value is anything pkg/codec encodes: a record, a list or map of records, a text, a number,
// free-form JSON. Its JSON form is what Redis holds, so keys, values and channels are a wire
// format shared with the service's components in the cluster. A typed null pointer is still a
// value (it encodes as null); only a default `Object{}` is "no item at all".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/codec/codec.h"
#include "pkg/codec/value.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::cache {

using Duration = std::chrono::nanoseconds;

// The miss of every client: "cache: key is missing". Compare with errors::Is.
const errors::Error& ErrKeyMissing();
// "cache: key is locked", for callers that lock entries.
const errors::Error& ErrKeyLocked();

// Appended to every key: K is stored as "K|1.8.3".
inline constexpr std::string_view kCacheVersion = "1.8.3";

// A read-only reference to a value to store; it must outlive the call that takes it.
class Object {
 public:
  // No value at all.
  Object() = default;
  template <typename T>
  Object(const T& value)  // NOLINT: implicit on purpose
      : ptr_(&value), encode_([](const void* p, std::string* out) {
          codec::AppendValueJSON(*static_cast<const T*>(p), out, {.escape_html = true});
        }) {}
  // A typed pointer; a null one encodes as JSON null.
  template <typename T>
  Object(const T* value)  // NOLINT: implicit on purpose
      : ptr_(value), encode_([](const void* p, std::string* out) {
          if (p == nullptr) {
            out->append("null");
          } else {
            codec::AppendValueJSON(*static_cast<const T*>(p), out, {.escape_html = true});
          }
        }) {}

  template <typename T>
  Object(T* value) : Object(static_cast<const T*>(value)) {}  // NOLINT: implicit on purpose

  // False only for Object{}.
  bool has_value() const { return encode_ != nullptr; }
  // The value's JSON text (without a trailing newline).
  std::string ToJSON() const {
    std::string out;
    AppendJSON(&out);
    return out;
  }
  // Appends the JSON text to `out`.
  void AppendJSON(std::string* out) const {
    if (encode_ == nullptr) {
      out->append("null");
    } else {
      encode_(ptr_, out);
    }
  }

 private:
  const void* ptr_ = nullptr;
  void (*encode_)(const void*, std::string*) = nullptr;
};

// A place to decode a value into. A null pointer (or Target{}) is "nil".
class Target {
 public:
  Target() = default;
  template <typename T>
  Target(T* target)  // NOLINT: implicit on purpose
      : ptr_(target), decode_([](void* p, std::string_view text) {
          return codec::ValueFromJSON(text, *static_cast<T*>(p));
        }) {}

  bool IsNil() const { return ptr_ == nullptr; }
  // Decodes JSON text into the target (the codec's error on bad input).
  errors::Status FromJSON(std::string_view text) const { return decode_(ptr_, text); }

 private:
  void* ptr_ = nullptr;
  errors::Status (*decode_)(void*, std::string_view) = nullptr;
};

struct CacheActionOpts {
  // Remove the key instead of storing.
  bool delete_ = false;
  // Store only when the key holds nothing (an existing value is kept, and that is success).
  bool disable_overwrite = false;
  // 0: the client's default.
  Duration expiration{0};
};

struct Item {
  // The versioned key; the Redis client may still add ".gz".
  std::string key;
  Object object;
  CacheActionOpts opts;
};

// The six operations every client offers. Clients are safe to use from several threads.
class CacheClient {
 public:
  virtual ~CacheClient() = default;
  // Removes the key.
  virtual errors::Status Delete(const std::string& key) = 0;
  // Decodes the key's value into `target`; ErrKeyMissing on a miss.
  virtual errors::Status Get(const std::string& key, const Target& target) = 0;
  // Announces a change of the key to its subscribers.
  virtual errors::Status NotifyUpdated(const std::string& key) = 0;
  // Calls `callback` for every announcement of the key until `ctx` ends (success) or the
  // callback fails (its error), and once more whenever announcements may have been missed (a
  // subscription that had to be renewed), so that what the caller keeps is refreshed. Blocks
  // the caller for that time.
  virtual errors::Status OnUpdated(const context::Context& ctx, const std::string& key,
                                   const std::function<errors::Status()>& callback) = 0;
  // Moves the value to the new key; ErrKeyMissing when the old key holds nothing.
  virtual errors::Status Rename(const std::string& old_key, const std::string& new_key,
                                Duration expiration) = 0;
  // Stores (or, with opts.delete_, removes) the item.
  virtual errors::Status Set(const Item& item) = 0;

  // Reads several keys at once, beside the six: for each key (in order) the status its Get
  // would answer, its value decoded into the target at the same position. The default asks Get
  // key by key; the Redis client sends the reads in pipelines, one round trip for many keys.
  virtual std::vector<errors::Status> GetMany(const std::vector<std::string>& keys,
                                              const std::vector<Target>& targets);
};

// Versioned keys over one client.
class Cache {
 public:
  explicit Cache(std::shared_ptr<CacheClient> client) : client_(std::move(client)) {}

  std::shared_ptr<CacheClient> GetClient() const;
  void SetClient(std::shared_ptr<CacheClient> client);

  // Stores `item` under the versioned key, or removes the key when opts->delete_. Absent opts
  // count as all false. Error: "cannot set nil item in cache" for Object{}.
  errors::Status SetItem(const std::string& key, const Object& item, const CacheActionOpts* opts);
  // Reads the versioned key into `item`. ErrKeyMissing on a miss; "cannot get item into a nil
  // for key <versioned key>" for a nil target.
  errors::Status GetItem(const std::string& key, const Target& item);
  // GetItem for every key, in one batch where the client can (CacheClient::GetMany); `items`
  // has one target per key.
  std::vector<errors::Status> GetItems(const std::vector<std::string>& keys,
                                       const std::vector<Target>& items);
  errors::Status RenameItem(const std::string& old_key, const std::string& new_key,
                            Duration expiration);
  errors::Status OnUpdated(const context::Context& ctx, const std::string& key,
                           const std::function<errors::Status()>& callback);
  errors::Status NotifyUpdated(const std::string& key);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CacheClient> client_;
};

std::shared_ptr<Cache> NewCache(std::shared_ptr<CacheClient> client);

// "K|1.8.3"; an empty key is allowed (with a debug line) and gives "|1.8.3".
std::string GenerateFullKey(std::string_view key);

}  // namespace vuvedu::cache
