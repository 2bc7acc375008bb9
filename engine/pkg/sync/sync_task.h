// One unit of a sync (apply a target, prune a live object, run a hook), the task list and the
// order tasks run in. Private to the sync package.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/sync/common/common.h"
#include "engine/pkg/utils/kube/resource_key.h"
#include "platform/kube/object.h"

namespace vuvedu::engine::sync {

// Rank of a sync phase; phases not listed rank like "Sync".
int SyncPhaseOrder(std::string_view phase);
// Rank of a kind in the apply order; kinds not listed rank 0, after all listed ones.
int KindOrder(std::string_view kind);
// Operation phase of a task that ended with `code`.
common::OperationPhase ResultOperationPhase(std::string_view code);

// Objects are shared between the tasks of one list and the context's resources and never changed
// in place: a task that needs a different object gets a new one.
using ObjectPtr = std::shared_ptr<const nlohmann::json>;
inline ObjectPtr NewObject(nlohmann::json object) {
  return std::make_shared<const nlohmann::json>(std::move(object));
}

struct SyncTask {
  common::SyncPhase phase;
  ObjectPtr live_obj;
  ObjectPtr target_obj;
  bool skip_dry_run = false;
  common::ResultCode sync_status;
  common::OperationPhase operation_state;
  std::string message;
  // Waves are read as int, but a task may be placed one past the largest (PruneLast).
  std::optional<int64_t> wave_override;

  const nlohmann::json& obj() const { return target_obj ? *target_obj : *live_obj; }
  bool IsPrune() const { return target_obj == nullptr; }
  int64_t Wave() const;
  bool IsHook() const;
  std::string Group() const;
  std::string Version() const;
  std::string Kind() const;
  vuvedu::kube::GroupVersionKind GroupVersionKind() const;
  std::string Name() const;
  std::string Namespace() const;
  bool Pending() const { return operation_state.empty(); }
  bool Running() const { return common::Running(operation_state); }
  bool Completed() const { return common::Completed(operation_state); }
  bool Successful() const { return common::Successful(operation_state); }
  bool Pruned() const { return sync_status == common::kResultPruned; }
  common::HookType HookType() const;
  bool HasHookDeletePolicy(std::string_view policy) const;
  bool DeleteBeforeCreation() const;
  bool DeleteOnPhaseSuccessful() const;
  bool DeleteOnPhaseFailed() const;
  kube::ResourceKey ResourceKey() const;
  std::string ResultKey() const;
  std::string String() const;
};

using TaskPtr = std::shared_ptr<SyncTask>;
using TaskPredicate = std::function<bool(const SyncTask&)>;

// The phases an object needs tasks in: none for Skip, its sync-phase hook types for a hook, else
// "Sync".
std::vector<common::SyncPhase> SyncPhases(const nlohmann::json& object);

class SyncTasks {
 public:
  SyncTasks() = default;
  explicit SyncTasks(std::vector<TaskPtr> tasks) : tasks_(std::move(tasks)) {}

  size_t Len() const { return tasks_.size(); }
  bool Empty() const { return tasks_.empty(); }
  const TaskPtr& operator[](size_t i) const { return tasks_[i]; }
  auto begin() const { return tasks_.begin(); }
  auto end() const { return tasks_.end(); }
  void Add(TaskPtr task) { tasks_.push_back(std::move(task)); }
  void Append(const SyncTasks& other) {
    tasks_.insert(tasks_.end(), other.tasks_.begin(), other.tasks_.end());
  }
  bool Less(size_t i, size_t j) const;

  // Orders by phase, wave, kind and name, then pulls Namespaces and custom resource definitions
  // directly ahead of the first task that needs them.
  void Sort();
  SyncTasks Filter(const TaskPredicate& pred) const;
  std::pair<SyncTasks, SyncTasks> Split(const TaskPredicate& pred) const;
  std::vector<std::string> Map(const std::function<std::string(const SyncTask&)>& fn) const;
  bool All(const TaskPredicate& pred) const;
  bool Any(const TaskPredicate& pred) const;
  TaskPtr Find(const TaskPredicate& pred) const;
  std::string String() const;
  common::SyncPhase Phase() const;
  int64_t Wave() const;
  common::SyncPhase LastPhase() const;
  int64_t LastWave() const;
  bool MultiStep() const { return Wave() != LastWave() || Phase() != LastPhase(); }

 private:
  std::vector<TaskPtr> tasks_;
};

}  // namespace vuvedu::engine::sync
