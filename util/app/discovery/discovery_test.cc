/*
 * Exercises app type detection and plugin selection against real temporary folders and sidecars
 * listening on sockets. The fixture points two environment variables at folders inside its own
 * temp directory, so a test controls which sockets are candidates and can see what is left behind.
 * Tests start sidecars through Plugin(), run a detection, then compare its result with what the
 * sidecars recorded. A sidecar must be started before the call that is meant to find it.
 */
#include "util/app/discovery/discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "test/env/temp_dir.h"
#include "test/manifestpeers/peers.h"
#include "util/log/log.h"

namespace vuvedu::app::discovery {
namespace {

namespace fs = std::filesystem;
using manifestpeers::PluginOptions;
using manifestpeers::PluginSidecar;

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockets_ = dir_.Path("plugins");
    fs::create_directories(sockets_);
    fs::create_directories(dir_.Path("tmp"));
    // The last argument makes setenv replace a value already present, so settings of the
    // surrounding environment do not reach the tests.
    setenv("VUVEDU_PLUGINSOCKFILEPATH", sockets_.c_str(), 1);
    setenv("TMPDIR", dir_.Path("tmp").c_str(), 1);
    dir_.Write("repo/apps/web/deploy.yaml", "kind: Deployment\n");
    app_ = dir_.Path("repo/apps/web");
    repo_ = dir_.Path("repo");
  }
  // The sidecars go first, while the folder with their sockets still exists. The variables belong
  // to the whole process and would otherwise carry over into later tests.
  void TearDown() override {
    plugins_.clear();
    unsetenv("VUVEDU_PLUGINSOCKFILEPATH");
    unsetenv("TMPDIR");
  }
  // Starts a sidecar on the given socket name and keeps it until TearDown. The returned reference
  // survives later calls, because the vector holds pointers and its growth does not move the
  // sidecars. A failed start is recorded without ending the test.
  PluginSidecar& Plugin(const std::string& socket, PluginOptions options) {
    plugins_.push_back(std::make_unique<PluginSidecar>(std::move(options)));
    auto st = plugins_.back()->Start(sockets_ + "/" + socket);
    EXPECT_TRUE(st) << st.error().message();
    return *plugins_.back();
  }
  // An empty name searches through the sockets; any other name selects the socket called name +
  // ".sock".
  errors::Result<PluginClient> Detect(std::string_view name) {
    return DetectConfigManagementPlugin(context::Background(), app_, repo_, name, {"A=1"}, {});
  }
  // Declared before plugins_, so it is destroyed after them and the socket folder outlives the
  // sidecars.
  testenv::TempDir dir_;
  std::string sockets_, app_, repo_;
  std::vector<std::unique_ptr<PluginSidecar>> plugins_;
};

TEST_F(DiscoveryTest, FilesDecideWithoutPlugins) {
  // A named or unnamed plugin lookup fails on a missing folder, as the end of SidecarMatrix shows,
  // so the successes below do not rest on a readable one.
  setenv("VUVEDU_PLUGINSOCKFILEPATH", dir_.Path("no-such-folder").c_str(), 1);
  struct Case {
    std::string name;
    std::vector<std::string> files;
    // A type left out of this map counts as enabled: the empty map still yields Helm and
    // Kustomize.
    EnabledSourceTypes enabled;
    std::string want;
  };
  // "Chart.yaml" sorts before "kustomization.yaml", and that sorts before "zChart.yaml"; both
  // pairs must give Kustomize, so the order in which the files are met cannot decide. With
  // Kustomize off, a folder holding both falls back to Helm.
  std::vector<Case> cases = {
      {"plain", {"deploy.yaml"}, {}, "Directory"},
      {"chart", {"Chart.yaml", "values.yaml"}, {}, "Helm"},
      {"chart by suffix", {"MyChart.yaml"}, {}, "Helm"},
      {"chart beside kustomization", {"Chart.yaml", "kustomization.yaml"}, {}, "Kustomize"},
      {"kustomization sorted before the chart",
       {"kustomization.yaml", "zChart.yaml"},
       {},
       "Kustomize"},
      {"Kustomization", {"Kustomization"}, {}, "Kustomize"},
      {"chart in a subfolder", {"sub/Chart.yaml", "a.yaml"}, {}, "Directory"},
      {"helm off", {"Chart.yaml"}, {{"Helm", false}}, "Directory"},
      {"kustomize off", {"Chart.yaml", "kustomization.yml"}, {{"Kustomize", false}}, "Helm"},
      {"helm on explicitly", {"Chart.yaml"}, {{"Helm", true}}, "Helm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the files of one case from deciding the next.
    testenv::TempDir app;
    for (const auto& f : c.files) app.Write(f, "x: 1\n");
    auto got = AppType(context::Background(), app.root(), app.root(), c.enabled, {}, {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Keys are folders relative to the root, and a folder nested in another app's folder gets its
  // own entry. Empty files suffice here, as the file names decide.
  testenv::TempDir app;
  app.Write("sub/Chart.yaml", "");
  app.Write("sub/deeper/kustomization.yaml", "");
  auto map = Discover(context::Background(), app.root(), app.root(), {}, {}, {});
  ASSERT_TRUE(map);
  EXPECT_EQ(*map,
            (std::map<std::string, std::string>{{"sub", "Helm"}, {"sub/deeper", "Kustomize"}}));
  EXPECT_FALSE(AppType(context::Background(), "/nonexistent/app", "/nonexistent", {}, {}, {}));
}

// The first plugin that claims the repository wins; the archive is made once and offered to
// every plugin asked.
TEST_F(DiscoveryTest, UnnamedDiscoveryAsksSocketsInOrderWithOneArchive) {
  dir_.Write("repo/apps/web/.claimed-by-b", "");
  // Does not claim the repository, but changes it while answering. An archive built again for b
  // would contain added.yaml and differ from the one a received.
  auto& a = Plugin("a.sock", {.discovery_configured = true,
                              .match_file = ".claimed-by-a",
                              .on_match = [&] { dir_.Write("repo/apps/web/added.yaml", ""); }});
  auto& b = Plugin("b.sock", {.discovery_configured = true, .match_file = ".claimed-by-b"});
  // Would claim the repository just as b does, so zero calls to it prove that the search ended at
  // b.
  auto& c = Plugin("c.sock", {.discovery_configured = true, .match_file = ".claimed-by-b"});
  // Sorts ahead of a.sock although it is started last, so it is asked first: one configuration
  // check, then no match request.
  auto& not_configured = Plugin("0.sock", {.discovery_configured = false});
  // Sorts between 0.sock and a.sock; the search has to pass over it and still reach b.
  dir_.Write("plugins/1-regular-file.sock", "");

  // The expected type is "Plugin" even though the map sets that key to false.
  auto type = AppType(context::Background(), app_, repo_, {{"Plugin", false}}, {}, {"A=1"});
  ASSERT_TRUE(type) << type.error().message();
  EXPECT_EQ(*type, "Plugin");
  EXPECT_EQ(not_configured.Received().check_calls, 1);
  EXPECT_EQ(not_configured.Received().match_calls, 0);
  // These two assertions end the test on a wrong count, which keeps the [0] accesses below in
  // range.
  ASSERT_EQ(a.Received().archives.size(), 1u);
  ASSERT_EQ(b.Received().archives.size(), 1u);
  EXPECT_EQ(c.Received().check_calls, 0) << "the search stops at the first plugin used";
  // The file plugin a added while answering is not in what b received: the same archive.
  EXPECT_EQ(b.Received().archives[0].files, a.Received().archives[0].files);
  EXPECT_EQ(b.Received().metadata[0].checksum, a.Received().metadata[0].checksum);
  EXPECT_EQ(b.Received().metadata[0].app_rel_path, "apps/web");
  EXPECT_TRUE(fs::is_empty(dir_.Path("tmp"))) << "the archive and its folder are removed";
}

TEST_F(DiscoveryTest, SidecarMatrix) {
  // Must stay the first sidecar started, since plugins_[0] is checked below.
  Plugin("plain.sock", {.discovery_configured = false});
  // Differs from the next sidecar in discovery_enabled alone, and that flag decides whether a
  // named plugin that does not claim the repository is refused or used.
  Plugin("no.sock", {.discovery_configured = true, .discovery_enabled = true});
  Plugin("no-but-not-discovering.sock", {.discovery_configured = true, .discovery_enabled = false});
  dir_.Write("plugins/file.sock", "not a socket");
  struct Case {
    std::string name;
    std::string plugin;
    std::string error;  // empty: found
  };
  const std::string prefix = "could not find cmp-server plugin with name ";
  const std::vector<Case> cases = {
      {"named, discovery not configured: used without a match", "plain", ""},
      {"named, unsupported, discovery enabled: not used", "no",
       prefix + "\"no\" supporting the given repository"},
      {"named, unsupported, not taking part in discovery: used", "no-but-not-discovering", ""},
      {"a name leaving the socket folder", "../x",
       prefix +
           "\"../x\" supporting the given repository: invalid socket file path, "
           "\"../x.sock\" is outside plugin socket dir \"" +
           sockets_ + "\""},
      {"a regular file where the socket should be", "file",
       prefix + "\"file\" supporting the given repository: error dialing to cmp-server for "
                "plugin file.sock: "},
      {"no socket at all", "missing",
       prefix + "\"missing\" supporting the given repository: error dialing to cmp-server for "
                "plugin missing.sock: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = Detect(c.plugin);
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error().message();
      // The closer comes back with the client and is run by whoever asked for it.
      io::Close(*found->closer);
    } else {
      ASSERT_FALSE(found);
      // Compares only as many characters as the case spells out, so the dial errors may end in
      // whatever cause the system reports.
      EXPECT_EQ(found.error().message().substr(0, c.error.size()), c.error);
    }
  }
  EXPECT_EQ(plugins_[0]->Received().match_calls, 0);

  // Unnamed: none of them claims the repository.
  auto none = Detect("");
  ASSERT_FALSE(none);
  // The regular file file.sock leaves no dial error here, unlike in the lookup by name.
  EXPECT_EQ(none.error().message(), "could not find plugin supporting the given repository");
  // A failing plugin does not stop the search, and its failure is reported.
  Plugin("zz.sock", {.discovery_configured = true});
  // Without the repository there is nothing to stream, so the match request fails on the sending
  // side.
  fs::remove_all(repo_);
  auto failed = Detect("");
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix, leaving the cause after it open.
  EXPECT_EQ(failed.error().message().rfind(
                "could not find plugin supporting the given repository: error checking "
                "repository support for plugin zz.sock: error sending stream: ",
                0),
            0u)
      << failed.error().message();

  // A folder that cannot be listed is reported as such, not as a plugin that was not found.
  setenv("VUVEDU_PLUGINSOCKFILEPATH", dir_.Path("gone").c_str(), 1);
  auto missing_dir = Detect("");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(), "failed to list all plugins in dir: open " +
                                               dir_.Path("gone") + ": no such file or directory");
}

}  // namespace
}  // namespace vuvedu::app::discovery
