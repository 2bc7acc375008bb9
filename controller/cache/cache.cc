/*
 * Keeps one lazily made cluster cache per server URL and answers questions about its resources in
 * terms of applications. A query passes through getSyncedCluster, which finds or builds the cache
 * in getCluster and syncs it before use. In the other direction the cluster caches call back:
 * populateResourceInfo computes what is stored with an object, and onResourceUpdated finds the
 * applications a change concerns by climbing owner references. Both directions share a settings
 * snapshot that is replaced whole under lock_, which also guards the cluster map. Init must come
 * first, because the constructor installs only default settings.
 */
#include "controller/cache/cache.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "controller/cache/internal.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "util/env/env.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/lua/lua.h"
#include "util/settings/settings.h"
#include "util/vorn/normalizers/ignore.h"

namespace vuvedu::controller::cache {
namespace {

using engine::cache::NamespaceResources;
using engine::cache::Resource;
using engine::cache::ResourceKey;
using nlohmann::json;
using namespace std::chrono_literals;

// Kinds (group "/" kind) whose changes never requeue an application.
bool skipAppRequeuing(const ResourceKey& key) {
  // The core API group has an empty name, so an Endpoints kind from a named group still requeues.
  return key.group.empty() && key.kind == "Endpoints";
}

constexpr char kIgnoreResourceUpdatesAnnotation[] = "zuzure.redodire.re/ignore-resource-updates";

// The settings' resource filter as the cluster cache asks it.
class SettingsResourceFilter : public engine::kubectl::ResourceFilter {
 public:
  // Takes its own copy of the filter, so a cluster cache can go on asking it after the settings
  // snapshot it came from has been replaced.
  explicit SettingsResourceFilter(settings::ResourcesFilter filter) : filter_(std::move(filter)) {}
  bool IsExcludedResource(const std::string& group, const std::string& kind,
                          const std::string& cluster_url) const override {
    return filter_.IsExcludedResource(group, kind, cluster_url);
  }

 private:
  settings::ResourcesFilter filter_;
};

bool SameFilters(const std::vector<settings::FilteredResource>& a,
                 const std::vector<settings::FilteredResource>& b) {
  return a == b;
}

// Both conditions matter: a resource can carry an application name of its own and still have
// owners, and then it does not count as top level.
bool isRootAppNode(const Resource& r) {
  return !resInfo(r).app_name.empty() && r.owner_refs.empty();
}

// An empty app with broken unset means this path led nowhere and the next owner should be tried.
// With broken set, the whole search ends.
struct AppSearch {
  std::string app;
  bool broken = false;
};

// Climbs the owners depth first and stops at the first application found. The visited set is
// passed by value, so it holds only the path from the start to this resource. If A is owned by B
// and C, and both are owned by D, D is reached twice without being taken for a cycle; only a
// resource that is its own ancestor is.
AppSearch getAppRecursive(const Resource& r, const NamespaceResources& ns,
                          std::set<ResourceKey> visited) {
  ResourceKey key = r.GetResourceKey();
  if (visited.contains(key)) {
    std::string keys;
    for (const auto& k : visited) keys += (keys.empty() ? "" : " ") + k.String() + ":true";
    log::Warnf("Circular dependency detected: %v.", "map[" + keys + "]");
    return {resInfo(r).app_name, true};
  }
  visited.insert(key);
  // A resource's own name wins, so owners are consulted only when it has none.
  if (const auto& app = resInfo(r).app_name; !app.empty()) return {app, false};
  for (const auto& owner : r.owner_refs) {
    auto gv = kube::ParseGroupVersion(owner.api_version);
    // An owner reference carries no namespace, so the child's is used. Only the group of the API
    // version enters the key: apps/v1 gives apps, and an owner cached under another version of
    // that group is still found. Owners missing from the map are passed over.
    auto it = ns.find(ResourceKey{gv.group, owner.kind, r.ref.namespace_, owner.name});
    if (it == ns.end()) continue;
    AppSearch found = getAppRecursive(*it->second, ns, visited);
    if (!found.app.empty() || found.broken) return found;
  }
  return {};
}

// Hashing costs time on every change, so it is limited to objects that have an application, to
// Application objects themselves, and to those that ask for it through the annotation. Anything
// else keeps an empty hash, and its updates are then not ignored.
bool shouldHashManifest(const std::string& app_name, const json& object) {
  if (!app_name.empty()) return true;
  auto gvk = kube::GroupVersionKindOf(object);
  if (gvk.group == "dovivudu.re" && gvk.kind == "Application") return true;
  return IsTrueText(
      jsonread::StringView(object, {"metadata", "annotations", kIgnoreResourceUpdatesAnnotation}));
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The message of the error with every cause it wraps.
std::string FullText(const errors::Error& err) { return err.message(); }

bool isResourceQuotaConflictErr(const errors::Error& err) {
  // The conflict code alone is not enough: conflicts on other objects are not matched, only those
  // raised while a resource quota was being updated.
  return kube::IsConflict(err) &&
         Contains(FullText(err), "Operation cannot be fulfilled on resourcequota");
}

bool isExceededQuotaErr(const errors::Error& err) {
  // Forbidden usually means missing rights, which a retry does not cure, so the text must also
  // show that a quota was the cause.
  return kube::IsForbidden(err) && Contains(FullText(err), "exceeded quota");
}

// The client reports transport failures by libcurl's texts: name resolution and failed
// connections are worth another try, as are the slow or broken connections below.
bool isTransientNetworkErr(const errors::Error& err) {
  const std::string text = FullText(err);
  for (std::string_view part :
       {"Could not resolve host", "Couldn't resolve host", "Could not resolve proxy",
        "Failed to connect", "Couldn't connect to server", "Connection refused"}) {
    if (Contains(text, part)) return true;
  }
  // The search is case-sensitive, which is why some texts are listed in two spellings.
  for (std::string_view part :
       {"net/http: TLS handshake timeout", "i/o timeout", "connection timed out",
        "Connection timed out", "connection reset by peer", "Connection reset by peer"}) {
    if (Contains(text, part)) return true;
  }
  return false;
}

}  // namespace

// ---- Tunables -------------------------------------------------------------------------------

Tunables ReadTunables() {
  constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
  const duration::Duration kMaxDuration = duration::Duration::max();
  Tunables t;
  // The arguments after the name are the default, the lowest and the highest accepted value. Here
  // an unset variable gives 12 hours, and zero is accepted.
  t.resync_duration = env::ParseDurationFromEnv("VUVEDU_CLUSTER_CACHE_RESYNC_DURATION", 12h,
                                                duration::Duration::zero(), kMaxDuration);
  t.watch_resync_duration =
      env::ParseDurationFromEnv("VUVEDU_CLUSTER_CACHE_WATCH_RESYNC_DURATION", 10min,
                                duration::Duration::zero(), kMaxDuration);
  t.sync_retry_timeout = env::ParseDurationFromEnv("VUVEDU_CLUSTER_SYNC_RETRY_TIMEOUT_DURATION",
                                                   10s, duration::Duration::zero(), kMaxDuration);
  t.list_page_size =
      env::ParseInt64FromEnv("VUVEDU_CLUSTER_CACHE_LIST_PAGE_SIZE", 500, 0, kMaxInt64);
  // The upper bound is what lets the 64-bit result be narrowed without loss. The lower bound of 1
  // rules out a buffer size of zero.
  t.list_page_buffer_size = static_cast<int32_t>(
      env::ParseNumFromEnv("VUVEDU_CLUSTER_CACHE_LIST_PAGE_BUFFER_SIZE", 1, 1, kMaxInt32));
  t.list_semaphore =
      env::ParseInt64FromEnv("VUVEDU_CLUSTER_CACHE_LIST_SEMAPHORE", 50, 0, kMaxInt64);
  t.attempt_limit = static_cast<int32_t>(
      env::ParseNumFromEnv("VUVEDU_CLUSTER_CACHE_ATTEMPT_LIMIT", 1, 1, kMaxInt32));
  t.retry_use_backoff = env::ParseBoolFromEnv("VUVEDU_CLUSTER_CACHE_RETRY_USE_BACKOFF", false);
  t.batch_events_processing =
      env::ParseBoolFromEnv("VUVEDU_CLUSTER_CACHE_BATCH_EVENTS_PROCESSING", true);
  t.events_processing_interval =
      env::ParseDurationFromEnv("VUVEDU_CLUSTER_CACHE_EVENTS_PROCESSING_INTERVAL", 100ms,
                                duration::Duration::zero(), kMaxDuration);
  return t;
}

const Tunables& GetTunables() {
  // A function-local static is initialised once even when several threads arrive together. Changes
  // to the environment after that first call have no effect.
  static const Tunables kTunables = ReadTunables();
  return kTunables;
}

// ---- Pieces ---------------------------------------------------------------------------------

std::string getApp(const Resource& resource, const NamespaceResources& ns_resources) {
  // The broken flag steers only the recursion and is dropped here. The empty set starts a new path
  // for each question.
  return getAppRecursive(resource, ns_resources, {}).app;
}

// Identity and owners come from the cached resource, and everything else but the version and
// creation time from its ResourceInfo. Each owner reference yields one parent entry, in the same
// order, whether or not the owner is cached.
v1alpha1::ResourceNode asResourceNode(const Resource& r, const NamespaceResources& ns_resources) {
  v1alpha1::ResourceNode node;
  auto gv = kube::ParseGroupVersion(r.ref.api_version);
  node.resource_ref = {gv.group, gv.version, r.ref.kind, r.ref.namespace_, r.ref.name, r.ref.uid};
  node.parent_refs.reserve(r.owner_refs.size());
  for (const auto& owner : r.owner_refs) {
    auto owner_gv = kube::ParseGroupVersion(owner.api_version);
    // The namespace stays empty unless the owner is found below, so a parent that is
    // cluster-scoped or not in the map appears without one.
    v1alpha1::ResourceRef ref{owner_gv.group, owner_gv.version, owner.kind, "",
                              owner.name,     owner.uid};
    auto it =
        ns_resources.find(ResourceKey{owner_gv.group, owner.kind, r.ref.namespace_, owner.name});
    if (it != ns_resources.end()) {
      ref.namespace_ = it->second->ref.namespace_;
    } else if (!r.ref.namespace_.empty() && log::IsLevelEnabled(log::Level::kDebug)) {
      log::Debugf("Cross-namespace ref: %s/%s in namespace %s has parent %s/%s (cluster-scoped)",
                  r.ref.kind, r.ref.name, r.ref.namespace_, owner.kind, owner.name);
    }
    node.parent_refs.push_back(std::move(ref));
  }
  const ResourceInfo& info = resInfo(r);
  node.info = info.info;
  if (info.networking_info) node.networking_info = *info.networking_info;
  node.images = info.images;
  // Without a health result the node's health stays unset, which differs from having a status.
  if (info.health) {
    node.health = v1alpha1::HealthStatus{info.health->status, info.health->message, std::nullopt};
  }
  node.resource_version = r.resource_version;
  node.created_at = r.creation_timestamp;
  return node;
}

// Status codes are tried first, and the message is searched only if they do not settle the matter.
// Conflict and Forbidden answers are absent from the codes because they are retried only when
// their text points to a quota.
bool isRetryableError(const errors::Error& err) {
  if (kube::IsInternalError(err) || kube::IsInvalid(err) || kube::IsTooManyRequests(err) ||
      kube::IsServiceUnavailable(err) || kube::IsTimeout(err)) {
    return true;
  }
  const std::string text = FullText(err);
  // The client's counterparts of an unexpected object in a watch stream and of an answer the
  // client could not make sense of.
  if (Contains(text, "unexpected object") || Contains(text, "the server's reply is not HTTP") ||
      Contains(text, "an error on the server")) {
    return true;
  }
  return isResourceQuotaConflictErr(err) || isTransientNetworkErr(err) || isExceededQuotaErr(err) ||
         Contains(text, "http2: server sent GOAWAY and closed the connection");
}

// Answers true only when both versions are known, their health status agrees and their hashes are
// equal and not empty. With equal hashes, a move from Healthy to Degraded gives false, while a new
// health message under the same status still gives true. Two empty hashes give false, since they
// prove nothing about the manifests.
bool skipResourceUpdate(const ResourceInfo* old_info, const ResourceInfo* new_info) {
  if (old_info == nullptr || new_info == nullptr) return false;
  // Presence is compared first, so when the old health is set the new one is known to be set as
  // well and can be read.
  bool same_health = old_info->health.has_value() == new_info->health.has_value() &&
                     (!old_info->health || old_info->health->status == new_info->health->status);
  return same_health && !old_info->manifest_hash.empty() &&
         old_info->manifest_hash == new_info->manifest_hash;
}

// ---- Settings -------------------------------------------------------------------------------

bool cacheSettings::SameAs(const cacheSettings& o) const {
  // Compares only the loaded values. The health override object, the cluster settings and the
  // normalizer are derived from these and are left out. A newly loaded setting has to be added
  // here too, or two snapshots that differ only in it count as the same.
  return healthOverrides == o.healthOverrides &&
         SameFilters(resourcesFilter.resource_exclusions, o.resourcesFilter.resource_exclusions) &&
         SameFilters(resourcesFilter.resource_inclusions, o.resourcesFilter.resource_inclusions) &&
         appInstanceLabelKey == o.appInstanceLabelKey && trackingMethod == o.trackingMethod &&
         installationID == o.installationID && resourceOverrides == o.resourceOverrides &&
         ignoreResourceUpdatesEnabled == o.ignoreResourceUpdatesEnabled;
}

errors::Result<std::shared_ptr<const engine::diff::Normalizer>> cacheSettings::HashNormalizer()
    const {
  // Handlers on several threads can ask at once, and one of them builds the normalizer while the
  // others wait. A failure is stored like a success, so this snapshot keeps returning the same
  // error until another snapshot takes its place.
  std::call_once(normalizer_once_, [&] {
    // The normaliser's default jq time-out applies (options left at their zero value).
    auto made = vorn::normalizers::NewIgnoreNormalizer({}, resourceOverrides, {});
    if (made) {
      normalizer_ = *made;
    } else {
      normalizer_ = std::unexpected(errors::Wrap(made.error(), "error creating normalizer"));
    }
  });
  return normalizer_;
}

// ---- The cache ------------------------------------------------------------------------------

liveStateCache::liveStateCache(db::VornDB* db,
                               std::shared_ptr<kube::SharedIndexInformer> app_informer,
                               settings::SettingsManager* settings_mgr,
                               metrics::MetricsServer* metrics_server,
                               ObjectUpdatedFunc on_object_updated,
                               sharding::ClusterShardingCache* cluster_sharding,
                               std::shared_ptr<const vorn::ResourceTracking> resource_tracking)
    : db_(db),
      appInformer_(std::move(app_informer)),
      settingsMgr_(settings_mgr),
      metricsServer_(metrics_server),
      onObjectUpdated_(std::move(on_object_updated)),
      clusterSharding_(cluster_sharding),
      resourceTracking_(std::move(resource_tracking)),
      cacheSettings_(std::make_shared<cacheSettings>()) {}

// Background tasks are waited for first, because they may still use this object, and only then are
// the cluster caches shut down.
liveStateCache::~liveStateCache() {
  {
    // The mutex is held through the joins, so a task must not call Spawn once destruction has
    // begun.
    std::lock_guard g(tasks_mu_);
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
  }
  // The cluster caches call back into this object: stop their watches first.
  std::map<std::string, std::shared_ptr<engine::cache::ClusterCache>> clusters;
  {
    // The map is emptied under the lock but invalidated after it is released, since the handlers
    // of a cluster cache take the same lock through Settings.
    std::unique_lock g(lock_);
    clusters.swap(clusters_);
  }
  for (auto& [_, c] : clusters) c->Invalidate();
}

// The destructor joins what is started here, so the work has to end by itself or by a signal its
// caller controls.
void liveStateCache::Spawn(std::function<void()> work) {
  std::lock_guard g(tasks_mu_);
  std::erase_if(tasks_, [](std::jthread& t) { return !t.joinable(); });
  tasks_.emplace_back(std::move(work));
}

// Hands out shared ownership, so a caller can go on using its snapshot without the lock while
// another one is published.
CacheSettingsPtr liveStateCache::Settings() const {
  std::shared_lock g(lock_);
  return cacheSettings_;
}

// Builds a complete new snapshot without touching the current one. The first setting that cannot
// be read ends the load with its error, so a partly filled snapshot is not returned.
errors::Result<CacheSettingsPtr> liveStateCache::loadCacheSettings() {
  auto s = std::make_shared<cacheSettings>();
  auto label_key = settingsMgr_->GetAppInstanceLabelKey();
  if (!label_key) return std::unexpected(label_key.error());
  s->appInstanceLabelKey = std::move(*label_key);
  auto method = settingsMgr_->GetTrackingMethod();
  if (!method) return std::unexpected(method.error());
  s->trackingMethod = std::move(*method);
  auto installation = settingsMgr_->GetInstallationID();
  if (!installation) return std::unexpected(installation.error());
  s->installationID = std::move(*installation);
  // Two sets of overrides are kept apart: resourceOverrides takes those for ignoring updates,
  // which feed the hash normalizer, and healthOverrides takes the general ones, which feed the
  // health check.
  auto ignore_overrides = settingsMgr_->GetIgnoreResourceUpdatesOverrides();
  if (!ignore_overrides) return std::unexpected(ignore_overrides.error());
  s->resourceOverrides = std::move(*ignore_overrides);
  auto enabled = settingsMgr_->GetIsIgnoreResourceUpdatesEnabled();
  if (!enabled) return std::unexpected(enabled.error());
  s->ignoreResourceUpdatesEnabled = *enabled;
  auto filter = settingsMgr_->GetResourcesFilter();
  if (!filter) return std::unexpected(filter.error());
  s->resourcesFilter = std::move(*filter);
  auto overrides = settingsMgr_->GetResourceOverrides();
  if (!overrides) return std::unexpected(overrides.error());
  s->healthOverrides = std::move(*overrides);

  // These objects are built from the fields above, so they must come after all of them are filled.
  // The same health override object serves both populateResourceInfo and the cluster caches.
  s->healthOverride = std::make_shared<lua::ResourceHealthOverrides>(s->healthOverrides);
  s->clusterSettings.resource_health_override = s->healthOverride;
  s->clusterSettings.resources_filter =
      std::make_shared<SettingsResourceFilter>(s->resourcesFilter);
  return CacheSettingsPtr(std::move(s));
}

errors::Status liveStateCache::Init() {
  // Loading happens before the lock is taken, so readers are not held up by it and a failed load
  // leaves the present snapshot in place.
  auto loaded = loadCacheSettings();
  if (!loaded) return errors::Fail(errors::Wrap(loaded.error(), "error loading cache settings"));
  std::unique_lock g(lock_);
  cacheSettings_ = std::move(*loaded);
  return {};
}

bool liveStateCache::canHandleCluster(const v1alpha1::Cluster& cluster) const {
  // Without a sharding cache no cluster is handled; getCluster tests for that case separately to
  // give it a message of its own.
  return clusterSharding_ != nullptr && clusterSharding_->IsManagedCluster(&cluster);
}

// Called by a cluster cache for an object it is about to store. Returns the ResourceInfo to attach
// and whether to keep the full manifest, which is limited to resources with a stored application
// name and custom resource definitions.
engine::cache::PopulatedInfo liveStateCache::populateResourceInfo(
    const json& object, bool is_root, const std::vector<std::string>& labels) {
  auto info = std::make_shared<ResourceInfo>();
  populateNodeInfo(object, *info, labels);
  // One snapshot serves the whole call, so health, tracking and hashing follow the same settings
  // even if they are replaced meanwhile.
  CacheSettingsPtr s = Settings();
  // With an error the health is "Unknown" with the error's text: that is what is stored.
  info->health = engine::health::GetResourceHealth(object, s->healthOverride.get()).health;
  std::string app = resourceTracking_->GetAppName(object, s->appInstanceLabelKey, s->trackingMethod,
                                                  s->installationID);
  // Only roots store the name. Other resources get their application later from getApp, through
  // their owners.
  if (is_root) info->app_name = app;
  // The test uses the name just computed, not the stored one, so a non-root object that carries
  // tracking data is hashed as well.
  if (s->ignoreResourceUpdatesEnabled && shouldHashManifest(app, object)) {
    auto normalizer = s->HashNormalizer();
    auto hashed = normalizer ? generateManifestHash(object, **normalizer)
                             : errors::Result<std::string>(std::unexpected(normalizer.error()));
    // On failure the hash stays empty, which makes skipResourceUpdate answer false: an error here
    // costs extra refreshes but does not hide a change.
    if (hashed) {
      info->manifest_hash = std::move(*hashed);
    } else {
      log::Errorf("Failed to generate manifest hash: %v", hashed.error().message());
    }
  }
  bool keep =
      !info->app_name.empty() || jsonread::StringView(object, "kind") == "CustomResourceDefinition";
  return {std::shared_ptr<const ResourceInfo>(std::move(info)), keep};
}

// new_res is null for a deletion and old_res for a creation, and with both null there is nothing
// to report. An update may be dropped here if nothing relevant changed; otherwise the affected
// applications are collected and passed on.
void liveStateCache::onResourceUpdated(const std::string& server, const Resource* new_res,
                                       const Resource* old_res,
                                       const NamespaceResources* ns_resources) {
  const Resource* current = new_res != nullptr ? new_res : old_res;
  if (current == nullptr) return;
  const engine::cache::ObjectRef& ref = current->ref;
  CacheSettingsPtr s = Settings();
  // Creations and deletions have only one side, so they are not ignored.
  if (s->ignoreResourceUpdatesEnabled && new_res != nullptr && old_res != nullptr &&
      skipResourceUpdate(&resInfo(*old_res), &resInfo(*new_res))) {
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::WithFields({{"server", server},
                       {"namespace", ref.namespace_.empty() ? "(cluster-scoped)" : ref.namespace_},
                       {"name", ref.name},
                       {"api-version", ref.api_version},
                       {"kind", ref.kind}})
          .Debug(
              "Ignoring change of object because none of the watched resource fields have "
              "changed");
    }
    return;
  }
  static const NamespaceResources kNone;
  const NamespaceResources& ns = ns_resources != nullptr ? *ns_resources : kNone;
  std::map<std::string, bool> to_update;
  // Both versions are looked at because a change can move a resource between applications. If a
  // root resource goes from app a to app b, the map becomes a: true, b: true, and both learn of
  // it.
  for (const Resource* r : {new_res, old_res}) {
    if (r == nullptr) continue;
    std::string app = getApp(*r, ns);
    if (app.empty() || skipAppRequeuing(r->GetResourceKey())) continue;
    // A new entry starts as false and can only turn true, so a resource that was top level in
    // either version is reported as top level.
    bool& entry = to_update[app];
    entry = isRootAppNode(*r) || entry;
  }
  // The callback also runs with an empty map, for instance for Endpoints, so it must cope with a
  // change that concerns no application.
  if (onObjectUpdated_) onObjectUpdated_(to_update, ref);
}

// Returns the cache for the cluster's server, building it on first request without syncing it. The
// usual case needs only the shared lock. A failed build stores nothing, so the next request tries
// again from the start.
errors::Result<std::shared_ptr<engine::cache::ClusterCache>> liveStateCache::getCluster(
    const v1alpha1::Cluster& cluster) {
  {
    std::shared_lock g(lock_);
    if (auto it = clusters_.find(cluster.server); it != clusters_.end()) return it->second;
  }
  std::unique_lock g(lock_);
  // Another thread may have built the cache between the release of the shared lock and this point,
  // and a second one must not replace it.
  if (auto it = clusters_.find(cluster.server); it != clusters_.end()) return it->second;
  if (clusterSharding_ == nullptr) {
    return errors::Fail("unable to handle cluster {}: cluster sharding is not configured",
                        cluster.server);
  }
  if (!canHandleCluster(cluster)) {
    return errors::Fail("controller is configured to ignore cluster {}", cluster.server);
  }
  // The labels are moved into the handler below and so stay fixed for the life of this cluster
  // cache.
  auto labels = settingsMgr_->GetResourceCustomLabels();
  if (!labels) return errors::Fail(errors::Wrap(labels.error(), "error getting custom label"));
  auto rbac = settingsMgr_->RespectRBAC();
  if (!rbac) {
    return errors::Fail(
        errors::Wrap(rbac.error(), "error getting value for {}", "resource.respectRBAC"));
  }
  auto raw = cluster.RESTConfig();
  if (!raw) return errors::Fail(errors::Wrap(raw.error(), "error getting cluster RESTConfig"));
  auto config = v1alpha1::KubeRestConfig(*raw);
  if (!config) {
    return errors::Fail(errors::Wrap(config.error(), "error getting cluster RESTConfig"));
  }

  const Tunables& t = GetTunables();
  // The handlers outlive this call and the caller's cluster object, so they capture this copy by
  // value.
  const std::string server = cluster.server;
  namespace ec = engine::cache;
  // The settings are read from the member directly because this thread already holds lock_, which
  // Settings would try to take again. The semaphore is made here, so its limit applies to one
  // cluster and is not shared between them.
  auto cluster_cache = ec::NewClusterCache(
      *config,
      {ec::SetListSemaphore(ec::NewWeightedSemaphore(t.list_semaphore)),
       ec::SetListPageSize(t.list_page_size), ec::SetListPageBufferSize(t.list_page_buffer_size),
       ec::SetWatchResyncTimeout(t.watch_resync_duration),
       ec::SetClusterSyncRetryTimeout(t.sync_retry_timeout),
       ec::SetResyncTimeout(t.resync_duration), ec::SetSettings(cacheSettings_->clusterSettings),
       ec::SetNamespaces(cluster.namespaces), ec::SetClusterResources(cluster.cluster_resources),
       ec::SetPopulateResourceInfoHandler(
           [this, labels = std::move(*labels)](const json& object, bool is_root) {
             return populateResourceInfo(object, is_root, labels);
           }),
       ec::SetLogr(log::NewServiceLoggerAdapter(log::Default()).WithValues("server", server)),
       ec::SetRetryOptions(t.attempt_limit, t.retry_use_backoff, isRetryableError),
       ec::SetRespectRBAC(*rbac), ec::SetBatchEventsProcessing(t.batch_events_processing),
       ec::SetEventProcessingInterval(t.events_processing_interval)});

  // The handlers are attached before the cache enters the map or is synced, so changes seen from
  // the first sync onwards reach them.
  cluster_cache->OnResourceUpdated(
      [this, server](const Resource* n, const Resource* o, const NamespaceResources* ns) {
        onResourceUpdated(server, n, o, ns);
      });
  cluster_cache->OnEvent([this, server](const std::string&, const json& object) {
    if (metricsServer_ == nullptr) return;
    auto gvk = kube::GroupVersionKindOf(object);
    metricsServer_->IncClusterEventsCount(server, gvk.group, gvk.kind);
  });
  cluster_cache->OnProcessEventsHandler([this, server](std::chrono::nanoseconds took, int count) {
    if (metricsServer_ != nullptr) {
      metricsServer_->ObserveResourceEventsProcessingDuration(server, took, count);
    }
  });
  clusters_[server] = cluster_cache;
  return cluster_cache;
}

errors::Result<std::shared_ptr<engine::cache::ClusterCache>> liveStateCache::getSyncedCluster(
    const v1alpha1::Cluster& cluster) {
  auto c = getCluster(cluster);
  if (!c) return errors::Fail(errors::Wrap(c.error(), "error getting cluster"));
  // Runs after getCluster has released lock_. The sync stores objects through
  // populateResourceInfo, which needs that lock for the settings, and other clusters stay
  // reachable while a slow one loads.
  if (auto st = (*c)->EnsureSynced(); !st) {
    return errors::Fail(errors::Wrap(st.error(), "error synchronizing cache state "));
  }
  return c;
}

errors::Result<std::shared_ptr<engine::cache::ClusterCache>> liveStateCache::GetClusterCache(
    const v1alpha1::Cluster& server) {
  return getSyncedCluster(server);
}

std::vector<engine::cache::ClusterInfo> liveStateCache::GetClustersInfo() {
  std::map<std::string, std::shared_ptr<engine::cache::ClusterCache>> clusters;
  {
    std::shared_lock g(lock_);
    // Copying the map shares the caches, so each can be asked after the lock is released even if
    // it is dropped from the map meanwhile.
    clusters = clusters_;
  }
  std::vector<engine::cache::ClusterInfo> out;
  out.reserve(clusters.size());
  for (const auto& [server, c] : clusters) {
    out.push_back(c->GetClusterInfo());
    // The record is given the map's key as its server, so it matches the URL used for lookups.
    out.back().server = server;
  }
  return out;
}

errors::Result<std::map<ResourceKey, json>> liveStateCache::GetManagedLiveObjs(
    const v1alpha1::Cluster& server, const v1alpha1::Application& app,
    const std::vector<json>& targets) {
  auto c = getSyncedCluster(server);
  if (!c) {
    return errors::Fail(
        errors::Wrap(c.error(), "failed to get cluster info for {:?}", server.server));
  }
  // The instance name depends on the service's own namespace as well as on the application, and it
  // must be formed the same way as the names the tracking reads from objects, since the two are
  // compared as text.
  std::string instance = app.InstanceName(settingsMgr_->GetNamespace());
  // The filter looks at the stored name, which only roots have, so children found through owners
  // do not match it.
  return (*c)->GetManagedLiveObjs(
      targets, [&instance](const Resource& r) { return resInfo(r).app_name == instance; });
}

errors::Result<std::map<ResourceKey, v1alpha1::ResourceNode>>
liveStateCache::GetNamespaceTopLevelResources(const v1alpha1::Cluster& server,
                                              const std::string& ns) {
  auto c = getSyncedCluster(server);
  if (!c) return std::unexpected(c.error());
  auto all = (*c)->FindResources(ns);
  // The lookup map holds all resources of the namespace, not just the top-level ones, because
  // asResourceNode searches it for owners.
  NamespaceResources by_key(all.begin(), all.end());
  std::map<ResourceKey, v1alpha1::ResourceNode> out;
  for (const auto& [key, r] : all) {
    if (engine::cache::TopLevelResource(*r)) out.emplace(key, asResourceNode(*r, by_key));
  }
  return out;
}

errors::Result<std::pair<std::string, std::vector<engine::kubectl::APIResourceInfo>>>
liveStateCache::GetVersionsInfo(const v1alpha1::Cluster& server) {
  auto c = getSyncedCluster(server);
  if (!c) {
    return errors::Fail(
        errors::Wrap(c.error(), "failed to get cluster info for {:?}", server.server));
  }
  // Both values come from the cluster cache, which is why it has to be synced first.
  return std::make_pair((*c)->GetServerVersion(), (*c)->GetAPIResources());
}

errors::Result<bool> liveStateCache::IsNamespaced(const v1alpha1::Cluster& server,
                                                  const kube::GroupKind& gk) {
  auto c = getSyncedCluster(server);
  if (!c) return std::unexpected(c.error());
  return (*c)->IsNamespaced(gk);
}

// The application passed to the action is found through the owners, so children without a name of
// their own are reported under their parent's application.
errors::Status liveStateCache::IterateHierarchyV2(
    const v1alpha1::Cluster& server, const std::vector<ResourceKey>& keys,
    const std::function<bool(const v1alpha1::ResourceNode&, const std::string&)>& action) {
  auto c = getSyncedCluster(server);
  if (!c) return std::unexpected(c.error());
  (*c)->IterateHierarchyV2(keys, [&](const Resource& r, const NamespaceResources& ns) {
    return action(asResourceNode(r, ns), getApp(r, ns));
  });
  return {};
}

errors::Status liveStateCache::IterateResources(
    const v1alpha1::Cluster& server,
    const std::function<void(const Resource&, const ResourceInfo&)>& callback) {
  auto c = getSyncedCluster(server);
  if (!c) return std::unexpected(c.error());
  for (const auto& [_, r] : (*c)->FindResources("")) {
    // The pointer form of any_cast gives null for an empty or differently typed value instead of
    // throwing, so such resources are passed over, as are those holding a null pointer.
    const auto* info = std::any_cast<std::shared_ptr<const ResourceInfo>>(&r->info);
    if (info != nullptr && *info) callback(*r, **info);
  }
  return {};
}

bool liveStateCache::UpdateShard(int shard) {
  // Without a sharding cache there is nothing to update and the answer is false.
  return clusterSharding_ != nullptr && clusterSharding_->UpdateShard(shard);
}

std::unique_ptr<LiveStateCache> NewLiveStateCache(
    db::VornDB* db, std::shared_ptr<kube::SharedIndexInformer> app_informer,
    settings::SettingsManager* settings_mgr, metrics::MetricsServer* metrics_server,
    ObjectUpdatedFunc on_object_updated, sharding::ClusterShardingCache* cluster_sharding,
    std::shared_ptr<const vorn::ResourceTracking> resource_tracking) {
  return std::make_unique<liveStateCache>(db, std::move(app_informer), settings_mgr, metrics_server,
                                          std::move(on_object_updated), cluster_sharding,
                                          std::move(resource_tracking));
}

}  // namespace vuvedu::controller::cache
