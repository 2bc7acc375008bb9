#include "reposerver/repository/source_copy.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::reposerver::repository {
namespace {

namespace fs = std::filesystem;

// True when `path` is `root` or lies below it, both lexically normal absolute paths.
bool WithinFolder(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// The link `from` recreated at `to`; an absolute target inside `app` moves into `copy`.
void CopyLink(const fs::path& from, const fs::path& to, const fs::path& app, const fs::path& copy,
              std::error_code& ec) {
  fs::path target = fs::read_symlink(from, ec);
  if (ec) return;
  if (target.is_absolute()) {
    const fs::path normal = target.lexically_normal();
    if (WithinFolder(normal, app))
      target = (copy / normal.lexically_relative(app)).lexically_normal();
  }
  fs::create_symlink(target, to, ec);
}

// Everything below `from` into the existing folder `to`; `app` and `copy` as for CopyLink.
void CopyTree(const fs::path& from, const fs::path& to, const fs::path& app, const fs::path& copy,
              std::error_code& ec) {
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path dest = to / entry.path().lexically_relative(from);
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return;
    if (fs::is_symlink(status)) {
      CopyLink(entry.path(), dest, app, copy, ec);
    } else if (fs::is_directory(status)) {
      if (entry.path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      fs::create_directory(dest, ec);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(entry.path(), dest, ec);
    }
  }
}

// The folders from `root` down to `app` become real folders below `copy`, with a link to the
// original of every other entry.
void LinkAncestors(const fs::path& root, const fs::path& app, const fs::path& copy,
                   std::error_code& ec) {
  fs::path original = root;
  fs::path mirror = copy;
  for (const fs::path& element : app.lexically_relative(root)) {
    if (element == ".") break;
    // A folder that may be passed through but not listed keeps its other entries out of reach.
    std::error_code unlisted;
    for (fs::directory_iterator it(original, unlisted), end; !unlisted && !ec && it != end;
         it.increment(unlisted)) {
      if (it->path().filename() == element) continue;
      fs::create_symlink(it->path(), mirror / it->path().filename(), ec);
    }
    if (ec) return;
    original /= element;
    mirror /= element;
    fs::create_directory(mirror, ec);
    if (ec) return;
  }
}

// Replaces the entry `copied` (a link) by a copy of what the original link `source` points at;
// a dangling link stays.
void Materialize(const fs::path& source, const fs::path& copied, const fs::path& app,
                 const fs::path& copy, std::error_code& ec) {
  std::error_code missing;
  const fs::file_status status = fs::status(source, missing);
  if (missing) return;
  const fs::path staged = copied.string() + ".vuvedu-copy";
  if (fs::is_directory(status)) {
    fs::create_directory(staged, ec);
    if (!ec) CopyTree(source, staged, app, copy, ec);
  } else if (fs::is_regular_file(status)) {
    fs::copy_file(source, staged, ec);
  } else {
    return;
  }
  if (!ec) fs::remove(copied, ec);
  if (!ec) fs::rename(staged, copied, ec);
}

errors::Error CopyFailed(const std::error_code& ec) {
  return gofmt::Errorf("failed to copy the source folder: %w", errors::Error(ec.message()));
}

}  // namespace

errors::Result<std::unique_ptr<SourceCopy>> SourceCopy::Make(
    std::string_view repo_root, std::string_view app_path,
    const std::vector<std::string>& writable) {
  const fs::path root = fs::path(repo_root).lexically_normal();
  const fs::path app = fs::path(app_path).lexically_normal();
  if (!root.is_absolute() || !WithinFolder(app, root)) {
    return errors::Fail(errors::Error(gofmt::Sprintf(
        "application path %s is not inside the repository root %s", app_path, repo_root)));
  }
  std::error_code ec;
  if (!fs::is_directory(app, ec)) {
    return errors::Fail(CopyFailed(ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  }
  std::string tmpl = (fs::temp_directory_path() / "vuvedu-source-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return errors::Fail(CopyFailed(std::error_code(errno, std::generic_category())));
  }
  const fs::path copy(tmpl);
  const fs::path rel = app.lexically_relative(root);
  const fs::path copied_app = rel == "." ? copy : (copy / rel).lexically_normal();
  std::string source_root = root.string();
  while (source_root.size() > 1 && source_root.back() == '/') source_root.pop_back();
  std::unique_ptr<SourceCopy> made(
      new SourceCopy(copy.string(), copied_app.string(), std::move(source_root)));
  LinkAncestors(root, app, copy, ec);
  if (!ec) CopyTree(app, copied_app, app, copied_app, ec);
  for (const auto& name : writable) {
    if (ec) break;
    std::error_code missing;
    if (fs::is_symlink(fs::symlink_status(copied_app / name, missing))) {
      Materialize(app / name, copied_app / name, app, copied_app, ec);
    }
  }
  if (ec) return errors::Fail(CopyFailed(ec));
  return made;
}

std::string SourceCopy::InSource(std::string_view text) const {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find(repo_root_); at != std::string_view::npos;
       at = text.find(repo_root_, done)) {
    out.append(text.substr(done, at - done));
    done = at + repo_root_.size();
    // Below the file system's root, "/" and the rest already follow.
    const bool below = done < text.size() && text[done] == '/';
    if (!(below && source_root_ == "/")) out += source_root_;
  }
  out.append(text.substr(done));
  return out;
}

errors::Error SourceCopy::InSource(const errors::Error& err) const {
  if (err.message().find(repo_root_) == std::string::npos) return err;
  return errors::Error::WithCause(InSource(std::string_view(err.message())), err);
}

SourceCopy::~SourceCopy() {
  std::error_code ec;
  fs::remove_all(repo_root_, ec);
  if (ec) log::Warn(gofmt::Sprintf("failed to remove %s: %s", repo_root_, ec.message()));
}

}  // namespace vuvedu::reposerver::repository
