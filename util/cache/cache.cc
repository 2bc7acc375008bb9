/*
 * Puts the version suffix on every key and passes the operation on to the current client, which
 * does the storing, encoding and announcing. Nil items and targets are turned away here, before a
 * client sees them. The client can be exchanged at run time: each operation takes its own shared
 * pointer under the mutex and then works without the lock, so slow or blocking calls do not hold
 * up others.
 */
#include "util/cache/cache.h"

#include "util/log/log.h"

namespace vuvedu::cache {

// One object for the whole process, built on first use, so static initialisers in other files can
// call this too.
const errors::Error& ErrKeyMissing() {
  static const errors::Error kErr = errors::Error::Sentinel("cache: key is missing");
  return kErr;
}

const errors::Error& ErrKeyLocked() {
  static const errors::Error kErr = errors::Error::Sentinel("cache: key is locked");
  return kErr;
}

std::string GenerateFullKey(std::string_view key) {
  if (key.empty()) {
    log::Debug(
        "Cache key is empty, this will result in key collisions if there is more than one empty "
        "key");
  }
  std::string out;
  // Exact size, so one allocation at most: "k" needs 1 + 1 + 5 = 7 characters for "k|1.8.3".
  out.reserve(key.size() + 1 + kCacheVersion.size());
  out.append(key).append("|").append(kCacheVersion);
  return out;
}

std::shared_ptr<Cache> NewCache(std::shared_ptr<CacheClient> client) {
  return std::make_shared<Cache>(std::move(client));
}

// Returns a copy, so the client stays alive for the caller even if SetClient replaces it
// meanwhile.
std::shared_ptr<CacheClient> Cache::GetClient() const {
  std::lock_guard lock(mu_);
  return client_;
}

void Cache::SetClient(std::shared_ptr<CacheClient> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

errors::Status Cache::SetItem(const std::string& key, const Object& item,
                              const CacheActionOpts* opts) {
  // Tested before the delete option, so a removal needs a value as well; a typed null pointer will
  // do.
  if (!item.has_value()) return errors::Fail("cannot set nil item in cache");
  CacheActionOpts options = opts != nullptr ? *opts : CacheActionOpts{};
  std::string full = GenerateFullKey(key);
  auto client = GetClient();
  if (options.delete_) return client->Delete(full);
  // The Item only refers to the caller's value, which therefore has to live until Set returns.
  return client->Set(Item{std::move(full), item, options});
}

errors::Status Cache::GetItem(const std::string& key, const Target& item) {
  // Built before the nil test because the error message names the versioned key.
  std::string full = GenerateFullKey(key);
  if (item.IsNil()) return errors::Fail("cannot get item into a nil for key {}", full);
  return GetClient()->Get(full, item);
}

// `targets` must be at least as long as `keys`, as it is indexed without a check. A failed key
// does not stop the ones after it.
std::vector<errors::Status> CacheClient::GetMany(const std::vector<std::string>& keys,
                                                 const std::vector<Target>& targets) {
  std::vector<errors::Status> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) out.push_back(Get(keys[i], targets[i]));
  return out;
}

std::vector<errors::Status> Cache::GetItems(const std::vector<std::string>& keys,
                                            const std::vector<Target>& items) {
  std::vector<errors::Status> out(keys.size());
  std::vector<std::string> asked;
  std::vector<Target> targets;
  // Maps each key asked back to its place in the input. If the second of three targets is nil,
  // positions is {0, 2}, so read[1] goes to out[2] while out[1] keeps its own error.
  std::vector<size_t> positions;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string full = GenerateFullKey(keys[i]);
    if (items[i].IsNil()) {
      out[i] = errors::Fail("cannot get item into a nil for key {}", full);
      continue;
    }
    asked.push_back(std::move(full));
    targets.push_back(items[i]);
    positions.push_back(i);
  }
  std::vector<errors::Status> read = GetClient()->GetMany(asked, targets);
  for (size_t j = 0; j < positions.size(); ++j) out[positions[j]] = std::move(read[j]);
  return out;
}

errors::Status Cache::RenameItem(const std::string& old_key, const std::string& new_key,
                                 Duration expiration) {
  return GetClient()->Rename(GenerateFullKey(old_key), GenerateFullKey(new_key), expiration);
}

errors::Status Cache::OnUpdated(const context::Context& ctx, const std::string& key,
                                const std::function<errors::Status()>& callback) {
  // The pointer from GetClient lives until this blocking call returns, so a subscription stays
  // with the client it began on even after SetClient.
  return GetClient()->OnUpdated(ctx, GenerateFullKey(key), callback);
}

errors::Status Cache::NotifyUpdated(const std::string& key) {
  // Builds the name just as OnUpdated does; the two must agree or subscribers hear nothing.
  return GetClient()->NotifyUpdated(GenerateFullKey(key));
}

}  // namespace vuvedu::cache
