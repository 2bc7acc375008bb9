// Helm sources: a chart folder rendered with `helm template`.
//
// HelmTemplate prepares what the Helm application needs and runs it: the template options from
// the source's Helm settings, the resolved value files (globs with "**", files of other sources
// written "$name/path", allowed remote URLs), file parameters and the inline values (written
// to an owner-only temporary file that is always removed). It finds the chart repositories of
// the chart's dependencies with their credentials, builds missing dependencies once per chart
// folder, and turns a failed download from a repository the project does not permit into
// PermissionDenied. Locally the chart is rendered from a private copy, so that downloaded
// dependencies never land in the user's folder.
//
//   auto rendered = HelmTemplate(app_path, repo_root, env, request, /*is_local=*/true, nullptr);
//   if (!rendered) return Fail(rendered.error());
//   Use(rendered->objects, rendered->command);
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reposerver/repository/generate.h"
#include "util/errors/errors.h"
#include "util/helm/helm.h"

namespace vuvedu::reposerver::repository {

// The dependency marker: present in a chart folder once its dependencies were built.
inline constexpr std::string_view kHelmDepUpMarkerFile = ".vuvedu-helm-dep-up";

struct HelmRendered {
  std::vector<nlohmann::json> objects;
  std::string command;
};

// Renders the Helm source of `request` in `app_path`. Errors of helm come back unchanged; a
// failed dependency download from a repository outside the project's source repositories is
// PermissionDenied "helm repos <urls> are not permitted in project '<project>'". An error of
// splitting helm's output comes back with the objects decoded so far in `partial`.
errors::Result<HelmRendered> HelmTemplate(std::string_view app_path, std::string_view repo_root,
                                          const v1alpha1::Env& env,
                                          const repoapi::ManifestRequest& request, bool is_local,
                                          const RepoPaths* repo_paths,
                                          std::vector<nlohmann::json>* partial = nullptr);

// The value files in order, de-duplicated: an explicitly listed file keeps its own place even
// when an earlier glob matches it; glob matches come in name order per folder; remote URLs pass
// as they are.
errors::Result<std::vector<std::string>> GetResolvedValueFiles(
    std::string_view app_path, std::string_view repo_root, const v1alpha1::Env& env,
    const std::vector<std::string>& allowed_schemes,
    const std::map<std::string, v1alpha1::RefTarget>& ref_sources,
    const std::vector<std::string>& value_files, const RepoPaths* repo_paths, bool ignore_missing);

// "$name" of "$name/path"; empty for text without a leading "$".
std::string GetReferencedSourceName(std::string_view text);

// The "values file glob %q matched no files" error.
errors::Error GlobNoMatchError(std::string_view pattern);

// The chart repositories of the chart's dependencies, in dependency order, with credentials
// from the known repositories or the first credential template whose URL serves them (a
// template with only a host serves that whole host, never a longer host name). A matching OCI
// template is marked enableOCI in `creds`.
errors::Result<std::vector<helm::HelmRepository>> GetHelmRepos(
    std::string_view app_path, const std::vector<v1alpha1::Repository>& repositories,
    std::vector<v1alpha1::RepoCreds>& creds);

// Builds the chart's dependencies once: under a process-wide lock per folder, skipped when
// the marker exists, the marker written after a successful build.
errors::Status RunHelmBuild(std::string_view chart_dir, helm::Helm& app);

// The command line with each repository folder replaced by "." and the inline values file by
// a placeholder; unchanged without a repository path set.
std::string RedactPaths(std::string_view command, const RepoPaths* repo_paths,
                        std::string_view values_file);

}  // namespace vuvedu::reposerver::repository
