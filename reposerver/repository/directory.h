// Directory sources: the manifest files of an application folder (YAML, JSON) and the objects
// its Jsonnet programs produce.
//
//   auto objects = repository::FindManifests(logger, app_path, repo_root, env,
//                                            source.directory.value_or({}), enabled, 0);
//
// Which files count: names ending in .yaml, .yml, .json or .jsonnet; with `recurse`, the
// subfolders' files too (in byte order of their names, depth first); the folder's `include` and
// `exclude` glob patterns, matched against the path below the application folder ("*" crosses
// "/"); not a file holding the marker "+vorncd:skip-file-rendering". A symbolic link counts as
// the file it leads to, which must lie inside the repository root; links to nothing or to
// something other than a regular file are skipped with a warning. Content problems of a file
// carry the gRPC status FailedPrecondition.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/source.h"
#include "reposerver/repository/jsonnet.h"
#include "util/app/discovery/discovery.h"
#include "util/app/path/files.h"
#include "util/errors/errors.h"
#include "util/log/log.h"

namespace vuvedu::reposerver::repository {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The marker that keeps a file from being rendered.
inline constexpr std::string_view kSkipFileRenderingMarker = "+vorncd:skip-file-rendering";

// The error of a walk whose manifest files are larger together than allowed.
const errors::Error& ErrExceededMaxCombinedManifestFileSize();

// A file the walk found worth reading.
struct PotentiallyValidManifest {
  std::string path;           // as walked
  app::path::WalkEntry info;  // of the walked entry itself (a link stays a link)
  std::string content;        // its text, read while checking it (UTF-8)
};

// The objects of the application folder in walk order: YAML and JSON files as they are, Jsonnet
// programs evaluated (only while the "Directory" type is enabled). `max_combined_size` bounds
// the bytes of the manifest files together (Jsonnet programs do not count); 0: no bound.
errors::Result<std::vector<nlohmann::json>> FindManifests(
    const log::Entry& logger, std::string_view app_path, std::string_view repo_root,
    const v1alpha1::Env& env, const v1alpha1::ApplicationSourceDirectory& directory,
    const app::discovery::EnabledSourceTypes& enabled, std::int64_t max_combined_size);

// The candidate files of the folder; see the file comment for which files count.
errors::Result<std::vector<PotentiallyValidManifest>> GetPotentiallyValidManifests(
    const log::Entry& logger, std::string_view app_path, std::string_view repo_root, bool recurse,
    std::string_view include, std::string_view exclude, std::int64_t max_combined_size);

// The answer about one walked file: a candidate (`info` set, of the link's destination for a
// link, with the file's text), nothing, or nothing with a reason to log.
struct ManifestFileCheck {
  std::optional<app::path::WalkEntry> info;
  std::string skip_reason;
  std::string content;
};
errors::Result<ManifestFileCheck> GetPotentiallyValidManifestFile(const app::path::WalkEntry& entry,
                                                                  std::string_view app_path,
                                                                  std::string_view repo_root,
                                                                  std::string_view include,
                                                                  std::string_view exclude);

// Appends the objects of one manifest file, given its name and text. A ".json" file holds one
// object (more: "Found multiple objects in ..."; an OCI image manifest adds nothing); any other
// is a stream of YAML or JSON documents, where empty and null documents add nothing and a
// stream whose first document is no object adds nothing unless the text holds "apiVersion:",
// "kind:" and "metadata:". Other problems: "Failed to unmarshal <name>: <cause>".
errors::Status GetObjsFromYAMLOrJSON(std::string_view file_name, std::string_view content,
                                     std::vector<nlohmann::json>& objects);

// The evaluator of the folder's Jsonnet programs: `jsonnet` holds the top-level arguments and
// external variables (with the tool environment already substituted) and the library folders,
// each resolved inside the repository root (ResolveFileOrDirectoryPath; its error is returned).
// Imports are confined to the repository root.
errors::Result<std::unique_ptr<JsonnetVM>> MakeJsonnetVM(
    std::string_view app_path, std::string_view repo_root,
    const v1alpha1::ApplicationSourceJsonnet& jsonnet);

// The Jsonnet settings with the tool environment substituted into every top-level argument and
// external variable value.
v1alpha1::ApplicationSourceJsonnet SubstituteJsonnetVars(v1alpha1::ApplicationSourceJsonnet jsonnet,
                                                         const v1alpha1::Env& env);

}  // namespace vuvedu::reposerver::repository
