/*
 * Holds the known clusters and applications, derives a shard for each cluster and tells whether a
 * cluster belongs to this instance's shard. Changes to either collection are stored under the
 * exclusive lock_, then version_ is raised, and UpdateDistribution runs if the change calls for
 * it. That order matters because the distribution function compares version_ to decide whether its
 * cached table still holds. Queries take lock_ shared and read the stored results without
 * computing shards.
 */
#include "controller/sharding/sharding.h"

#include <mutex>

#include "common/common.h"
#include "util/log/log.h"

namespace vuvedu::controller::sharding {

namespace {

// Go's boolean texts.
bool ParseBoolTrue(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
         text == "True";
}

}  // namespace

ClusterSharding::ClusterSharding() : get_cluster_shard_(NoShardingDistributionFunction()) {}

ClusterSharding::ClusterSharding(int shard, int replicas, std::string_view distribution)
    : shard_(shard), replicas_(replicas) {
  log::Debugf("Processing clusters from shard %d: Using filter function:  %s", shard, distribution);
  if (replicas < 2) {
    log::Infof("Processing all cluster shards");
    get_cluster_shard_ = NoShardingDistributionFunction();
    return;
  }
  // The callbacks capture this, so the object must stay at one address for its whole life. They
  // take no lock because they run inside UpdateDistribution, whose callers already hold lock_;
  // locking again there would be undefined behaviour.
  get_cluster_shard_ =
      GetDistributionFunction([this] { return ClusterList(); }, [this] { return AppList(); },
                              distribution, replicas, [this] { return version_; });
}

std::unique_ptr<ClusterShardingCache> NewClusterSharding(db::VornDB*, int shard, int replicas,
                                                         std::string_view distribution) {
  return std::make_unique<ClusterSharding>(shard, replicas, distribution);
}

ClusterSharding::AppKey ClusterSharding::KeyOf(const v1alpha1::Application& app) {
  return {app.metadata.namespace_, app.metadata.name};
}

std::vector<const v1alpha1::Cluster*> ClusterSharding::ClusterList() const {
  std::vector<const v1alpha1::Cluster*> out;
  out.reserve(clusters_.size());
  // The pointers lead into the map's nodes, which keep their addresses until erased.
  // UpdateDistribution passes these same addresses to the distribution function, as its membership
  // test requires.
  for (const auto& [server, cluster] : clusters_) out.push_back(&cluster);
  return out;
}

std::vector<const ShardingApp*> ClusterSharding::AppList() const {
  std::vector<const ShardingApp*> out;
  out.reserve(apps_.size());
  for (const auto& [key, app] : apps_) out.push_back(&app);
  return out;
}

bool ClusterSharding::HasShardingUpdates(const v1alpha1::Cluster* old_cluster,
                                         const v1alpha1::Cluster* new_cluster) {
  if (!old_cluster || !new_cluster) return false;
  if (old_cluster->id != new_cluster->id || old_cluster->server != new_cluster->server) {
    return true;
  }
  if (!old_cluster->shard && !new_cluster->shard) return false;
  // Gaining or losing an explicit shard counts as a change even if the computed shard was the same
  // number: none to 0 gives true, 1 to 1 gives false.
  if (!old_cluster->shard || !new_cluster->shard) return true;
  return *old_cluster->shard != *new_cluster->shard;
}

// Needs lock_ held exclusively. It visits every cluster, since one change can move others, as when
// a removal shifts round-robin positions. It writes entries but removes none, so Delete and Update
// erase theirs beforehand.
void ClusterSharding::UpdateDistribution() {
  for (const auto& [server, cluster] : clusters_) {
    int shard;
    if (cluster.shard) {
      int64_t explicit_shard = *cluster.shard;
      // Explicit shards are settled here without asking the distribution function. With 3
      // replicas, shard 2 is kept while 3 or 5 becomes 0.
      if (explicit_shard >= replicas_) {
        log::Warnf(
            "Specified cluster shard (%d) for cluster: %s is greater than the number of available "
            "shard (%d). Using shard 0.",
            explicit_shard, server, replicas_);
        shard = 0;
      } else {
        shard = static_cast<int>(explicit_shard);
      }
    } else {
      shard = get_cluster_shard_(&cluster);
    }
    // Looked up before the write below, so that the log can tell a first assignment from a move.
    auto previous = shards_.find(server);
    if (previous == shards_.end()) {
      log::Infof("Cluster %s has been assigned to shard %d", server, shard);
    } else if (previous->second != shard) {
      log::Infof("Cluster %s has changed shard from %d to %d", server, previous->second, shard);
    } else {
      log::Debugf("Cluster %s has not changed shard", server);
    }
    shards_[server] = shard;
  }
}

void ClusterSharding::Init(const std::vector<v1alpha1::Cluster>& clusters,
                           const std::vector<v1alpha1::Application>& apps) {
  std::unique_lock lock(lock_);
  clusters_.clear();
  // If two records share a server, the later one replaces the earlier.
  for (const auto& c : clusters) clusters_.insert_or_assign(c.server, c);
  apps_.clear();
  for (const auto& a : apps) apps_.insert_or_assign(KeyOf(a), ShardingApp::Of(a));
  ++version_;
  UpdateDistribution();
}

void ClusterSharding::Add(const v1alpha1::Cluster& cluster) {
  std::unique_lock lock(lock_);
  auto it = clusters_.find(cluster.server);
  bool known = it != clusters_.end();
  // Must run before the insert, which overwrites the stored record that the iterator points to.
  bool matters = known && HasShardingUpdates(&it->second, &cluster);
  clusters_.insert_or_assign(cluster.server, cluster);
  ++version_;
  if (!known || matters) {
    UpdateDistribution();
  } else {
    log::Debugf("Skipping sharding distribution update. Cluster already added");
  }
}

void ClusterSharding::Delete(const std::string& server) {
  std::unique_lock lock(lock_);
  if (!clusters_.contains(server)) return;
  clusters_.erase(server);
  shards_.erase(server);
  ++version_;
  UpdateDistribution();
}

void ClusterSharding::Update(const v1alpha1::Cluster* old_cluster,
                             const v1alpha1::Cluster& new_cluster) {
  std::unique_lock lock(lock_);
  // The map is keyed by server, so a changed server leaves the old entry behind unless it is
  // removed here; the cluster would then count twice.
  if (old_cluster && old_cluster->server != new_cluster.server &&
      clusters_.contains(old_cluster->server)) {
    clusters_.erase(old_cluster->server);
    shards_.erase(old_cluster->server);
  }
  clusters_.insert_or_assign(new_cluster.server, new_cluster);
  ++version_;
  if (HasShardingUpdates(old_cluster, &new_cluster)) {
    UpdateDistribution();
  } else {
    log::Debugf("Skipping sharding distribution update. No relevant changes");
  }
}

void ClusterSharding::StoreApp(const v1alpha1::Application& app, std::string_view unchanged) {
  std::unique_lock lock(lock_);
  bool fresh = apps_.insert_or_assign(KeyOf(app), ShardingApp::Of(app)).second;
  // Raised even when nothing is redistributed now, so the next distribution counts the
  // application's current server.
  ++version_;
  if (fresh) {
    UpdateDistribution();
  } else {
    log::Debug(unchanged);
  }
}

void ClusterSharding::AddApp(const v1alpha1::Application& app) {
  StoreApp(app, "Skipping sharding distribution update. App already added");
}

void ClusterSharding::DeleteApp(const v1alpha1::Application& app) {
  std::unique_lock lock(lock_);
  // An unknown application changes no counts, so the version and the cached table are kept.
  if (apps_.erase(KeyOf(app)) == 0) return;
  ++version_;
  UpdateDistribution();
}

void ClusterSharding::UpdateApp(const v1alpha1::Application& app) {
  StoreApp(app, "Skipping sharding distribution update. No relevant changes");
}

bool ClusterSharding::IsManagedCluster(const v1alpha1::Cluster* cluster) const {
  // A null cluster is accepted by every instance, whatever its shard.
  if (!cluster) return true;
  auto skip = cluster->annotations.find(std::string(common::kAnnotationKeyAppSkipReconcile));
  // Only the texts ParseBoolTrue knows cause a skip; a value such as "yes" does not. This check
  // reads just the caller's record, so it comes before the lock.
  if (skip != cluster->annotations.end() && ParseBoolTrue(skip->second)) {
    log::Debugf("Cluster %s has %s annotation set, skipping", cluster->server,
                common::kAnnotationKeyAppSkipReconcile);
    return false;
  }
  std::shared_lock lock(lock_);
  // A cluster without an entry keeps this 0, so the instance on shard 0 takes it and the others
  // decline.
  int shard = 0;
  auto it = shards_.find(cluster->server);
  if (it == shards_.end()) {
    log::Warnf("The cluster %s has no assigned shard.", cluster->server);
  } else {
    shard = it->second;
  }
  log::Debugf("Checking if cluster %s with clusterShard %d should be processed by shard %d",
              cluster->server, shard, shard_);
  return shard == shard_;
}

std::map<std::string, int> ClusterSharding::GetDistribution() const {
  std::shared_lock lock(lock_);
  return shards_;
}

std::map<std::string, int> ClusterSharding::GetAppDistribution() const {
  std::shared_lock lock(lock_);
  // The qualifier selects the free function; the plain name would find this member instead. The
  // lock covers the whole count because AppList returns pointers into apps_.
  return sharding::GetAppDistribution(AppList());
}

bool ClusterSharding::UpdateShard(int shard) {
  std::unique_lock lock(lock_);
  // Stored assignments do not depend on shard_, so a new number needs no redistribution. The
  // result tells the caller whether it changed.
  if (shard == shard_) return false;
  shard_ = shard;
  return true;
}

}  // namespace vuvedu::controller::sharding
