// Resolution of the paths an application names inside its repository (Helm value files,
// Jsonnet library folders): relative to the application folder, an absolute path counted from
// the repository root, every symbolic link followed, and the result refused unless it lies
// inside the repository root.
//
//   auto values = path::ResolveValueFilePathOrUrl(app_dir, repo_root, "../common/values.yaml",
//                                                 {"http", "https"});
//   if (!values) return Fail(values.error());
//   if (values->remote) Download(values->path); else Read(values->path);
//
//   auto lib = path::ResolveFileOrDirectoryPath(repo_root, repo_root, "vendor");
//
// What a user sees of a failure is one of three texts: "the URL scheme '<scheme>' is not
// allowed", "file '<path as written>' resolved to outside repository root", or "internal error:
// failed to resolve path. Check logs for more details" (the cause is logged at error level as
// "failed to resolve path '<path>': <cause>").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::app::path {

// An absolute path inside the repository root with every link on it followed, or the URL of
// an allowed remote value file exactly as given.
using ResolvedFilePath = std::string;

struct ResolvedValueFile {
  ResolvedFilePath path;
  bool remote = false;  // `path` is a URL
};

// Resolves a Helm value file. Text that parses as a URL with a scheme is a remote file: it is
// returned unchanged when its scheme is among `allowed_schemes` (any letter case; an empty list
// allows none), else "the URL scheme '<scheme>' is not allowed" (the scheme in lower case).
// Anything else is a file, resolved as described above; the repository root itself is
// refused. A file that does not exist resolves without error when its path lies inside the
// root.
errors::Result<ResolvedValueFile> ResolveValueFilePathOrUrl(
    std::string_view app_path, std::string_view repo_root, std::string_view value_file,
    const std::vector<std::string>& allowed_schemes);

// Resolves a file or folder the same way; the repository root itself is allowed.
errors::Result<ResolvedFilePath> ResolveFileOrDirectoryPath(std::string_view app_path,
                                                            std::string_view repo_root,
                                                            std::string_view file);

}  // namespace vuvedu::app::path
