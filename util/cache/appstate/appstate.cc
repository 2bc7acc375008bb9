/*
 * Stores and reads application and cluster state in a shared cache, under keys built from the
 * application name or the server. Reads and writes go through GetItem and SetItem, and a null
 * value passed to a public setter deletes the entry. A resource tree may be spread over several
 * shards, which the reader joins again; writing it also notifies listeners. AddCacheFlagsToCmd
 * registers the command-line flags and hands back a factory that builds the cache later.
 */
#include "util/cache/appstate/appstate.h"

#include <algorithm>
#include <mutex>

#include "util/env/env.h"

namespace vuvedu::cache::appstate {

namespace {

std::string ManagedResourcesKey(const std::string& app) { return "app|managed-resources|" + app; }

// Shard 0 has the key of an unsplit tree, so a reader can start without knowing whether the tree
// was split. For application "web" the keys are "app|resources-tree|web", then the same with "|1",
// "|2" and so on.
std::string TreeKey(const std::string& app, size_t shard) {
  std::string key = "app|resources-tree|" + app;
  if (shard > 0) key += "|" + std::to_string(shard);
  return key;
}

std::string ClusterInfoKey(const std::string& server) { return "cluster|info|" + server; }

}  // namespace

const errors::Error& ErrCacheMiss() { return ErrKeyMissing(); }

int64_t ReadTreeShardSize() {
  return env::ParseInt64FromEnv("VUVEDU_APPLICATION_TREE_SHARD_SIZE", 0, 0, 1000);
}

// The size is read once per process, so a later change of the variable has no effect.
int64_t TreeShardSize() {
  static const int64_t size = ReadTreeShardSize();
  return size;
}

Cache::Cache(std::shared_ptr<cache::Cache> cache, Duration app_state_cache_expiration)
    : cache_(std::move(cache)),
      app_state_cache_expiration_(app_state_cache_expiration),
      tree_shard_size_(TreeShardSize()) {}

std::shared_ptr<Cache> NewCache(std::shared_ptr<cache::Cache> cache,
                                Duration app_state_cache_expiration) {
  return std::make_shared<Cache>(std::move(cache), app_state_cache_expiration);
}

errors::Status Cache::GetItem(const std::string& key, const Target& item) {
  return cache_->GetItem(key, item);
}

errors::Status Cache::SetItem(const std::string& key, const Object& item, Duration expiration,
                              bool del) {
  CacheActionOpts opts{.delete_ = del, .expiration = expiration};
  return cache_->SetItem(key, item, &opts);
}

errors::Status Cache::GetAppManagedResources(const std::string& app,
                                             std::vector<v1alpha1::ResourceDiff>* res) {
  return GetItem(ManagedResourcesKey(app), res);
}

namespace {

// What a comparison reuses of a stored managed resource, under the names of ResourceDiff's
// wire form; the other members are skipped when read.
struct reusableDiff {
  std::string group;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string normalized_live_state;
  std::string predicted_live_state;
  std::string resource_version;
  bool modified = false;

  // Names and numbers must stay those of ResourceDiff's wire form, as the entry is written from
  // that type and read into this one.
  static const codec::Table<reusableDiff>& CodecTable() {
    using R = reusableDiff;
    static const codec::Table<R> table(
        "ResourceDiff", {
                            codec::Field("group", 1, &R::group),
                            codec::Field("kind", 2, &R::kind),
                            codec::Field("namespace", 3, &R::namespace_),
                            codec::Field("name", 4, &R::name),
                            codec::Field("normalizedLiveState", 9, &R::normalized_live_state),
                            codec::Field("predictedLiveState", 10, &R::predicted_live_state),
                            codec::Field("resourceVersion", 11, &R::resource_version),
                            codec::Field("modified", 12, &R::modified),
                        });
    return table;
  }
};

}  // namespace

// Reads the entry SetAppManagedResources wrote, but into the smaller type, and then moves the
// strings over. Members of ResourceDiff not named here keep their defaults, and a failed read
// returns before res is touched.
errors::Status Cache::GetAppManagedResourceDiffs(const std::string& app,
                                                 std::vector<v1alpha1::ResourceDiff>* res) {
  std::vector<reusableDiff> stored;
  auto st = GetItem(ManagedResourcesKey(app), &stored);
  if (!st) return st;
  res->clear();
  res->reserve(stored.size());
  for (auto& d : stored) {
    res->push_back({.group = std::move(d.group),
                    .kind = std::move(d.kind),
                    .namespace_ = std::move(d.namespace_),
                    .name = std::move(d.name),
                    .normalized_live_state = std::move(d.normalized_live_state),
                    .predicted_live_state = std::move(d.predicted_live_state),
                    .resource_version = std::move(d.resource_version),
                    .modified = d.modified});
  }
  return {};
}

// Sorts the caller's own list by full name before storing it, so the caller sees the new order
// too. A null list deletes the entry.
errors::Status Cache::SetAppManagedResources(const std::string& app,
                                             std::vector<v1alpha1::ResourceDiff>* managed) {
  if (managed != nullptr) {
    // Full names are compared as keys; building each once keeps large lists cheap to sort.
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(managed->size());
    // The index breaks ties, so equal names keep their order: b, a, a sorts to (a,1), (a,2),
    // (b,0).
    for (size_t i = 0; i < managed->size(); ++i) order.emplace_back((*managed)[i].FullName(), i);
    std::sort(order.begin(), order.end());
    std::vector<v1alpha1::ResourceDiff> sorted;
    sorted.reserve(managed->size());
    for (const auto& [name, i] : order) sorted.push_back(std::move((*managed)[i]));
    *managed = std::move(sorted);
  }
  return SetItem(ManagedResourcesKey(app), managed, app_state_cache_expiration_,
                 managed == nullptr);
}

// The first shard carries the shard count. With a count of 3, shards 1 and 2 are then read and
// appended; with 0 or 1 the tree is returned as stored, without sorting.
errors::Status Cache::GetAppResourcesTree(const std::string& app, v1alpha1::ApplicationTree* tree) {
  errors::Status result = GetItem(TreeKey(app, 0), tree);
  if (tree != nullptr && tree->shards_count > 1) {
    // Merging appends and sorts; appending every shard and sorting once gives the same tree.
    auto append = [](auto& into, auto& from) {
      into.insert(into.end(), std::make_move_iterator(from.begin()),
                  std::make_move_iterator(from.end()));
    };
    for (int64_t i = 1; i < tree->shards_count; ++i) {
      v1alpha1::ApplicationTree shard;
      if (auto st = GetItem(TreeKey(app, static_cast<size_t>(i)), &shard); !st) {
        // A shard that cannot be read fails the whole call, but tree already holds the earlier
        // shards, so callers must check the status before using it.
        tree->Normalize();
        return st;
      }
      append(tree->nodes, shard.nodes);
      append(tree->orphaned_nodes, shard.orphaned_nodes);
      append(tree->hosts, shard.hosts);
      result = {};
    }
    tree->Normalize();
  }
  return result;
}

// Writes the tree whole or in shards, or deletes shard 0 for a null tree, which is where a reader
// starts. A failed write returns before the notification and leaves shards already written in
// place.
errors::Status Cache::SetAppResourcesTree(const std::string& app, v1alpha1::ApplicationTree* tree) {
  if (tree != nullptr) {
    if (tree_shard_size_ <= 0) {
      tree->Normalize();
      if (auto st = SetItem(TreeKey(app, 0), tree, app_state_cache_expiration_, false); !st) {
        return st;
      }
    } else {
      auto shards = tree->GetShards(tree_shard_size_);
      for (size_t i = 0; i < shards.size(); ++i) {
        if (auto st = SetItem(TreeKey(app, i), shards[i], app_state_cache_expiration_, false);
            !st) {
          return st;
        }
      }
    }
  } else if (auto st = SetItem(TreeKey(app, 0), tree, app_state_cache_expiration_, true); !st) {
    return st;
  }
  // Sent after the writes, so a listener that reads the tree in response finds the new one. The
  // key is that of the managed resources, and OnAppResourcesTreeChanged must listen on the same
  // one.
  return cache_->NotifyUpdated(ManagedResourcesKey(app));
}

errors::Status Cache::OnAppResourcesTreeChanged(const context::Context& ctx, const std::string& app,
                                                const std::function<errors::Status()>& callback) {
  return cache_->OnUpdated(ctx, ManagedResourcesKey(app), callback);
}

// Uses a fixed expiration instead of the one configured for application state.
errors::Status Cache::SetClusterInfo(const std::string& server, const v1alpha1::ClusterInfo* info) {
  return SetItem(ClusterInfoKey(server), info, kClusterInfoCacheExpiration, info == nullptr);
}

errors::Status Cache::GetClusterInfo(const std::string& server, v1alpha1::ClusterInfo* res) {
  return GetItem(ClusterInfoKey(server), res);
}

// Registers the flags at once but reads the expiration in the returned factory, which must run
// after the command line is parsed and while cmd still exists, as it keeps a plain pointer to it.
CacheFactory AddCacheFlagsToCmd(platform::cli::Command& cmd,
                                const std::vector<cache::Options>& options) {
  // Storage for the flag, kept for the process as the flag set points into it.
  static std::mutex storage_mu;
  // Held through unique_ptr so that growth of the vector does not move a Duration a flag points
  // to.
  static std::vector<std::unique_ptr<Duration>> storage;
  Duration* expiration = nullptr;
  {
    std::lock_guard lock(storage_mu);
    expiration = storage.emplace_back(std::make_unique<Duration>()).get();
  }
  cmd.Flags().DurationVar(
      expiration, "app-state-cache-expiration",
      env::ParseDurationFromEnv("VUVEDU_APP_STATE_CACHE_EXPIRATION", std::chrono::hours(1),
                                Duration::zero(), std::chrono::hours(10)),
      "Cache expiration for app state");
  auto shared = cache::AddCacheFlagsToCmd(cmd, options);
  platform::cli::Command* command = &cmd;
  return [shared, command]() -> errors::Result<std::shared_ptr<Cache>> {
    auto c = shared();
    if (!c) return std::unexpected(c.error());
    // Looked up by name on each call; a failure here or in the shared cache is passed on and no
    // Cache is built.
    auto value = command->Flags().GetDuration("app-state-cache-expiration");
    if (!value) return std::unexpected(value.error());
    return NewCache(*c, *value);
  };
}

}  // namespace vuvedu::cache::appstate
