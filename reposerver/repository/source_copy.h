// A private copy of an application folder inside a stand-in of its repository, removed when
// it goes. Local generation renders from the user's own working tree; renderers that change
// the folder they render (the Kustomize edits and patches, downloaded Helm dependencies) work
// on a copy instead, so the user's files are never changed:
//
//   auto copy = SourceCopy::Make(repo_root, app_path, {"kustomization.yaml"});
//   if (!copy) return errors::Fail(copy.error());
//   Render((*copy)->repo_root(), (*copy)->app_path());   // edits land in the copy
//   // the copy is removed with *copy
//
// Layout: a new temporary folder (owner-only) stands for the repository root. The folders
// from the root down to the application folder are real folders of the copy; each other entry
// of those folders is a symbolic link to the original entry, so that the application's
// references to the rest of the repository ("../../base", "../components/x") read the user's
// files where they are. The application folder itself is copied whole: folders, regular files
// (with their permission bits) and symbolic links, each with its own target text, except that
// an absolute target inside the application folder points at the same place in the copy.
// Version control folders (".git") and special files (sockets, pipes, devices) are left out.
// The repository root may be any folder above the application, "/" included: only the
// application folder's own content is copied.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::reposerver::repository {

class SourceCopy {
 public:
  // Makes the copy of `app_path` below `repo_root` (both absolute and clean; the application
  // folder may be the root itself). Each of `writable`, names of entries of the application
  // folder that the renderer writes, is in the copy a file or folder of its own even when it is
  // a link in the source: writing it never reaches what the link points at. Errors:
  // "application path <app> is not inside the repository root <root>", "failed to copy the
  // source folder: ...".
  static errors::Result<std::unique_ptr<SourceCopy>> Make(std::string_view repo_root,
                                                          std::string_view app_path,
                                                          const std::vector<std::string>& writable);

  SourceCopy(const SourceCopy&) = delete;
  SourceCopy& operator=(const SourceCopy&) = delete;
  // Removes the copy with everything in it.
  ~SourceCopy();

  // The copy's repository root and its application folder.
  const std::string& repo_root() const { return repo_root_; }
  const std::string& app_path() const { return app_path_; }

  // `text` with every path into the copy written as the same path in the source: what the
  // renderer reports (its command line, its errors) then names the user's files, not the copy
  // that is gone by the time it is read.
  std::string InSource(std::string_view text) const;
  // The same for the text of `err`; its cause chain and code stay.
  errors::Error InSource(const errors::Error& err) const;

 private:
  SourceCopy(std::string repo_root, std::string app_path, std::string source_root)
      : repo_root_(std::move(repo_root)),
        app_path_(std::move(app_path)),
        source_root_(std::move(source_root)) {}

  std::string repo_root_;
  std::string app_path_;
  std::string source_root_;
};

}  // namespace vuvedu::reposerver::repository
