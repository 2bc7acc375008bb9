/*
 * Answers requests for UI files, the joined extensions script and the program download. Files come
 * through FileTree: one tree reads embedded assets, one a disk directory, and a composed one asks
 * them in order. StaticUI::Serve turns the request path into a tree name, then chooses between the
 * index page, prepared once and kept, and a file or directory of the tree. The extensions script
 * is built by a recursive walk that collects its text in a shared Walk and is handed to the
 * response only when the whole walk succeeds. The download handler fixes its path when created and
 * reads the file on each request.
 */
#include "server/static_ui.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/version.h"
#include "server/escaped_path.h"
#include "util/assets/assets.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/gofmt.h"
#include "util/httpserver/serve_content.h"
#include "util/io/io.h"
#include "util/log/log.h"

namespace vuvedu::server {

namespace {

using Clock = std::chrono::system_clock;

// Strips repeated slashes too: "//a/b/" gives "a/b", and "/" gives the empty name that stands for
// the tree's root.
std::string_view TrimPathSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// `name` without "." and empty elements, or nullopt when it climbs out with ".." or holds a NUL
// (which would cut the name short where the system reads it).
std::optional<std::string> CleanName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  // Takes one element per round: "a//b/./c" comes out as "a/b/c". An empty result is valid and
  // means the root. A ".." is refused wherever it stands, so "a/../b" is nullopt although it would
  // stay inside.
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view element = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += element;
  }
  return out;
}

class EmbeddedTree final : public FileTree {
 public:
  explicit EmbeddedTree(std::string prefix) : prefix_(std::move(prefix)) {
    // The name used in error texts drops the leading "ui/": the prefix "ui/dist/app" is shown as
    // "dist/app", which gives "open dist/app/index.html: file does not exist".
    shown_ = prefix_.starts_with("ui/") ? prefix_.substr(3) : prefix_;
  }
  std::optional<Entry> Stat(std::string_view name) const override {
    auto clean = CleanName(name);
    if (!clean) return std::nullopt;
    const std::string path = clean->empty() ? prefix_ : prefix_ + "/" + *clean;
    // A file is looked for before a directory. Neither entry sets `modified`, so embedded files
    // carry the clock's default time.
    if (assets::ReadFile(path)) return Entry{.dir = false};
    if (assets::IsDir(path)) return Entry{.dir = true};
    return std::nullopt;
  }
  errors::Result<std::string> Read(std::string_view name) const override {
    auto clean = CleanName(name);
    if (clean) {
      if (auto content = assets::ReadFile(prefix_ + "/" + *clean)) return std::string(*content);
    }
    return std::unexpected(
        errors::Error(fmt::format("open {}/{}: file does not exist", shown_, name)));
  }

 private:
  std::string prefix_;
  std::string shown_;
};

// The static assets directory. A symbolic link inside it may lead elsewhere inside it, never
// out of it: names are resolved to their real paths and must stay below the directory's own.
class DiskTree final : public FileTree {
 public:
  explicit DiskTree(std::string dir) : dir_(std::move(dir)) {
    // The real path is taken once, here. If the directory cannot be resolved, `real_dir_` stays
    // empty and Resolve finds nothing from then on, even if the directory appears later. realpath
    // allocates the buffer, so it is freed with free.
    if (char* real = ::realpath(dir_.c_str(), nullptr)) {
      real_dir_ = real;
      std::free(real);
    }
  }
  std::optional<Entry> Stat(std::string_view name) const override {
    auto path = Resolve(name);
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0) return std::nullopt;
    return Entry{.dir = S_ISDIR(st.st_mode), .modified = Clock::from_time_t(st.st_mtim.tv_sec)};
  }
  errors::Result<std::string> Read(std::string_view name) const override {
    auto path = Resolve(name);
    if (!path) {
      return std::unexpected(errors::Error(fmt::format("open {}: file does not exist", name)));
    }
    // The last element was resolved already: a link put there since is not followed.
    int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(errors::Error(fmt::format("open {}: {}", name, io::ErrnoText(errno))));
    }
    struct stat st {};
    // The check is made on the open descriptor, so it speaks of the very file that is read below,
    // whatever has happened to the path meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(errors::Error(fmt::format("read {}: not a file", name)));
    }
    auto content = io::ReadAll(fd, *path);
    ::close(fd);
    return content;
  }

 private:
  // The real path of `name` inside the directory; nullopt when it does not exist or is not
  // inside.
  std::optional<std::string> Resolve(std::string_view name) const {
    auto clean = CleanName(name);
    if (!clean || real_dir_.empty()) return std::nullopt;
    const std::string path = clean->empty() ? dir_ : dir_ + "/" + *clean;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string real = resolved;
    std::free(resolved);
    // The "/" after the prefix matters: with "/srv/ui" as the directory, "/srv/ui-old/x" also
    // starts with it but has "-" at that place and is outside. A root of "/" needs its own case,
    // because in "/etc" the character after the prefix is "e".
    const bool inside = real == real_dir_ || real_dir_ == "/" ||
                        (real.starts_with(real_dir_) && real[real_dir_.size()] == '/');
    if (!inside) return std::nullopt;
    return real;
  }
  std::string dir_;
  std::string real_dir_;
};

class Composed final : public FileTree {
 public:
  explicit Composed(std::vector<std::shared_ptr<const FileTree>> trees)
      : trees_(std::move(trees)) {}
  std::optional<Entry> Stat(std::string_view name) const override {
    // The first tree that knows the name decides, whether it holds a file or a directory there.
    for (const auto& t : trees_) {
      if (auto e = t->Stat(name)) return e;
    }
    return std::nullopt;
  }
  errors::Result<std::string> Read(std::string_view name) const override {
    errors::Result<std::string> last =
        std::unexpected(errors::Error(fmt::format("open {}: file does not exist", name)));
    for (const auto& t : trees_) {
      // Unlike Stat, this goes on to the next tree when one that holds the name fails to read it,
      // as with a directory. The error returned is that of the last tree that tried, or the
      // general one when none holds the name.
      if (!t->Stat(name)) continue;
      last = t->Read(name);
      if (last) return last;
    }
    return last;
  }

 private:
  std::vector<std::shared_ptr<const FileTree>> trees_;
};

bool AsksForHTML(const httpserver::Request& request) {
  // Kept in a local string because the views below point into it. Pieces are compared whole, so
  // "text/html;q=0.9" does not count.
  const std::string header = http::HeaderGet(request.header, "Accept");
  std::string_view accept = header;
  while (true) {
    auto comma = accept.find(',');
    std::string_view piece = accept.substr(0, comma);
    if (piece == "text/html" || piece == "html") return true;
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

// The Unix epoch in the process's time zone, as the no-cache "Expires" value.
const std::string& EpochText() {
  // Built on first use and never freed, so it stays valid during shutdown. In UTC the text is
  // "Thu, 01 Jan 1970 00:00:00 UTC"; a zone behind UTC shows 31 Dec 1969.
  static const std::string* text = [] {
    std::time_t zero = 0;
    std::tm tm{};
    localtime_r(&zero, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
    return new std::string(buf);
  }();
  return *text;
}

Clock::time_point BuildTime() {
  auto parsed = duration::ParseRFC3339(common::GetVersion().build_date);
  return parsed ? *parsed : Clock::now();
}

void AnswerNotFound(httpserver::Response& response) {
  response.status = 404;
  response.body = "404 page not found\n";
}

// --- Extensions -----------------------------------------------------------------------------

bool IsExtensionFile(std::string_view name) {
  // "extension" has 9 characters and ".js" has 3, so "extension.js", with 12, is the shortest name
  // that passes.
  return name.size() >= 12 && name.starts_with("extension") && name.ends_with(".js");
}

// Why an entry may not be read: it belongs to someone else, or others may write it; "" when
// it may be read.
std::string Untrusted(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return gofmt::Sprintf("owned by user %d", static_cast<int>(st.st_uid));
  }
  // Tests the two write bits 0020 and 0002: mode 0644 passes, 0664 and 0666 do not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return "";
}

// State carried through the recursion: `root` serves the error texts, `out` grows by one piece per
// accepted file.
struct Walk {
  std::string root;  // without a trailing "/"
  std::string out;
};

// Failing to open or read is an error that ends the walk; a file that is not regular or not
// acceptable by owner or mode is skipped with success. The caller's lstat came before the open, so
// type, owner and mode are checked again on the descriptor.
errors::Status ServeExtensionFile(Walk& walk, const std::string& path, const std::string& name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        errors::Error(gofmt::Sprintf("failed to open file '%s': %s", path, io::ErrnoText(errno))));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  if (auto why = Untrusted(st); !why.empty()) {
    ::close(fd);
    log::Warnf("Skipping UI extension file %s: %s", path, why);
    return {};
  }
  auto content = io::ReadAll(fd, path);
  ::close(fd);
  if (!content) {
    return std::unexpected(
        errors::Error::Wrap(gofmt::Sprintf("failed to copy file '%s'", path), content.error()));
  }
  walk.out += gofmt::Sprintf("// source: %s/%s \n", path, name);
  walk.out += *content;
  return {};
}

errors::Status WalkExtensions(Walk& walk, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return std::unexpected(
        errors::Error(gofmt::Sprintf("failed to iterate files in '%s': open %s: %s",
                                     walk.root + "/", dir, io::ErrnoText(errno))));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no fixed order, so sorting makes the script repeatable. Directories sort among
  // files: "b" comes before "extension.js", and so does all that is below it. The handle is closed
  // before descending, so deep trees do not hold one per level.
  std::ranges::sort(names);
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat describes a link itself rather than its target, without which the link test below
    // would never match.
    if (::lstat(path.c_str(), &st) != 0) {
      return std::unexpected(
          errors::Error(gofmt::Sprintf("failed to iterate files in '%s': lstat %s: %s",
                                       walk.root + "/", path, io::ErrnoText(errno))));
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (auto why = Untrusted(st); !why.empty()) {
        log::Warnf("Skipping UI extension directory %s: %s", path, why);
        continue;
      }
      // Passed on unwrapped, since the inner call already named the path that failed.
      if (auto rc = WalkExtensions(walk, path); !rc) return rc;
      continue;
    }
    if (!S_ISREG(st.st_mode) || !IsExtensionFile(name)) continue;
    if (auto rc = ServeExtensionFile(walk, path, name); !rc) {
      return std::unexpected(errors::Error::Wrap(
          gofmt::Sprintf("failed to serve extension file '%s'", path), rc.error()));
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<const FileTree> EmbeddedUITree(std::string prefix) {
  return std::make_shared<EmbeddedTree>(std::move(prefix));
}

std::shared_ptr<const FileTree> DirTree(std::string dir) {
  return std::make_shared<DiskTree>(std::move(dir));
}

std::shared_ptr<const FileTree> ComposedTree(std::vector<std::shared_ptr<const FileTree>> trees) {
  return std::make_shared<Composed>(std::move(trees));
}

std::string ReplaceBaseHRef(std::string_view page, std::string_view replacement) {
  static const re2::RE2* pattern = new re2::RE2(R"re(<base href="(.*?)">)re");
  std::string out(page);
  std::string rewrite;
  // RE2 reads a backslash in a rewrite string as the start of an escape, "\1" being the first
  // group. Doubling each one puts the replacement in literally.
  for (char c : replacement) {
    if (c == '\\') rewrite.push_back('\\');
    rewrite.push_back(c);
  }
  re2::RE2::GlobalReplace(&out, *pattern, rewrite);
  return out;
}

bool IsMainJsBundle(std::string_view path) {
  static const re2::RE2* pattern = new re2::RE2(R"re(main\.[0-9a-f]{20}\.js)re");
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The match covers the whole base name, so a longer name such as one ending in ".js.map" is not
  // a bundle.
  return re2::RE2::FullMatch(re2::StringPiece(base.data(), base.size()), *pattern);
}

StaticUI::StaticUI(StaticUIOptions options) : options_(std::move(options)) {
  // The embedded tree comes first and wins over a disk file of the same name. The directory is
  // tested only now: one created after construction is not picked up.
  std::vector<std::shared_ptr<const FileTree>> trees{EmbeddedUITree()};
  struct stat st {};
  if (!options_.static_assets_dir.empty() && ::stat(options_.static_assets_dir.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    trees.push_back(DirTree(options_.static_assets_dir));
  }
  tree_ = ComposedTree(std::move(trees));
  if (!options_.index_tree) options_.index_tree = EmbeddedUITree();
}

errors::Result<std::string> StaticUI::IndexData() const {
  // Concurrent requests wait for one preparation and then share its result. A failure is stored as
  // well, so a failed read is not tried again.
  std::call_once(index_once_, [this] {
    auto page = options_.index_tree->Read("index.html");
    if (!page) {
      index_ = std::unexpected(page.error());
      return;
    }
    if (options_.base_href.empty() || options_.base_href == "/") {
      index_ = std::move(*page);
      return;
    }
    // Outer slashes are trimmed and put back, so "vorn" and "/vorn/" both give `<base
    // href="/vorn/">`.
    index_ = ReplaceBaseHRef(
        *page, fmt::format("<base href=\"/{}/\">", TrimPathSlashes(options_.base_href)));
  });
  return index_;
}

void StaticUI::Serve(const httpserver::Request& request, httpserver::Response& response) const {
  // Decoded before the lookup, because "%00" becomes a NUL only here; Stat then finds nothing and
  // the check below answers 400.
  const std::string name = PathUnescape(TrimPathSlashes(request.path));
  const bool html = AsksForHTML(request);
  bool file = false;
  std::optional<FileTree::Entry> entry;
  if (!name.empty()) entry = tree_->Stat(name);
  // `file` stays false for "/index.html" even when the tree has it, which sends HTML requests to
  // the prepared page. `entry` is still set, so other requests can get the tree's own copy.
  if (request.path != "/index.html") file = entry && !entry->dir;

  if (!options_.x_frame_options.empty())
    response.header["X-Frame-Options"] = {options_.x_frame_options};
  if (!options_.content_security_policy.empty()) {
    response.header["Content-Security-Policy"] = {options_.content_security_policy};
  }
  response.header["X-XSS-Protection"] = {"1"};
  if (name.find('\0') != std::string::npos) {
    response.status = 400;
    response.body = "invalid URL path\n";
    return;
  }

  if (html && !file && (request.method == "GET" || request.method == "HEAD")) {
    // Set before the page is fetched, so that the 500 answer carries these headers too.
    response.header["Cache-Control"] = {"no-cache, private, max-age=0"};
    response.header["Pragma"] = {"no-cache"};
    response.header["X-Accel-Expires"] = {"0"};
    response.header["Expires"] = {EpochText()};
    auto page = IndexData();
    if (!page) {
      response.status = 500;
      response.body = page.error().message();
      return;
    }
    // Computed once per process: if the build date does not parse, the time of the first use
    // stands in and Last-Modified does not move between requests.
    static const Clock::time_point built = BuildTime();
    httpserver::ServeContent(request, response, "index.html",
                             options_.index_modified.value_or(built), std::move(*page));
    return;
  }

  if (IsMainJsBundle(request.path)) {
    // Set ahead of the lookup so a 404 gets "no-cache" as well. The lifetime is 365 * 24 * 3600 =
    // 31536000 seconds.
    response.header["Cache-Control"] = {file ? "public, max-age=31536000, immutable" : "no-cache"};
  }
  std::string serve = name;
  // The empty name was left out of the first lookup, so the root directory is found here.
  if (serve.empty()) entry = tree_->Stat(serve);
  if (!entry) {
    AnswerNotFound(response);
    return;
  }
  if (entry->dir) {
    // A directory answers with its own index page when it has one.
    if (!request.path.ends_with('/')) {
      // Without the final "/", a relative link "a.css" on the page of "/sub" would lead to
      // "/a.css" instead of "/sub/a.css".
      response.status = 301;
      response.header["Location"] = {request.path + "/"};
      return;
    }
    serve = serve.empty() ? "index.html" : serve + "/index.html";
    // Looked up again so that the time sent is the index file's, not the directory's.
    entry = tree_->Stat(serve);
    if (!entry || entry->dir) {
      AnswerNotFound(response);
      return;
    }
  }
  auto content = tree_->Read(serve);
  if (!content) {
    AnswerNotFound(response);
    return;
  }
  httpserver::ServeContent(request, response, serve, entry->modified, std::move(*content));
}

void ServeExtensions(std::string_view dir, httpserver::Response& response) {
  response.header["Content-Type"] = {"application/javascript"};
  // Trailing slashes have to go before the lstat: "linked/" would be resolved to the directory
  // behind the link, while "linked" shows the link and is refused. A lone "/" is kept.
  Walk walk{.root = std::string(dir), .out = {}};
  while (walk.root.size() > 1 && walk.root.ends_with('/')) walk.root.pop_back();
  struct stat st {};
  if (::lstat(walk.root.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    log::Errorf("Failed to walk extensions directory: %s",
                gofmt::Sprintf("failed to iterate files in '%s': lstat %s: %s", dir, walk.root,
                               io::ErrnoText(errno)));
    response.status = 500;
    response.body = "Internal error";
    return;
  }
  std::string why;
  if (!S_ISDIR(st.st_mode)) {
    why = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory";
  } else {
    why = Untrusted(st);
  }
  if (!why.empty()) {
    log::Errorf("Refusing to serve UI extensions from %s: %s", dir, why);
    return;
  }
  // On failure the text gathered so far is dropped, so a client does not get part of a script.
  if (auto st_walk = WalkExtensions(walk, walk.root); !st_walk) {
    log::Errorf("Failed to walk extensions directory: %s", st_walk.error().message());
    response.status = 500;
    response.body = "Internal error";
    return;
  }
  response.body = std::move(walk.out);
}

std::optional<httpserver::Handler> DownloadHandler(std::string_view path) {
  std::string found;
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    // An empty element, as in "/a::/b", means the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/vuvedu";
    struct stat st {};
    // Any one of the three execute bits is enough; a directory named "vuvedu" is passed over.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      found = candidate;
      break;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  if (found.empty()) {
    log::Warn("vuvedu not in PATH");
    return std::nullopt;
  }
  // The handler owns a copy of the path and reads the file anew for each request: a replaced
  // program is served in its new form, a removed one answers 404.
  return [found](const httpserver::Request& request, httpserver::Response& response) {
    struct stat st {};
    auto content = io::ReadFile(found);
    if (!content || ::stat(found.c_str(), &st) != 0) {
      AnswerNotFound(response);
      return;
    }
    httpserver::ServeContent(request, response, "vuvedu-linux-amd64",
                             Clock::from_time_t(st.st_mtim.tv_sec), std::move(*content));
  };
}

}  // namespace vuvedu::server
