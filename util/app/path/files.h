// Path helpers of manifest generation: whether a path lies below a folder, a path relative to a
// base, symbolic-link tests, and following every link on a path.
//
//   if (!path::Inbound(target, repo_root)) return Fail("illegal filepath ...");
//   auto rel = path::RelativePath("/repo/apps/web/a.yaml", "/repo");   // "apps/web/a.yaml"
//   auto real = path::ResolveLinks("/repo/apps/web/values.yaml", path::kMaxLinkChain);
//
// Paths are compared as whole elements: "/r2/x" is not below "/r". All functions are pure apart
// from ResolveLinks, which reads the file system, and are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::app::path {

// `p` made absolute against the working directory and cleaned; links are not followed.
std::string AbsPath(std::string_view p);

// True when `candidate` lies strictly below `base_dir`. A relative base gives false; a
// relative candidate is taken from the base. Both are cleaned first; the base itself is not
// below itself, and every absolute path other than "/" is below "/".
bool Inbound(std::string_view candidate, std::string_view base_dir);

// The error of RelativePath for a path outside its base; compare with errors::Is.
const errors::Error& ErrRelativeOutOfBound();

// `full` relative to `base`, both cleaned: "." for the base itself, else the elements below it
// joined by "/". A path that is not the base nor below it on whole elements fails with
// ErrRelativeOutOfBound ("full path does not contain base path").
errors::Result<std::string> RelativePath(std::string_view full, std::string_view base);

// True when the status (as a directory walk or symlink_status gives it) marks a symbolic link.
bool IsSymlink(const std::filesystem::file_status& status);

// Links followed in one resolution by the value-file resolvers.
inline constexpr int kMaxLinkChain = 10;
// Links followed when a manifest link is resolved completely.
inline constexpr int kMaxLinksFollowed = 255;

// A path with every symbolic link on it followed.
struct ResolvedLinks {
  std::string path;  // absolute and cleaned
  // False when an element does not exist: the elements from it on are kept as written
  // (cleaned), since there is nothing to follow.
  bool exists = true;
};

// The error of ResolveLinks when more than the allowed links are met; compare with errors::Is.
const errors::Error& ErrTooManyLinks();

// Follows every symbolic link on `path` (made absolute against the working directory), each
// element in turn, folding "." and ".." as the file system does, so that the result names the
// same file with no link on the way: a link in a parent folder is followed as well as one at
// the end. At most `max_links` links are followed in all (more: ErrTooManyLinks, "maximum
// nesting level reached"). Other failures of the file system (a folder that cannot be
// searched, an unreadable link) are returned.
errors::Result<ResolvedLinks> ResolveLinks(std::string_view path, int max_links);

// `unsafe_path` joined under `root` so that the result cannot leave it: ".." never climbs above
// the root, and symbolic links on the way are followed as if `root` were "/" (an absolute
// target starts again at the root). At most kMaxLinksFollowed links are followed
// (ErrTooManyLinks); elements that do not exist are kept as written. Reads the file system.
errors::Result<std::string> SecureJoin(std::string_view root, std::string_view unsafe_path);

// One entry met by Walk, as the file system describes the entry itself (a link is not
// followed).
struct WalkEntry {
  std::string path;  // the root joined with the names on the way
  std::string name;  // the last element
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::uint64_t size = 0;  // of a regular file; of a link, the length of its target text
  bool IsDir() const { return type == std::filesystem::file_type::directory; }
  bool IsSymlink() const { return type == std::filesystem::file_type::symlink; }
};

enum class WalkAction { kContinue, kSkipDir };

// Called for every entry; kSkipDir on a folder leaves out what it holds. An error ends the walk.
using WalkFunc = std::function<errors::Result<WalkAction>(const WalkEntry&)>;

// Walks the tree at `root`, the root first, then each folder's entries in byte order of their
// names, depth first; symbolic links are reported, never followed. A root that is a link is
// reported as the link. Entries that cannot be read end the walk with an error naming them
// ("lstat <path>: <cause>", "open <path>: <cause>").
errors::Status Walk(std::string_view root, const WalkFunc& fn);

}  // namespace vuvedu::app::path
