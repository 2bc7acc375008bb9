// Comparing an application's live resources with a target state: `app diff`, and the routines
// that `app sync` uses for its preview.
//
//   auto items = PrepareObjectsForDiff(ctx, app, project, managed, settings, target);
//   bool found = FindAndPrintDiff(ctx, app, project, managed, settings, target, false, apps,
//                                 name, ns, -1, 250, jq_timeout);
//
// A target rendered from a local folder is rendered in this process (GetLocalObjects), the
// user's files left as they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/vuvedu/commands/app.h"
#include "common/common.h"
#include "engine/pkg/utils/kube/resource_key.h"
#include "pkg/apiclient/apiclient.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/settings/settings.h"
#include "pkg/apis/application/v1alpha1/cluster.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "reposerver/apiclient/repository.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/vorn/diff/diff_config.h"

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

namespace appsvc = ::vuvedu::apiclient::application;
namespace settingssvc = ::vuvedu::apiclient::settings;

// The target of a comparison; at most one kind is filled. None: the server's own target state.
struct DiffTargetOpts {
  // Rendering from a local folder: the application's folder, the repository root holding it,
  // and the destination cluster (its Kubernetes version and API versions).
  std::string local_path;
  std::string local_repo_root;
  std::optional<v1alpha1::Cluster> cluster;
  std::string revision;
  std::vector<std::string> revisions;
  // The manifests of GetManifests (revision or revisions) or of GetManifestsWithFiles.
  std::optional<::vuvedu::reposerver::apiclient::ManifestResponse> manifests;
};

// One resource to compare; an absent side is std::nullopt.
struct ObjKeyLiveTarget {
  engine::kube::ResourceKey key;
  std::optional<nlohmann::json> live;
  std::optional<nlohmann::json> target;
};

// The annotation whose comma-separated entries hold compare options.
inline constexpr std::string_view kCompareOptionsAnnotation = common::kAnnotationCompareOptions;

// True when the annotation's value, split at "," and trimmed, holds `option`.
bool HasAnnotationOption(const v1alpha1::Application& app, std::string_view key,
                         std::string_view option);

// The targets by key, hooks left out, de-duplicated against the kinds of the managed resources
// (live or only in the target): an object of a namespaced kind gets `app_namespace` when it has
// none; an object of a cluster-scoped kind, or of a kind no managed resource has, loses its
// namespace.
std::map<engine::kube::ResourceKey, nlohmann::json> GroupObjsByKey(
    std::vector<nlohmann::json> local, const appsvc::ManagedResourcesResponse& resources,
    std::string_view app_namespace);

// Matches managed resources with targets; core Secrets are left out; remaining targets are
// appended after the managed resources. Failures end through the shared error check.
std::vector<ObjKeyLiveTarget> GroupObjsForDiff(
    const appsvc::ManagedResourcesResponse& resources,
    std::map<engine::kube::ResourceKey, nlohmann::json> targets,
    const settingssvc::Settings& settings, std::string_view instance_name,
    std::string_view app_namespace);

// The manifests (JSON texts) of the application's source rendered in this process from
// `local_path`, inside the repository at `repo_root`, for the application and its project;
// the settings' Kustomize options, label key and tracking method, and the destination's
// Kubernetes and API versions go into the request. The user's files are not changed. A
// failure ends through the shared error check.
std::vector<std::string> GetLocalObjectsString(
    const context::Context& ctx, const v1alpha1::Application& app,
    const v1alpha1::AppProject& project, const std::string& local_path,
    const std::string& repo_root, const std::optional<v1alpha1::KustomizeOptions>& kustomize,
    const std::string& app_label_key, const std::string& kube_version,
    const std::vector<std::string>& api_versions, const std::string& tracking_method);

// The same, each manifest decoded into an object.
std::vector<nlohmann::json> GetLocalObjects(
    const context::Context& ctx, const v1alpha1::Application& app,
    const v1alpha1::AppProject& project, const std::string& local_path,
    const std::string& repo_root, const std::optional<v1alpha1::KustomizeOptions>& kustomize,
    const std::string& app_label_key, const std::string& kube_version,
    const std::vector<std::string>& api_versions, const std::string& tracking_method);

// The application's destination cluster as the cluster service gives it (by the destination's
// name and server), through a connection of its own closed before returning. A failure ends
// through the shared error check.
v1alpha1::Cluster GetDestinationClusterOrDie(const context::Context& ctx,
                                             const apiclient::Client& client,
                                             const v1alpha1::Application& app);

// The items to compare for the target (a local folder wins over the other kinds). Decoding
// failures are returned; rendering failures end through the shared error check.
errors::Result<std::vector<ObjKeyLiveTarget>> PrepareObjectsForDiff(
    const context::Context& ctx, const v1alpha1::Application& app,
    const v1alpha1::AppProject& project, const appsvc::ManagedResourcesResponse& resources,
    const settingssvc::Settings& settings, const DiffTargetOpts& target);

// The half-open ranges of the server-side diff batches: entries are added while the sum of
// their sizes stays at or below `max_bytes`; each batch holds at least one entry; a limit of 0
// or below gives one entry per batch.
std::vector<std::pair<size_t, size_t>> BatchRanges(const std::vector<size_t>& sizes,
                                                   int64_t max_bytes);

// Runs task(i) for i in [0, count), at most `concurrency` at once (negative: no limit). The
// first failure cancels the context handed to the others; it is returned once all ended.
errors::Status RunBounded(
    const context::Context& ctx, size_t count, int concurrency,
    const std::function<errors::Status(const context::Context&, size_t)>& task);

// Prints "\n===== group/kind namespace/name ======\n" then the external diff of both sides.
void PrintResourceDiff(std::string_view group, std::string_view kind, std::string_view ns,
                       std::string_view name, const std::optional<nlohmann::json>& live,
                       const std::optional<nlohmann::json>& target);

// The server-side comparison of prepared items; true when a difference was printed.
bool FindAndPrintServerSideDiff(const context::Context& ctx, const v1alpha1::Application& app,
                                const std::vector<ObjKeyLiveTarget>& items,
                                const appsvc::ManagedResourcesResponse& resources,
                                const apiclient::ServiceClient& apps, const std::string& name,
                                const std::string& ns, int concurrency, int max_batch_kb);

// The comparison settings of an application: its ignore rules, the installation's resource
// overrides (ignore rules and known types) and tracking, with `jq_timeout` per jq run.
errors::Result<std::shared_ptr<const vorn::diff::DiffConfig>> NewAppDiffConfig(
    const v1alpha1::Application& app, const settingssvc::Settings& settings,
    std::chrono::nanoseconds jq_timeout);

// Prepares the items and prints each difference, normalised by the application's comparison
// settings; true when at least one was printed.
bool FindAndPrintDiff(const context::Context& ctx, const v1alpha1::Application& app,
                      const v1alpha1::AppProject& project,
                      const appsvc::ManagedResourcesResponse& resources,
                      const settingssvc::Settings& settings, const DiffTargetOpts& target,
                      bool server_side, const apiclient::ServiceClient& apps,
                      const std::string& name, const std::string& ns, int concurrency,
                      int max_batch_kb, std::chrono::nanoseconds jq_timeout);

// Registers --server-side-diff-concurrency and --server-side-diff-max-batch-kb.
void AddServerSideDiffPerfFlags(pcli::Command& cmd, int* concurrency, int* max_batch_kb);

// `app diff APPNAME`.
std::unique_ptr<pcli::Command> NewApplicationDiffCommand(ClientOptionsPtr opts);

}  // namespace vuvedu::commands
