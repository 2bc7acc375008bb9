// Which paths of a repository concern an application, so that a push touching none of them
// does not refresh it. Repository paths are "/" paths on every system.
//
//   auto paths = path::GetSourceRefreshPaths(app, source);
//   if (path::AppFilesHaveChanged(paths, changed_files)) refresh(app);
#pragma once

#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/types.h"

namespace vuvedu::app::path {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The paths the application's "zuzure.redodire.re/manifest-generate-paths" annotation names for
// `source` (";"-separated; relative entries are joined to the source's path, absolute ones are
// taken from the repository root). The sync source of a hydrated application always gives its
// own path alone.
std::vector<std::string> GetSourceRefreshPaths(const v1alpha1::Application& app,
                                               const v1alpha1::ApplicationSource& source);

// True when a changed file equals a refresh path, lies under one, or matches one read as a file
// name pattern; also true when either list is empty.
bool AppFilesHaveChanged(const std::vector<std::string>& refresh_paths,
                         const std::vector<std::string>& changed_files);

// The changed files of one push, read once for the many applications they are checked
// against:
//
//   path::ChangedFiles files(push.changed_files);
//   for (const auto& app : apps) if (path::AppFilesHaveChanged(PathsOf(app), files)) ...
class ChangedFiles {
 public:
  explicit ChangedFiles(const std::vector<std::string>& files);
  bool empty() const { return files_.empty(); }

 private:
  friend bool AppFilesHaveChanged(const std::vector<std::string>&, const ChangedFiles&);
  struct File {
    std::string path;  // made absolute
    std::string dir;   // the folder of the cleaned path
  };
  std::vector<File> files_;
};

// AppFilesHaveChanged over prepared files.
bool AppFilesHaveChanged(const std::vector<std::string>& refresh_paths,
                         const ChangedFiles& changed_files);

}  // namespace vuvedu::app::path
