/*
 * Gives the API services access to the application state cache, mostly by passing calls straight
 * on to it. Repository connection states are the exception: their keys are built here, and their
 * writes use the expiration given at construction. Single states go through the app-state cache's
 * item calls, while the batch read goes to the shared cache beneath it. Failures come back as
 * statuses, a miss included.
 */
#include "server/cache/cache.h"

#include "util/gofmt/gofmt.h"

namespace vuvedu::server::cache {

namespace {
// Repository "r" in project "p" gives "repo|r|p|connection-state"; an empty project leaves
// "repo|r||connection-state". The writer and both readers use this function, so they agree on the
// key; changing the format hides entries already stored.
std::string RepoConnectionStateKey(const std::string& repo, const std::string& project) {
  return gofmt::Sprintf("repo|%s|%s|connection-state", repo, project);
}
}  // namespace

const errors::Error& ErrCacheMiss() { return ::vuvedu::cache::appstate::ErrCacheMiss(); }

// Both expirations have the same type, so swapping them would still compile; the connection status
// one comes first.
std::shared_ptr<Cache> NewCache(std::shared_ptr<::vuvedu::cache::appstate::Cache> cache,
                                Duration connection_status_cache_expiration,
                                Duration oidc_cache_expiration) {
  return std::make_shared<Cache>(std::move(cache), connection_status_cache_expiration,
                                 oidc_cache_expiration);
}

errors::Status Cache::GetAppResourcesTree(const std::string& app, v1alpha1::ApplicationTree* tree) {
  return cache_->GetAppResourcesTree(app, tree);
}

errors::Status Cache::OnAppResourcesTreeChanged(const context::Context& ctx, const std::string& app,
                                                const std::function<errors::Status()>& callback) {
  return cache_->OnAppResourcesTreeChanged(ctx, app, callback);
}

errors::Status Cache::GetAppManagedResources(const std::string& app,
                                             std::vector<v1alpha1::ResourceDiff>* res) {
  return cache_->GetAppManagedResources(app, res);
}

errors::Status Cache::SetRepoConnectionState(const std::string& repo, const std::string& project,
                                             const v1alpha1::ConnectionState* state) {
  // The last argument asks for removal, so a null state deletes the entry rather than storing
  // anything.
  return cache_->SetItem(RepoConnectionStateKey(repo, project), state,
                         connection_status_cache_expiration_, state == nullptr);
}

std::pair<v1alpha1::ConnectionState, errors::Status> Cache::GetRepoConnectionState(
    const std::string& repo, const std::string& project) {
  v1alpha1::ConnectionState state;
  auto st = cache_->GetItem(RepoConnectionStateKey(repo, project), &state);
  // Returns a fresh state, so nothing that a failed read may have left in the local one reaches
  // the caller.
  if (!st) return {v1alpha1::ConnectionState{}, st};
  return {state, {}};
}

std::vector<std::pair<v1alpha1::ConnectionState, errors::Status>> Cache::GetRepoConnectionStates(
    const std::vector<std::pair<std::string, std::string>>& repos) {
  std::vector<std::string> keys;
  keys.reserve(repos.size());
  for (const auto& [repo, project] : repos) keys.push_back(RepoConnectionStateKey(repo, project));
  // Sized in full before the targets take the elements' addresses; growing the vector later could
  // move them and leave the targets dangling.
  std::vector<v1alpha1::ConnectionState> states(repos.size());
  std::vector<::vuvedu::cache::Target> targets;
  targets.reserve(repos.size());
  for (auto& state : states) targets.emplace_back(&state);
  // Keys, targets, states and results all share the index of repos, so the order must stay the
  // same throughout.
  auto read = cache_->cache()->GetItems(keys, targets);
  std::vector<std::pair<v1alpha1::ConnectionState, errors::Status>> out;
  out.reserve(repos.size());
  for (size_t i = 0; i < repos.size(); ++i) {
    if (read[i]) {
      out.emplace_back(std::move(states[i]), errors::Status{});
    } else {
      // A failed key affects its own entry alone: the output still has one pair per requested
      // repository, in the order asked.
      out.emplace_back(v1alpha1::ConnectionState{}, std::move(read[i]));
    }
  }
  return out;
}

errors::Status Cache::GetClusterInfo(const std::string& server, v1alpha1::ClusterInfo* res) {
  return cache_->GetClusterInfo(server, res);
}

errors::Status Cache::SetClusterInfo(const std::string& server, const v1alpha1::ClusterInfo* info) {
  return cache_->SetClusterInfo(server, info);
}

}  // namespace vuvedu::server::cache
