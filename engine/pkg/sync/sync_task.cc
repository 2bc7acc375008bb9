/*
 * Works out phase, wave, identity and delete decisions for a sync task from its Kubernetes object,
 * and orders and queries lists of such tasks. SyncTask reads through obj(), which prefers the
 * target over the live object, so replacing either pointer can change the answers. SyncTasks::Sort
 * ranks by phase, wave, kind and name, then lets AdjustDeps move Namespaces and custom resource
 * definitions ahead of the tasks that need them, rewriting their phase and wave. Lists hold shared
 * pointers, so Filter, Split and Find hand out the same tasks, not copies. Phase(), Wave() and
 * their Last counterparts read the list's ends and describe its range only after Sort.
 */
#include "engine/pkg/sync/sync_task.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "engine/pkg/sync/hook/hook.h"
#include "engine/pkg/sync/syncwaves/syncwaves.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::engine::sync {
namespace {

// The position in this array is the rank, so moving an entry changes the order in which objects
// are applied.
constexpr std::string_view kKindOrder[] = {
    "Namespace",
    "NetworkPolicy",
    "ResourceQuota",
    "LimitRange",
    "PodSecurityPolicy",
    "PodDisruptionBudget",
    "ServiceAccount",
    "Secret",
    "SecretList",
    "ConfigMap",
    "StorageClass",
    "PersistentVolume",
    "PersistentVolumeClaim",
    "CustomResourceDefinition",
    "ClusterRole",
    "ClusterRoleList",
    "ClusterRoleBinding",
    "ClusterRoleBindingList",
    "Role",
    "RoleList",
    "RoleBinding",
    "RoleBindingList",
    "Service",
    "DaemonSet",
    "Pod",
    "ReplicationController",
    "ReplicaSet",
    "Deployment",
    "HorizontalPodAutoscaler",
    "StatefulSet",
    "Job",
    "CronJob",
    "IngressClass",
    "Ingress",
    "APIService",
};
constexpr int kKindCount = static_cast<int>(std::size(kKindOrder));

// Follows the path with find(), so it never inserts members. A missing step, a non-object on the
// way and a non-string at the end all give an empty string, and callers cannot tell these cases
// apart.
std::string StringField(const nlohmann::json& object, std::initializer_list<const char*> path) {
  const nlohmann::json* at = &object;
  for (const char* part : path) {
    if (!at->is_object()) return "";
    auto it = at->find(part);
    if (it == at->end()) return "";
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : "";
}

}  // namespace

int SyncPhaseOrder(std::string_view phase) {
  if (phase == common::kSyncPhasePreSync) return -1;
  if (phase == common::kSyncPhasePostSync) return 1;
  if (phase == common::kSyncPhaseSyncFail) return 2;
  return 0;
}

int KindOrder(std::string_view kind) {
  // Built once on first use and never destroyed, so the map stays usable during program exit. Its
  // keys view the string literals of kKindOrder and need no storage of their own.
  static const auto* ranks = [] {
    auto* m = new std::unordered_map<std::string_view, int>();
    // With 35 kinds listed, Namespace gets 0 - 35 = -35 and APIService 34 - 35 = -1, so every
    // listed kind stays below the 0 given to unlisted ones.
    for (int i = 0; i < kKindCount; ++i) (*m)[kKindOrder[i]] = i - kKindCount;
    return m;
  }();
  auto it = ranks->find(kind);
  return it == ranks->end() ? 0 : it->second;
}

common::OperationPhase ResultOperationPhase(std::string_view code) {
  // Synced is not an end state: the object was applied, but the operation on it still counts as
  // running.
  if (code == common::kResultSynced) return common::OperationPhase(common::kOperationRunning);
  if (code == common::kResultSyncFailed) return common::OperationPhase(common::kOperationFailed);
  if (code == common::kResultPruned || code == common::kResultPruneSkipped) {
    return common::OperationPhase(common::kOperationSucceeded);
  }
  return "";
}

// The override wins over the wave read from the object. It is how prune reordering and AdjustDeps
// move a task without touching the shared object.
int64_t SyncTask::Wave() const { return wave_override ? *wave_override : syncwaves::Wave(obj()); }
bool SyncTask::IsHook() const { return hook::IsHook(obj()); }
std::string SyncTask::Group() const { return GroupVersionKind().group; }
std::string SyncTask::Version() const { return GroupVersionKind().version; }
std::string SyncTask::Kind() const { return StringField(obj(), {"kind"}); }
vuvedu::kube::GroupVersionKind SyncTask::GroupVersionKind() const {
  return vuvedu::kube::GroupVersionKindOf(obj());
}
std::string SyncTask::Name() const { return vuvedu::kube::NameOf(obj()); }
std::string SyncTask::Namespace() const { return vuvedu::kube::NamespaceOf(obj()); }

common::HookType SyncTask::HookType() const { return IsHook() ? phase : ""; }

bool SyncTask::HasHookDeletePolicy(std::string_view policy) const {
  if (!IsHook()) return false;
  auto policies = hook::DeletePolicies(obj());
  return std::find(policies.begin(), policies.end(), policy) != policies.end();
}
// Pending() limits this to tasks without an operation state, so a hook that has already started in
// this sync is not deleted again before creation.
bool SyncTask::DeleteBeforeCreation() const {
  return live_obj && Pending() && HasHookDeletePolicy(common::kHookDeletePolicyBeforeHookCreation);
}
bool SyncTask::DeleteOnPhaseSuccessful() const {
  return live_obj && HasHookDeletePolicy(common::kHookDeletePolicyHookSucceeded);
}
bool SyncTask::DeleteOnPhaseFailed() const {
  return live_obj && HasHookDeletePolicy(common::kHookDeletePolicyHookFailed);
}

kube::ResourceKey SyncTask::ResourceKey() const {
  kube::ResourceKey key = kube::GetResourceKey(obj());
  // The target may carry a filled-in namespace even when the live object is cluster-scoped and has
  // none. Taking the live namespace makes the key match the object that exists in the cluster.
  if (live_obj) key.namespace_ = vuvedu::kube::NamespaceOf(*live_obj);
  return key;
}

// Includes the phase because one hook can run in several phases, each with its own result.
// Changing the phase or the object's identity changes the key, and results stored under the old
// key are no longer found.
std::string SyncTask::ResultKey() const {
  return kube::GetResourceKey(obj()).String() + ":" + phase;
}

std::string SyncTask::String() const {
  return gofmt::Sprintf("%s/%d %s %s/%s:%s/%s %s->%s (%s,%s,%s)", phase, Wave(),
                        IsHook() ? "hook" : "resource", Group(), Kind(), Namespace(), Name(),
                        live_obj ? "obj" : "nil", target_obj ? "obj" : "nil", sync_status,
                        operation_state, message);
}

std::vector<common::SyncPhase> SyncPhases(const nlohmann::json& object) {
  if (hook::Skip(object)) return {};
  if (!hook::IsHook(object)) return {common::SyncPhase(common::kSyncPhaseSync)};
  std::vector<common::SyncPhase> out;
  // Types keep the order of their first appearance, and repeats are dropped so that a hook naming
  // a phase twice gets one task for it.
  for (const auto& type : hook::Types(object)) {
    if (type == common::kHookTypeSkip) continue;
    if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
  }
  return out;
}

// Compares by the same four keys as Sort but knows nothing of the dependency moves, so a sorted
// list may hold neighbours that Less would order the other way. A change to the keys must be made
// in both places.
bool SyncTasks::Less(size_t i, size_t j) const {
  const SyncTask& a = *tasks_[i];
  const SyncTask& b = *tasks_[j];
  if (int x = SyncPhaseOrder(a.phase), y = SyncPhaseOrder(b.phase); x != y) return x < y;
  if (int64_t x = a.Wave(), y = b.Wave(); x != y) return x < y;
  if (int x = KindOrder(a.Kind()), y = KindOrder(b.Kind()); x != y) return x < y;
  return a.Name() < b.Name();
}

namespace {

// A string member of an object, viewed in place; empty when absent or not a string.
std::string_view View(const nlohmann::json* object, const char* key) {
  if (!object || !object->is_object()) return {};
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::string_view NameView(const nlohmann::json& object) {
  const nlohmann::json* name = vuvedu::kube::MetadataField(object, "name");
  return name && name->is_string() ? std::string_view(name->get_ref<const std::string&>())
                                   : std::string_view();
}

using DepKey = std::function<std::optional<std::string>(const SyncTask&)>;

// Moves every task that provides a key directly ahead of the first earlier task that needs it,
// into that task's phase and wave. Tasks without a target take no part. Only keys some task
// provides are looked up, so a list without providers is left as it is at the cost of one scan.
void AdjustDeps(std::vector<TaskPtr>& tasks, const DepKey& provides, const DepKey& needs) {
  // Keys are computed once, up front, and provided[k] describes tasks[k] throughout the second
  // loop.
  std::vector<std::optional<std::string>> provided(tasks.size());
  std::unordered_set<std::string> wanted;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!tasks[i]->target_obj) continue;
    provided[i] = provides(*tasks[i]);
    if (provided[i]) wanted.insert(*provided[i]);
  }
  if (wanted.empty()) return;
  // Maps a wanted key to the current index of the first task that needs it. The indexes lie before
  // the loop position.
  std::unordered_map<std::string, size_t> first_need;
  for (size_t i = 0; i < tasks.size(); ++i) {
    SyncTask& task = *tasks[i];
    if (!task.target_obj) continue;
    if (const auto& key = provided[i]) {
      auto it = first_need.find(*key);
      if (it != first_need.end()) {
        size_t j = it->second;
        // Wave and phase must be read before the rotation, after which index j holds the provider
        // itself. The reference to the task stays valid, since only the pointers move.
        task.wave_override = tasks[j]->Wave();
        task.phase = tasks[j]->phase;
        // Moves element i to j and shifts those between one place right: with j = 1 and i = 3, A B
        // C D becomes A D B C. The other tasks keep their relative order.
        std::rotate(tasks.begin() + j, tasks.begin() + i, tasks.begin() + i + 1);
        std::rotate(provided.begin() + j, provided.begin() + i, provided.begin() + i + 1);
        // Each recorded need at or after j has moved one place right. This includes the one just
        // served, so a second provider of the same key lands behind the first and still ahead of
        // the task that needs it.
        for (auto& [_, pos] : first_need) {
          if (pos >= j) ++pos;
        }
      }
      // A provider is not recorded as needing anything, so a definition does not pull its own
      // provider forward.
      continue;
    }
    auto key = needs(task);
    // emplace keeps an existing entry, so the earliest task needing a key decides where its
    // provider goes.
    if (key && wanted.contains(*key)) first_need.emplace(std::move(*key), i);
  }
}

}  // namespace

void SyncTasks::Sort() {
  // The keys are read once per task: a wave parses annotations; kinds and names are viewed in
  // place, the tasks keeping their objects alive.
  struct Key {
    int phase;
    int64_t wave;
    int kind;
    std::string_view name;
    TaskPtr task;
  };
  std::vector<Key> keys;
  keys.reserve(tasks_.size());
  bool namespaces = false, definitions = false;  // whether any task may provide a key
  for (auto& t : tasks_) {
    const nlohmann::json& o = t->obj();
    std::string_view kind = View(&o, "kind");
    // Only tasks with a target can provide a key, so a prune of a Namespace does not trigger the
    // dependency pass.
    if (t->target_obj) {
      namespaces = namespaces || kind == "Namespace";
      definitions = definitions || kind == "CustomResourceDefinition";
    }
    keys.push_back({SyncPhaseOrder(t->phase), t->Wave(), KindOrder(kind), NameView(o), t});
  }
  // std::sort is not stable: tasks equal in all four keys may come out in either order.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.phase, a.wave, a.kind, a.name) < std::tie(b.phase, b.wave, b.kind, b.name);
  });
  for (size_t i = 0; i < keys.size(); ++i) tasks_[i] = std::move(keys[i].task);

  if (namespaces) {
    AdjustDeps(
        tasks_,
        [](const SyncTask& t) -> std::optional<std::string> {
          // The empty group restricts this to the core Namespace, leaving out a custom resource
          // that happens to use the same kind name.
          if (View(t.target_obj.get(), "kind") == "Namespace" && t.Group().empty()) return t.Name();
          return std::nullopt;
        },
        [](const SyncTask& t) -> std::optional<std::string> {
          std::string ns = vuvedu::kube::NamespaceOf(*t.target_obj);
          if (ns.empty()) return std::nullopt;
          return ns;
        });
  }
  if (definitions) {
    AdjustDeps(
        tasks_,
        [](const SyncTask& t) -> std::optional<std::string> {
          if (View(t.target_obj.get(), "kind") != "CustomResourceDefinition" ||
              !kube::IsCRD(*t.target_obj)) {
            return std::nullopt;
          }
          auto spec = t.target_obj->find("spec");
          if (spec == t.target_obj->end() || !spec->is_object()) return std::nullopt;
          auto names = spec->find("names");
          // A definition lacking its group or kind provides no key and keeps its sorted place.
          if (!spec->contains("group") || names == spec->end() || !names->is_object() ||
              !names->contains("kind")) {
            return std::nullopt;
          }
          // Must have the same "group/kind" form as the key built for the needing task. A
          // definition with group g and kind K gives "g/K", which a task of that group and kind
          // asks for, whatever its version.
          return StringField(*spec, {"group"}) + "/" + StringField(*names, {"kind"});
        },
        [](const SyncTask& t) -> std::optional<std::string> { return t.Group() + "/" + t.Kind(); });
  }
}

// Keeps the order, so a filtered part of a sorted list is itself sorted.
SyncTasks SyncTasks::Filter(const TaskPredicate& pred) const {
  SyncTasks out;
  for (const auto& t : tasks_) {
    if (pred(*t)) out.Add(t);
  }
  return out;
}

std::pair<SyncTasks, SyncTasks> SyncTasks::Split(const TaskPredicate& pred) const {
  std::pair<SyncTasks, SyncTasks> out;
  for (const auto& t : tasks_) (pred(*t) ? out.first : out.second).Add(t);
  return out;
}

// Results pass through a set: they come back sorted and without repeats, so they do not line up
// with the tasks by index.
std::vector<std::string> SyncTasks::Map(
    const std::function<std::string(const SyncTask&)>& fn) const {
  std::set<std::string> seen;
  for (const auto& t : tasks_) seen.insert(fn(*t));
  return {seen.begin(), seen.end()};
}

// True for an empty list, whereas Any is false for one.
bool SyncTasks::All(const TaskPredicate& pred) const {
  return std::all_of(tasks_.begin(), tasks_.end(), [&](const TaskPtr& t) { return pred(*t); });
}
bool SyncTasks::Any(const TaskPredicate& pred) const {
  return std::any_of(tasks_.begin(), tasks_.end(), [&](const TaskPtr& t) { return pred(*t); });
}
TaskPtr SyncTasks::Find(const TaskPredicate& pred) const {
  for (const auto& t : tasks_) {
    if (pred(*t)) return t;
  }
  return nullptr;
}

std::string SyncTasks::String() const {
  std::string out = "[";
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (i) out += ", ";
    out += tasks_[i]->String();
  }
  return out + "]";
}

common::SyncPhase SyncTasks::Phase() const { return tasks_.empty() ? "" : tasks_.front()->phase; }
// An empty list reports wave 0, just like one that starts in wave 0; Empty() tells them apart.
int64_t SyncTasks::Wave() const { return tasks_.empty() ? 0 : tasks_.front()->Wave(); }
common::SyncPhase SyncTasks::LastPhase() const {
  return tasks_.empty() ? "" : tasks_.back()->phase;
}
int64_t SyncTasks::LastWave() const { return tasks_.empty() ? 0 : tasks_.back()->Wave(); }

}  // namespace vuvedu::engine::sync
