// The application resource: spec, status and requested operation, with the operations that
// choose its effective sources, name it, and manage its lifecycle finalizers and annotations.
//
//   auto app = codec::FromJSON<Application>(text);
//   for (const auto& src : app->spec.GetSources()) ...
//   app->SetCascadedDeletion(kResourcesFinalizerName);
//   std::string yaml_text = yaml::ToYAML(codec::ToJSONValue(*app));
//
// Source precedence: the source hydrator (its sync source), then `sources`, then `source`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "pkg/apis/application/v1alpha1/destination.h"
#include "pkg/apis/application/v1alpha1/source.h"
#include "pkg/apis/application/v1alpha1/status.h"
#include "pkg/apis/application/v1alpha1/sync.h"
#include "pkg/apis/meta/v1/object_meta.h"
#include "pkg/codec/codec.h"

namespace vuvedu::application::v1alpha1 {

// Lifecycle finalizers and annotations (defined with the system's other shared names).
using common::kAnnotationDeletionApproved;
using common::kAnnotationKeyHydrate;
using common::kAnnotationKeyLinkPrefix;
using common::kAnnotationKeyManagedByURL;
using common::kAnnotationKeyManifestGeneratePaths;
using common::kAnnotationKeyRefresh;
using common::kBackgroundPropagationPolicyFinalizer;
using common::kForegroundPropagationPolicyFinalizer;
using common::kPostDeleteFinalizerName;
using common::kPreDeleteFinalizerName;
using common::kResourcesFinalizerName;

// Refresh types.
inline constexpr std::string_view kRefreshTypeNormal = "normal";
inline constexpr std::string_view kRefreshTypeHard = "hard";

struct ApplicationSpec {
  std::optional<ApplicationSource> source;
  ApplicationDestination destination;
  std::string project;
  std::optional<SyncPolicy> sync_policy;
  IgnoreDifferences ignore_differences;
  std::vector<Info> info;
  std::optional<int64_t> revision_history_limit;
  ApplicationSources sources;
  std::optional<SourceHydrator> source_hydrator;

  // No source hydrator and `sources` not empty.
  bool HasMultipleSources() const;
  // The effective first source (a copy); an empty source when there is none.
  ApplicationSource GetSource() const;
  // The effective sources: [hydrator sync source], `sources`, [source], or empty.
  ApplicationSources GetSources() const;
  // The source to change: with a hydrator a new record owned by the pointer (changes do not
  // reach the application spec); without multiple sources `source` itself (null when absent); else
  // `sources[index]` (index <= 0: the first). The last two point into the application spec without owning
  // it. Callers keep `index` below the number of sources.
  std::shared_ptr<ApplicationSource> GetSourcePtrByIndex(int index);
  // GetSourcePtrByIndex(position - 1).
  std::shared_ptr<ApplicationSource> GetSourcePtrByPosition(int position) {
    return GetSourcePtrByIndex(position - 1);
  }
  // Where hydrated manifests are committed: dry repoURL, sync path, hydrateTo or sync branch.
  ApplicationSource GetHydrateToSource() const;
  // `project`, or "default".
  std::string GetProject() const { return project.empty() ? "default" : project; }
  // `revisionHistoryLimit`, or 10.
  int64_t GetRevisionHistoryLimit() const { return revision_history_limit.value_or(10); }
  // What a comparison used; `sources` must not be empty.
  ComparedTo BuildComparedToStatus(const ApplicationSources& sources) const;

  bool operator==(const ApplicationSpec&) const = default;
  static const codec::Table<ApplicationSpec>& CodecTable();
};

struct Application {
  std::string api_version;
  std::string kind;
  metav1::ObjectMeta metadata;
  ApplicationSpec spec;
  ApplicationStatus status;
  std::optional<Operation> operation;

  // "namespace/name", or the name when the namespace is empty.
  std::string QualifiedName() const;
  // "namespace_name" when the namespace is set and differs from `control_plane_namespace`.
  std::string InstanceName(std::string_view control_plane_namespace) const;
  // The RBAC object name: "project/namespace/name" or "project/name".
  std::string RBACName(std::string_view default_namespace) const;
  std::string GetAnnotation(const std::string& key) const { return metadata.GetAnnotation(key); }

  // Finalizers.
  bool IsFinalizerPresent(std::string_view name) const;
  bool CascadedDeletion() const;
  std::string GetPropagationPolicy() const;
  void SetCascadedDeletion(std::string_view finalizer);
  void UnSetCascadedDeletion();
  bool HasPreDeleteFinalizer(const std::vector<std::string>& parts = {}) const;
  void SetPreDeleteFinalizer(const std::vector<std::string>& parts = {});
  void UnSetPreDeleteFinalizer(const std::vector<std::string>& parts = {});
  void UnSetPreDeleteFinalizerAll();
  bool HasPostDeleteFinalizer(const std::vector<std::string>& parts = {}) const;
  void SetPostDeleteFinalizer(const std::vector<std::string>& parts = {});
  void UnSetPostDeleteFinalizer(const std::vector<std::string>& parts = {});
  void UnSetPostDeleteFinalizerAll();

  // Annotations: ("hard", true), ("normal", true) or ("normal", false).
  std::pair<std::string, bool> IsRefreshRequested() const;
  bool IsHydrateRequested() const;
  // The deletion-approved annotation parses and is at or after `since`.
  bool IsDeletionConfirmed(codec::Time since) const;

  // The sync policy's managed namespace metadata differs from what the last sync applied.
  bool HasChangedManagedNamespaceMetadata() const;

  bool operator==(const Application&) const = default;
  static const codec::Table<Application>& CodecTable();
};

// A view of an application's metadata through which the REST gateway sets the name taken from
// the URL path ("application.metadata.name").
struct ApplicationMetadataView {
  std::string* name = nullptr;  // null when there is no application
};
inline ApplicationMetadataView GetMetadata(Application* app) {
  return {app != nullptr ? &app->metadata.name : nullptr};
}

struct ApplicationList {
  std::string api_version;
  std::string kind;
  metav1::ListMeta metadata;
  std::vector<Application> items;
  bool operator==(const ApplicationList&) const = default;
  static const codec::Table<ApplicationList>& CodecTable();
};

// An item of the application watch stream.
struct ApplicationWatchEvent {
  std::string type;  // "ADDED", "MODIFIED", "DELETED", ...
  Application application;
  bool operator==(const ApplicationWatchEvent&) const = default;
  static const codec::Table<ApplicationWatchEvent>& CodecTable();
};

// Joins project, namespace and name for RBAC: with the namespace when `default_namespace` is
// set and the namespace is neither empty nor the default.
std::string RBACName(std::string_view default_namespace, std::string_view project,
                     std::string_view ns, std::string_view name);

// Finalizer routines shared by the resources of this group.
// Index of the first finalizer equal to `name`, or -1.
int GetFinalizerIndex(std::string_view name, const metav1::ObjectMeta& meta);
// Adds (at the end) or removes (moving the last finalizer into its place) `name`.
void SetFinalizer(metav1::ObjectMeta& meta, std::string_view name, bool present);

}  // namespace vuvedu::application::v1alpha1
