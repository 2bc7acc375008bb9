/*
 * Answers containment questions on path text, follows symbolic links and walks folder trees. The
 * text functions clean their input and then compare whole elements through UnderOrAt. ResolveLinks
 * and SecureJoin share one scheme: a queue of elements still to visit, a prefix already settled,
 * and link targets put back at the front of the queue; SecureJoin differs by treating its root as
 * "/". Walk instead reports links as entries and leaves them unfollowed.
 */
#include "util/app/path/files.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "util/security/security.h"

namespace vuvedu::app::path {
namespace {

bool IsAbs(std::string_view p) { return p.starts_with('/'); }

// True when `path` is `base` or lies below it on whole elements; both cleaned.
bool UnderOrAt(std::string_view path, std::string_view base) {
  if (path == base) return true;
  // "/" already ends in the separator, so the test below, which expects one right after the base,
  // would refuse "/etc".
  if (base == "/") return IsAbs(path);
  // "/repo2/x" starts with "/repo" but has "2" where the separator must be, so it is refused. The
  // size test comes first to keep the index in range.
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

// Empty elements are dropped, so "//a/" gives just "a" and "/" gives an empty list.
std::vector<std::string> Elements(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view elem =
        p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (!elem.empty()) out.emplace_back(elem);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// "/a/b" becomes "/a", and "/a" becomes "", which the caller reads as the root. An empty string
// stays empty, so climbing above the root has no effect.
void PopElement(std::string& p) {
  size_t slash = p.rfind('/');
  p.resize(slash == std::string::npos ? 0 : slash);
}

errors::Error PathError(std::string_view op, std::string_view path, int err) {
  return errors::New("{} {}: {}", op, path, ::strerror(err));
}

}  // namespace

std::string AbsPath(std::string_view p) {
  if (IsAbs(p)) return security::CleanPath(p);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return security::CleanPath(cwd + "/" + std::string(p));
}

bool Inbound(std::string_view candidate, std::string_view base_dir) {
  if (!IsAbs(base_dir)) return false;
  std::string base = security::CleanPath(base_dir);
  // Cleaning must come before the comparison: "apps/../../a.yaml" under "/repo" turns into
  // "/a.yaml" and is refused, though the joined text starts with the base.
  std::string target = IsAbs(candidate) ? security::CleanPath(candidate)
                                        : security::CleanPath(base + "/" + std::string(candidate));
  return target != base && UnderOrAt(target, base);
}

const errors::Error& ErrRelativeOutOfBound() {
  // Built once on first use, so every caller gets the same object to compare against.
  static const errors::Error kErr = errors::Error::Sentinel("full path does not contain base path");
  return kErr;
}

errors::Result<std::string> RelativePath(std::string_view full, std::string_view base) {
  std::string f = security::CleanPath(full);
  std::string b = security::CleanPath(base);
  if (f == b) return std::string(".");
  // A base of "." needs its own rule, because cleaned relative paths do not start with "./" and
  // UnderOrAt would refuse them.
  if (b == "." && !IsAbs(f) && f != ".." && !f.starts_with("../")) return f;
  if (!UnderOrAt(f, b)) return errors::Fail(ErrRelativeOutOfBound());
  // Drops the base and its separator: with base "/repo", 5 + 1 characters go and "/repo/apps"
  // leaves "apps". For "/" the base is the separator itself.
  return f.substr(b == "/" ? 1 : b.size() + 1);
}

bool IsSymlink(const std::filesystem::file_status& status) {
  return status.type() == std::filesystem::file_type::symlink;
}

const errors::Error& ErrTooManyLinks() {
  static const errors::Error kErr = errors::Error::Sentinel("maximum nesting level reached");
  return kErr;
}

errors::Result<ResolvedLinks> ResolveLinks(std::string_view path, int max_links) {
  std::vector<std::string> start = Elements(AbsPath(path));
  std::deque<std::string> todo(start.begin(), start.end());
  std::string resolved;  // "" stands for "/"; never ends with "/"
  int followed = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      // `resolved` holds no link, so its parent is the lexical one.
      PopElement(resolved);
      continue;
    }
    std::string candidate = resolved + "/" + elem;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      int err = errno;
      // ENOTDIR counts as missing too: it is what an element below a regular file gives.
      if (err != ENOENT && err != ENOTDIR) return errors::Fail(PathError("lstat", candidate, err));
      // Nothing more to follow: the rest stays as written.
      resolved = std::move(candidate);
      for (auto& rest : todo) {
        if (rest == ".") continue;
        if (rest == "..") {
          PopElement(resolved);
        } else {
          resolved += "/" + rest;
        }
      }
      return ResolvedLinks{resolved.empty() ? "/" : resolved, false};
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    // Counts links over the whole path, not per element, so a cycle of links also ends here. With
    // a limit of 2, the third link fails.
    if (++followed > max_links) return errors::Fail(ErrTooManyLinks());
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) return errors::Fail(PathError("readlink", candidate, errno));
    // readlink adds no terminating zero; the returned length marks where the target ends.
    target.resize(static_cast<size_t>(n));
    // A relative target continues from `resolved`, which does not yet include the link's name and
    // so is the link's folder. For "/d/real/up" pointing to "../real/sub", the walk goes from
    // "/d/real" to "/d", then "/d/real", then "/d/real/sub".
    if (IsAbs(target)) resolved.clear();
    std::vector<std::string> elems = Elements(target);
    // Placed ahead of the remaining elements, so links inside the target are followed before the
    // path goes on.
    todo.insert(todo.begin(), elems.begin(), elems.end());
  }
  return ResolvedLinks{resolved.empty() ? "/" : resolved, true};
}

namespace {

std::filesystem::file_type TypeOf(mode_t mode) {
  using std::filesystem::file_type;
  if (S_ISREG(mode)) return file_type::regular;
  if (S_ISDIR(mode)) return file_type::directory;
  if (S_ISLNK(mode)) return file_type::symlink;
  if (S_ISSOCK(mode)) return file_type::socket;
  if (S_ISFIFO(mode)) return file_type::fifo;
  if (S_ISCHR(mode)) return file_type::character;
  if (S_ISBLK(mode)) return file_type::block;
  return file_type::unknown;
}

errors::Result<WalkEntry> LstatEntry(std::string path, std::string name) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(PathError("lstat", path, errno));
  return WalkEntry{std::move(path), std::move(name), TypeOf(st.st_mode),
                   static_cast<std::uint64_t>(st.st_size)};
}

errors::Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return errors::Fail(PathError("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (struct dirent* ent = ::readdir(dir.get())) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return errors::Fail(PathError("readdirent", path, errno));
  // The system returns names in no fixed order; sorting makes walks repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Calls `fn` before reading the folder, so kSkipDir saves opening it. An error from any depth is
// passed straight up and ends the whole walk.
errors::Status WalkEntryTree(const WalkEntry& entry, const WalkFunc& fn) {
  auto action = fn(entry);
  if (!action) return errors::Fail(action.error());
  if (!entry.IsDir() || *action == WalkAction::kSkipDir) return {};
  auto names = ReadDirNames(entry.path);
  if (!names) return errors::Fail(names.error());
  for (auto& name : *names) {
    // Avoids a double slash for children of "/".
    std::string child = entry.path == "/" ? "/" + name : entry.path + "/" + name;
    auto info = LstatEntry(std::move(child), std::move(name));
    if (!info) return errors::Fail(info.error());
    if (auto st = WalkEntryTree(*info, fn); !st) return st;
  }
  return {};
}

}  // namespace

errors::Status Walk(std::string_view root, const WalkFunc& fn) {
  std::string path(root);
  // The name is taken from the cleaned root, since a trailing slash would make filename() empty.
  std::string name = std::filesystem::path(security::CleanPath(root)).filename().string();
  auto info = LstatEntry(std::move(path), std::move(name));
  if (!info) return errors::Fail(info.error());
  return WalkEntryTree(*info, fn);
}

// `done` holds only elements below the root, and ".." removes from `done` alone, so the root stays
// in front of every result. For root "/r", "../../etc/x" gives "/r/etc/x".
errors::Result<std::string> SecureJoin(std::string_view root, std::string_view unsafe_path) {
  std::string base = security::CleanPath(root);
  std::deque<std::string> rest;
  auto push_front = [&](std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
      size_t slash = text.find('/', start);
      if (slash == std::string_view::npos) slash = text.size();
      if (slash > start) parts.emplace_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
  };
  push_front(unsafe_path);
  std::vector<std::string> done;
  int links = 0;
  auto joined = [&](const std::vector<std::string>& els) {
    std::string out = base;
    for (const auto& el : els) {
      if (!out.ends_with('/')) out += '/';
      out += el;
    }
    return out;
  };
  while (!rest.empty()) {
    std::string el = std::move(rest.front());
    rest.pop_front();
    if (el == ".") continue;
    if (el == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(el);
    std::string candidate = joined(done);
    struct stat st;
    // Any lstat failure is treated like an ordinary element: it is kept as written and the walk
    // continues.
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinksFollowed) return errors::Fail(ErrTooManyLinks());
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) return errors::Fail(PathError("readlink", candidate, errno));
    target.resize(static_cast<size_t>(n));
    // Removes the link's own name, so a relative target starts in the link's folder. An absolute
    // target empties `done`: under root "/r", a link to "/etc" leads to "/r/etc".
    done.pop_back();
    if (target.starts_with('/')) done.clear();
    push_front(target);
  }
  return joined(done);
}

}  // namespace vuvedu::app::path
