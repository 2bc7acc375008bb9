// Manifest generation from a source on the local disk: the objects an application source
// renders to, each as one compact JSON text.
//
//   reposerver::apiclient::ManifestRequest req{
//       .repo = v1alpha1::Repository{.repo = source.repo_url},
//       .app_label_key = "app.kubernetes.io/instance",
//       .app_name = "guestbook",
//       .namespace_ = "web",
//       .application_source = source,
//   };
//   auto res = repository::GenerateManifests(ctx, "/src/repo/guestbook", "/src/repo",
//                                            source.target_revision, req, /*is_local=*/true,
//                                            std::make_shared<git::NoopCredsStore>(), 0, nullptr,
//                                            {});
//   for (const auto& text : res->manifests) ...   // one object each, in render order
//
// Steps: the tool environment (VUVEDU_APP_NAME and the other eight entries) is built; the
// source override files ".vuvedu-source.yaml" and ".vuvedu-source-<app name>.yaml" of the
// application folder are merged into the request's source (in place); the source type is the
// source's explicit one (a disabled type falls back to "Directory") or the one the folder's
// files suggest; the renderer of that type runs; lists are replaced by their items, every
// object but a custom resource definition is marked with the application's tracking, and each
// is written as compact JSON. Errors end the generation: nothing partial is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/source.h"
#include "reposerver/apiclient/repository.h"
#include "util/context/channel.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/git/creds.h"

namespace vuvedu::reposerver::repository {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace repoapi = ::vuvedu::reposerver::apiclient;

// Names of the tool environment, in the order NewEnv writes them.
inline constexpr std::string_view kEnvAppName = "VUVEDU_APP_NAME";
inline constexpr std::string_view kEnvAppNamespace = "VUVEDU_APP_NAMESPACE";
inline constexpr std::string_view kEnvAppProjectName = "VUVEDU_APP_PROJECT_NAME";
inline constexpr std::string_view kEnvAppRevision = "VUVEDU_APP_REVISION";
inline constexpr std::string_view kEnvAppRevisionShort = "VUVEDU_APP_REVISION_SHORT";
inline constexpr std::string_view kEnvAppRevisionShort8 = "VUVEDU_APP_REVISION_SHORT_8";
inline constexpr std::string_view kEnvAppSourceRepoURL = "VUVEDU_APP_SOURCE_REPO_URL";
inline constexpr std::string_view kEnvAppSourcePath = "VUVEDU_APP_SOURCE_PATH";
inline constexpr std::string_view kEnvAppSourceTargetRevision = "VUVEDU_APP_SOURCE_TARGET_REVISION";

// The shared and the per-application source override files of an application folder.
inline constexpr std::string_view kAppSourceFile = ".vuvedu-source.yaml";
inline constexpr std::string_view kAppSourceFileFormat = ".vuvedu-source-%s.yaml";

// Settings of one generation that only some renderers read; zero when no option is given.
struct GenerateManifestOpt {
  // Told once the archive handed to a plugin has been written.
  std::shared_ptr<context::Channel<bool>> cmp_tar_done;
  // Glob patterns of files left out of a plugin's archive and of plugin detection.
  std::vector<std::string> cmp_tar_excluded_globs;
  // Send a plugin only the common root of the manifest-generate paths.
  bool cmp_use_manifest_generate_paths = false;
};
using GenerateManifestOption = std::function<void(GenerateManifestOpt&)>;

// Other repositories already on disk, by normalised URL (Helm value files that name another
// source read from them).
class RepoPaths {
 public:
  virtual ~RepoPaths() = default;
  // The folder of the repository, empty when it is not on disk.
  virtual std::string GetPath(std::string_view normalized_url) const = 0;
  // Every folder by normalised URL.
  virtual std::map<std::string, std::string> GetPaths() const = 0;
};

// Renders the source of `request` found in `app_path` (inside the repository at `repo_root`;
// both are taken absolute) into `ManifestResponse::manifests`, with `source_type` and, for the
// tools that report them, `commands` set. `revision` only feeds the tool environment.
// `max_combined_manifest_size` bounds the bytes of a directory source's manifest files (0: no
// bound); `repo_paths` may be null. The request's source is changed in place by the override
// files.
//
// Errors: "error getting app source type: ..." (override files, several tool sections, type
// detection), the renderer's errors (content problems of files carry FailedPrecondition),
// "failed to set app instance tracking info on manifest: ...", "CMP processing failed for
// application %q: ..." (plugin sources); Helm sources: see HelmTemplate (helm.h). With
// `is_local`, Kustomize and Helm sources are edited, built and their dependencies downloaded in
// a temporary copy of the repository (SourceCopy): the folder given is never changed.
errors::Result<repoapi::ManifestResponse> GenerateManifests(
    const context::Context& ctx, std::string_view app_path, std::string_view repo_root,
    std::string_view revision, repoapi::ManifestRequest& request, bool is_local,
    std::shared_ptr<git::CredsStore> git_creds_store, std::int64_t max_combined_manifest_size,
    const RepoPaths* repo_paths, const std::vector<GenerateManifestOption>& options);

// The source type of `source` after merging the override files into it: the explicit type
// when it is enabled, "Directory" when it is not, else the detected one ("Plugin" when a plugin
// sidecar claims the repository, else what the folder's files suggest).
errors::Result<std::string> GetAppSourceType(const context::Context& ctx,
                                             v1alpha1::ApplicationSource& source,
                                             std::string_view app_path, std::string_view repo_root,
                                             std::string_view app_name,
                                             const std::map<std::string, bool>& enabled_types,
                                             const std::vector<std::string>& excluded_globs,
                                             const std::vector<std::string>& env);

// Merges the override files of `app_path` into `source` as JSON merge patches: the shared file,
// then (with a non-empty `app_name`) the application's own. Keys an override sets to null keep
// their value; repoURL, path, targetRevision and chart are never changed. A missing override
// file, or a folder in its place, is passed over; other failures read "<file path>: <cause>".
errors::Status MergeSourceParameters(v1alpha1::ApplicationSource& source, std::string_view app_path,
                                     std::string_view app_name);

// The tool environment of a generation, the nine entries in order.
v1alpha1::Env NewEnv(const repoapi::ManifestRequest& request, std::string_view revision);

// The first `n` bytes of `revision`, or all of it when it is not longer.
std::string ShortenRevision(std::string_view revision, std::size_t n);

// True for a list written with "items: null" and neither "spec" nor "status".
bool IsNullList(const nlohmann::json& object);

}  // namespace vuvedu::reposerver::repository
