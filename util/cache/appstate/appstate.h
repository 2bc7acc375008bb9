// The application state that reconciliation publishes in the shared cache: each application's
// managed resources with their diffs, its resource tree (in shards when large), and each
// cluster's connection information.
//
//   auto state = appstate::NewCache(cache::NewCache(client), 1h);
//   std::vector<ResourceDiff> diffs;
//   auto st = state->GetAppManagedResources("guestbook", &diffs);
//   if (!st && errors::Is(st.error(), appstate::ErrCacheMiss())) ...
//   state->SetAppResourcesTree("guestbook", &tree);        // shards, then a change announcement
//   state->OnAppResourcesTreeChanged(ctx, "guestbook", [] { ...; return errors::Status{}; });
//
// Keys (before the shared cache's version suffix), a wire format shared with the service's
// components in the cluster:
//   "app|managed-resources|<app>"     sorted list of ResourceDiff      app-state expiration
//   "app|resources-tree|<app>"        ApplicationTree, shard 0         app-state expiration
//   "app|resources-tree|<app>|<i>"    shard i >= 1                     app-state expiration
//   "cluster|info|<server>"           ClusterInfo                      10 minutes
// Tree changes are announced on the managed-resources key. Shards are written one after the
// other without a transaction: a reader at that moment may combine shards of two versions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "pkg/apis/application/v1alpha1/tree.h"
#include "platform/cli/command.h"
#include "util/cache/cache.h"
#include "util/cache/config.h"

namespace vuvedu::cache::appstate {

namespace v1alpha1 = application::v1alpha1;

// The miss: the very value of cache::ErrKeyMissing().
const errors::Error& ErrCacheMiss();

// VUVEDU_APPLICATION_TREE_SHARD_SIZE (0..1000, default 0 = no sharding), read once.
int64_t TreeShardSize();
// The same variable read now (a bad value logs a warning and gives 0).
int64_t ReadTreeShardSize();

inline constexpr auto kClusterInfoCacheExpiration = std::chrono::minutes(10);

class Cache {
 public:
  Cache(std::shared_ptr<cache::Cache> cache, Duration app_state_cache_expiration);

  // The shared cache underneath.
  const std::shared_ptr<cache::Cache>& cache() const { return cache_; }
  // Entries per tree shard; TreeShardSize() unless set.
  void set_tree_shard_size(int64_t size) { tree_shard_size_ = size; }

  errors::Status GetItem(const std::string& key, const Target& item);
  // Stores with that expiration, or removes the key with `del` (overwrite allowed).
  errors::Status SetItem(const std::string& key, const Object& item, Duration expiration, bool del);

  errors::Status GetAppManagedResources(const std::string& app,
                                        std::vector<v1alpha1::ResourceDiff>* res);
  // The same list with what a comparison reuses of each entry: group, kind, namespace, name,
  // resource version, the modified flag and both normalised forms. The stored objects and the
  // diff text are skipped, not decoded, and left empty.
  errors::Status GetAppManagedResourceDiffs(const std::string& app,
                                            std::vector<v1alpha1::ResourceDiff>* res);
  // Sorts the list by full name and stores it; null removes the entry (an empty list is
  // stored as one).
  errors::Status SetAppManagedResources(const std::string& app,
                                        std::vector<v1alpha1::ResourceDiff>* managed);

  // Reads shard 0 and then the shards its shardsCount names, merged into `tree` (sorted). A
  // missing shard fails with ErrCacheMiss (the tree then holds what was merged so far).
  errors::Status GetAppResourcesTree(const std::string& app, v1alpha1::ApplicationTree* tree);
  // Stores the tree in shards (normalising it), or, for null, removes shard 0; then announces
  // the change. Shards beyond a smaller new count are left to expire.
  errors::Status SetAppResourcesTree(const std::string& app, v1alpha1::ApplicationTree* tree);
  // Calls `callback` on every announcement until `ctx` ends or the callback fails.
  errors::Status OnAppResourcesTreeChanged(const context::Context& ctx, const std::string& app,
                                           const std::function<errors::Status()>& callback);

  // Stored for 10 minutes; null removes the entry.
  errors::Status SetClusterInfo(const std::string& server, const v1alpha1::ClusterInfo* info);
  errors::Status GetClusterInfo(const std::string& server, v1alpha1::ClusterInfo* res);

 private:
  std::shared_ptr<cache::Cache> cache_;
  Duration app_state_cache_expiration_;
  int64_t tree_shard_size_;
};

std::shared_ptr<Cache> NewCache(std::shared_ptr<cache::Cache> cache,
                                Duration app_state_cache_expiration);

using CacheFactory = std::function<errors::Result<std::shared_ptr<Cache>>()>;

// Registers --app-state-cache-expiration (VUVEDU_APP_STATE_CACHE_EXPIRATION, 0..10h, default
// 1h; never prefixed) and the Redis flags of cache::AddCacheFlagsToCmd; the factory builds the
// shared cache and wraps it with the flag's value at that moment.
CacheFactory AddCacheFlagsToCmd(platform::cli::Command& cmd,
                                const std::vector<cache::Options>& options = {});

}  // namespace vuvedu::cache::appstate
