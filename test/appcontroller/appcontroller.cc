/*
 * Drives the real comparison and sync code against a fake Kubernetes server, one application at a
 * time. Start builds the settings, database, live state cache and state manager that the other
 * calls use, so it must succeed first. A refresh compares an application, stores its diffs and
 * resource tree in the state cache and then patches its status; a sync steps the stored operation
 * to its end and finishes with a refresh. Tests call these directly or let Run repeat them on a
 * thread, and mu_ keeps the passes from overlapping.
 */
#include "test/appcontroller/appcontroller.h"

#include <nlohmann/json.hpp>

#include "controller/cache/cache.h"
#include "controller/sharding/sharding.h"
#include "engine/pkg/cache/cluster.h"
#include "engine/pkg/diff/normalize.h"
#include "engine/pkg/sync/common/common.h"
#include "engine/pkg/sync/hook/hook.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "engine/pkg/utils/tracing/tracing.h"
#include "pkg/codec/codec.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/object.h"
#include "reposerver/apiclient/clientset.h"
#include "test/fakekube/server.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/inmemory.h"
#include "util/db/db.h"
#include "util/log/log.h"
#include "util/settings/settings.h"
#include "util/vorn/destination.h"
#include "util/vorn/tracking.h"

namespace vuvedu::testappcontroller {

using nlohmann::json;
using namespace std::chrono_literals;
namespace synccommon = engine::sync::common;

namespace {

const kube::GroupVersionResource kApplications{"dovivudu.re", "v1alpha1", "applications"};
const kube::GroupVersionResource kProjects{"dovivudu.re", "v1alpha1", "appprojects"};

// Sends a JSON merge patch: keys left out stay as stored, and a key set to null is removed. The
// callers rely on both.
errors::Status Patch(fakekube::Server& kube, const kube::GroupVersionResource& gvr,
                     const std::string& ns, const std::string& name, const json& patch) {
  auto done = kube.Client()->Resource(gvr).Namespace(ns).Patch(
      context::Background(), name, kube::PatchType::kMerge, patch.dump());
  if (!done) return errors::Fail(done.error());
  return {};
}

// The status fields a comparison writes, as JSON.
json ComparedStatus(const v1alpha1::Application& app) {
  json status = codec::ToJSONValue(app.status);
  json out = json::object();
  for (const char* key : {"sync", "health", "resources", "conditions", "reconciledAt", "observedAt",
                          "sourceType", "sourceTypes", "resourceHealthSource"}) {
    // A field the comparison left empty becomes null, so the merge patch removes the old value,
    // such as conditions that no longer hold. "operationState" is not in the list, so a refresh
    // does not touch it.
    out[key] = status.contains(key) ? status[key] : json(nullptr);
  }
  return out;
}

// A condition counts only when its status is the string "True"; an object without status or
// conditions has none.
bool HasCondition(const json& obj, const std::string& type) {
  if (auto it = obj.find("status"); it != obj.end() && it->contains("conditions")) {
    for (const auto& c : (*it)["conditions"]) {
      if (c.value("type", "") == type && c.value("status", "") == "True") return true;
    }
  }
  return false;
}

}  // namespace

AppController::AppController(Options options) : options_(std::move(options)) {}

// The loop thread uses the members, so it must be joined before they are destroyed.
AppController::~AppController() { Stop(); }

// Builds the parts in dependency order: later ones keep working with raw pointers to earlier ones,
// such as the live state cache with db_ and settings_.
errors::Status AppController::Start() {
  std::lock_guard lock(mu_);
  fakekube::Server& kube = *options_.kube;
  settings_ = std::make_unique<settings::SettingsManager>(ctx_, kube.Client(), options_.ns);
  db_ = std::make_unique<db::VornDB>(options_.ns, *settings_, kube.Client());
  sharding_ = std::make_unique<controller::sharding::ClusterSharding>();
  live_ = controller::cache::NewLiveStateCache(
      db_.get(), nullptr, settings_.get(), nullptr,
      [](const std::map<std::string, bool>&, const engine::cache::ObjectRef&) {}, sharding_.get(),
      vorn::NewResourceTracking());
  if (auto st = live_->Init(); !st) return st;
  repo_clientset_ =
      reposerver::apiclient::NewRepoServerClientset(options_.repo_server, 0, {.disable_tls = true});
  auto kubectl = std::make_shared<engine::kubectl::KubectlCmd>(
      log::NewServiceLoggerAdapter(log::Default()), engine::tracing::Nop());
  std::shared_ptr<::vuvedu::cache::CacheClient> client = options_.state_cache_client;
  // A test that passes its own client can read the stored diffs and trees through it; otherwise
  // they stay in this process's memory.
  if (!client) client = std::make_shared<::vuvedu::cache::InMemoryCache>(1h);
  auto state_cache = std::make_shared<::vuvedu::cache::appstate::Cache>(
      ::vuvedu::cache::NewCache(std::move(client)), 1h);
  manager_ = controller::NewAppStateManager(
      db_.get(), kube.Client(), repo_clientset_.get(), options_.ns, kubectl, nullptr,
      settings_.get(), live_.get(), nullptr, state_cache, 1s, vorn::NewResourceTracking(),
      options_.persist_resource_health, 0s, false, {});

  auto projects = kube.Client()->Resource(kProjects).Namespace(options_.ns);
  // Created only when the lookup fails, so a "default" project that a test stored beforehand keeps
  // its own rules. The one made here allows any source, destination and cluster resource.
  if (!projects.Get(context::Background(), "default")) {
    auto made =
        projects.Create(context::Background(),
                        {{"apiVersion", "dovivudu.re/v1alpha1"},
                         {"kind", "AppProject"},
                         {"metadata", {{"name", "default"}, {"namespace", options_.ns}}},
                         {"spec",
                          {{"sourceRepos", {"*"}},
                           {"destinations", {{{"server", "*"}, {"namespace", "*"}}}},
                           {"clusterResourceWhitelist", {{{"group", "*"}, {"kind", "*"}}}}}}});
    if (!made)
      return errors::Fail(errors::Wrap(made.error(), "failed to store the default project"));
  }
  return {};
}

// Stores the cluster through db_, so Start must have run.
errors::Status AppController::RegisterCluster(const std::string& server, const std::string& name) {
  std::lock_guard lock(mu_);
  v1alpha1::Cluster cluster;
  cluster.server = server;
  cluster.name = name;
  auto made = db_->CreateCluster(context::Background(), cluster);
  if (!made) return errors::Fail(made.error());
  return {};
}

errors::Result<v1alpha1::Application> AppController::GetApp(const std::string& name,
                                                            const std::string& ns) {
  auto obj = options_.kube->Client()
                 ->Resource(kApplications)
                 .Namespace(ns)
                 .Get(context::Background(), name);
  if (!obj) return errors::Fail(obj.error());
  return codec::FromJSONValue<v1alpha1::Application>(*obj);
}

// Projects are read from the controller's own namespace, even for an application that lives in
// another one.
errors::Result<v1alpha1::AppProject> AppController::GetProject(const v1alpha1::Application& app) {
  auto obj = options_.kube->Client()
                 ->Resource(kProjects)
                 .Namespace(options_.ns)
                 .Get(context::Background(), app.spec.GetProject());
  if (!obj) return errors::Fail(obj.error());
  return codec::FromJSONValue<v1alpha1::AppProject>(*obj);
}

errors::Result<v1alpha1::Application> AppController::Refresh(const std::string& name,
                                                             const std::string& app_ns) {
  std::lock_guard lock(mu_);
  return RefreshLocked(name, app_ns.empty() ? options_.ns : app_ns);
}

// The caller holds mu_; SyncLocked and Loop come here with it already taken. An error before the
// last patch leaves the stored status and the refresh request as they were, though the state cache
// may have been written by then.
errors::Result<v1alpha1::Application> AppController::RefreshLocked(const std::string& name,
                                                                   const std::string& ns) {
  auto app = GetApp(name, ns);
  if (!app) return app;
  // Workloads get their finished status before the comparison, and the live cache must have seen
  // those updates, or the health result would rest on the older objects.
  if (options_.settle_workloads) {
    std::vector<ObjectKey> settled;
    for (const auto& obj : SettleWorkloads()) {
      settled.push_back({obj.value("apiVersion", ""), obj.value("kind", ""), kube::NamespaceOf(obj),
                         kube::NameOf(obj)});
    }
    if (auto st = WaitForCache(*app, settled); !st) return errors::Fail(st.error());
  }
  auto project = GetProject(*app);
  if (!project) return errors::Fail(project.error());
  v1alpha1::ApplicationSources sources = app->spec.GetSources();
  std::vector<std::string> revisions;
  // One revision for each source, in the same order, as the two lists are passed side by side.
  for (const auto& s : sources) revisions.push_back(s.target_revision);
  const bool multiple = app->spec.HasMultipleSources();
  // A hard refresh renders the manifests again instead of taking them from the cache.
  auto [refresh_type, refresh_requested] = app->IsRefreshRequested();
  const bool hard = refresh_requested && refresh_type == v1alpha1::kRefreshTypeHard;
  auto result =
      manager_->CompareAppState(*app, *project, revisions, sources, hard, false, {}, multiple);
  if (!result) return errors::Fail(result.error());
  const controller::comparisonResult& res = **result;
  app->status.sync = res.sync_status;
  app->status.health.status = res.health_status;
  // The old message belongs to an earlier health result and must not stay beside the new one.
  app->status.health.message.clear();
  app->status.resources = res.resources;
  const codec::Time now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  app->status.reconciled_at = now;
  app->status.observed_at = now;
  // An application with several sources records a list of types, one with a single source just one
  // type. ComparedStatus sends null for whichever field is empty.
  if (multiple) {
    app->status.source_types.assign(res.app_source_types.begin(), res.app_source_types.end());
  } else {
    app->status.source_type = res.app_source_type;
  }
  // What the API server reads of the comparison: each managed resource with its diff, the
  // states of core Secrets masked as the cluster's controller stores them.
  std::map<std::string, bool> sensitive;
  for (const auto& key : settings_->GetSensitiveAnnotations()) sensitive[key] = true;
  std::vector<v1alpha1::ResourceDiff> diffs;
  for (const auto& r : res.managed_resources) {
    std::optional<json> target, live;
    if (r.target) target = *r.target;
    if (r.live) live = *r.live;
    std::string normalized = r.diff->normalized_live, predicted = r.diff->predicted_live;
    // The core group is the empty string, so a kind named Secret in another API group is not
    // masked.
    if (r.group.empty() && r.kind == "Secret") {
      // Target and live are masked in one call, so the masking can take both sides into account.
      // The predicted and normalized states need a second call below, since they hold the same
      // data as text.
      auto masked = engine::diff::HideSecretData(target, live, sensitive);
      if (!masked) return errors::Fail(masked.error());
      std::tie(target, live) = std::move(*masked);
      // Text that is no JSON object, such as "null" for a missing side, becomes nullopt instead of
      // throwing, and the original text is then kept.
      auto state = [](const std::string& text) -> std::optional<json> {
        json parsed = json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
        return parsed;
      };
      auto masked_diff =
          engine::diff::HideSecretData(state(predicted), state(normalized), sensitive);
      if (!masked_diff) return errors::Fail(masked_diff.error());
      if (masked_diff->first) predicted = masked_diff->first->dump();
      if (masked_diff->second) normalized = masked_diff->second->dump();
    }
    // A side that does not exist is stored as the text "null": a resource not yet created has
    // live_state "null", one no longer in the manifests has target_state "null".
    diffs.push_back({.group = r.group,
                     .kind = r.kind,
                     .namespace_ = r.namespace_,
                     .name = r.name,
                     .target_state = target ? target->dump() : "null",
                     .live_state = live ? live->dump() : "null",
                     .diff = "",
                     .hook = r.hook,
                     .normalized_live_state = std::move(normalized),
                     .predicted_live_state = std::move(predicted),
                     .resource_version = r.resource_version,
                     .modified = r.diff->modified});
  }
  // Diffs and tree go to the cache before the status patch, so whoever sees the new status can
  // already read the data that belongs to it.
  if (auto st = manager_->cache->SetAppManagedResources(app->InstanceName(options_.ns), &diffs);
      !st) {
    return errors::Fail(st.error());
  }
  if (auto st = PublishTree(*app, res); !st) return errors::Fail(st.error());
  json patch = {{"status", ComparedStatus(*app)}};
  // Null removes the annotation. Without this the request would stay on the application, and each
  // later pass would take it up again, with a hard one rendering the manifests every time.
  if (refresh_requested) {
    patch["metadata"]["annotations"][std::string(common::kAnnotationKeyRefresh)] = nullptr;
  }
  if (auto st = Patch(*options_.kube, kApplications, ns, name, patch); !st) {
    return errors::Fail(st.error());
  }
  // This is the copy read at the start with the new status filled in, not the object as stored
  // after the patch; its metadata, a refresh annotation included, is from before.
  return app;
}

// Builds the tree from two kinds of root: live resources, whose hierarchy is walked in the cluster
// cache, and targets not yet created, which become bare nodes. A hook that is not live gets no
// node.
errors::Status AppController::PublishTree(const v1alpha1::Application& app,
                                          const controller::comparisonResult& result) {
  v1alpha1::ApplicationTree tree;
  std::vector<engine::cache::ResourceKey> keys;
  for (const auto& r : result.managed_resources) {
    if (r.live) {
      keys.push_back(engine::kube::NewResourceKey(r.group, r.kind, r.namespace_, r.name));
    } else if (r.target && !r.hook) {
      tree.nodes.push_back({.resource_ref = {.group = r.group,
                                             .version = r.version,
                                             .kind = r.kind,
                                             .namespace_ = r.namespace_,
                                             .name = r.name}});
    }
  }
  // With nothing live the destination is not looked up, so an application whose resources are all
  // missing still gets its tree.
  if (!keys.empty()) {
    auto cluster = vorn::GetDestinationCluster(context::Background(), app.spec.destination, *db_);
    if (!cluster) return errors::Fail(cluster.error());
    auto walked = live_->IterateHierarchyV2(
        *cluster, keys, [&](const v1alpha1::ResourceNode& node, const std::string&) {
          tree.nodes.push_back(node);
          return true;
        });
    if (!walked) return walked;
  }
  tree.Normalize();
  return manager_->cache->SetAppResourcesTree(app.InstanceName(options_.ns), &tree);
}

errors::Result<v1alpha1::OperationState> AppController::Sync(const std::string& name,
                                                             const std::string& app_ns) {
  std::lock_guard lock(mu_);
  return SyncLocked(name, app_ns.empty() ? options_.ns : app_ns);
}

errors::Result<v1alpha1::OperationState> AppController::SyncWith(const std::string& name,
                                                                 const v1alpha1::Operation& op,
                                                                 const std::string& app_ns) {
  // Held across both the patch and the sync, so Loop cannot pick up the new operation in between.
  std::lock_guard lock(mu_);
  const std::string ns = app_ns.empty() ? options_.ns : app_ns;
  if (auto st =
          Patch(*options_.kube, kApplications, ns, name, {{"operation", codec::ToJSONValue(op)}});
      !st) {
    return errors::Fail(st.error());
  }
  return SyncLocked(name, ns);
}

// Runs the stored operation step by step, saving its state after each step, and returns the final
// state. The caller holds mu_. The operation may end as failed and still be returned as a value;
// an error means that the run itself broke off.
errors::Result<v1alpha1::OperationState> AppController::SyncLocked(const std::string& name,
                                                                   const std::string& ns) {
  auto app = GetApp(name, ns);
  if (!app) return errors::Fail(app.error());
  if (!app->operation) return errors::Fail("application {} has no operation", name);
  auto project = GetProject(*app);
  if (!project) return errors::Fail(project.error());

  v1alpha1::OperationState state;
  const auto& previous = app->status.operation_state;
  // Resumes only when the saved state belongs to this same operation and is unfinished. A
  // completed state, or one of a different operation, gives way to a new one in the running phase.
  if (previous && previous->operation == *app->operation &&
      !synccommon::Completed(previous->phase)) {
    state = *previous;  // resume the operation where an earlier run left it
  } else {
    state.operation = *app->operation;
    state.phase = std::string(synccommon::kOperationRunning);
    state.started_at =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  for (int step = 0;; ++step) {
    // With max_sync_steps at 3, steps 0, 1 and 2 run and the fourth round returns the error. The
    // operation and its saved state stay on the application, so a later sync resumes there.
    if (step >= options_.max_sync_steps) {
      return errors::Fail("the operation of {} did not complete in {} steps", name, step);
    }
    // Advances `state` in place; its phase afterwards decides whether another step follows.
    manager_->SyncAppState(*app, *project, state);
    json patch = {{"status", {{"operationState", codec::ToJSONValue(state)}}}};
    const bool done = synccommon::Completed(state.phase);
    if (done) {
      state.finished_at =
          std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
      // Encoded again because the copy made above lacks finished_at. Removing "operation" in the
      // same patch means no reader sees a finished state with the operation still pending, and
      // Loop does not run it twice.
      patch["status"]["operationState"] = codec::ToJSONValue(state);
      patch["operation"] = nullptr;
    }
    if (auto st = Patch(*options_.kube, kApplications, ns, name, patch); !st) {
      return errors::Fail(st.error());
    }
    // Marks new jobs and hook pods as finished and workloads as ready, so that a step waiting on
    // them can go on. It comes after the step because that is when they have been created.
    if (options_.settle_workloads) SettleWorkloads();
    if (done) break;
    // A termination requested meanwhile reaches the next step.
    if (auto fresh = GetApp(name, ns); fresh) {
      if (fresh->status.operation_state &&
          fresh->status.operation_state->phase == synccommon::kOperationTerminating) {
        state.phase = std::string(synccommon::kOperationTerminating);
      }
      // The next step works on the reread application but with the state held here. When the read
      // fails, the loop goes on with the copy it has.
      fresh->status.operation_state = state;
      *app = std::move(*fresh);
    }
  }
  // Rebuilds each apiVersion from group and version: "apps" and "v1" give "apps/v1", the empty
  // core group gives just "v1".
  std::vector<ObjectKey> synced;
  if (state.sync_result) {
    for (const auto& r : state.sync_result->resources) {
      synced.push_back(
          {r.group.empty() ? r.version : r.group + "/" + r.version, r.kind, r.namespace_, r.name});
    }
  }
  // The refresh compares against the live cache, which follows the cluster with a delay. Without
  // the wait it could report resources just applied as missing or out of sync. If the wait or the
  // refresh fails, the caller gets that error although the operation itself has completed.
  if (auto st = WaitForCache(*app, synced); !st) return errors::Fail(st.error());
  if (auto refreshed = RefreshLocked(name, ns); !refreshed) return errors::Fail(refreshed.error());
  return state;
}

// Polls until the cache holds each object at the resource version the fake server stores. An
// absent object counts as "" on both sides: after a deletion the wait ends once the cache has
// dropped it too, and an object never created needs no wait.
errors::Status AppController::WaitForCache(const v1alpha1::Application& app,
                                           const std::vector<ObjectKey>& keys) {
  if (keys.empty()) return {};
  // Without a reachable destination there is nothing to wait for: the comparison reports it.
  auto cluster = vorn::GetDestinationCluster(context::Background(), app.spec.destination, *db_);
  if (!cluster) return {};
  auto cache = live_->GetClusterCache(*cluster);
  if (!cache) return {};
  fakekube::Api& api = options_.kube->api();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    bool caught_up = true;
    for (const auto& k : keys) {
      // Read again in every round, since the object may change during the wait; the cache must
      // match the latest version, not the one from the start.
      json stored = api.Get(k.api_version, k.kind, k.ns, k.name);
      auto gv = kube::ParseGroupVersion(k.api_version);
      auto key = engine::kube::NewResourceKey(gv.group, k.kind, k.ns, k.name);
      auto found = (*cache)->FindResources(k.ns, {[&key](const engine::cache::Resource& res) {
                                             return res.GetResourceKey() == key;
                                           }});
      std::string cached = found.empty() ? "" : found.begin()->second->resource_version;
      std::string want = stored.is_null() ? "" : kube::ResourceVersionOf(stored);
      if (cached != want) {
        // One lagging object is enough to try again, and the next round checks all keys afresh.
        caught_up = false;
        break;
      }
    }
    if (caught_up) return {};
    // Tested only after a failed comparison, so a cache that has caught up succeeds even past the
    // 60 seconds.
    if (std::chrono::steady_clock::now() > deadline) {
      return errors::Fail("the live state cache did not catch up with the cluster");
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Plays the part of the workload controllers and the kubelet: it writes the status that finished
// rollouts, jobs and pods would have. It covers the objects in the whole fake cluster, not just
// one application's, and returns those it changed, as the server stored them.
std::vector<json> AppController::SettleWorkloads() {
  fakekube::Api& api = options_.kube->api();
  auto client = options_.kube->Client();
  std::vector<json> changed;
  auto update_status = [&](const json& obj, const kube::GroupVersionResource& gvr, json status) {
    // An equal status is not written, so a settled cluster gets no new resource versions and a
    // repeated call returns an empty list.
    if (obj.value("status", json::object()) == status) return;
    json copy = obj;
    copy["status"] = std::move(status);
    auto updated = client->Resource(gvr)
                       .Namespace(kube::NamespaceOf(obj))
                       .UpdateStatus(context::Background(), copy);
    if (updated) changed.push_back(std::move(*updated));
  };
  for (const auto& [resource, gvr] :
       {std::pair{"deployments.apps", kube::GroupVersionResource{"apps", "v1", "deployments"}},
        std::pair{"statefulsets.apps", kube::GroupVersionResource{"apps", "v1", "statefulsets"}},
        std::pair{"replicasets.apps", kube::GroupVersionResource{"apps", "v1", "replicasets"}}}) {
    for (const auto& obj : api.List(resource)) {
      // Kubernetes defaults replicas to 1 when the spec leaves it out. A workload scaled to 0 gets
      // counts of 0 and is settled as well.
      int64_t replicas = obj.contains("spec") ? obj["spec"].value("replicas", 1) : 1;
      json status = obj.value("status", json::object());
      // Health checks treat a status as outdated while observedGeneration is behind the object's
      // generation, so the two must match.
      status["observedGeneration"] = obj["metadata"].value("generation", 1);
      status["replicas"] = replicas;
      status["updatedReplicas"] = replicas;
      status["readyReplicas"] = replicas;
      status["availableReplicas"] = replicas;
      if (std::string(resource) == "statefulsets.apps") {
        status["currentReplicas"] = replicas;
        // Equal current and update revisions mark the rollout as complete; "r1" serves when the
        // set has no revision yet.
        status["currentRevision"] = status.value("updateRevision", "r1");
        status["updateRevision"] = status["currentRevision"];
      }
      update_status(obj, gvr, std::move(status));
    }
  }
  for (const auto& obj : api.List("daemonsets.apps")) {
    json status = obj.value("status", json::object());
    status["observedGeneration"] = obj["metadata"].value("generation", 1);
    // Each count is 1, as on a cluster with a single node.
    for (const char* key : {"desiredNumberScheduled", "currentNumberScheduled",
                            "updatedNumberScheduled", "numberAvailable", "numberReady"}) {
      status[key] = 1;
    }
    update_status(obj, {"apps", "v1", "daemonsets"}, std::move(status));
  }
  for (const auto& job : api.List("jobs.batch")) {
    // A job that has already ended keeps its result, so a test can store a failed one and it stays
    // failed.
    if (HasCondition(job, "Complete") || HasCondition(job, "Failed")) continue;
    json status = job.value("status", json::object());
    status["succeeded"] = 1;
    status["conditions"] = {{{"type", "Complete"}, {"status", "True"}}};
    update_status(job, {"batch", "v1", "jobs"}, std::move(status));
  }
  for (const auto& pod : api.List("pods")) {
    json status = pod.value("status", json::object());
    // A phase that is already set stays, which lets a test choose its own, such as a failed pod.
    if (status.contains("phase")) continue;
    // A sync waits for a hook pod to end, so it goes straight to Succeeded; an ordinary pod counts
    // as healthy when it is running and ready.
    if (engine::sync::hook::IsHook(pod)) {
      status["phase"] = "Succeeded";
    } else {
      status["phase"] = "Running";
      status["conditions"] = {{{"type", "Ready"}, {"status", "True"}}};
    }
    update_status(pod, {"", "v1", "pods"}, std::move(status));
  }
  return changed;
}

void AppController::Run(std::chrono::milliseconds interval) {
  // Ends an earlier loop first: assigning to a std::thread that is still joinable terminates the
  // program. stop_ is cleared after that, or the old loop might not end.
  Stop();
  stop_ = false;
  loop_ = std::thread([this, interval] { Loop(interval); });
}

// Returns once the application in progress is done. It must not be called with mu_ held, because
// the loop needs that lock to finish its pass. Calling it with no loop running does no harm.
void AppController::Stop() {
  stop_ = true;
  if (loop_.joinable()) loop_.join();
}

void AppController::Loop(std::chrono::milliseconds interval) {
  while (!stop_) {
    {
      // Held for the whole pass and released before the sleep, so a direct Refresh or Sync waits
      // for the pass to end.
      std::lock_guard lock(mu_);
      auto apps = options_.kube->Client()
                      ->Resource(kApplications)
                      .Namespace(options_.ns)
                      .List(context::Background());
      // When the list fails, this pass is skipped and the next one tries again.
      if (apps) {
        for (const auto& item : (*apps)["items"]) {
          if (stop_) break;
          const std::string name = kube::NameOf(item);
          const std::string ns = kube::NamespaceOf(item);
          std::optional<errors::Error> failure;
          // A pending operation is synced, which ends with a refresh anyway; an application
          // without one is just refreshed.
          if (item.contains("operation") && !item["operation"].is_null()) {
            if (auto done = SyncLocked(name, ns); !done) failure = done.error();
          } else if (auto done = RefreshLocked(name, ns); !done) {
            failure = done.error();
          }
          // One application's failure is logged and does not keep the others from their turn.
          if (failure) log::Warnf("test controller: %s: %s", name, failure->message());
        }
      }
    }
    // Sleeps in slices of 10 ms so that Stop need not wait out a long interval. The total rounds
    // up: 25 ms takes three slices, and an interval of 0 does not sleep at all.
    for (auto waited = 0ms; waited < interval && !stop_; waited += 10ms) {
      std::this_thread::sleep_for(10ms);
    }
  }
}

}  // namespace vuvedu::testappcontroller
