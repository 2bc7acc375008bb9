/*
 * Exercises plugin rendering at three levels: whole renderings through GenerateManifests, direct
 * calls of RunConfigManagementPluginSidecars, and the environment and path functions without any
 * sidecar. The fixture points the socket folder variable at a temporary directory, where a test
 * starts the sidecars it needs before rendering a small repository. Checks cover both the returned
 * objects and what a sidecar recorded as received.
 */
#include "reposerver/repository/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "reposerver/repository/generate.h"
#include "test/env/temp_dir.h"
#include "test/manifestpeers/peers.h"

namespace vuvedu::reposerver::repository {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// The tests rely on these values: "v1.29.1" must reach the plugin as "1.29.1", and "guestbook"
// appears in the tracking label, in expanded variables and in error texts.
repoapi::ManifestRequest PluginRequest(v1alpha1::ApplicationSourcePlugin plugin) {
  return repoapi::ManifestRequest{
      .repo = v1alpha1::Repository{.repo = "https://git.example.com/org/apps"},
      .app_label_key = "app.kubernetes.io/instance",
      .app_name = "guestbook",
      .namespace_ = "web",
      .application_source = v1alpha1::ApplicationSource{.path = "apps/web", .plugin = plugin},
      .kube_version = "v1.29.1",
      .api_versions = {"apps/v1", "v1"},
      .tracking_method = "label",
      .project_name = "default",
  };
}

// Owns the repository tree, the socket folder and the running sidecars of one test.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockets_ = dir_.Path("plugins");
    std::filesystem::create_directories(sockets_);
    // The variable belongs to the whole process, so TearDown removes it again for the tests that
    // follow.
    setenv("VUVEDU_PLUGINSOCKFILEPATH", sockets_.c_str(), 1);
    // Three documents in one file, so a rendering must split the text to give the objects a, b and
    // c.
    dir_.Write("repo/apps/web/a.yaml",
               "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n---\n"
               "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: b\n---\n"
               "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n");
    // The marker file that the claiming sidecar matches in the discovery test.
    dir_.Write("repo/apps/web/.cmp", "");
    dir_.Write("repo/apps/shared/s.txt", "shared");
    // Lies outside the application folder, so its presence in an archive tells whether the rest of
    // the repository was sent.
    dir_.Write("repo/other/o.txt", "other");
  }
  void TearDown() override { unsetenv("VUVEDU_PLUGINSOCKFILEPATH"); }
  // Sidecars are held by pointer, so a returned reference stays valid when later ones are added to
  // the vector. EXPECT is used because a fatal ASSERT cannot appear in a function that returns a
  // value.
  manifestpeers::PluginSidecar& Plugin(const std::string& socket,
                                       manifestpeers::PluginOptions options) {
    plugins_.push_back(std::make_unique<manifestpeers::PluginSidecar>(std::move(options)));
    EXPECT_TRUE(plugins_.back()->Start(sockets_ + "/" + socket));
    return *plugins_.back();
  }
  // The fixed revision "0123456789abcdef" is where the expected short revision "0123456" comes
  // from.
  errors::Result<repoapi::ManifestResponse> Generate(
      repoapi::ManifestRequest& req, std::vector<GenerateManifestOption> opts = {}) {
    return GenerateManifests(context::Background(), dir_.Path("repo/apps/web"), dir_.Path("repo"),
                             "0123456789abcdef", req, true, std::make_shared<git::NoopCredsStore>(),
                             0, nullptr, opts);
  }
  testenv::TempDir dir_;
  std::string sockets_;
  // Declared after `dir_`, so the sidecars are destroyed before the folder that holds their
  // sockets.
  std::vector<std::unique_ptr<manifestpeers::PluginSidecar>> plugins_;
};

// A named plugin renders the source: its texts become objects in order, each tracked, and the
// environment reaches it as described.
TEST_F(PluginTest, NamedPluginRendersWithItsEnvironment) {
  auto& plugin = Plugin("my-plugin.sock", {});
  // FOO refers to the tool environment and expands to "guestbook-x"; BAR refers to FOO's own
  // entry, which is not there to be found, and expands to nothing.
  auto req = PluginRequest(
      {.name = "my-plugin",
       .env = {{"FOO", "${VUVEDU_APP_NAME}-x"}, {"BAR", "$VUVEDU_ENV_FOO"}},
       .parameters = {v1alpha1::ApplicationSourcePluginParameter{.name = "size", .string_ = "3"}}});
  auto res = Generate(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->source_type, "Plugin");
  EXPECT_TRUE(res->commands.empty());
  // The three ConfigMaps of a.yaml and "plugin-env", whose data shows the environment the sidecar
  // received.
  ASSERT_EQ(res->manifests.size(), 4u);
  std::vector<std::string> names;
  for (const auto& text : res->manifests) {
    json o = json::parse(text);
    names.push_back(o["metadata"]["name"]);
    EXPECT_EQ(o["metadata"]["labels"]["app.kubernetes.io/instance"], "guestbook");
  }
  EXPECT_THAT(names, ElementsAre("a", "b", "c", "plugin-env"));
  json env = json::parse(res->manifests[3])["data"];
  EXPECT_EQ(env["KUBE_VERSION"], "1.29.1");
  EXPECT_EQ(env["KUBE_API_VERSIONS"], "apps/v1,v1");
  EXPECT_EQ(env["VUVEDU_ENV_FOO"], "guestbook-x");
  EXPECT_EQ(env["VUVEDU_ENV_BAR"], "") << "plugin variables cannot refer to each other";
  EXPECT_EQ(env["PARAM_SIZE"], "3");
  EXPECT_TRUE(env.contains("VUVEDU_APP_PARAMETERS"));
  EXPECT_EQ(env["VUVEDU_APP_REVISION_SHORT"], "0123456");
  auto got = plugin.Received();
  EXPECT_EQ(got.generate_calls, 1);
  ASSERT_EQ(got.metadata.size(), 1u);
  // The stream's metadata says "web", not the request's application name "guestbook".
  EXPECT_EQ(got.metadata[0].app_name, "web");
  EXPECT_EQ(got.metadata[0].app_rel_path, "apps/web");
  EXPECT_THAT(got.archives[0].files, Contains("other/o.txt")) << "the whole repository is sent";
}

TEST_F(PluginTest, DiscoveredPluginAndFailures) {
  // No file called "nope" exists in the tree, so this sidecar is offered the repository but must
  // not be chosen.
  Plugin("a-unsupporting.sock", {.discovery_configured = true, .match_file = "nope"});
  auto& claims = Plugin("b-claims.sock", {.discovery_configured = true, .match_file = ".cmp"});
  auto req = PluginRequest({});
  // Without a plugin record nothing names a plugin, so the type has to be found by asking the
  // sidecars.
  req.application_source->plugin.reset();
  auto done = std::make_shared<context::Channel<bool>>();
  auto res = Generate(req, {[&](GenerateManifestOpt& o) {
                        o.cmp_tar_done = done;
                        o.cmp_tar_excluded_globs = {"other"};
                      }});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->source_type, "Plugin");
  EXPECT_EQ(res->manifests.size(), 4u);
  auto v = done->Recv(context::Background());
  EXPECT_TRUE(v && *v);
  auto got = claims.Received();
  // Matched during type detection, matched again when the plugin is looked up, then generated.
  ASSERT_EQ(got.archives.size(), 3u);
  EXPECT_EQ(got.match_calls, 2);
  // The exclusion must hold for the two matching archives as well as the one for generation.
  for (const auto& archive : got.archives) {
    EXPECT_THAT(archive.files, Not(Contains("other/o.txt")));
  }

  // The plugin answers with something that is not YAML.
  auto& broken = Plugin("broken.sock", {});
  (void)broken;
  // An unclosed list makes the answer invalid YAML. Written only now because the rendering above
  // counts four objects from the same tree; the cases below are expected to fail at earlier steps,
  // so the file does not affect them.
  dir_.Write("repo/apps/web/z.yaml", "a: [unclosed\n");
  auto bad = PluginRequest({.name = "broken"});
  auto failed = Generate(bad);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("CMP processing failed for application \"guestbook\": failed to convert "
                        "CMP manifests to unstructured objects: "));

  auto& refusing = Plugin("refusing.sock", {.generate_error = "no such tool"});
  (void)refusing;
  auto refused_req = PluginRequest({.name = "refusing"});
  auto refused = Generate(refused_req);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("CMP processing failed for application \"guestbook\": error generating "
                        "manifests in cmp: "));
  EXPECT_THAT(refused.error().message(), HasSubstr("no such tool"));
  // The plugin's status code must still be readable beneath the two layers of added context.
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kInvalidArgument);

  auto missing_req = PluginRequest({.name = "missing"});
  auto missing = Generate(missing_req);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("could not find cmp-server plugin with name \"missing\""));

  // Names a sidecar that is running, so the version is what fails. That happens while the
  // environment is built, before the unusable YAML could matter.
  auto bad_version = PluginRequest({.name = "broken"});
  bad_version.kube_version = "1.x";
  auto version = Generate(bad_version);
  ASSERT_FALSE(version);
  EXPECT_THAT(version.error().message(),
              HasSubstr("could not parse kubernetes version 1.x: Malformed version: 1.x"));
}

TEST_F(PluginTest, GitCredentialsOnlyWhenAsked) {
  Plugin("asks.sock", {.provide_git_creds = true});
  Plugin("quiet.sock", {});
  int made = 0, closed = 0;
  // Counts creations and closings separately, so the test can tell credentials never made from
  // credentials made and not released.
  GitCredsEnviron creds = [&]() -> errors::Result<GitCredsEnv> {
    ++made;
    return GitCredsEnv{io::NewCloser([&] {
                         ++closed;
                         return errors::Status{};
                       }),
                       {"GIT_ASKPASS=/bin/askpass"}};
  };
  const v1alpha1::Env env = {{"VUVEDU_APP_NAME", "guestbook"}};
  // Both sidecars get the same callback, so the difference in outcome comes from their own
  // configuration alone.
  for (std::string name : {"quiet", "asks"}) {
    SCOPED_TRACE(name);
    auto req = PluginRequest({.name = name});
    auto objects = RunConfigManagementPluginSidecars(
        context::Background(), dir_.Path("repo/apps/web"), dir_.Path("repo"),
        {.plugin_name = name, .env = &env, .request = &req, .git_creds = creds});
    ASSERT_TRUE(objects) << objects.error().message();
    // The last object is the sidecar's record of its environment.
    const json& data = objects->back()["data"];
    EXPECT_EQ(data.contains("GIT_ASKPASS"), name == "asks");
  }
  // One creation for two renderings shows that "quiet" never triggered the callback; one closing
  // shows that the credentials were released by the time the call returned.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(closed, 1);
}

TEST(PluginEnvTest, ParameterEnvironment) {
  // The entry is rejected even though there is no plugin to use it.
  auto bad = GetPluginParamEnvs({"NO_EQUALS"}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse env vars");
  auto none = GetPluginParamEnvs({"A=1"}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, ElementsAre("A=1"));
  // "$A" expands to 1 and "$$" stands for a literal dollar sign, giving "1$".
  v1alpha1::ApplicationSourcePlugin plugin{.env = {{"X", "$A$$"}}};
  auto with = GetPluginParamEnvs({"A=1"}, &plugin);
  ASSERT_TRUE(with);
  // A superset check, since parameter entries may follow the two named here.
  EXPECT_THAT(*with, IsSupersetOf({"A=1", "VUVEDU_ENV_X=1$"}));
  repoapi::ManifestRequest req;
  // A request with no source, version or API list still yields both KUBE entries, with empty
  // values.
  auto empty = GetPluginEnvs({}, req);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, ElementsAre("KUBE_VERSION=", "KUBE_API_VERSIONS="));
}

TEST(ApplicationRootPathTest, CommonRootOfTheGeneratePaths) {
  testenv::TempDir dir;
  dir.Write("r/apps/web/a.yaml", "");
  dir.Write("r/apps/shared/s.yaml", "");
  dir.Write("r/a/b/x", "");
  dir.Write("r/a/c/x", "");
  // The target is relative to the link's own folder: from r/a/b, "../../apps" is r/apps.
  dir.Symlink("../../apps", "r/a/b/up");
  const std::string r = dir.Path("r");
  struct Case {
    std::string name, app, paths, want;
  };
  // Expected roots follow from the parts shared with the application path. For a/b, "/a/c" first
  // cuts the root to r/a, then "/" cuts it to r, so a later path must be able to shorten an
  // earlier result.
  const std::vector<Case> cases = {
      {"no paths: the repository", "apps/web", "", r},
      {"own folder and a sibling", "apps/web", "./;../shared", r + "/apps"},
      {"a later, shorter path shortens the root", "a/b", "/a/c;/", r},
      {"absolute paths count from the repository root", "apps/web", "/apps/web", r + "/apps/web"},
      {"no way out of the repository", "apps/web", "../../../..", r},
      {"empty entries are skipped", "apps/web", ";;.;", r + "/apps/web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repoapi::ManifestRequest req{.annotation_manifest_generate_paths = c.paths};
    EXPECT_EQ(GetApplicationRootPath(req, r + "/" + c.app, r), c.want);
  }
  // Neither x nor y exists in the tree: an entry is placed without its target having to be there.
  repoapi::ManifestRequest req{.annotation_manifest_generate_paths = "./;../shared;/x/../y"};
  EXPECT_THAT(GetPaths(req, r + "/apps/web", r),
              ElementsAre(r + "/apps/web", r + "/apps/shared", r + "/y"));
  repoapi::ManifestRequest link_req{.annotation_manifest_generate_paths = "up/web"};
  EXPECT_THAT(GetPaths(link_req, r + "/a/b", r), ElementsAre(r + "/apps/web"))
      << "links resolve inside the repository";
  // With the application at /r/a/b and paths resolving to /r/a/c and /r, the root is /r.
  repoapi::ManifestRequest spec_req{.annotation_manifest_generate_paths = "../c;../.."};
  EXPECT_EQ(GetApplicationRootPath(spec_req, r + "/a/b", r), r);
}

}  // namespace
}  // namespace vuvedu::reposerver::repository
