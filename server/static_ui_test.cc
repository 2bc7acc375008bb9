#include "server/static_ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test/env/temp_dir.h"

namespace vuvedu::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testenv::TempDir;

httpserver::Response Get(const StaticUI& ui, std::string path, std::string accept = "",
                         std::string method = "GET") {
  httpserver::Request r{.method = std::move(method), .target = path, .path = path};
  if (!accept.empty()) r.header["Accept"] = {accept};
  httpserver::Response w;
  ui.Serve(r, w);
  return w;
}

// A tree that holds an index page, as a test stands in for the embedded one.
class OneFile final : public FileTree {
 public:
  explicit OneFile(std::string content) : content_(std::move(content)) {}
  std::optional<Entry> Stat(std::string_view name) const override {
    if (name == "index.html") return Entry{};
    return std::nullopt;
  }
  errors::Result<std::string> Read(std::string_view) const override { return content_; }

 private:
  std::string content_;
};

// HTML requests for what is not a file get the index page, which the embedded tree does not
// hold: 500 with the error, and the page is never cached. Files come from the static assets
// directory; the main bundle is cached for a year when it exists.
TEST(StaticUITest, Answers) {
  TempDir assets;
  assets.Write("app.css", "body{}");
  assets.Write("main.0123456789abcdef0123.js", "bundle");
  assets.Write("main.js", "plain");
  assets.Write("sub/index.html", "<p>sub</p>");
  assets.Write("hello.txt", "hello");
  TempDir outside;
  outside.Write("secret.txt", "secret");
  assets.Symlink(outside.Path("secret.txt"), "leak.txt");
  assets.Symlink(outside.root(), "leakdir");
  assets.Symlink("app.css", "alias.css");
  StaticUI ui({.static_assets_dir = assets.root(),
               .base_href = "/",
               .x_frame_options = "sameorigin",
               .content_security_policy = "frame-ancestors 'self';"});

  struct Case {
    std::string name, path, accept;
    int status;
    std::string body;
  };
  const std::string missing = "open dist/app/index.html: file does not exist";
  const Case cases[] = {
      {"root asks for HTML", "/", "text/html,application/xhtml+xml", 500, missing},
      {"index.html is never a file", "/index.html", "text/html", 500, missing},
      {"a page path", "/applications/web", "html", 500, missing},
      {"text/html after a blank does not count", "/applications/web",
       "application/xhtml+xml, text/html", 404, "404 page not found\n"},
      {"not HTML at a page path", "/applications/web", "application/json", 404,
       "404 page not found\n"},
      {"a file, even asking for HTML", "/app.css", "text/html", 200, "body{}"},
      {"an embedded placeholder", "/gitkeep", "", 200, ""},
      {"a directory's own index", "/sub/", "", 200, "<p>sub</p>"},
      {"no climbing out", "/../../etc/passwd", "", 404, "404 page not found\n"},
      {"no link out of the folder", "/leak.txt", "", 404, "404 page not found\n"},
      {"no folder link out of it", "/leakdir/secret.txt", "", 404, "404 page not found\n"},
      {"a link inside the folder", "/alias.css", "", 200, "body{}"},
      {"a NUL cuts no name short", "/hello.txt%00.html", "", 400, "invalid URL path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Get(ui, c.path, c.accept);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_THAT(w.header["X-Frame-Options"], ElementsAre("sameorigin"));
    EXPECT_THAT(w.header["Content-Security-Policy"], ElementsAre("frame-ancestors 'self';"));
    EXPECT_THAT(w.header["X-XSS-Protection"], ElementsAre("1"));
    if (c.body == missing) {
      EXPECT_THAT(w.header["Cache-Control"], ElementsAre("no-cache, private, max-age=0"));
      EXPECT_THAT(w.header["Pragma"], ElementsAre("no-cache"));
      EXPECT_THAT(w.header["X-Accel-Expires"], ElementsAre("0"));
      ASSERT_EQ(w.header["Expires"].size(), 1u);
      EXPECT_THAT(w.header["Expires"][0], HasSubstr("01 Jan 1970"));
    }
  }
  EXPECT_THAT(Get(ui, "/app.css").header["Content-Type"], ElementsAre("text/css; charset=utf-8"));
  // A POST asking for HTML is not given the page.
  EXPECT_EQ(Get(ui, "/applications/web", "text/html", "POST").status, 404);
  // A directory without its final "/" is sent there.
  auto dir = Get(ui, "/sub");
  EXPECT_EQ(dir.status, 301);
  EXPECT_THAT(dir.header["Location"], ElementsAre("/sub/"));

  auto bundle = Get(ui, "/main.0123456789abcdef0123.js");
  EXPECT_EQ(bundle.body, "bundle");
  EXPECT_THAT(bundle.header["Cache-Control"], ElementsAre("public, max-age=31536000, immutable"));
  auto absent = Get(ui, "/main.fedcba9876543210fedc.js");
  EXPECT_EQ(absent.status, 404);
  EXPECT_THAT(absent.header["Cache-Control"], ElementsAre("no-cache"));
  EXPECT_FALSE(Get(ui, "/main.js").header.contains("Cache-Control"));
  EXPECT_FALSE(IsMainJsBundle("/main.0123456789ABCDEF0123.js"));
  EXPECT_TRUE(IsMainJsBundle("/x/main.0123456789abcdef0123.js"));
}

// Where a tree holds an index page, it is served with its base reference set, once prepared,
// with conditional requests and ranges as files are.
TEST(StaticUITest, IndexPageWithBaseHRef) {
  const auto built = std::chrono::system_clock::from_time_t(1700000000);
  StaticUI ui({.base_href = "/vorn/",
               .index_tree = std::make_shared<OneFile>(
                   R"(<html><head><base href="/"><base href="/x/"></head></html>)"),
               .index_modified = built});
  auto w = Get(ui, "/", "text/html");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"(<html><head><base href="/vorn/"><base href="/vorn/"></head></html>)");
  EXPECT_THAT(w.header["Content-Type"], ElementsAre("text/html; charset=utf-8"));
  EXPECT_THAT(w.header["Last-Modified"], ElementsAre("Tue, 14 Nov 2023 22:13:20 GMT"));

  httpserver::Request again{.method = "GET", .target = "/", .path = "/"};
  again.header["Accept"] = {"text/html"};
  again.header["If-Modified-Since"] = {"Tue, 14 Nov 2023 22:13:20 GMT"};
  httpserver::Response not_modified;
  ui.Serve(again, not_modified);
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");

  httpserver::Request part{.method = "GET", .target = "/", .path = "/"};
  part.header["Accept"] = {"text/html"};
  part.header["Range"] = {"bytes=6-11"};
  httpserver::Response partial;
  ui.Serve(part, partial);
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.body, "<head>");
  EXPECT_EQ(ReplaceBaseHRef(R"(<base href="a">)", R"(<base href="/b/">)"), R"(<base href="/b/">)");
}

// The extensions script: matching files in lexical walk order, each after its source line;
// other names, directories and links left out; a missing folder gives an empty script.
TEST(ExtensionsTest, WalksTheFolder) {
  TempDir dir;
  const std::string root = dir.root() + "/extensions/";
  dir.Write("extensions/extension.js", "one();\n");
  dir.Write("extensions/b/extension-b.js", "two();\n");
  dir.Write("extensions/a/my-extension.js", "never();\n");
  dir.Write("extensions/a/extension.css", "never\n");
  dir.Write("outside/extension-x.js", "outside();\n");
  fs::create_symlink(dir.root() + "/outside/extension-x.js", root + "extension-link.js");
  fs::create_directory(root + "extension-dir.js");

  httpserver::Response w;
  ServeExtensions(root, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(w.header["Content-Type"], ElementsAre("application/javascript"));
  const std::string base = dir.root() + "/extensions";
  EXPECT_EQ(w.body, "// source: " + base + "/b/extension-b.js/extension-b.js \ntwo();\n" +
                        "// source: " + base + "/extension.js/extension.js \none();\n");

  httpserver::Response none;
  ServeExtensions(dir.root() + "/nothing/", none);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
}

// The folder and what is read below it must be the server user's (or root's) and writable by
// no one else: others cannot put script into the dashboard.
TEST(ExtensionsTest, RefusesWhatOthersCanWrite) {
  TempDir dir;
  const std::string root = dir.root() + "/extensions";
  dir.Write("extensions/extension.js", "mine();\n");
  const std::string theirs = dir.Write("extensions/extension-theirs.js", "theirs();\n");
  const std::string open_dir = dir.Write("extensions/open/extension-open.js", "open();\n");
  ::chmod(theirs.c_str(), 0666);
  ::chmod((root + "/open").c_str(), 0777);
  httpserver::Response w;
  ServeExtensions(root + "/", w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "// source: " + root + "/extension.js/extension.js \nmine();\n");

  if (::geteuid() == 0) {
    // Only root can give a file away: a file of another user is left out too.
    ::chmod(theirs.c_str(), 0644);
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    httpserver::Response other;
    ServeExtensions(root + "/", other);
    EXPECT_EQ(other.body, "// source: " + root + "/extension.js/extension.js \nmine();\n");
  }

  // A folder others may write is refused whole, and so is a link standing for the folder.
  ::chmod(root.c_str(), 0777);
  httpserver::Response refused;
  ServeExtensions(root + "/", refused);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "");
  ::chmod(root.c_str(), 0755);
  fs::create_directory_symlink(root, dir.root() + "/linked");
  httpserver::Response linked;
  ServeExtensions(dir.root() + "/linked/", linked);
  EXPECT_EQ(linked.body, "");
}

TEST(DownloadTest, ServesTheProgramFoundOnThePath) {
  TempDir dir;
  EXPECT_FALSE(DownloadHandler(dir.root()));
  const std::string program = dir.Write("bin/vuvedu", "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  auto handler = DownloadHandler(dir.root() + ":" + dir.root() + "/bin");
  ASSERT_TRUE(handler);
  httpserver::Request r{
      .method = "GET", .target = std::string(kDownloadPath), .path = std::string(kDownloadPath)};
  r.header["Range"] = {"bytes=2-"};
  httpserver::Response w;
  (*handler)(r, w);
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.body, "/bin/sh\n");
  EXPECT_THAT(w.header["Content-Type"], ElementsAre("application/octet-stream"));
  EXPECT_THAT(w.header["Content-Range"], ElementsAre("bytes 2-9/10"));
}

}  // namespace
}  // namespace vuvedu::server
