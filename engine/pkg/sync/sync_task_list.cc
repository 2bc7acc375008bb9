// Building the task list of a step, and access to single task objects.
#include <algorithm>
#include <cctype>
#include <thread>

#include "engine/pkg/sync/hook/hook.h"
#include "engine/pkg/sync/resource/resource.h"
#include "engine/pkg/sync/sync_context_impl.h"
#include "engine/pkg/utils/kube/kube.h"
#include "platform/kube/status.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::sync {
namespace {

// Accepts null and requires the core group, so a custom resource of kind Namespace does not count
// as the namespace itself.
bool IsNamespaceWithName(const nlohmann::json* object, std::string_view name) {
  if (object == nullptr) return false;
  auto gvk = vuvedu::kube::GroupVersionKindOf(*object);
  return gvk.group.empty() && gvk.kind == "Namespace" && vuvedu::kube::NameOf(*object) == name;
}

// Checks the type of each member before comparing, so a malformed definition counts as no match
// and does not throw. The version is not compared.
bool IsCRDOfGroupKind(const nlohmann::json& object, std::string_view group, std::string_view kind) {
  if (!kube::IsCRD(object)) return false;
  auto spec = object.find("spec");
  if (spec == object.end() || !spec->is_object()) return false;
  auto g = spec->find("group");
  auto names = spec->find("names");
  if (g == spec->end() || !g->is_string() || names == spec->end() || !names->is_object()) {
    return false;
  }
  auto k = names->find("kind");
  return k != names->end() && k->is_string() && *g == group && *k == kind;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Default back-off of the client library: 5 attempts, 10 ms apart, up to 10 % extra.
template <typename Fn, typename Retry>
auto RetryOnError(Fn fn, Retry retriable) {
  // Makes one call and at most four retries, sleeping 11, 10, 11 and 10 ms on the calling thread,
  // 42 ms in all. Success or a non-retriable error ends it at once; otherwise the last result is
  // returned.
  auto result = fn();
  for (int attempt = 1; attempt < 5 && !result && retriable(result.error()); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + attempt % 2));
    result = fn();
  }
  return result;
}

}  // namespace

// Tells whether this sync itself brings the definition of a kind, in which case the server's not
// knowing the kind yet is expected.
bool SyncContextImpl::HasCRDOfGroupKind(std::string_view group, std::string_view kind) const {
  for (const auto& h : hooks) {
    if (IsCRDOfGroupKind(h, group, kind)) return true;
  }
  for (const auto& [_, r] : resources) {
    if (r.target && IsCRDOfGroupKind(*r.target, group, kind)) return true;
  }
  return false;
}

ObjectPtr SyncContextImpl::LiveObj(const nlohmann::json& target) const {
  // Keys sort by group, kind, namespace, name: the candidates sharing group and kind are one
  // range, searched for the name in the two namespaces that can match.
  kube::ResourceKey want = kube::GetResourceKey(target);
  // The empty namespace is tried first because GetSyncTasks fills in a namespace even on
  // cluster-scoped targets, whose live objects have none. The result can be null even on a match,
  // when the resource has no live object.
  for (const std::string& ns : {std::string(), want.namespace_}) {
    auto it = resources.find(kube::NewResourceKey(want.group, want.kind, ns, want.name));
    if (it != resources.end()) return it->second.live;
    // With no namespace wanted, the second lookup would repeat the first.
    if (want.namespace_.empty()) break;
  }
  return nullptr;
}

// Returns the list unchanged when a hook or a target already declares the namespace, since that
// manifest takes precedence. Otherwise it may add one PreSync task, so the namespace comes before
// the Sync phase.
SyncTasks SyncContextImpl::AutoCreateNamespace(SyncTasks tasks) {
  for (const auto& h : hooks) {
    if (IsNamespaceWithName(&h, namespace_)) return tasks;
  }
  for (const auto& [_, r] : resources) {
    if (r.target && IsNamespaceWithName(&*r.target, namespace_)) return tasks;
  }
  nlohmann::json managed = {
      {"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", namespace_}}}};
  auto task = std::make_shared<SyncTask>();
  task->phase = common::kSyncPhasePreSync;
  // Turns an error into a failed task in the list, so the failure shows up as a result of the
  // sync. It captures by reference and therefore uses the manifest as it stands when called.
  auto add_failed = [&](const errors::Error& err) {
    task->target_obj = NewObject(managed);
    task->live_obj.reset();
    SetResourceResult(*task, common::kResultSyncFailed, common::kOperationError, err.message());
    tasks.Add(task);
    return tasks;
  };
  auto live = kubectl->GetResource(context::Background(), config,
                                   vuvedu::kube::GroupVersionKindOf(managed), namespace_, "");
  if (live) {
    // Must be set before ResultKey() is called: the task has no target yet, so obj() reads the
    // live object.
    task->live_obj = NewObject(std::move(*live));
    // Logs only while no result is recorded for this task, which keeps repeated passes over the
    // same sync quiet.
    if (!sync_res.contains(task->ResultKey()))
      log.Info("Namespace already exists", "namespace", namespace_);
  } else if (!vuvedu::kube::IsNotFound(live.error())) {
    return add_failed(errors::Wrap(live.error(), "namespace auto creation failed"));
  }
  // The live pointer is null when the namespace was not found. The returned bool decides whether a
  // task is added; false leaves the list as it was.
  auto create = sync_namespace(managed, task->live_obj.get());
  if (!create) return add_failed(errors::Wrap(create.error(), "namespaceModifier error"));
  if (*create) {
    task->target_obj = NewObject(std::move(managed));
    tasks.Add(task);
  }
  return tasks;
}

// Rebuilds the tasks from resources and hooks: namespaces are filled in, live objects matched,
// kinds checked with the server, prune waves rearranged, the list sorted and earlier results
// restored. The steps depend on this order. The bool is false when the kind lookup or permission
// check failed for some task.
std::pair<SyncTasks, bool> SyncContextImpl::GetSyncTasks() {
  SyncTasks resource_tasks;
  for (const auto& [key, r] : resources) {
    if (resources_filter && !resources_filter(key, r.target.get(), r.live.get())) {
      log.V(1).Info("Skipping", "group", key.group, "kind", key.kind, "name", key.name);
      continue;
    }
    // Relies on each resource having a target or a live object; with neither, this would
    // dereference null.
    const nlohmann::json& obj = r.target ? *r.target : *r.live;
    // Hooks found among the resources get no task here, because hook tasks are built from the
    // separate hooks list below.
    if (hook::IsHook(obj)) {
      log.V(1).Info("Skipping hook", "group", key.group, "kind", key.kind, "namespace",
                    key.namespace_, "name", key.name);
      continue;
    }
    for (const auto& phase : SyncPhases(obj)) {
      auto task = std::make_shared<SyncTask>();
      task->phase = phase;
      task->target_obj = r.target;
      task->live_obj = r.live;
      resource_tasks.Add(std::move(task));
    }
  }
  if (log.V(1).Enabled())
    log.V(1).Info("Tasks from managed resources", "resourceTasks", resource_tasks.String());

  SyncTasks hook_tasks;
  if (!skip_hooks) {
    // Taken from the start of the sync and not from the current time, so a generated hook name is
    // the same on each call and its stored result can be found again.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(started_at.time_since_epoch());
    for (const auto& h : hooks) {
      for (const auto& phase : SyncPhases(h)) {
        nlohmann::json copy = h;
        auto& md = vuvedu::kube::MutableMetadata(copy);
        if (vuvedu::kube::NameOf(copy).empty()) {
          // A revision of up to 7 characters is used whole, a longer one is cut to 7: "abcdef0123"
          // gives "abcdef0". Revision, phase and start time together make the name differ between
          // phases of one hook and between syncs.
          std::string rev = revision.size() < 8 ? revision : revision.substr(0, 7);
          md["name"] =
              jsonread::String(md, "generateName") +
              Lower(gofmt::Sprintf("%s-%s-%d", rev, phase, static_cast<int64_t>(seconds.count())));
        }
        // The finalizer makes Kubernetes keep a deleted hook until RemoveHookFinalizer takes it
        // off. The check avoids adding it twice.
        if (!hook::HasHookFinalizer(copy)) {
          if (!md.contains("finalizers") || !md["finalizers"].is_array()) {
            md["finalizers"] = nlohmann::json::array();
          }
          md["finalizers"].push_back(common::kHookFinalizer);
        }
        auto task = std::make_shared<SyncTask>();
        task->phase = phase;
        task->target_obj = NewObject(std::move(copy));
        hook_tasks.Add(std::move(task));
      }
    }
    if (log.V(1).Enabled()) log.V(1).Info("tasks from hooks", "hookTasks", hook_tasks.String());
  }

  SyncTasks tasks = resource_tasks;
  tasks.Append(hook_tasks);
  // Cluster-scoped targets get the namespace too, as their scope is not known yet. This runs
  // before AutoCreateNamespace, so the Namespace task added there keeps its metadata without one.
  // Objects are shared and const, hence the copy.
  for (const auto& t : tasks) {
    if (t->target_obj && vuvedu::kube::NamespaceOf(*t->target_obj).empty()) {
      nlohmann::json copy = *t->target_obj;
      vuvedu::kube::MutableMetadata(copy)["namespace"] = namespace_;
      t->target_obj = NewObject(std::move(copy));
    }
  }
  if (sync_namespace && !namespace_.empty()) tasks = AutoCreateNamespace(std::move(tasks));
  for (const auto& t : tasks) {
    // Comes after the namespaces are filled in, because the lookup key contains the namespace. It
    // mainly serves hooks, whose tasks start without a live object.
    if (t->target_obj && !t->live_obj) t->live_obj = LiveObj(*t->target_obj);
  }

  bool valid = true;
  std::map<vuvedu::kube::GroupVersionKind, vuvedu::kube::APIResource> found;
  for (const auto& t : tasks) {
    auto gvk = t->GroupVersionKind();
    // A placeholder that both branches below overwrite.
    errors::Result<vuvedu::kube::APIResource> res = std::unexpected(errors::Error(""));
    if (auto it = found.find(gvk); it != found.end()) {
      res = it->second;
    } else {
      res = RetryOnError(
          [&] {
            return kube::ServerResourceForGroupVersionKind(context::Background(), *disco, gvk,
                                                           "get");
          },
          [](const errors::Error& e) { return vuvedu::kube::IsUnauthorized(e); });
      // Only successes are cached, so a kind that failed is looked up again for the next task
      // using it.
      if (res) found[gvk] = *res;
    }
    if (!res) {
      // An unknown kind is tolerated only if the context allows it, the target's annotation asks
      // for it, or the sync brings the definition. The task then goes on without a dry run, and
      // the permission check is skipped since there is no API resource to pass to it.
      if (vuvedu::kube::IsNotFound(res.error()) &&
          (skip_dry_run_on_missing_resource ||
           (t->target_obj &&
            resource::HasAnnotationOption(*t->target_obj, common::kAnnotationSyncOptions,
                                          "SkipDryRunOnMissingResource=true")) ||
           HasCRDOfGroupKind(t->Group(), t->Kind()))) {
        t->skip_dry_run = true;
        log.V(1).Info("Skip dry-run for custom resource");
        continue;
      }
      SetResourceResult(*t, common::kResultSyncFailed, "", res.error().message());
      // The loop goes on after a failure, so one pass reports every task that fails and not just
      // the first.
      valid = false;
      continue;
    }
    if (permission_validator) {
      if (auto err = permission_validator(t->obj(), *res)) {
        SetResourceResult(*t, common::kResultSyncFailed, "", err->message());
        valid = false;
      }
    }
  }

  // Prunes run in the reverse order of creation.
  std::map<int64_t, std::vector<TaskPtr>> prunes_by_wave;
  for (const auto& t : tasks) {
    if (t->IsPrune()) prunes_by_wave[t->Wave()].push_back(t);
  }
  std::vector<int64_t> waves;
  for (const auto& [w, _] : prunes_by_wave) waves.push_back(w);
  // Mirrors the waves end to end: prunes in waves 1, 2 and 5 become 5, 2 and 1, the middle one
  // staying put. The tasks were grouped beforehand, so overriding a wave here cannot move a task
  // into another group.
  for (size_t i = 0; i < waves.size() / 2; ++i) {
    int64_t lo = waves[i], hi = waves[waves.size() - 1 - i];
    for (auto& t : prunes_by_wave[lo]) t->wave_override = hi;
    for (auto& t : prunes_by_wave[hi]) t->wave_override = lo;
  }

  // The last wave of the Sync phase is read only when some prune runs after it.
  std::optional<int64_t> last;
  for (const auto& t : tasks) {
    // A prune has no target, so its live object must be set for the annotation to be read.
    if (!t->IsPrune() ||
        !(prune_last || resource::HasAnnotationOption(*t->live_obj, common::kAnnotationSyncOptions,
                                                      "PruneLast=true"))) {
      continue;
    }
    // Computed once, before the first override is written. Recomputing it would count prunes
    // already moved and push each further one a wave later.
    if (!last) {
      // Starting at 0 keeps the result from going negative: with Sync waves -3 and -1 the last
      // prunes land in wave 1, not 0.
      last = 0;
      for (const auto& s : tasks) {
        if (s->phase == common::kSyncPhaseSync) last = std::max(*last, s->Wave());
      }
    }
    t->wave_override = *last + 1;
  }

  // The waves must be final here, since sorting reads them and copies them onto Namespaces and
  // definitions it pulls forward.
  tasks.Sort();
  if (sync_res.empty()) return {tasks, valid};
  // Results are restored after sorting because Sort can change a task's phase, which is part of
  // ResultKey().
  for (const auto& t : tasks) {
    if (auto it = sync_res.find(t->ResultKey()); it != sync_res.end()) {
      t->sync_status = it->second.status;
      t->operation_state = it->second.hook_phase;
      t->message = it->second.message;
    }
  }
  return {tasks, valid};
}

// Looks the kind up for the given verb and binds the client to the task's namespace. The
// apiVersion comes from obj(), so the target's version is used when there is a target.
errors::Result<vuvedu::kube::ResourceClient> SyncContextImpl::GetResourceIf(const SyncTask& task,
                                                                            std::string_view verb) {
  auto res = kube::ServerResourceForGroupVersionKind(context::Background(), *disco,
                                                     task.GroupVersionKind(), verb);
  if (!res) return std::unexpected(errors::Wrap(res.error(), "failed to get api resource"));
  auto gvr = kube::ToGroupVersionResource(jsonread::String(task.obj(), "apiVersion"), *res);
  return kube::ToResourceInterface(*dynamic_if, *res, gvr, task.Namespace());
}

// A missing object comes back as an error and not as an empty optional, so callers test it with
// IsNotFound.
errors::Result<std::optional<nlohmann::json>> SyncContextImpl::GetResource(const SyncTask& task) {
  if (log.V(1).Enabled()) log.V(1).Info("Getting resource", "task", task.String());
  auto client = GetResourceIf(task, "get");
  if (!client) return std::unexpected(client.error());
  auto obj = client->Get(context::Background(), task.Name());
  if (!obj) return std::unexpected(errors::Wrap(obj.error(), "failed to get resource"));
  return std::optional<nlohmann::json>(std::move(*obj));
}

errors::Status SyncContextImpl::UpdateResource(const SyncTask& task) {
  if (log.V(1).Enabled()) log.V(1).Info("Updating resource", "task", task.String());
  auto client = GetResourceIf(task, "update");
  if (!client) return std::unexpected(client.error());
  // Sends the live object, not the target, so live_obj must be set and already hold the change.
  auto obj = client->Update(context::Background(), *task.live_obj);
  if (!obj) return std::unexpected(errors::Wrap(obj.error(), "failed to update resource"));
  return {};
}

errors::Status SyncContextImpl::DeleteResource(const SyncTask& task) {
  if (log.V(1).Enabled()) log.V(1).Info("Deleting resource", "task", task.String());
  auto client = GetResourceIf(task, "delete");
  if (!client) return std::unexpected(client.error());
  auto st = client->Delete(context::Background(), task.Name(), GetDeleteOptions());
  if (!st) return std::unexpected(errors::Wrap(st.error(), "failed to delete resource"));
  return {};
}

// Works on a copy of the live object and stores it back in the task. Without a live object, or
// without the finalizer, it succeeds without contacting the server.
errors::Status SyncContextImpl::RemoveHookFinalizer(SyncTask& task) {
  if (!task.live_obj) return {};
  return RetryOnError(
      [&]() -> errors::Status {
        const nlohmann::json* found = vuvedu::kube::MetadataField(*task.live_obj, "finalizers");
        if (!found || !found->is_array()) return {};
        auto it = std::find(found->begin(), found->end(), nlohmann::json(common::kHookFinalizer));
        if (it == found->end()) return {};
        nlohmann::json copy = *task.live_obj;
        auto& fin = copy["metadata"]["finalizers"];
        // The index found in the original is valid in the copy, as both hold the same array.
        fin.erase(fin.begin() + (it - found->begin()));
        // Must precede the update, which sends live_obj. It can release the object that found and
        // it point into, so neither may be used from here on.
        task.live_obj = NewObject(std::move(copy));
        auto st = UpdateResource(task);
        if (st) return {};
        if (vuvedu::kube::IsConflict(st.error())) {
          log.V(1).Info("Retrying hook finalizer removal due to conflict on update");
          auto fresh = GetResource(task);
          if (!fresh) {
            if (vuvedu::kube::IsNotFound(fresh.error())) {
              log.V(1).Info("Resource is already deleted");
              return {};
            }
            return std::unexpected(errors::Wrap(fresh.error(), "failed to get resource"));
          }
          // The conflict means the object changed on the server in the meantime. The fresh object
          // replaces the stale one, and returning the conflict error makes RetryOnError run this
          // again on it.
          task.live_obj = NewObject(std::move(**fresh));
          return std::unexpected(errors::Wrap(st.error(), "failed to update resource"));
        }
        if (vuvedu::kube::IsNotFound(st.error())) {
          log.V(1).Info("Resource is already deleted");
          return {};
        }
        return std::unexpected(errors::Wrap(st.error(), "failed to update resource"));
      },
      [](const errors::Error& e) { return vuvedu::kube::IsConflict(e); });
}

void SyncContextImpl::DeleteHooks(const SyncTasks& tasks) {
  for (const auto& t : tasks) {
    auto st = DeleteResource(*t);
    // An object that is already gone counts as deleted. Other failures are recorded on the task,
    // and the loop goes on to the remaining hooks.
    if (!st && !vuvedu::kube::IsNotFound(st.error())) {
      SetResourceResult(*t, t->sync_status, common::kOperationError,
                        "failed to delete resource: " + st.error().message());
    }
  }
}

// Ends the hooks that are still running and records a final result for each. A failure on one hook
// does not stop the others; false is returned if fetching, finalizer removal or deletion failed
// for some hook.
bool SyncContextImpl::TerminateHooksPreemptively(const SyncTasks& tasks) {
  bool success = true;
  for (const auto& t : tasks) {
    if (!t->IsHook() || !t->Running()) continue;
    if (!t->live_obj) {
      auto got = GetResource(*t);
      if (!got && !vuvedu::kube::IsNotFound(got.error())) {
        SetResourceResult(*t, t->sync_status, common::kOperationError,
                          "Failed to get live resource: " + got.error().message());
        success = false;
        continue;
      }
      if (got) t->live_obj = NewObject(std::move(**got));
    }
    // The server no longer has the hook, so there is nothing to delete and it is closed as
    // succeeded.
    if (!t->live_obj) {
      SetResourceResult(*t, t->sync_status, common::kOperationSucceeded, "Terminated");
      continue;
    }
    auto hook_phase = GetOperationPhase(*t->live_obj);
    // Unknown health does not stop the work: below, the hook is deleted like one that is still
    // running.
    if (!hook_phase) {
      SetResourceResult(*t, t->sync_status, common::kOperationError,
                        "Failed to get hook health: " + hook_phase.error().message());
    }
    // Comes before the deletion because Kubernetes would otherwise keep the object in a deleting
    // state until the finalizer is gone.
    if (auto st = RemoveHookFinalizer(*t); !st) {
      SetResourceResult(*t, t->sync_status, common::kOperationError,
                        "Failed to remove hook finalizer: " + st.error().message());
      success = false;
      continue;
    }
    // A hook that has completed is left in the cluster unless its policy asks for deletion on
    // failure.
    if (!hook_phase || common::Running(hook_phase->phase) ||
        t->HasHookDeletePolicy(common::kHookDeletePolicyHookFailed)) {
      auto st = DeleteResource(*t);
      if (!st && !vuvedu::kube::IsNotFound(st.error())) {
        SetResourceResult(*t, t->sync_status, common::kOperationFailed,
                          "Failed to delete: " + st.error().message());
        success = false;
        continue;
      }
    }
    // A hook that finished on its own keeps its real outcome. Otherwise it is marked failed,
    // except when an error was recorded above, whose message must not be overwritten.
    if (hook_phase && common::Completed(hook_phase->phase)) {
      SetResourceResult(*t, t->sync_status, hook_phase->phase, hook_phase->message);
    } else if (t->operation_state != common::kOperationError) {
      SetResourceResult(*t, t->sync_status, common::kOperationFailed, "Terminated");
    }
  }
  return success;
}

}  // namespace vuvedu::engine::sync
