// The API services' window onto the shared application state cache: resource trees and
// managed resources that the cluster's controller writes, and the repository connection states
// and cluster information that the server itself keeps.
//
//   auto view = cache::NewCache(appstate, 0s, 0s);
//   v1alpha1::ApplicationTree tree;
//   auto st = view->GetAppResourcesTree("guestbook", &tree);
//   if (!st && errors::Is(st.error(), cache::ErrCacheMiss())) ...   // no controller wrote it
//
// Keys (before the shared cache's version suffix): "repo|<url>|<project>|connection-state",
// and those of the app-state cache (util/cache/appstate).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "pkg/apis/application/v1alpha1/tree.h"
#include "util/cache/appstate/appstate.h"

namespace vuvedu::server::cache {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using Duration = ::vuvedu::cache::Duration;

// The miss: the very value of the app-state cache's ("cache: key is missing").
const errors::Error& ErrCacheMiss();

class Cache {
 public:
  Cache(std::shared_ptr<::vuvedu::cache::appstate::Cache> cache,
        Duration connection_status_cache_expiration, Duration oidc_cache_expiration)
      : cache_(std::move(cache)),
        connection_status_cache_expiration_(connection_status_cache_expiration),
        oidc_cache_expiration_(oidc_cache_expiration) {}

  errors::Status GetAppResourcesTree(const std::string& app, v1alpha1::ApplicationTree* tree);
  // Calls `callback` on every change of the application's tree until `ctx` ends.
  errors::Status OnAppResourcesTreeChanged(const context::Context& ctx, const std::string& app,
                                           const std::function<errors::Status()>& callback);
  errors::Status GetAppManagedResources(const std::string& app,
                                        std::vector<v1alpha1::ResourceDiff>* res);
  // Stores the state for the repository and project (0 expiration: the client's default);
  // null removes it.
  errors::Status SetRepoConnectionState(const std::string& repo, const std::string& project,
                                        const v1alpha1::ConnectionState* state);
  // The stored state; on a miss an empty state and ErrCacheMiss().
  std::pair<v1alpha1::ConnectionState, errors::Status> GetRepoConnectionState(
      const std::string& repo, const std::string& project);
  // GetRepoConnectionState of each (repository, project), read in one batch where the cache
  // client can.
  std::vector<std::pair<v1alpha1::ConnectionState, errors::Status>> GetRepoConnectionStates(
      const std::vector<std::pair<std::string, std::string>>& repos);
  errors::Status GetClusterInfo(const std::string& server, v1alpha1::ClusterInfo* res);
  // Stored for 10 minutes; null removes it.
  errors::Status SetClusterInfo(const std::string& server, const v1alpha1::ClusterInfo* info);
  // The shared cache below the app-state cache.
  const std::shared_ptr<::vuvedu::cache::Cache>& GetCache() const { return cache_->cache(); }

 private:
  std::shared_ptr<::vuvedu::cache::appstate::Cache> cache_;
  Duration connection_status_cache_expiration_;
  Duration oidc_cache_expiration_;  // kept for the single sign-on code; no operation uses it
};

std::shared_ptr<Cache> NewCache(std::shared_ptr<::vuvedu::cache::appstate::Cache> cache,
                                Duration connection_status_cache_expiration,
                                Duration oidc_cache_expiration);

}  // namespace vuvedu::server::cache
