/*
 * Compares the objects an application wants with those live in its destination cluster, and
 * records deployed revisions in the application's history. CompareAppState carries the main path:
 * it reads settings, loads the desired objects, cleans and filters them, pairs them with live
 * objects, diffs the pairs and derives a status per resource plus a sync code and health for the
 * whole. Many failures on the way do not end it; they are gathered as conditions, and the graver
 * ones turn the sync codes into Unknown. Each step works on what earlier ones left, so the order
 * of the numbered steps matters. Between comparisons the manager remembers when repository errors
 * began, under a mutex.
 */
#include "controller/state.h"

#include <nlohmann/json.hpp>
#include <set>

#include "controller/health.h"
#include "controller/hook.h"
#include "controller/managed_namespace.h"
#include "controller/target_objects.h"
#include "engine/pkg/cache/cluster.h"
#include "engine/pkg/sync/common/common.h"
#include "engine/pkg/sync/hook/hook.h"
#include "engine/pkg/sync/ignore/ignore.h"
#include "engine/pkg/sync/reconcile.h"
#include "engine/pkg/sync/resource/resource.h"
#include "engine/pkg/sync/syncwaves/syncwaves.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/object.h"
#include "server/deeplinks/deeplinks.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/gpg/gpg.h"
#include "util/gpg/keyid.h"
#include "util/http/http.h"
#include "util/jsonread/jsonread.h"
#include "util/settings/settings.h"
#include "util/stats/stats.h"
#include "util/vorn/destination.h"
#include "util/vorn/diff/state_diff.h"

namespace vuvedu::controller {

using deeplinks::GetAppLogFields;

using nlohmann::json;
namespace synccommon = engine::sync::common;

// One shared instance, built on first use. CompareAppState returns it in place of the repository's
// own error while that error is being held back.
const errors::Error& ErrRepoObjectsFailed() {
  static const errors::Error err("failed to get repo objects");
  return err;
}

namespace {

constexpr std::string_view kOptionServerSideDiffTrue = "ServerSideDiff=true";
constexpr std::string_view kOptionServerSideDiffFalse = "ServerSideDiff=false";

// The option is the full "name=value" text, so an annotation may carry both the true and the false
// form; the caller decides which one wins.
bool HasAppAnnotationOption(const v1alpha1::Application& app, std::string_view key,
                            std::string_view option) {
  return engine::sync::resource::HasOption(app.GetAnnotation(std::string(key)), option);
}

v1alpha1::ApplicationCondition Condition(std::string_view type, std::string message,
                                         codec::Time time) {
  return {.type = std::string(type), .message = std::move(message), .last_transition_time = time};
}

// The destination cluster's cache as the namespace-scope oracle of one comparison, each group
// and kind asked once.
class clusterCacheInfoProvider : public engine::kube::ResourceInfoProvider {
 public:
  explicit clusterCacheInfoProvider(std::shared_ptr<engine::cache::ClusterCache> cache)
      : cache_(std::move(cache)) {}
  // A failed lookup is remembered like an answer, so a kind whose scope could not be determined is
  // not asked about again during this comparison.
  errors::Result<bool> IsNamespaced(const kube::GroupKind& gk) const override {
    auto it = memo_.find(gk);
    if (it == memo_.end()) it = memo_.emplace(gk, cache_->IsNamespaced(gk)).first;
    return it->second;
  }

 private:
  std::shared_ptr<engine::cache::ClusterCache> cache_;
  // Mutable because the interface asks through a const method. There is no lock, so one instance
  // must not be shared between threads.
  mutable std::map<kube::GroupKind, errors::Result<bool>> memo_;
};

// The live state cache's answer per group and kind, asked once per comparison.
class liveNamespaceScope {
 public:
  liveNamespaceScope(cache::LiveStateCache& live, const v1alpha1::Cluster& cluster)
      : live_(live), cluster_(cluster) {}
  // The reference stays valid while further kinds are added, since inserting into a std::map does
  // not move its existing entries. Errors are remembered too.
  const errors::Result<bool>& IsNamespaced(const kube::GroupKind& gk) {
    auto it = memo_.find(gk);
    if (it == memo_.end()) it = memo_.emplace(gk, live_.IsNamespaced(cluster_, gk)).first;
    return it->second;
  }

 private:
  // Both references are borrowed; the live state cache and the cluster have to outlive this
  // object.
  cache::LiveStateCache& live_;
  const v1alpha1::Cluster& cluster_;
  std::map<kube::GroupKind, errors::Result<bool>> memo_;
};

struct ComparisonSettings {
  std::map<std::string, v1alpha1::ResourceOverride> overrides;
  std::string app_label_key;
  settings::ResourcesFilter filter;
  std::string installation_id;
  std::string tracking_method;
};

// Stops at the first setting that cannot be read and returns its error, so a caller gets either
// the complete set or none of it.
errors::Result<ComparisonSettings> ReadComparisonSettings(settings::SettingsManager& mgr) {
  ComparisonSettings out;
  auto overrides = mgr.GetResourceOverrides();
  if (!overrides) return errors::Fail(overrides.error());
  out.overrides = std::move(*overrides);
  auto key = mgr.GetAppInstanceLabelKey();
  if (!key) return errors::Fail(key.error());
  out.app_label_key = std::move(*key);
  auto filter = mgr.GetResourcesFilter();
  if (!filter) return errors::Fail(filter.error());
  out.filter = std::move(*filter);
  auto id = mgr.GetInstallationID();
  if (!id) return errors::Fail(id.error());
  out.installation_id = std::move(*id);
  auto method = mgr.GetTrackingMethod();
  if (!method) return errors::Fail(method.error());
  out.tracking_method = std::move(*method);
  return out;
}

// A missing key, a value that is not text and a JSON value that is not an object all give an empty
// string.
std::string TextField(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Runs the clean-up of an applier when the comparison returns.
struct CleanupOnReturn {
  engine::kubectl::CleanupFunc cleanup;
  // An empty function is skipped, which is the case when no applier was created. A copy of this
  // struct would run the clean-up a second time, so it is filled in place.
  ~CleanupOnReturn() {
    if (cleanup) cleanup();
  }
};

}  // namespace

// ---- Rules -----------------------------------------------------------------------------------

bool isManagedNamespace(const json* object, const v1alpha1::Application& app) {
  // All conditions must hold: the object is a Namespace, bears the name of the destination
  // namespace, and the sync policy sets metadata for it. A null object is not a managed namespace.
  return object != nullptr && !object->is_null() && TextField(*object, "kind") == "Namespace" &&
         ::vuvedu::kube::NameOf(*object) == app.spec.destination.namespace_ &&
         app.spec.sync_policy && app.spec.sync_policy->managed_namespace_metadata;
}

bool requiresDeletionConfirmation(const json* object, const v1alpha1::Application& app) {
  if (object == nullptr || object->is_null()) return false;
  // The object's own annotation comes first and the application's sync options fill in when it
  // says nothing. An object annotated "Delete=false" is therefore not held by an application-wide
  // "Delete=confirm", though Prune is still looked up separately.
  auto option = [&](std::string_view name) -> std::optional<std::string> {
    auto value = engine::sync::resource::GetAnnotationOptionValue(
        *object, synccommon::kAnnotationSyncOptions, name);
    if (!value && app.spec.sync_policy)
      value = app.spec.sync_policy->sync_options.GetOptionValue(name);
    return value;
  };
  // An option set in neither place is an empty optional, which does not equal "confirm".
  if (option("Delete") == "confirm") return true;
  return option("Prune") == "confirm";
}

// Answers whether an earlier diff may be reused, which requires that nothing it was computed from
// has changed. Each refusal is logged at debug level with its reason, except for the empty source
// list.
bool useDiffCache(bool no_cache, const std::vector<repoapi::ManifestResponse>& manifest_infos,
                  const v1alpha1::ApplicationSources& sources, const v1alpha1::Application& app,
                  const std::vector<std::string>& manifest_revisions,
                  std::chrono::nanoseconds status_refresh_timeout, bool server_side_diff,
                  const log::Entry& log) {
  auto refuse = [&log](const std::string& reason) {
    log.WithField("useDiffCache", "false").Debug(reason);
    return false;
  };
  if (no_cache) return refuse("noCache is true");
  if (auto [type, requested] = app.IsRefreshRequested(); requested) {
    return refuse(gofmt::Sprintf("refresh type %s requested", type));
  }
  // An expired status rules out the cache for client-side diffs only. With server-side diff, age
  // alone is no reason to compute again; the checks below still apply.
  if (app.status.Expired(status_refresh_timeout) && !server_side_diff) {
    return refuse("app.status.expired");
  }
  // Manifests loaded from local text leave manifest_infos empty, so with one or more sources such
  // a comparison is refused here.
  if (manifest_infos.size() != sources.size()) return refuse("manifestInfos len != sources len");
  // Compares the revisions just resolved, in source order, with those of the last recorded status.
  if (app.status.GetRevisions() != manifest_revisions) return refuse("revisionChanged");
  // With no sources and no manifests the length check above passes, so the empty case needs its
  // own exit.
  if (sources.empty()) return false;
  v1alpha1::ApplicationSpec spec = app.spec;
  // Rebuilds the description of what is compared from today's spec and holds it against the
  // recorded one. This catches changes that leave the revision alone, such as another destination
  // or other ignored differences.
  if (spec.BuildComparedToStatus(sources) != app.status.sync.compared_to) {
    return refuse("specChanged");
  }
  log.WithField("useDiffCache", "true").Debug("using diff cache");
  return true;
}

// Returns nothing when the signature is accepted, and otherwise the condition to raise. Acceptance
// takes both a "Good" result and a key listed in the project; every other way through ends in an
// error condition.
std::optional<v1alpha1::ApplicationCondition> verifyGnuPGSignature(
    const std::string& revision, const v1alpha1::AppProject& project,
    const repoapi::ManifestResponse& manifest_info) {
  auto now = std::chrono::system_clock::now();
  auto error = [&](std::string message) {
    return Condition(v1alpha1::kApplicationConditionComparisonError, std::move(message), now);
  };
  // No verification output at all is taken to mean that the revision is unsigned.
  if (manifest_info.verify_result.empty()) {
    return error(gofmt::Sprintf(
        "Target revision %s in Git is not signed, but a signature is required", revision));
  }
  gpg::CommitVerifyResult verified = gpg::ParseGitCommitVerification(manifest_info.verify_result);
  if (verified.result == "Good") {
    // Both sides pass through gpg::KeyID before they are compared. An allowed key that comes out
    // empty is passed over, since it would otherwise match a signer whose ID is empty as well.
    const std::string signed_by = gpg::KeyID(verified.key_id);
    for (const auto& key : project.spec.signature_keys) {
      std::string allowed = gpg::KeyID(key.key_id);
      if (!allowed.empty() && allowed == signed_by) return std::nullopt;
    }
    return error(gofmt::Sprintf(
        "Found good signature made with %s key %s, but this key is not allowed in AppProject",
        verified.cipher, verified.key_id));
  }
  if (verified.result == "Invalid") {
    return error(gofmt::Sprintf(
        "Found signature made with %s key %s, but verification result was invalid: '%s'",
        verified.cipher, verified.key_id, verified.message));
  }
  // Any result other than "Good" or "Invalid" lands here and is refused.
  return error(gofmt::Sprintf(
      "Could not verify commit signature on revision '%s', check logs for more information.",
      revision));
}

// Fails as a whole on the first text that cannot be parsed. A text that holds no object becomes a
// null entry, so the output has one entry per input, in the same order.
errors::Result<std::vector<json>> unmarshalManifests(const std::vector<std::string>& manifests) {
  std::vector<json> out;
  out.reserve(manifests.size());
  for (const auto& text : manifests) {
    auto obj = v1alpha1::UnmarshalToUnstructured(text);
    if (!obj) return errors::Fail(obj.error());
    out.push_back(obj->has_value() ? std::move(**obj) : json());
  }
  return out;
}

// ---- The manager -----------------------------------------------------------------------------

std::unique_ptr<appStateManager> NewAppStateManager(
    db::VornDB* db, std::shared_ptr<kube::DynamicClient> appclientset,
    repoapi::Clientset* repo_clientset, std::string namespace_,
    std::shared_ptr<const engine::kubectl::Kubectl> kubectl,
    engine::kubectl::OnKubectlRunFunc on_kubectl_run, settings::SettingsManager* settings_mgr,
    cache::LiveStateCache* live_state_cache, metrics::MetricsServer* metrics_server,
    std::shared_ptr<::vuvedu::cache::appstate::Cache> cache,
    std::chrono::nanoseconds status_refresh_timeout,
    std::shared_ptr<const vorn::ResourceTracking> resource_tracking, bool persist_resource_health,
    std::chrono::nanoseconds repo_error_grace_period, bool server_side_diff,
    vorn::normalizers::IgnoreNormalizerOpts ignore_normalizer_opts) {
  // The raw pointers among the arguments are borrowed: the database, the clientset, the settings
  // manager, the live state cache and the metrics server have to outlive the manager.
  auto m = std::make_unique<appStateManager>();
  m->metrics_server = metrics_server;
  m->db = db;
  m->settings_mgr = settings_mgr;
  m->appclientset = std::move(appclientset);
  m->kubectl = std::move(kubectl);
  m->on_kubectl_run = std::move(on_kubectl_run);
  m->repo_clientset = repo_clientset;
  m->live_state_cache = live_state_cache;
  m->cache = std::move(cache);
  m->namespace_ = std::move(namespace_);
  m->status_refresh_timeout = status_refresh_timeout;
  m->resource_tracking = std::move(resource_tracking);
  m->persist_resource_health = persist_resource_health;
  m->repo_error_grace_period = repo_error_grace_period;
  m->server_side_diff = server_side_diff;
  m->ignore_normalizer_opts = ignore_normalizer_opts;
  // Captures the settings manager and not the new object, and reads the settings afresh on each
  // call. The first one that cannot be read ends the call with its error.
  m->read_sync_settings = [mgr = settings_mgr]() -> errors::Result<SyncSettings> {
    SyncSettings out;
    auto id = mgr->GetInstallationID();
    if (!id) return errors::Fail(errors::Wrap(id.error(), "Could not get installation ID"));
    out.installation_id = std::move(*id);
    auto method = mgr->GetTrackingMethod();
    if (!method) return errors::Fail(errors::Wrap(method.error(), "Could not get trackingMethod"));
    out.tracking_method = std::move(*method);
    auto impersonation = mgr->IsImpersonationEnabled();
    if (!impersonation) {
      return errors::Fail(
          errors::Wrap(impersonation.error(), "could not get impersonation feature flag"));
    }
    out.impersonation_enabled = *impersonation;
    return out;
  };
  return m;
}

bool appStateManager::isSelfReferencedObj(const json* live, const json* target,
                                          std::string_view app_name,
                                          std::string_view tracking_method,
                                          std::string_view installation_id) const {
  // The namespace is spelled out because the bare name would find this member and not the free
  // function.
  return controller::isSelfReferencedObj(*resource_tracking, live, target, app_name,
                                         tracking_method, installation_id);
}

// Decides whether a repository error is kept quiet for now. The first failure of an application is
// held back and its time noted; later ones are held back until the grace period since that first
// failure has passed. With three minutes, failures at minute 0 and 2 are held back and one at
// minute 4 is reported.
bool appStateManager::holdBackRepoError(const v1alpha1::Application& app, bool no_revision_cache,
                                        const errors::Error& err) {
  // A comparison that bypasses the revision cache reports its error at once and leaves no trace in
  // the map.
  if (no_revision_cache) return false;
  const std::string key = app.metadata.namespace_ + "/" + app.metadata.name;
  // A steady clock keeps the grace period unaffected by changes of the system time.
  const auto now = std::chrono::steady_clock::now();
  log::Entry entry = log::Default().WithFields(GetAppLogFields(app));
  std::lock_guard lock(repo_errors_mu_);
  auto it = repo_error_cache_.find(key);
  if (it == repo_error_cache_.end()) {
    entry.Debugf("Ignoring repo error %v, new occurrence", err.message());
    repo_error_cache_.emplace(key, now);
    return true;
  }
  // The stored time is not renewed here. Renewing it would let an application that fails often
  // enough postpone the report forever.
  if (now - it->second <= repo_error_grace_period) {
    entry.Debugf("Ignoring repo error %v, already encountered error in grace period",
                 err.message());
    return true;
  }
  return false;
}

// Ends the grace period after a successful load, so that the next failure counts as a new
// occurrence. Without an entry this does nothing.
void appStateManager::forgetRepoError(const v1alpha1::Application& app) {
  std::lock_guard lock(repo_errors_mu_);
  repo_error_cache_.erase(app.metadata.namespace_ + "/" + app.metadata.name);
}

// Returns an error in two cases: the destination cluster cannot be resolved, or a repository error
// is held back. Other failures give a result with conditions or an Unknown state. The conditions
// are stored on the application near the end, so an early return does not store any.
errors::Result<std::unique_ptr<comparisonResult>> appStateManager::CompareAppState(
    v1alpha1::Application& app, const v1alpha1::AppProject& project,
    std::vector<std::string> revisions, const v1alpha1::ApplicationSources& sources, bool no_cache,
    bool no_revision_cache, const std::vector<std::string>& local_manifests,
    bool has_multiple_sources) {
  stats::TimingStats ts = stats::NewTimingStats();
  log::Entry app_log = log::Default().WithFields(GetAppLogFields(app));
  auto result = std::make_unique<comparisonResult>();

  // 2. What is compared.
  v1alpha1::SyncStatus& sync_status = result->sync_status;
  // Stays Unknown on the early return for unreadable settings; step 26 replaces it otherwise.
  sync_status.status = std::string(v1alpha1::kSyncStatusCodeUnknown);
  sync_status.compared_to.destination = app.spec.destination;
  sync_status.compared_to.ignore_differences = app.spec.ignore_differences;
  if (has_multiple_sources) {
    sync_status.compared_to.sources = sources;
    sync_status.revisions = revisions;
  } else {
    if (sources.empty()) {
      app_log.Warn("CompareAppState: sources should not be empty");
    } else {
      sync_status.compared_to.source = sources.front();
    }
    // This is the revision asked for. Step 26 overwrites it with the resolved one when manifests
    // came from the repository.
    if (!revisions.empty()) sync_status.revision = revisions.front();
  }

  // 3. Settings.
  auto cmp_settings = ReadComparisonSettings(*settings_mgr);
  ts.AddCheckpoint("settings_ms");
  if (!cmp_settings) {
    log::Infof("Basic comparison settings cannot be loaded, using unknown comparison: %s",
               cmp_settings.error().message());
    // Unreadable settings give a result of unknown sync and health and not an error, and the
    // application's conditions are left as they were.
    result->health_status = std::string(v1alpha1::kHealthStatusUnknown);
    return result;
  }
  const ComparisonSettings& cs = *cmp_settings;

  // 4. Signatures.
  const bool verify_signature = !project.spec.signature_keys.empty() && gpg::IsGPGEnabled();

  // 5. Destination.
  auto cluster = vorn::GetDestinationCluster(context::Background(), app.spec.destination, *db);
  if (!cluster) return errors::Fail(cluster.error());

  // 6.
  log::Infof("Comparing app state (cluster: %s, namespace: %s)", app.spec.destination.server,
             app.spec.destination.namespace_);
  const codec::Time now = std::chrono::system_clock::now();
  std::vector<v1alpha1::ApplicationCondition> conditions;
  // Conditions collect in a local list, all with the same time, and reach the application together
  // in step 30.
  auto raise = [&](std::string_view type, std::string message) {
    conditions.push_back(Condition(type, std::move(message), now));
  };
  // Once set, this flag is not cleared. The later steps still run on whatever was loaded, but in
  // the end every resource status and the application's sync code become Unknown.
  bool failed_to_load = false;

  // 7. Desired objects.
  std::vector<json> targets;
  std::vector<repoapi::ManifestResponse> manifest_infos;
  // Local manifests replace the repository entirely. They come without manifest infos, so such a
  // run has no resolved revisions, and no signature that could be checked; hence the refusal when
  // one is required.
  if (!local_manifests.empty()) {
    if (verify_signature) {
      raise(v1alpha1::kApplicationConditionComparisonError,
            "Cannot use local manifests when signature verification is required");
      failed_to_load = true;
    } else {
      auto parsed = unmarshalManifests(local_manifests);
      if (!parsed) {
        raise(v1alpha1::kApplicationConditionComparisonError,
              "Failed to load local manifests: " + parsed.error().message());
        failed_to_load = true;
      } else {
        targets = std::move(*parsed);
      }
    }
  } else {
    // The revisions must match the sources one to one. If they do not, for example none given for
    // two sources, each source's own target revision is used.
    if (revisions.size() != sources.size()) {
      revisions.clear();
      for (const auto& s : sources) revisions.push_back(s.target_revision);
    }
    auto objs = GetRepoObjs(context::Background(), app, sources, cs.app_label_key, revisions,
                            no_cache, no_revision_cache, verify_signature, project, true);
    if (!objs) {
      raise(v1alpha1::kApplicationConditionComparisonError,
            "Failed to load target state: " + objs.error().message());
      // The condition raised just above sits in the local list and is dropped with this return, so
      // a short outage of the repository does not show on the application.
      if (holdBackRepoError(app, no_revision_cache, objs.error())) {
        return errors::Fail(ErrRepoObjectsFailed());
      }
      failed_to_load = true;
    } else {
      // The load succeeded, so a later failure starts a new grace period.
      forgetRepoError(app);
      targets = std::move(objs->targets);
      manifest_infos = std::move(objs->manifest_infos);
      result->revisions_may_have_changes = objs->revisions_may_have_changes;
    }
  }
  ts.AddCheckpoint("git_ms");

  // 9. Namespace scope of kinds.
  std::unique_ptr<engine::kube::ResourceInfoProvider> provider;
  // The provider is dereferenced by the steps below and must not be null, so a stub stands in when
  // the cluster's cache cannot be had.
  if (auto cluster_cache = live_state_cache->GetClusterCache(*cluster); cluster_cache) {
    provider = std::make_unique<clusterCacheInfoProvider>(std::move(*cluster_cache));
  } else {
    provider = std::make_unique<resourceInfoProviderStub>();
  }

  // 10. Cluster-scoped objects are tracked without a namespace.
  const std::string instance_name = app.InstanceName(namespace_);
  const std::string& dest_ns = app.spec.destination.namespace_;
  // Rewrites the tracking of cluster-scoped targets in place, through a callback that binds the
  // settings of this comparison. It precedes deduplication and pairing, so both see the corrected
  // objects. A failure adds a condition and the comparison goes on.
  if (auto st = normalizeClusterScopeTracking(targets, *provider,
                                              [&](json& obj) {
                                                return resource_tracking->SetAppInstance(
                                                    obj, cs.app_label_key, instance_name, dest_ns,
                                                    cs.tracking_method, cs.installation_id);
                                              });
      !st) {
    raise(v1alpha1::kApplicationConditionComparisonError,
          "Failed to normalize cluster-scoped resource tracking: " + st.error().message());
  }

  // 11. One object per key.
  auto deduplicated = DeduplicateTargetObjects(dest_ns, std::move(targets), *provider);
  targets = std::move(deduplicated.objects);
  for (auto& c : deduplicated.conditions) conditions.push_back(std::move(c));

  // 12. Excluded kinds.
  bool target_ns_exists = false;
  // Runs from the back because erasing shifts the elements behind the erased one, and those have
  // been visited already. With three targets the indices are 2, 1 and 0; an empty list ends at
  // once.
  for (size_t i = targets.size(); i-- > 0;) {
    const json& obj = targets[i];
    auto gvk = ::vuvedu::kube::GroupVersionKindOf(obj);
    if (cs.filter.IsExcludedResource(gvk.group, gvk.kind, cluster->server)) {
      raise(v1alpha1::kApplicationConditionExcludedResourceWarning,
            gofmt::Sprintf("Resource %s/%s %s is excluded in the settings", gvk.group, gvk.kind,
                           ::vuvedu::kube::NameOf(obj)));
      // An excluded namespace still counts as wanted; otherwise step 16 would add back what is
      // removed here. The check has to come before the erase, because obj refers into the vector.
      if (isManagedNamespace(&obj, app)) target_ns_exists = true;
      targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (isManagedNamespace(&obj, app)) target_ns_exists = true;
  }
  ts.AddCheckpoint("dedup_ms");

  // 14. Live objects.
  std::map<engine::kube::ResourceKey, json> live_by_key;
  // On failure the map stays empty and every target would look missing from the cluster;
  // failed_to_load keeps that from being reported as out of sync.
  if (auto live = live_state_cache->GetManagedLiveObjs(*cluster, app, targets); live) {
    live_by_key = std::move(*live);
  } else {
    raise(v1alpha1::kApplicationConditionComparisonError,
          "Failed to load live state: " + live.error().message());
    failed_to_load = true;
  }
  app_log.Debug("Retrieved live manifests");

  // 15. Permitted live objects.
  const std::string project_name = app.spec.GetProject();
  // Handed to the permission check, which can ask it for a project's clusters; the database is
  // queried when it is called and not here.
  v1alpha1::ClusterLookup project_clusters =
      [this](const std::string& name) -> errors::Result<std::vector<v1alpha1::Cluster>> {
    auto clusters = db->GetProjectClusters(context::Background(), name);
    if (!clusters) {
      return errors::Fail(
          errors::Wrap(clusters.error(), "failed to get clusters for project {:?}", name));
    }
    return clusters;
  };
  // The loop header has no increment because erase returns the next iterator. An object whose
  // permission could not be checked is kept, and the whole comparison becomes Unknown.
  for (auto it = live_by_key.begin(); it != live_by_key.end();) {
    auto permitted = project.IsLiveResourcePermitted(it->second, &*cluster, project_clusters);
    if (!permitted) {
      raise(v1alpha1::kApplicationConditionComparisonError,
            gofmt::Sprintf("Failed to check if live resource %q is permitted in project %q: %s",
                           it->first.String(), project_name, permitted.error().message()));
      failed_to_load = true;
      ++it;
      continue;
    }
    it = *permitted ? std::next(it) : live_by_key.erase(it);
  }

  // 16. Shared resources and the managed namespace.
  for (const auto& [key, live] : live_by_key) {
    // A key may be present with a null object; there is nothing to inspect in it.
    if (live.is_null()) continue;
    std::string other = resource_tracking->GetAppName(live, cs.app_label_key, cs.tracking_method,
                                                      cs.installation_id);
    // An object tracked for another application is reported as shared. Its tracked name is made
    // readable by turning underscores into slashes, so "team-a_web" is shown as "team-a/web".
    if (!other.empty() && other != instance_name) {
      std::replace(other.begin(), other.end(), '_', '/');
      raise(v1alpha1::kApplicationConditionSharedResourceWarning,
            gofmt::Sprintf("%s/%s is part of applications %s and %s", TextField(live, "kind"),
                           ::vuvedu::kube::NameOf(live), app.QualifiedName(), other));
    }
    // The managed namespace exists in the cluster but not among the targets. It gets a target
    // built here, so that its metadata is diffed; without one the pairing would leave the live
    // namespace looking like an object to prune.
    if (isManagedNamespace(&live, app) && !target_ns_exists) {
      // Starts from the bare identity of the namespace; the modifier then applies the sync policy,
      // with the live object at hand.
      json ns = {{"apiVersion", "v1"},
                 {"kind", "Namespace"},
                 {"metadata", {{"name", ::vuvedu::kube::NameOf(live)}}}};
      auto modifier = syncNamespace(app.spec.sync_policy ? &*app.spec.sync_policy : nullptr);
      if (auto st = modifier(ns, &live); !st) {
        raise(v1alpha1::kApplicationConditionComparisonError, st.error().message());
        failed_to_load = true;
      } else {
        targets.push_back(std::move(ns));
      }
    }
  }

  // 17. Delete hooks take no part in the sync.
  auto partitioned = partitionTargetObjsForSync(std::move(targets));
  result->has_pre_delete_hooks = partitioned.has_pre_delete_hooks;
  result->has_post_delete_hooks = partitioned.has_post_delete_hooks;

  // 18. Pairing.
  result->reconciliation_result =
      engine::sync::Reconcile(std::move(partitioned.objects), live_by_key, dest_ns, *provider);
  // The managed resources built in step 25 point into these two vectors. They live in the
  // heap-allocated result and so survive its return, but must not be resized once the pointers are
  // taken.
  engine::sync::ReconciliationResult& rec = result->reconciliation_result;
  ts.AddCheckpoint("live_ms");

  // 19.
  auto [compare_options, compare_err] = settings_mgr->GetResourceCompareOptions();
  // Failing to read the compare options costs no more than a warning, and the defaults take their
  // place.
  if (!compare_err) {
    log::Warnf("Could not get compare options from ConfigMap (assuming defaults): %v",
               compare_err.error().message());
    compare_options = settings::GetDefaultDiffOptions();
  }

  // 20.
  std::vector<std::string> manifest_revisions;
  // Keeps the order of the sources, which the comparison with the recorded revisions in
  // useDiffCache relies on.
  for (const auto& m : manifest_infos) manifest_revisions.push_back(m.revision);

  // 21.
  bool server_side =
      server_side_diff || HasAppAnnotationOption(app, ::vuvedu::common::kAnnotationCompareOptions,
                                                 kOptionServerSideDiffTrue);
  // Checked last, so "ServerSideDiff=false" on the application wins over both the manager's
  // setting and a true option in the same annotation.
  if (HasAppAnnotationOption(app, ::vuvedu::common::kAnnotationCompareOptions,
                             kOptionServerSideDiffFalse)) {
    server_side = false;
  }

  // 22, 23. The diff configuration.
  const bool use_diff_cache =
      useDiffCache(no_cache, manifest_infos, sources, app, manifest_revisions,
                   status_refresh_timeout, server_side, app_log);
  auto builder = vorn::diff::NewDiffConfigBuilder();
  builder
      .WithDiffSettings(app.spec.ignore_differences, cs.overrides,
                        compare_options.ignore_aggregated_roles, ignore_normalizer_opts)
      .WithTracking(cs.app_label_key, cs.tracking_method);
  if (use_diff_cache) {
    // Stored diffs are looked up under the instance name, the same name that tracks the
    // application's objects.
    builder.WithCache(cache, instance_name);
  } else {
    builder.WithNoCache();
  }
  if (HasAppAnnotationOption(app, ::vuvedu::common::kAnnotationCompareOptions,
                             "IncludeMutationWebhook=true")) {
    builder.WithIgnoreMutationWebhook(false);
  }
  // A missing parser is raised as a condition and does not set failed_to_load; the diff is
  // attempted without it.
  if (auto parser = getGVKParser(*cluster); parser) {
    builder.WithGVKParser(*parser);
  } else {
    raise(v1alpha1::kApplicationConditionUnknownError, parser.error().message());
  }
  builder.WithManager(kFieldManager).WithServerSideDiff(server_side);
  // Declared outside the branch below so that it lives until the function returns. Inside the
  // branch, the clean-up would run before the diff had used the dry runner.
  CleanupOnReturn applier_cleanup;
  if (server_side) {
    auto applier = getServerSideDiffDryRunApplier(*cluster);
    if (!applier) {
      log::Errorf("CompareAppState error getting server side diff dry run applier: %s",
                  applier.error().message());
      raise(v1alpha1::kApplicationConditionUnknownError, applier.error().message());
    } else {
      applier_cleanup.cleanup = std::move(applier->cleanup);
      builder.WithServerSideDryRunner(engine::diff::NewK8sServerSideDryRunner(applier->operations));
    }
  }
  if (app.spec.sync_policy &&
      app.spec.sync_policy->sync_options.HasOption("ServerSideApply=true")) {
    builder.WithStructuredMergeDiff(true);
  }
  auto diff_config = builder.Build();
  // If the build failed, the configuration stays unset, and step 24 turns that into a comparison
  // error without calling the diff.
  if (diff_config) result->diff_config = *diff_config;

  // 24. The diff.
  {
    // The objects are lent to the diff and taken back afterwards: it only reads them.
    std::vector<std::optional<json>> lives;
    std::vector<std::optional<json>> configs;
    lives.reserve(rec.live.size());
    configs.reserve(rec.target.size());
    // Moves the objects and does not copy them; a null object becomes an empty optional in the
    // same position. Until they are taken back, the vectors in rec hold moved-from values and must
    // not be read.
    auto lend = [](std::vector<json>& from, std::vector<std::optional<json>>& to) {
      for (auto& o : from) {
        to.push_back(o.is_null() ? std::nullopt : std::optional<json>(std::move(o)));
      }
    };
    // Puts each object back at its old index. Empty positions are skipped, since the null there
    // was not moved.
    auto take_back = [](std::vector<std::optional<json>>& from, std::vector<json>& to) {
      for (size_t i = 0; i < from.size(); ++i) {
        if (from[i]) to[i] = std::move(*from[i]);
      }
    };
    lend(rec.live, lives);
    lend(rec.target, configs);
    errors::Result<engine::diff::DiffResultList> diffs =
        result->diff_config
            ? vorn::diff::StateDiffs(lives, configs, *result->diff_config)
            : errors::Result<engine::diff::DiffResultList>(errors::Fail(
                  errors::Wrap(errors::Error("preDiffNormalize error: diffConfig can not be nil"),
                               "failed to perform pre-diff normalization")));
    // Taken back before the outcome is looked at, because step 25 needs the objects even when the
    // diff failed.
    take_back(lives, rec.live);
    take_back(configs, rec.target);
    if (diffs) {
      result->diff_result_list = std::move(*diffs);
    } else {
      raise(v1alpha1::kApplicationConditionComparisonError,
            "Failed to compare desired state to live state: " + diffs.error().message());
      failed_to_load = true;
    }
  }
  ts.AddCheckpoint("diff_ms");

  // 25. One status per resource.
  std::string sync_code(v1alpha1::kSyncStatusCodeSynced);
  liveNamespaceScope scope(*live_state_cache, *cluster);
  result->resources.reserve(rec.target.size());
  result->managed_resources.reserve(rec.target.size());
  const auto& diffs = result->diff_result_list.diffs;
  for (size_t i = 0; i < rec.target.size(); ++i) {
    const json* target = rec.target[i].is_null() ? nullptr : &rec.target[i];
    // Target and live objects pair by index; a null on one side means that the object is missing
    // there.
    const json* live = i < rec.live.size() && !rec.live[i].is_null() ? &rec.live[i] : nullptr;
    // The live object is preferred as the source of identity, and the target fills in when nothing
    // is live. A pair with neither is passed over.
    const json* obj = live != nullptr ? live : target;
    if (obj == nullptr) continue;
    const bool self_referenced = isSelfReferencedObj(live, target, app.metadata.name,
                                                     cs.tracking_method, cs.installation_id);
    auto gvk = ::vuvedu::kube::GroupVersionKindOf(*obj);
    v1alpha1::ResourceStatus status;
    status.group = gvk.group;
    status.version = gvk.version;
    status.kind = gvk.kind;
    status.namespace_ = ::vuvedu::kube::NamespaceOf(*obj);
    status.name = ::vuvedu::kube::NameOf(*obj);
    status.hook = isHook(*obj);
    // Pruning concerns objects that are live and no longer wanted, and of those just the ones that
    // this application tracks itself.
    status.requires_pruning = target == nullptr && live != nullptr && self_referenced;
    status.requires_deletion_confirmation =
        requiresDeletionConfirmation(target, app) || requiresDeletionConfirmation(live, app);
    // The sync wave is read from the target. A hook found live without one takes it from the
    // reconciled hook of the same name, kind and namespace, and failing that keeps the default.
    if (target != nullptr) {
      status.sync_wave = engine::sync::syncwaves::Wave(*target);
    } else if (status.hook) {
      for (const auto& hook : rec.hooks) {
        if (::vuvedu::kube::NameOf(hook) == status.name && TextField(hook, "kind") == status.kind &&
            ::vuvedu::kube::NamespaceOf(hook) == status.namespace_) {
          status.sync_wave = engine::sync::syncwaves::Wave(hook);
          break;
        }
      }
    }
    // Stands in for pairs without a diff, which is every pair when the diff failed. It is static
    // because managed resources keep its address beyond this call.
    static const engine::diff::DiffResult kNoDiff{
        .modified = false, .normalized_live = "{}", .predicted_live = "{}"};
    const engine::diff::DiffResult& diff = i < diffs.size() ? diffs[i] : kNoDiff;
    // A managed namespace that is wanted but not there yet counts as synced and not as a missing
    // object.
    const bool managed_ns = isManagedNamespace(target, app) && live == nullptr;
    const bool skipped = target != nullptr && engine::sync::hook::Skip(*target);
    if (status.hook || engine::sync::ignore::Ignore(*obj) || skipped || !self_referenced) {
      // Hooks, ignored and skipped objects, and objects of other applications have no status.
    } else if (managed_ns || (target != nullptr && live != nullptr && !diff.modified)) {
      status.status = std::string(v1alpha1::kSyncStatusCodeSynced);
    } else {
      status.status = std::string(v1alpha1::kSyncStatusCodeOutOfSync);
      const bool extraneous = target == nullptr && live != nullptr;
      // An extraneous object annotated with IgnoreExtraneous is itself shown as out of sync but
      // leaves the application's code alone. If all other resources match, the application stays
      // Synced.
      if (!(extraneous &&
            engine::sync::resource::HasAnnotationOption(
                *obj, ::vuvedu::common::kAnnotationCompareOptions, "IgnoreExtraneous"))) {
        sync_code = std::string(v1alpha1::kSyncStatusCodeOutOfSync);
      }
    }
    // A scope that cannot be determined is treated as not namespaced, both for the permission
    // check and for the missing-namespace condition below.
    const errors::Result<bool>& namespaced = scope.IsNamespaced(gvk.GK());
    const bool is_namespaced = namespaced && *namespaced;
    // Replaces the status found above, even for objects that had none. The application's sync code
    // is not touched here.
    if (!project.IsGroupKindNamePermitted(gvk.group, gvk.kind, status.name, is_namespaced)) {
      status.status = std::string(v1alpha1::kSyncStatusCodeUnknown);
    }
    if (is_namespaced && status.namespace_.empty()) {
      raise(v1alpha1::kApplicationConditionInvalidSpecError,
            gofmt::Sprintf("Namespace for %s %s is missing.", status.name, gvk.String()));
    }
    // Comes last so that it overrides every earlier decision on this resource.
    if (failed_to_load) status.status = std::string(v1alpha1::kSyncStatusCodeUnknown);
    // Holds pointers to the pair and its diff, not copies, so the reconciliation result and the
    // diff list must stay unchanged as long as these entries are in use.
    managedResource managed{.target = target,
                            .live = live,
                            .diff = &diff,
                            .group = status.group,
                            .version = status.version,
                            .kind = status.kind,
                            .namespace_ = status.namespace_,
                            .name = status.name,
                            .hook = status.hook,
                            .resource_version = live != nullptr
                                                    ? ::vuvedu::kube::ResourceVersionOf(*live)
                                                    : std::string()};
    result->resources.push_back(std::move(status));
    result->managed_resources.push_back(std::move(managed));
  }

  // 26. The application's sync code and revisions.
  if (failed_to_load) {
    sync_code = std::string(v1alpha1::kSyncStatusCodeUnknown);
  } else if (app.HasChangedManagedNamespaceMetadata()) {
    // Changed metadata for the managed namespace puts the application out of sync even when each
    // resource on its own is synced.
    sync_code = std::string(v1alpha1::kSyncStatusCodeOutOfSync);
  }
  sync_status.status = sync_code;
  // Replaces the requested revisions with the resolved ones. A single-source application without
  // manifest infos, as with local manifests, keeps the revision it was given.
  if (has_multiple_sources) {
    sync_status.revisions = manifest_revisions;
  } else if (!manifest_revisions.empty()) {
    sync_status.revision = manifest_revisions.front();
  }
  ts.AddCheckpoint("sync_ms");

  // 27. Health.
  auto health = setApplicationHealth(result->managed_resources, result->resources, cs.overrides,
                                     app, persist_resource_health);
  result->health_status = health.status;
  // A health failure is raised as a condition; it comes after the sync code is settled and does
  // not change it.
  if (health.error) {
    raise(v1alpha1::kApplicationConditionComparisonError,
          "error setting app health: " + health.error->message());
  }

  // 28. Signatures.
  if (verify_signature) {
    // Checks the manifests of each source separately, so one application can collect several
    // signature conditions.
    for (const auto& info : manifest_infos) {
      if (auto c = verifyGnuPGSignature(info.revision, project, info)) conditions.push_back(*c);
    }
  }

  // 29.
  if (has_multiple_sources) {
    for (const auto& info : manifest_infos) result->app_source_types.push_back(info.source_type);
  } else if (!manifest_infos.empty()) {
    result->app_source_type = manifest_infos.front().source_type;
  }

  // 30. The conditions are stored on the application, where everyone who may read it sees
  // them: no password written into a URL of a failure they pass on.
  for (auto& c : conditions) c.message = ::vuvedu::http::RedactURLs(c.message);
  app.status.SetConditions(std::move(conditions),
                           {std::string(v1alpha1::kApplicationConditionComparisonError),
                            std::string(v1alpha1::kApplicationConditionSharedResourceWarning),
                            std::string(v1alpha1::kApplicationConditionRepeatedResourceWarning),
                            std::string(v1alpha1::kApplicationConditionExcludedResourceWarning)});
  ts.AddCheckpoint("health_ms");
  result->timings = ts.Timings();
  return result;
}

// ---- Revision history ------------------------------------------------------------------------

errors::Status appStateManager::persistRevisionHistory(
    v1alpha1::Application& app, const std::string& revision,
    const v1alpha1::ApplicationSource& source, const std::vector<std::string>& revisions,
    const v1alpha1::ApplicationSources& sources, bool has_multiple_sources, codec::Time started_at,
    const v1alpha1::OperationInitiator& initiated_by) {
  auto& history = app.status.history;
  // Counts on from the last entry and not from the size, because old entries are trimmed. Ten
  // entries with ids 5 to 14 are followed by 15, where the size would give 10 a second time.
  int64_t next_id = history.empty() ? 0 : history.back().id + 1;
  v1alpha1::RevisionHistory entry;
  entry.deployed_at =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  entry.deploy_started_at = started_at;
  entry.id = next_id;
  entry.initiated_by = initiated_by;
  // An entry carries either the plural or the singular fields, matching the kind of application.
  if (has_multiple_sources) {
    entry.sources = sources;
    entry.revisions = revisions;
  } else {
    entry.source = source;
    entry.revision = revision;
  }
  // The history changes in memory before the patch is sent, so after a failed patch the
  // application passed in already holds the new entry.
  history.push_back(std::move(entry));
  int64_t limit = app.spec.GetRevisionHistoryLimit();
  // A negative limit is treated as 0 before the trim.
  history = history.Trunc(limit < 0 ? 0 : static_cast<int>(limit));

  // Sends the whole history and not just the new entry, since a JSON merge patch replaces an array
  // as a unit. Trimmed entries disappear from the stored object in the same way.
  json list = json::array();
  for (const auto& h : history) list.push_back(codec::ToJSONValue(h));
  json patch = {{"status", {{"history", std::move(list)}}}};
  std::string text;
  // The JSON library throws when a string is not valid UTF-8; here that becomes an ordinary error
  // and nothing is sent.
  try {
    text = patch.dump();
  } catch (const json::exception& e) {
    return errors::Fail(errors::Wrap(errors::Error(jsonread::LibraryMessage(e.what())),
                                     "error marshaling revision history patch"));
  }
  // The patch names the history alone, so other parts of the stored application, including the
  // rest of its status, are left as they are.
  auto patched =
      appclientset->Resource({"dovivudu.re", "v1alpha1", "applications"})
          .Namespace(app.metadata.namespace_)
          .Patch(context::Background(), app.metadata.name, kube::PatchType::kMerge, text);
  if (!patched) return errors::Fail(patched.error());
  return {};
}

// ---- Destination cluster accessors -----------------------------------------------------------

errors::Result<std::shared_ptr<const json>> appStateManager::getOpenAPISchema(
    const v1alpha1::Cluster& cluster) {
  auto c = live_state_cache->GetClusterCache(cluster);
  if (!c) return errors::Fail(c.error());
  return (*c)->GetOpenAPISchema();
}

errors::Result<std::shared_ptr<const engine::kube::GVKParser>> appStateManager::getGVKParser(
    const v1alpha1::Cluster& cluster) {
  auto c = live_state_cache->GetClusterCache(cluster);
  if (!c) return errors::Fail(c.error());
  return (*c)->GetGVKParser();
}

// Builds the applier that dry-runs changes against the destination cluster for server-side diffs.
// It needs the cluster's cached schema and its connection settings, and a failure of either is
// returned with its context. The result carries a clean-up function that the caller has to run;
// CompareAppState leaves that to CleanupOnReturn.
errors::Result<engine::kubectl::Managed<engine::kubectl::ServerSideDiffDryRunApplier>>
appStateManager::getServerSideDiffDryRunApplier(const v1alpha1::Cluster& cluster) {
  auto c = live_state_cache->GetClusterCache(cluster);
  if (!c) return errors::Fail(errors::Wrap(c.error(), "error getting cluster cache"));
  auto raw = cluster.RawRestConfig();
  if (!raw) return errors::Fail(errors::Wrap(raw.error(), "error getting cluster REST config"));
  // The settings are made in two steps, first the cluster's raw form and then the client's; both
  // report failure with the same wording.
  auto config = v1alpha1::KubeRestConfig(*raw);
  if (!config) {
    return errors::Fail(errors::Wrap(config.error(), "error getting cluster REST config"));
  }
  auto schema = (*c)->GetOpenAPISchema();
  // The dry runs report to the manager's hook, whatever hook the sync's operations have.
  engine::kubectl::KubectlCmd dry_runs(log::NewServiceLoggerAdapter(log::Default()),
                                       engine::tracing::Nop(), on_kubectl_run);
  auto applier = dry_runs.ManageServerSideDiffDryRuns(*config, std::move(schema));
  if (!applier) {
    return errors::Fail(errors::Wrap(applier.error(), "error creating kubectl ResourceOperations"));
  }
  return applier;
}

}  // namespace vuvedu::controller
