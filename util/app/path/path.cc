/*
 * Decides whether a push concerns an application. GetSourceRefreshPaths turns the annotation into
 * repository paths, ChangedFiles prepares the pushed files once, and AppFilesHaveChanged compares
 * the two, stopping at the first hit. Missing information counts as a change, so an application
 * without refresh paths is refreshed by any push.
 */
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
  // Checked before the annotation, which is therefore ignored for this source.
  if (app.spec.source_hydrator && source.Equals(app.spec.source_hydrator->GetSyncSource())) {
    return {source.path};
  }
  auto it = app.metadata.annotations.find(std::string(kManifestGeneratePaths));
  if (it == app.metadata.annotations.end() || it->second.empty()) return {};
  std::vector<std::string> paths;
  std::string_view rest = it->second;
  while (true) {
    auto semi = rest.find(';');
    // With source path "apps/web", the value ".;../shared;/libs" gives "apps/web", "apps/shared"
    // and "libs". Blank entries are skipped, and the last entry has no ";" after it, so substr
    // takes the rest.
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

ChangedFiles::ChangedFiles(const std::vector<std::string>& files) {
  files_.reserve(files.size());
  for (const auto& changed : files) {
    File f{.path = EnsureAbsPath(changed)};
    // The folder as EnforceToCurrentRoot sees it.
    const std::string clean = security::CleanPath(f.path);
    const std::size_t slash = clean.rfind('/');
    // "apps/web/a.yaml" gives "/apps/web"; a file at the top, such as "README.md", has its only
    // slash at 0 and gives "/".
    f.dir = clean == "/" || slash == 0 ? "/" : clean.substr(0, slash);
    files_.push_back(std::move(f));
  }
}

bool AppFilesHaveChanged(const std::vector<std::string>& refresh_paths,
                         const std::vector<std::string>& changed_files) {
  // Tested here as well, so the files are not prepared when the answer is already known.
  if (refresh_paths.empty() || changed_files.empty()) return true;
  return AppFilesHaveChanged(refresh_paths, ChangedFiles(changed_files));
}

bool AppFilesHaveChanged(const std::vector<std::string>& refresh_paths,
                         const ChangedFiles& changed_files) {
  // Repository paths use "/" whatever the system, so they are handled as text here rather than
  // through the system's file path routines.
  if (refresh_paths.empty() || changed_files.empty()) return true;
  struct Root {
    std::string path;                           // made absolute
    std::string clean;                          // and cleaned
    std::shared_ptr<const glob::Glob> pattern;  // null when the path has no pattern characters
  };
  std::vector<Root> roots;
  roots.reserve(refresh_paths.size());
  for (const auto& p : refresh_paths) {
    Root root{.path = EnsureAbsPath(p)};
    root.clean = security::CleanPath(root.path);
    // Only paths with a pattern character are compiled; the others rely on the two text checks
    // below.
    if (root.path.find_first_of("*?[{\\") != std::string::npos) {
      // A malformed pattern matches nothing, as a failed match did.
      auto compiled = glob::Glob::Compile(root.path, "/");
      if (compiled) root.pattern = *compiled;
    }
    roots.push_back(std::move(root));
  }
  for (const auto& file : changed_files.files_) {
    for (const auto& root : roots) {
      // Needed for a refresh path that names a file: the next check looks only at the changed
      // file's folder, and "/apps" is not under "/apps/a.yaml".
      if (file.path == root.path) return true;
      if (security::IsRequestedDirUnderCurrentRoot(root.clean, file.dir)) return true;
      if (root.pattern && root.pattern->Matches(file.path)) return true;
    }
  }
  return false;
}

}  // namespace vuvedu::app::path
