// The files the API port serves beside the API: the static UI, the UI extensions script and the
// download of the program.
//
// The static UI tree is the embedded "dist/app" tree (util/assets: placeholders only) followed
// by the static assets directory when it exists; a file is read from the first tree that has
// it. This system carries no UI of its own: pages and scripts come only from the static assets
// directory, and the index page, read from the embedded tree alone, is always missing (its
// requests answer 500 with the error).
//
//   StaticUI ui({.static_assets_dir = dir, .base_href = "/", .x_frame_options = "sameorigin"});
//   mux.Handle("/", [&ui](const Request& r, Response& w) { ui.Serve(r, w); });
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::server {

// A read-only tree of files.
class FileTree {
 public:
  virtual ~FileTree() = default;
  struct Entry {
    bool dir = false;
    std::chrono::system_clock::time_point modified{};
  };
  // `name` is relative and "/"-separated; nullopt when the tree holds nothing by that name.
  virtual std::optional<Entry> Stat(std::string_view name) const = 0;
  // Fails as opening a missing file does: "open <name>: file does not exist".
  virtual errors::Result<std::string> Read(std::string_view name) const = 0;
};

// The embedded UI tree's "dist/app", the files under `prefix` of util/assets.
std::shared_ptr<const FileTree> EmbeddedUITree(std::string prefix = "ui/dist/app");
// The files under a directory of the disk; names that would leave it (".." elements, or
// symbolic links that lead out of it) hold nothing.
std::shared_ptr<const FileTree> DirTree(std::string dir);
// Each tree in turn; a name comes from the first that holds it.
std::shared_ptr<const FileTree> ComposedTree(std::vector<std::shared_ptr<const FileTree>> trees);

struct StaticUIOptions {
  std::string static_assets_dir;
  std::string base_href;
  std::string x_frame_options;
  std::string content_security_policy;
  // The tree the index page is read from ("index.html" at its root): the embedded one unless
  // a test gives another.
  std::shared_ptr<const FileTree> index_tree;
  // The time the index page carries: the program's build date unless a test gives another.
  std::optional<std::chrono::system_clock::time_point> index_modified;
};

class StaticUI {
 public:
  explicit StaticUI(StaticUIOptions options);

  // The static UI route:
  // - "X-Frame-Options" and "Content-Security-Policy" from the options when they are set,
  //   "X-XSS-Protection: 1" always;
  // - a GET or HEAD asking for HTML (an "Accept" piece, split at ",", that is exactly
  //   "text/html" or "html") for anything that is not a file of the tree, "/index.html"
  //   included, gets the index page with the no-cache headers, or 500 with the error of its
  //   preparation;
  // - everything else is served from the tree; a main bundle ("main.<20 hex digits>.js") gets
  //   "Cache-Control: public, max-age=31536000, immutable" when it exists and "no-cache" when
  //   it does not.
  void Serve(const httpserver::Request& request, httpserver::Response& response) const;

  // The index page, prepared once: read from the index tree, its `<base href="...">` set to
  // the base reference; the error of its reading otherwise, kept as well.
  errors::Result<std::string> IndexData() const;

 private:
  StaticUIOptions options_;
  std::shared_ptr<const FileTree> tree_;
  mutable std::once_flag index_once_;
  mutable errors::Result<std::string> index_;
};

// Every `<base href="...">` of `page` replaced by `replacement`.
std::string ReplaceBaseHRef(std::string_view page, std::string_view replacement);

// Whether the base name of a request path is a main bundle: "main.", 20 lower-case hexadecimal
// digits, ".js".
bool IsMainJsBundle(std::string_view path);

// The UI extensions script: every file below `dir` whose base name matches
// "^extension(.*)\.js$", walked in lexical order (directories descended, symbolic links
// skipped), each after the line "// source: <path>/<base name> ". A missing directory gives an
// empty script. The directory, and every directory and file read below it, must belong to the
// server's user (or to root) and be writable by no one else: a directory that is not is
// refused whole (an empty script, and an error logged), a file or subdirectory that is not is
// left out with a warning. Any other failure answers 500 "Internal error" and is logged as
// "Failed to walk extensions directory: %v".
void ServeExtensions(std::string_view dir, httpserver::Response& response);

// Where the UI extensions are read from.
inline constexpr std::string_view kUIExtensionsDir = "/tmp/extensions/";

// The path of the program the download route serves.
inline constexpr std::string_view kDownloadPath = "/download/vuvedu-linux-amd64";

// The download route's handler for the first "vuvedu" on the executable search path (`path`,
// as PATH holds it), or nullopt (after the warning "vuvedu not in PATH") when there is none.
std::optional<httpserver::Handler> DownloadHandler(std::string_view path);

}  // namespace vuvedu::server
