// The outcome of comparing an application's desired objects with its live objects: the sync
// status, the health, one status record per resource and the pairing of desired with live
// objects, with what the sync step needs of it.
//
//   auto result = manager->CompareAppState(app, project, revisions, sources, false, false, {},
//                                          false);
//   if (!result) return Fail(result.error());
//   const auto& sync = (*result)->GetSyncStatus();          // "Synced", "OutOfSync", "Unknown"
//   for (const auto& res : (*result)->managed_resources) ... // res.live, res.target may be null
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "engine/pkg/diff/diff.h"
#include "engine/pkg/sync/sync_context.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "util/vorn/diff/diff_config.h"

namespace vuvedu::controller {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// One reconciled resource. `target` and `live` point into the reconciliation result of the
// comparison that made the record (null where that side is absent), `diff` into its diff list
// (or at a shared result that is not modified, with "{}" as both forms, where the list has no
// entry); all live as long as the comparison result.
struct managedResource {
  const nlohmann::json* target = nullptr;
  const nlohmann::json* live = nullptr;
  const engine::diff::DiffResult* diff = nullptr;
  std::string group;
  std::string version;
  std::string kind;
  std::string namespace_;
  std::string name;
  bool hook = false;
  // The live object's resource version; empty without a live object.
  std::string resource_version;
};

// Made by one comparison and owned by its caller; it cannot be copied because the managed
// resources point into its reconciliation result.
struct comparisonResult {
  comparisonResult() = default;
  comparisonResult(const comparisonResult&) = delete;
  comparisonResult& operator=(const comparisonResult&) = delete;

  v1alpha1::SyncStatus sync_status;
  std::string health_status;
  std::vector<v1alpha1::ResourceStatus> resources;
  // Same order as `resources`.
  std::vector<managedResource> managed_resources;
  engine::sync::ReconciliationResult reconciliation_result;
  // Null when the configuration could not be built.
  std::shared_ptr<const vorn::diff::DiffConfig> diff_config;
  // Single source: the rendered source's type. Several sources: each one's, in order.
  std::string app_source_type;
  std::vector<std::string> app_source_types;
  // The duration of each step of the comparison, by checkpoint name ("settings_ms", ...).
  std::map<std::string, std::chrono::nanoseconds> timings;
  // One entry per reconciled pair; empty when the diff failed.
  engine::diff::DiffResultList diff_result_list;
  bool has_post_delete_hooks = false;
  bool has_pre_delete_hooks = false;
  bool revisions_may_have_changes = false;

  const v1alpha1::SyncStatus& GetSyncStatus() const { return sync_status; }
  const std::string& GetHealthStatus() const { return health_status; }
};

}  // namespace vuvedu::controller
