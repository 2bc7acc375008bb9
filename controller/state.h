// The application state manager: compares what an application should consist of with what
// runs in its destination cluster, and runs one step of its sync.
//
//   auto manager = controller::NewAppStateManager(
//       &db, app_client, repo_clientset.get(), "vorncd", kubectl, nullptr, &settings,
//       live_cache.get(), metrics.get(), state_cache, 1s, vorn::NewResourceTracking(),
//       /*persist_resource_health=*/false, /*repo_error_grace_period=*/0s,
//       /*server_side_diff=*/false, {});
//   auto result = manager->CompareAppState(app, project, {"HEAD"}, {app.spec.GetSource()},
//                                          false, false, {}, false);
//   if (!result) ...;                               // destination unknown, or a held-back error
//   (*result)->GetSyncStatus().status;               // "Synced", "OutOfSync" or "Unknown"
//   app.status.conditions;                           // what the comparison found wrong
//
//   v1alpha1::OperationState state{.operation = *app.operation, .phase = "Running"};
//   manager->SyncAppState(app, project, state);      // one step; store `state` afterwards
//
// The comparison asks the repository server for the desired manifests (or takes the local
// manifests it is given) and the live state cache for the live objects; it writes nothing to
// the cluster. Problems of the application become conditions on it rather than errors. The
// sync step writes its outcome into the operation state it is given, and the deployment
// history to the application resource after a full, real sync that succeeded. The conditions'
// and the operation state's messages show no password written into a URL (http::RedactURLs):
// they are stored where everyone who may read the application sees them.
//
// Thread safety: several comparisons and sync steps may run at once on one manager, each on
// its own application and operation state; the manager's only shared state, the
// repository-error record, has its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "controller/cache/cache.h"
#include "controller/comparison.h"
#include "controller/metrics/metrics.h"
#include "engine/pkg/utils/kube/kube.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "reposerver/apiclient/repository.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/vorn/normalizers/ignore.h"
#include "util/vorn/tracking.h"

namespace vuvedu::kube {
class DynamicClient;
}
namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::settings {
class SettingsManager;
}
namespace vuvedu::cache::appstate {
class Cache;
}
namespace vuvedu::reposerver::apiclient {
class Clientset;
}

namespace vuvedu::controller {

namespace repoapi = ::vuvedu::reposerver::apiclient;

// "failed to get repo objects": a repository error held back by the grace period.
const errors::Error& ErrRepoObjectsFailed();

// The field manager of the comparison's diff and of the sync's server-side apply.
inline constexpr char kFieldManager[] = "vuvedu-controller";

// The desired objects of all sources (in source order), one manifest response per source, and
// whether the revisions may have changed what the application renders.
struct RepoObjs {
  std::vector<nlohmann::json> targets;
  std::vector<repoapi::ManifestResponse> manifest_infos;
  bool revisions_may_have_changes = false;
};

class AppStateManager {
 public:
  virtual ~AppStateManager() = default;

  // Compares the application (changed in place: its conditions and resource-health source)
  // for `revisions` of `sources` (one revision per source; `local_manifests`, JSON texts,
  // replace the rendered objects when not empty). Fails only when the destination cannot be
  // resolved to a cluster (that error) or while the grace period holds a repository error back
  // (ErrRepoObjectsFailed()); every other problem is a condition. When basic settings cannot be
  // read, the result holds only a sync status and health "Unknown".
  virtual errors::Result<std::unique_ptr<comparisonResult>> CompareAppState(
      v1alpha1::Application& app, const v1alpha1::AppProject& project,
      std::vector<std::string> revisions, const v1alpha1::ApplicationSources& sources,
      bool no_cache, bool no_revision_cache, const std::vector<std::string>& local_manifests,
      bool has_multiple_sources) = 0;

  // Renders every source through the repository server. `revisions` has one entry per source;
  // empty entries are set to the source's target revision. No partial result: a failure is the
  // first error, wrapped ("failed to generate manifest for source %d of %d: %w", ...).
  virtual errors::Result<RepoObjs> GetRepoObjs(
      const context::Context& ctx, const v1alpha1::Application& app,
      const v1alpha1::ApplicationSources& sources, const std::string& app_label_key,
      std::vector<std::string>& revisions, bool no_cache, bool no_revision_cache,
      bool verify_signature, const v1alpha1::AppProject& project, bool send_runtime_state) = 0;

  // Runs one step of the application's sync operation and writes the outcome (phase, message,
  // sync result) into `state`; the caller stores it. The application's conditions and history
  // may change too.
  virtual void SyncAppState(v1alpha1::Application& app, const v1alpha1::AppProject& project,
                            v1alpha1::OperationState& state) = 0;
};

// Answers every kind as cluster-scoped: the provider when the destination's cache cannot be
// had.
class resourceInfoProviderStub : public engine::kube::ResourceInfoProvider {
 public:
  errors::Result<bool> IsNamespaced(const kube::GroupKind&) const override { return false; }
};

struct EngineOption;

// What the sync step reads of the settings just before it builds the engine (read through one
// function so that tests can make them fail there).
struct SyncSettings {
  std::string installation_id;
  std::string tracking_method;
  bool impersonation_enabled = false;
};

// The only implementation. Its fields are set once by NewAppStateManager and then only read
// (the repository-error record aside).
class appStateManager : public AppStateManager {
 public:
  errors::Result<std::unique_ptr<comparisonResult>> CompareAppState(
      v1alpha1::Application& app, const v1alpha1::AppProject& project,
      std::vector<std::string> revisions, const v1alpha1::ApplicationSources& sources,
      bool no_cache, bool no_revision_cache, const std::vector<std::string>& local_manifests,
      bool has_multiple_sources) override;
  errors::Result<RepoObjs> GetRepoObjs(
      const context::Context& ctx, const v1alpha1::Application& app,
      const v1alpha1::ApplicationSources& sources, const std::string& app_label_key,
      std::vector<std::string>& revisions, bool no_cache, bool no_revision_cache,
      bool verify_signature, const v1alpha1::AppProject& project, bool send_runtime_state) override;
  void SyncAppState(v1alpha1::Application& app, const v1alpha1::AppProject& project,
                    v1alpha1::OperationState& state) override;

  // Asks the repository server to resolve an ambiguous revision of a repository.
  errors::Result<std::string> ResolveGitRevision(const std::string& repo_url,
                                                 const std::string& ambiguous_revision);

  // Appends one entry to the application's deployment history (next id, now, the given start
  // and initiator), keeps as many entries as the application's revision history limit, and
  // writes the history with a merge patch. The application keeps the new history whatever the
  // outcome.
  errors::Status persistRevisionHistory(v1alpha1::Application& app, const std::string& revision,
                                        const v1alpha1::ApplicationSource& source,
                                        const std::vector<std::string>& revisions,
                                        const v1alpha1::ApplicationSources& sources,
                                        bool has_multiple_sources, codec::Time started_at,
                                        const v1alpha1::OperationInitiator& initiated_by);

  // The destination cluster's OpenAPI schema and type parser (the cache error unchanged), and
  // an applier for server-side diff dry runs with the cleanup to run when done ("error getting
  // cluster cache: %w", "error getting cluster REST config: %w", "error creating kubectl
  // ResourceOperations: %w").
  errors::Result<std::shared_ptr<const nlohmann::json>> getOpenAPISchema(
      const v1alpha1::Cluster& cluster);
  errors::Result<std::shared_ptr<const engine::kube::GVKParser>> getGVKParser(
      const v1alpha1::Cluster& cluster);
  errors::Result<engine::kubectl::Managed<engine::kubectl::ServerSideDiffDryRunApplier>>
  getServerSideDiffDryRunApplier(const v1alpha1::Cluster& cluster);

  // Whether the live object belongs to the application by its tracking (see health.h).
  bool isSelfReferencedObj(const nlohmann::json* live, const nlohmann::json* target,
                           std::string_view app_name, std::string_view tracking_method,
                           std::string_view installation_id) const;

  metrics::MetricsServer* metrics_server = nullptr;
  db::VornDB* db = nullptr;
  settings::SettingsManager* settings_mgr = nullptr;
  std::shared_ptr<kube::DynamicClient> appclientset;
  std::shared_ptr<const engine::kubectl::Kubectl> kubectl;
  engine::kubectl::OnKubectlRunFunc on_kubectl_run;
  repoapi::Clientset* repo_clientset = nullptr;
  cache::LiveStateCache* live_state_cache = nullptr;
  std::shared_ptr<::vuvedu::cache::appstate::Cache> cache;
  std::string namespace_;
  std::chrono::nanoseconds status_refresh_timeout{0};
  std::shared_ptr<const vorn::ResourceTracking> resource_tracking;
  bool persist_resource_health = false;
  std::chrono::nanoseconds repo_error_grace_period{0};
  bool server_side_diff = false;
  vorn::normalizers::IgnoreNormalizerOpts ignore_normalizer_opts;
  // Reads the settings of the sync step's step 19; the settings manager's by default.
  std::function<errors::Result<SyncSettings>()> read_sync_settings;
  // Told the engine's options, in order, before each sync step builds its context (tests).
  std::function<void(const std::vector<EngineOption>&)> on_sync_options;

 private:
  // When each application (by namespace and name) first failed to load its desired state.
  std::mutex repo_errors_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> repo_error_cache_;

  // The grace period's decision on a repository error: true when it is held back.
  bool holdBackRepoError(const v1alpha1::Application& app, bool no_revision_cache,
                         const errors::Error& err);
  void forgetRepoError(const v1alpha1::Application& app);
};

// Stores each argument in its field. `db`, `settings_mgr`, `live_state_cache`, `repo_clientset`
// and `metrics_server` (which may be null) must outlive the manager.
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
    vorn::normalizers::IgnoreNormalizerOpts ignore_normalizer_opts);

// ---- Rules of the comparison, exposed for their tests ----------------------------------------

// The object is the application's managed namespace: a Namespace named as the destination
// namespace, of an application whose sync policy has managed namespace metadata.
bool isManagedNamespace(const nlohmann::json* object, const v1alpha1::Application& app);

// The option "Delete", else "Prune", of the object's sync-options annotation (the application's
// sync options where the object does not set that option) is "confirm".
bool requiresDeletionConfirmation(const nlohmann::json* object, const v1alpha1::Application& app);

// Whether the cached diffs may be used; logs the reason when not.
bool useDiffCache(bool no_cache, const std::vector<repoapi::ManifestResponse>& manifest_infos,
                  const v1alpha1::ApplicationSources& sources, const v1alpha1::Application& app,
                  const std::vector<std::string>& manifest_revisions,
                  std::chrono::nanoseconds status_refresh_timeout, bool server_side_diff,
                  const log::Entry& log);

// The "ComparisonError" of a rendered revision's signature, or none when it is signed with a
// key the project allows.
std::optional<v1alpha1::ApplicationCondition> verifyGnuPGSignature(
    const std::string& revision, const v1alpha1::AppProject& project,
    const repoapi::ManifestResponse& manifest_info);

// The manifests (JSON texts) as objects; an empty text or "null" gives a null entry. The first
// decoding error ends it.
errors::Result<std::vector<nlohmann::json>> unmarshalManifests(
    const std::vector<std::string>& manifests);

}  // namespace vuvedu::controller
