#include "util/app/path/path.h"

#include "util/glob/glob.h"
#include "util/security/security.h"

namespace vuvedu::app::path {
namespace {

constexpr std::string_view kManifestGeneratePaths = v1alpha1::kAnnotationKeyManifestGeneratePaths;

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  auto begin = s.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kBlank) - begin + 1);
}

std::string EnsureAbsPath(std::string_view p) {
  std::string out(p);
  if (!out.starts_with('/')) out.insert(out.begin(), '/');
  return out;
}

}  // namespace

std::vector<std::string> GetSourceRefreshPaths(const v1alpha1::Application& app,
                                               const v1alpha1::ApplicationSource& source) {
  if (app.spec.source_hydrator && source.Equals(app.spec.source_hydrator->GetSyncSource())) {
    return {source.path};
  }
  auto it = app.metadata.annotations.find(std::string(kManifestGeneratePaths));
  if (it == app.metadata.annotations.end() || it->second.empty()) return {};
  std::vector<std::string> paths;
  std::string_view rest = it->second;
  while (true) {
    auto semi = rest.find(';');
    std::string entry(Trim(rest.substr(0, semi)));
    if (!entry.empty()) {
      if (entry.starts_with('/')) {
        paths.push_back(entry.substr(1));
      } else {
        paths.push_back(security::CleanPath(source.path + "/" + entry));
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return paths;
}

bool AppFilesHaveChanged(const std::vector<std::string>& refresh_paths,
                         const std::vector<std::string>& changed_files) {
  // Repository paths use "/" whatever the system, so they are handled as text here rather than
  // through the system's file path routines.
  if (refresh_paths.empty() || changed_files.empty()) return true;
  std::vector<std::string> roots;
  roots.reserve(refresh_paths.size());
  for (const auto& p : refresh_paths) roots.push_back(EnsureAbsPath(p));
  for (const auto& changed : changed_files) {
    std::string file = EnsureAbsPath(changed);
    for (const auto& root : roots) {
      if (file == root) return true;
      if (security::EnforceToCurrentRoot(root, file)) return true;
      auto matched = glob::MatchWithError(root, file, "/");
      if (matched && *matched) return true;
    }
  }
  return false;
}

}  // namespace vuvedu::app::path
