/*
 * Carries out one step of an application's sync operation and writes the outcome back into its
 * OperationState. The free functions take the separate decisions (source, window, settings,
 * permissions, impersonated account), and SyncAppState calls them in a fixed order: compare first,
 * then build engine options from the comparison, then run the engine and copy its state back. A
 * failing step ends the call with the error phase and a message. The sync result kept in the state
 * links calls: its sources, revisions and resource results are the input of the next call for the
 * same operation.
 */
#include "controller/sync.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "controller/health.h"
#include "controller/hook.h"
#include "controller/managed_namespace.h"
#include "controller/state.h"
#include "controller/syncid/syncid.h"
#include "engine/pkg/utils/kube/scheme/registry.h"
#include "platform/jsonmergepatch/jsonmergepatch.h"
#include "platform/kube/object.h"
#include "platform/strategicpatch/strategicpatch.h"
#include "util/db/db.h"
#include "util/glob/glob.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/lua/lua.h"
#include "util/settings/settings.h"
#include "util/vorn/app.h"
#include "util/vorn/destination.h"
#include "util/vorn/diff/state_diff.h"

namespace vuvedu::controller {

using nlohmann::json;
namespace synccommon = engine::sync::common;
namespace sync = engine::sync;

// ---- Rules -----------------------------------------------------------------------------------

v1alpha1::SyncOperationResult newSyncOperationResult(const v1alpha1::Application& app,
                                                     const v1alpha1::SyncOperation& op) {
  // Sources named in the operation replace those of the spec as a whole. If the operation sets
  // only the source list, the single source stays at its default and is not filled from the
  // application.
  v1alpha1::SyncOperationResult res;
  if (!op.sources.empty() || op.source) {
    if (op.source) res.source = *op.source;
    res.sources = op.sources;
  } else {
    res.sources = app.spec.sources;
    res.source = app.spec.GetSource();
  }
  res.revision = op.revision;
  res.revisions = op.revisions;
  return res;
}

// The first value says whether the sync is blocked, the second why the windows could not be
// evaluated. An evaluation error also blocks, so a broken window definition holds syncs back
// instead of letting them through.
std::pair<bool, std::optional<errors::Error>> syncWindowPreventsSync(
    const v1alpha1::Application& app, const v1alpha1::AppProject& project) {
  v1alpha1::SyncWindows windows = v1alpha1::Matches(project.spec.sync_windows, app);
  // An application without an operation state counts as automated here, so the sync is judged as
  // manual only when a recorded operation says it was not started automatically.
  const bool manual =
      app.status.operation_state && !app.status.operation_state->operation.initiated_by.automated;
  auto can_sync = v1alpha1::CanSync(windows, manual);
  if (!can_sync) return {true, can_sync.error()};
  return {!*can_sync, std::nullopt};
}

// Returns the message of the first matching condition, or nothing. SyncAppState asks only when
// FailOnSharedResource=true is set, and puts the message into the operation's failure text.
std::optional<std::string> hasSharedResourceCondition(const v1alpha1::Application& app) {
  for (const auto& c : app.status.conditions) {
    if (c.type == v1alpha1::kApplicationConditionSharedResourceWarning) return c.message;
  }
  return std::nullopt;
}

// Turns the textual sync options into typed settings. Options are matched as whole "Key=value"
// strings, so an option that is absent or spelled with another value leaves its setting at the
// default.
SyncEngineSettings syncEngineSettings(const v1alpha1::Application& app,
                                      const v1alpha1::SyncOperation& op, codec::Time started_at) {
  const v1alpha1::SyncOptions& options = op.sync_options;
  SyncEngineSettings s;
  s.dry_run = op.dry_run;
  s.prune = op.prune;
  s.force = op.sync_strategy && op.sync_strategy->Force();
  // Hooks are skipped for the apply strategy and also for a selective sync: one entry in
  // op.resources is enough to turn them off.
  s.skip_hooks = op.IsApplyStrategy() || !op.resources.empty();
  // This one is opt-out, like the client-side apply migration below: it stays on unless the option
  // says false, while the other switches are off until set to true.
  s.manifest_validation = !options.HasOption("Validate=false");
  s.prune_last = options.HasOption("PruneLast=true");
  s.apply_out_of_sync_only = options.HasOption("ApplyOutOfSyncOnly=true");
  // The first match wins in the order background, foreground, orphan. With none of them the field
  // keeps the default from its declaration.
  if (options.HasOption("PrunePropagationPolicy=background")) {
    s.prune_propagation_policy = "Background";
  } else if (options.HasOption("PrunePropagationPolicy=foreground")) {
    s.prune_propagation_policy = "Foreground";
  } else if (options.HasOption("PrunePropagationPolicy=orphan")) {
    s.prune_propagation_policy = "Orphan";
  }
  s.replace = options.HasOption("Replace=true");
  s.server_side_apply = options.HasOption("ServerSideApply=true");
  s.client_side_apply_migration = !options.HasOption("ClientSideApplyMigration=false");
  // Only a non-empty annotation replaces the manager name, so a missing annotation keeps the
  // default of the settings struct.
  if (std::string manager =
          app.GetAnnotation("zuzure.redodire.re/client-side-apply-migration-manager");
      !manager.empty()) {
    s.client_side_apply_migration_manager = std::move(manager);
  }
  // The operation's start time is passed in, so the deletion confirmation is judged in relation to
  // this operation and not on its own.
  s.prune_confirmed = app.IsDeletionConfirmed(started_at);
  s.default_prune_option = options.GetOptionValue("Prune");
  s.skip_dry_run_on_missing_resource = options.HasOption("SkipDryRunOnMissingResource=true");
  s.create_namespace = options.HasOption("CreateNamespace=true");
  return s;
}

sync::ResourcesFilter syncResourceFilter(const appStateManager& manager,
                                         std::vector<v1alpha1::SyncOperationResource> selectors,
                                         std::string app_name, std::string tracking_method,
                                         std::string installation_id) {
  // The filter owns copies of the selectors and names but holds the manager by reference, so the
  // manager has to outlive every sync context that uses the filter.
  return [&manager, selectors = std::move(selectors), app_name = std::move(app_name),
          tracking_method = std::move(tracking_method),
          installation_id = std::move(installation_id)](const engine::kube::ResourceKey& key,
                                                        const json* target, const json* live) {
    // An empty selector list selects everything. With a single selector for Deployment web, a
    // ConfigMap is left out, but a pre-delete or post-delete hook still counts as selected
    // whatever the selectors say.
    const bool selected =
        selectors.empty() || isPostDeleteHook(target) || isPreDeleteHook(target) ||
        vorn::ContainsSyncResource(key.name, key.namespace_, {key.group, "", key.kind}, selectors);
    // Being selected is not enough: the object must also pass the manager's self-reference check
    // under the given tracking method and installation id.
    return selected &&
           manager.isSelfReferencedObj(live, target, app_name, tracking_method, installation_id);
  };
}

// Returns nothing when the object may be synced, otherwise the reason for refusal. The kind and
// name are checked before the namespace, so a forbidden kind is reported even if its namespace is
// forbidden too.
std::optional<errors::Error> validateSyncPermissions(const v1alpha1::AppProject& project,
                                                     const v1alpha1::Cluster& cluster,
                                                     const v1alpha1::ClusterLookup& lookup,
                                                     const json& object,
                                                     const kube::APIResource* resource) {
  auto gvk = ::vuvedu::kube::GroupVersionKindOf(object);
  // Without the API resource it is unknown whether the object is namespaced, and both checks below
  // depend on that, so the object is refused.
  if (resource == nullptr) {
    return errors::Error(
        gofmt::Sprintf("failed to get API resource info for %s/%s: unable to verify permissions",
                       gvk.group, gvk.kind));
  }
  if (!project.IsGroupKindNamePermitted(gvk.group, gvk.kind, ::vuvedu::kube::NameOf(object),
                                        resource->namespaced)) {
    return errors::Error(gofmt::Sprintf("resource %s:%s is not permitted in project %s", gvk.group,
                                        gvk.kind, project.metadata.name));
  }
  // Cluster-scoped objects belong to no namespace, so for them the project's kind and name rules
  // are the only check.
  if (resource->namespaced) {
    std::string ns = ::vuvedu::kube::NamespaceOf(object);
    auto permitted = project.IsDestinationPermitted(&cluster, ns, lookup);
    // A failed lookup is passed on as its own error, so it is not mistaken for a project that
    // denies the namespace.
    if (!permitted) return permitted.error();
    if (!*permitted) {
      return errors::Error(gofmt::Sprintf("namespace %v is not permitted in project '%s'", ns,
                                          project.metadata.name));
    }
  }
  return std::nullopt;
}

// Entries are tried in order and the first one matching both server and namespace decides, so
// specific entries must stand before broad ones. An invalid glob or account name ends the search
// with an error, even if a later entry would match.
errors::Result<std::string> deriveServiceAccountToImpersonate(const v1alpha1::AppProject& project,
                                                              const v1alpha1::Application& app,
                                                              const v1alpha1::Cluster& cluster) {
  const std::string& dest_ns = app.spec.destination.namespace_;
  // The application's own namespace stands in for an empty destination namespace, but only when
  // the account name is built. The glob match below still sees the empty string.
  const std::string sa_namespace = dest_ns.empty() ? app.metadata.namespace_ : dest_ns;
  for (const auto& entry : project.spec.destination_service_accounts) {
    auto server_match = glob::MatchWithError(entry.server, cluster.server);
    if (!server_match) {
      return errors::Fail(
          errors::Wrap(server_match.error(), "invalid glob pattern for destination server"));
    }
    auto ns_match = glob::MatchWithError(entry.namespace_, dest_ns);
    if (!ns_match) {
      return errors::Fail(
          errors::Wrap(ns_match.error(), "invalid glob pattern for destination namespace"));
    }
    // Both globs are evaluated before this test, so a malformed namespace pattern is reported even
    // when the server did not match.
    if (!*server_match || !*ns_match) continue;
    const std::string& account = entry.default_service_account;
    std::string_view trimmed = account;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    // An account made only of spaces is rejected like an empty one. Glob characters, braces and
    // slashes are refused because the name is used literally from here on, not as a pattern.
    if (trimmed.empty() || account.find_first_of("!*[]{}\\/") != std::string::npos) {
      return errors::Fail(errors::Error(
          gofmt::Sprintf("default service account contains invalid chars '%s'", account)));
    }
    // A colon means the entry already names its namespace. With destination namespace prod,
    // "deployer" gives "system:serviceaccount:prod:deployer", while "ops:deployer" gives
    // "system:serviceaccount:ops:deployer".
    if (account.find(':') != std::string::npos) return "system:serviceaccount:" + account;
    return gofmt::Sprintf("system:serviceaccount:%s:%s", sa_namespace, account);
  }
  return errors::Fail(errors::Error(
      gofmt::Sprintf("no matching service account found for destination server %s and namespace %s",
                     app.spec.destination.server, sa_namespace)));
}

// Reads the pause in whole seconds from the environment on each call, and falls back to 2 when the
// variable is unset, empty or not a plain number.
std::chrono::seconds syncWaveDelay() {
  const char* value = std::getenv("VUVEDU_SYNC_WAVE_DELAY");
  if (value == nullptr || *value == '\0') return std::chrono::seconds(2);
  char* end = nullptr;
  // strtoll reports overflow through errno and does not reset it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  long long n = std::strtoll(value, &end, 10);
  // The whole text must be consumed: "5" gives five seconds, while "5s" stops at the s and gives
  // the default of 2.
  if (end == value || *end != '\0' || errno != 0) return std::chrono::seconds(2);
  return std::chrono::seconds(n);
}

// Runs as the engine's wave hook and blocks the calling thread for the pause. It returns no error
// on either path, so the hook itself cannot fail a sync. After the final wave there is nothing
// left to wait for.
std::optional<errors::Error> delayBetweenSyncWaves(const synccommon::SyncPhase&, int64_t,
                                                   bool final_wave) {
  if (final_wave) return std::nullopt;
  auto delay = syncWaveDelay();
  // Zero and negative values are accepted by the parser and mean no pause.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return std::nullopt;
}

namespace {

json WithoutStatus(json object) {
  // Works on its own copy, so the caller's object keeps its status. The type check is needed
  // because erasing a key from a JSON value that is not an object throws, and null does reach this
  // function's callers.
  if (object.is_object()) object.erase("status");
  return object;
}

// The patch that turns `first` into `second`: a three-way strategic merge patch (base and
// modified `second`, current `first`) with patch metadata, a JSON merge patch without.
errors::Result<json> getMergePatch(const json& first, const json& second,
                                   const std::optional<strategicpatch::PatchMeta>& meta) {
  // Because base and modified are the same document, nothing counts as deleted between them, so
  // this patch carries additions and changes. A JSON merge patch instead writes null for a key
  // that `second` lacks.
  if (meta) return strategicpatch::CreateThreeWayMergePatch(second, second, first, *meta, true);
  return jsonmergepatch::CreateMergePatch(first, second);
}

// Must get the same metadata as the getMergePatch call that made the patch, because a strategic
// patch can hold list directives that a plain merge would copy in as data.
errors::Result<json> applyMergePatch(const json& object, const json& patch,
                                     const std::optional<strategicpatch::PatchMeta>& meta) {
  if (!meta) return jsonmergepatch::MergePatch(object, patch);
  return strategicpatch::StrategicMergePatch(object, patch, *meta);
}

}  // namespace

// Builds targets that keep the live values of ignored fields, so that applying them does not
// overwrite those fields. The result has one entry per live object at the same index, which the
// caller relies on when it swaps the list into the reconciliation result.
errors::Result<std::vector<json>> normalizeTargetResources(const comparisonResult& result) {
  const auto& rec = result.reconciliation_result;
  std::vector<std::optional<json>> lives;
  std::vector<std::optional<json>> targets;
  // Absent objects are JSON null in the reconciliation result but empty optionals for Normalize,
  // so both lists are converted without dropping entries.
  for (const auto& l : rec.live) lives.push_back(l.is_null() ? std::nullopt : std::optional(l));
  for (const auto& t : rec.target) targets.push_back(t.is_null() ? std::nullopt : std::optional(t));
  auto normalized = vorn::diff::Normalize(lives, targets, result.diff_config.get());
  if (!normalized) return errors::Fail(normalized.error());
  std::vector<json> out;
  out.reserve(rec.live.size());
  for (size_t i = 0; i < rec.live.size(); ++i) {
    const std::optional<json>& target = normalized->targets[i];
    if (!target) {
      // A null entry marks a live object without a target. Skipping it would shift all later
      // targets onto the wrong live objects.
      out.emplace_back();
      continue;
    }
    // With no live object there are no values to keep, so the target is taken as it was before
    // normalizing and fields removed as ignored are still set on creation.
    if (rec.live[i].is_null()) {
      out.push_back(rec.target[i]);
      continue;
    }
    auto meta = engine::scheme::PatchMetaFor(::vuvedu::kube::GroupVersionKindOf(*target));
    json live = WithoutStatus(rec.live[i]);
    json normalized_live =
        normalized->lives[i] ? WithoutStatus(*normalized->lives[i]) : json(nullptr);
    // The patch holds what normalizing took out of the live object. If spec.replicas is ignored,
    // with 3 in the target and 5 live, the patch is {"spec":{"replicas":5}} and the patched target
    // asks for 5. Status is removed from both sides so it cannot enter the patch.
    auto patch = getMergePatch(normalized_live, live, meta);
    if (!patch) return errors::Fail(patch.error());
    auto patched = applyMergePatch(*target, *patch, meta);
    if (!patched) return errors::Fail(patched.error());
    out.push_back(std::move(*patched));
  }
  return out;
}

// ---- The sync step ---------------------------------------------------------------------------

void appStateManager::SyncAppState(v1alpha1::Application& app, const v1alpha1::AppProject& project,
                                   v1alpha1::OperationState& state) {
  // The state is stored on the application, where everyone who may read it sees its message:
  // no password written into a URL of a failure it passes on, whichever step ends the sync.
  struct HideURLSecrets {
    v1alpha1::OperationState& state;
    // The state is held by reference, so this edits whichever message was written last. The guard
    // must be declared before the first return for its destructor to cover them all.
    ~HideURLSecrets() { state.message = ::vuvedu::http::RedactURLs(state.message); }
  } hide_url_secrets{state};
  // Records an error phase, which is distinct from the failed phase used for shared resources
  // below. It does not leave the function, so a caller that must stop has to return as well.
  auto fail = [&state](std::string message) {
    state.phase = std::string(synccommon::kOperationError);
    state.message = std::move(message);
  };

  // 1, 2.
  auto sync_id = syncid::Generate();
  if (!sync_id)
    return fail(gofmt::Sprintf("Failed to generate sync ID: %v", sync_id.error().message()));
  log::StructuredLogger logger =
      log::NewServiceLoggerAdapter(log::Default())
          .WithValues("application", app.metadata.name, "app-namespace", app.metadata.namespace_,
                      "project", app.spec.project, "syncId", *sync_id);

  // 3, 4.
  if (!state.operation.sync) return fail("Invalid operation request: no operation specified");
  const v1alpha1::SyncOperation sync_op = *state.operation.sync;
  // Created only on the first call of an operation. Later calls keep the stored sources and
  // resource results, so a change to the application's spec meanwhile does not switch the source
  // of a sync in progress.
  if (!state.sync_result) state.sync_result = newSyncOperationResult(app, sync_op);
  v1alpha1::SyncOperationResult& sync_res = *state.sync_result;

  // 5.
  if (auto [blocked, err] = syncWindowPreventsSync(app, project); blocked) {
    // The phase is left alone, so a running operation stays running and the window is tested again
    // on the next call.
    if (state.phase == synccommon::kOperationRunning) {
      state.message = "Sync operation blocked by sync window";
      if (err) state.message = gofmt::Sprintf("%s: %v", state.message, err->message());
    }
    return;
  }

  // 6.
  v1alpha1::ApplicationSources sources;
  std::vector<std::string> revisions;
  // Tells a list holding one source from a plain single source. Both arrive at the comparison as
  // one-element lists, and the flag is needed again when the history is written.
  bool multi_source = false;
  if (!sync_res.sources.empty()) {
    sources = sync_res.sources;
    revisions = sync_res.revisions;
    multi_source = true;
  } else {
    sources = {sync_res.source};
    revisions = {sync_res.revision};
  }

  // 7, 8.
  auto compared = CompareAppState(app, project, revisions, sources, false, true, sync_op.manifests,
                                  multi_source);
  if (!compared) return fail(compared.error().message());
  // Refers into `compared`, which therefore has to live until the end of the function.
  const comparisonResult& comp = **compared;
  // The compared revisions are stored back, so a later call of the same operation starts from them
  // and not from what was first requested.
  sync_res.revision = comp.sync_status.revision;
  sync_res.revisions = comp.sync_status.revisions;

  // 9.
  if (sync_op.sync_options.HasOption("FailOnSharedResource=true")) {
    if (auto shared = hasSharedResourceCondition(app)) {
      state.phase = std::string(synccommon::kOperationFailed);
      state.message = "Shared resource found: " + *shared;
      return;
    }
  }

  // 10.
  if (auto errs =
          app.status.GetConditions({std::string(v1alpha1::kApplicationConditionComparisonError),
                                    std::string(v1alpha1::kApplicationConditionInvalidSpecError)});
      !errs.empty()) {
    // Comparison and invalid-spec conditions stop the operation here, because targets from such a
    // comparison should not reach the engine.
    return fail(vorn::FormatAppConditions(errs));
  }

  // 11, 12.
  auto cluster = vorn::GetDestinationCluster(context::Background(), app.spec.destination, *db);
  if (!cluster) {
    return fail(gofmt::Sprintf("Failed to get destination cluster: %v", cluster.error().message()));
  }
  auto raw = cluster->RawRestConfig();
  if (!raw) return fail(raw.error().message());
  auto raw_config = v1alpha1::KubeRestConfig(*raw);
  if (!raw_config) return fail(raw_config.error().message());
  auto rest = cluster->RESTConfig();
  if (!rest) return fail(rest.error().message());
  auto rest_config = v1alpha1::KubeRestConfig(*rest);
  if (!rest_config) return fail(rest_config.error().message());
  // Only this configuration is wrapped for metrics. The raw one is handed to the sync context
  // separately and stays unwrapped.
  if (metrics_server != nullptr) {
    *rest_config =
        metrics::AddMetricsTransportWrapper(metrics_server, app, std::move(*rest_config));
  }

  // 13.
  auto overrides = settings_mgr->GetResourceOverrides();
  if (!overrides) {
    return fail(
        gofmt::Sprintf("Failed to load resource overrides: %v", overrides.error().message()));
  }

  // 14.
  std::vector<synccommon::ResourceSyncResult> initial;
  // Results of the previous call become the engine's starting state, which lets it carry on with
  // hooks and waves. Order counts from 1, so the entry at index 0 gets order 1. This has to happen
  // before the list is cleared further down.
  initial.reserve(sync_res.resources.size());
  for (size_t i = 0; i < sync_res.resources.size(); ++i) {
    const auto& r = sync_res.resources[i];
    initial.push_back(
        {.resource_key = engine::kube::NewResourceKey(r.group, r.kind, r.namespace_, r.name),
         .images = r.images,
         .version = r.version,
         .order = static_cast<int64_t>(i) + 1,
         .status = r.status,
         .message = r.message,
         .hook_type = r.hook_type,
         .hook_phase = r.hook_phase,
         .sync_phase = r.sync_phase});
  }

  // 15, 16.
  const SyncEngineSettings engine_settings = syncEngineSettings(app, sync_op, state.started_at);

  // 17.
  auto schema = getOpenAPISchema(*cluster);
  if (!schema)
    return fail(gofmt::Sprintf("failed to load openAPISchema: %v", schema.error().message()));

  // 18.
  engine::sync::ReconciliationResult reconciliation = comp.reconciliation_result;
  if (sync_op.sync_options.HasOption("RespectIgnoreDifferences=true")) {
    auto normalized = normalizeTargetResources(comp);
    if (!normalized) {
      return fail(
          gofmt::Sprintf("Failed to normalize target resources: %s", normalized.error().message()));
    }
    reconciliation.target = std::move(*normalized);
  }

  // 19. Unreadable settings end the operation with the error rather than leaving it running.
  auto sync_settings = read_sync_settings();
  if (!sync_settings) {
    log::Error(sync_settings.error().message());
    return fail(sync_settings.error().message());
  }

  // 20.
  if (sync_settings->impersonation_enabled) {
    auto user = deriveServiceAccountToImpersonate(project, app, *cluster);
    if (!user) {
      return fail(gofmt::Sprintf("failed to find a matching service account to impersonate: %v",
                                 user.error().message()));
    }
    logger = logger.WithValues("impersonationEnabled", "true", "serviceAccount", *user);
    // Both configurations get the account, since the sync context uses both and requests through
    // one left out would run under the controller's own identity.
    for (kube::RestConfig* c : {&*raw_config, &*rest_config}) c->impersonate = {.user_name = *user};
  }

  // 21.
  v1alpha1::ClusterLookup project_clusters =
      [this](const std::string& name) -> errors::Result<std::vector<v1alpha1::Cluster>> {
    return db->GetProjectClusters(context::Context(), name);
  };
  // Each option is paired with its name so that on_sync_options can tell them apart. The names are
  // dropped when the plain list for the engine is built.
  std::vector<EngineOption> options = {
      {"WithLogr", sync::WithLogr(logger)},
      {"WithHealthOverride",
       sync::WithHealthOverride(std::make_shared<lua::ResourceHealthOverrides>(*overrides))},
      {"WithPermissionValidator",
       sync::WithPermissionValidator([&project, cluster = *cluster, project_clusters](
                                         const json& object, const kube::APIResource& resource) {
         // The project is captured by reference and the cluster by copy. The resource is a
         // reference here, so the null case of validateSyncPermissions cannot arise on this path.
         return validateSyncPermissions(project, cluster, project_clusters, object, &resource);
       })},
      {"WithOperationSettings",
       sync::WithOperationSettings(engine_settings.dry_run, engine_settings.prune,
                                   engine_settings.force, engine_settings.skip_hooks)},
      {"WithInitialState",
       sync::WithInitialState(state.phase, state.message, std::move(initial), state.started_at)},
      {"WithResourcesFilter", sync::WithResourcesFilter(syncResourceFilter(
                                  *this, sync_op.resources, app.metadata.name,
                                  sync_settings->tracking_method, sync_settings->installation_id))},
      {"WithManifestValidation", sync::WithManifestValidation(engine_settings.manifest_validation)},
      {"WithSyncWaveHook", sync::WithSyncWaveHook(&delayBetweenSyncWaves)},
      {"WithPruneLast", sync::WithPruneLast(engine_settings.prune_last)},
      {"WithResourceModificationChecker",
       sync::WithResourceModificationChecker(engine_settings.apply_out_of_sync_only,
                                             comp.diff_result_list)},
      {"WithPrunePropagationPolicy",
       sync::WithPrunePropagationPolicy(engine_settings.prune_propagation_policy)},
      {"WithReplace", sync::WithReplace(engine_settings.replace)},
      {"WithServerSideApply", sync::WithServerSideApply(engine_settings.server_side_apply)},
      {"WithServerSideApplyManager", sync::WithServerSideApplyManager(kFieldManager)},
      {"WithClientSideApplyMigration",
       sync::WithClientSideApplyMigration(engine_settings.client_side_apply_migration,
                                          engine_settings.client_side_apply_migration_manager)},
      {"WithPruneConfirmed", sync::WithPruneConfirmed(engine_settings.prune_confirmed)},
      {"WithDefaultPruneOption",
       sync::WithDefaultPruneOption(engine_settings.default_prune_option)},
      {"WithSkipDryRunOnMissingResource",
       sync::WithSkipDryRunOnMissingResource(engine_settings.skip_dry_run_on_missing_resource)},
  };
  // The namespace modifier is added only with CreateNamespace=true. It receives a null policy when
  // the application has none.
  if (engine_settings.create_namespace) {
    options.push_back(
        {"WithNamespaceModifier", sync::WithNamespaceModifier(syncNamespace(
                                      app.spec.sync_policy ? &*app.spec.sync_policy : nullptr))});
  }
  if (on_sync_options) on_sync_options(options);
  std::vector<sync::SyncOpt> opts;
  opts.reserve(options.size());
  for (auto& o : options) opts.push_back(std::move(o.apply));

  // 22.
  auto made =
      sync::NewSyncContext(comp.sync_status.revision, reconciliation, *rest_config, *raw_config,
                           kubectl, app.spec.destination.namespace_, *schema, opts);
  if (!made) {
    return fail(gofmt::Sprintf("failed to initialize sync context: %v", made.error().message()));
  }
  // Declared after `made`, so on every way out the cleanup runs while the sync context still
  // exists.
  struct RunCleanup {
    engine::kubectl::CleanupFunc cleanup;
    ~RunCleanup() {
      if (cleanup) cleanup();
    }
  } cleanup{made->cleanup};

  // 23, 24.
  const auto start = std::chrono::steady_clock::now();
  // One call makes one step: a terminating operation is stopped, any other phase is advanced.
  // Either way the new phase comes from the engine's state, and it may still be a running one.
  if (state.phase == synccommon::kOperationTerminating) {
    made->context->Terminate();
  } else {
    made->context->Sync();
  }
  sync::SyncState engine_state = made->context->GetState();
  state.phase = engine_state.phase;
  state.message = engine_state.message;

  // 25, 26.
  sync_res.resources.clear();
  if (app.spec.sync_policy) {
    sync_res.managed_namespace_metadata = app.spec.sync_policy->managed_namespace_metadata;
  }
  std::optional<std::vector<engine::kubectl::APIResourceInfo>> api_resources;
  vorn::APIResourceGetter get_api_resources =
      [&]() -> errors::Result<std::vector<engine::kubectl::APIResourceInfo>> {
    // The API resources are fetched on first use and shared by all messages of this call. A failed
    // fetch is not remembered, so the next message that needs them tries again.
    if (!api_resources) {
      auto versions = live_state_cache->GetVersionsInfo(*cluster);
      if (!versions) {
        return errors::Fail(errors::Error(gofmt::Sprintf(
            "failed to get version info from the target cluster %q", cluster->server)));
      }
      api_resources = std::move(versions->second);
    }
    return *api_resources;
  };
  for (const auto& r : engine_state.resources) {
    const auto& key = r.resource_key;
    std::string message = r.message;
    auto augmented = vorn::AugmentSyncMsg(
        r.message, {key.group, r.version, key.kind, key.namespace_, key.name}, get_api_resources);
    // Augmenting only improves the wording. If it fails, the engine's message is kept and the sync
    // result is unaffected.
    if (augmented) {
      message = std::move(*augmented);
    } else {
      log::Errorf("using the original message since: %v", augmented.error().message());
    }
    sync_res.resources.push_back({.group = key.group,
                                  .version = r.version,
                                  .kind = key.kind,
                                  .namespace_ = key.namespace_,
                                  .name = key.name,
                                  .status = r.status,
                                  .message = std::move(message),
                                  .hook_type = r.hook_type,
                                  .hook_phase = r.hook_phase,
                                  .sync_phase = r.sync_phase,
                                  .images = r.images});
  }

  // 27.
  logger.Info("sync/terminate complete", "duration",
              gofmt::Sprint(std::chrono::steady_clock::now() - start));

  // 28. Only full, real syncs that succeeded enter the history.
  if (!state.operation.DryRun() && sync_op.resources.empty() &&
      synccommon::Successful(state.phase)) {
    // By now the resources are applied, but a history entry that cannot be written still turns the
    // succeeded operation into an error, so the gap in the history is visible.
    if (auto st = persistRevisionHistory(
            app, comp.sync_status.revision, comp.sync_status.compared_to.source,
            comp.sync_status.revisions, comp.sync_status.compared_to.sources, multi_source,
            state.started_at, state.operation.initiated_by);
        !st) {
      fail(gofmt::Sprintf("failed to record sync to history: %v", st.error().message()));
    }
  }
}

}  // namespace vuvedu::controller
