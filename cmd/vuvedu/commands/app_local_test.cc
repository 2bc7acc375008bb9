// `app diff`, `app manifests` and `app sync` with `--local`, run as a child process against a
// loopback API server: the folder is rendered in the program's own process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cmd/vuvedu/commands/testdata/sync_diff_fixture.h"
#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"
#include "test/helmfixture/helmfixture.h"

namespace vuvedu::commands {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Every file and folder under `root` with its content (or "<dir>") and modification time.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // The map is sorted by path, so two snapshots compare equal whatever order the directory is
  // walked in.
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string state;
    if (entry.is_directory()) {
      state = "<dir>";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      state = content.str();
    }
    // The time catches what the content can't: a file rewritten with the same bytes, or a folder
    // in which something was created and removed again.
    state += "@" + std::to_string(entry.last_write_time().time_since_epoch().count());
    out[entry.path().string()] = state;
  }
  return out;
}

// The fixture lays out a small repository below a temporary folder and makes the server's managed
// resources agree with it. A test then changes one side and looks at what the program reports.
// Everything outside repo/ in that folder lies beyond the repository root passed to the program.
class AppLocalTest : public SyncDiffTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, so the values assigned here are the ones in force when a test
    // starts.
    SyncDiffTest::SetUp();
    settings_.app_label_key = "app.kubernetes.io/instance";
    settings_.tracking_method = "label";
    cluster_.server = "https://kubernetes.default.svc";
    cluster_.info.server_version = "1.29";
    // The repository: the Deployment as YAML, the Service from a Jsonnet program whose port
    // comes from an override file.
    dir_.Write("repo/guestbook/deploy.yaml", "# the web front end\n" + Deployment(1));
    dir_.Write("repo/guestbook/svc.jsonnet",
               "function(port) {apiVersion: 'v1', kind: 'Service',"
               " metadata: {name: 'guestbook-ui'}, spec: {ports: [{name: 'http', port: port}]}}");
    // With code set to true the text '80' is evaluated as Jsonnet and becomes a number. As a plain
    // string it would render as a quoted port and differ from the live Service, which holds the
    // number 80.
    dir_.Write("repo/guestbook/.vuvedu-source.yaml",
               "directory:\n  jsonnet:\n    tlas:\n    - {name: port, value: '80', code: true}\n");
    managed_["guestbook"].items = {Managed(LiveDeployment(), LiveDeployment()),
                                   Managed(LiveService(), LiveService())};
  }

  // The manifest carries neither a namespace nor the instance label, so where either shows up in a
  // test's output, the program added it.
  static std::string Deployment(int replicas) {
    return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: guestbook-ui\n"
           "spec:\n  replicas: " +
           std::to_string(replicas) + "\n";
  }
  static json LiveService() {
    json svc =
        Object("v1", "Service", "guestbook-ui", {{"app.kubernetes.io/instance", "vorn_guestbook"}});
    svc["spec"]["ports"] = json::array({{{"name", "http"}, {"port", 80}}});
    return svc;
  }
  // Both flags are needed because the application folder lies below the repository root, and the
  // root sets the limit for imports and links.
  std::vector<std::string> Local(std::vector<std::string> args) {
    args.insert(args.end(),
                {"--local", dir_.Path("repo/guestbook"), "--local-repo-root", dir_.Path("repo")});
    return args;
  }

  testenv::TempDir dir_;
};

// Status 0 means no difference and 1 means that differences were found, so the test runs diff once
// with matching sides and once after changing the folder.
TEST_F(AppLocalTest, DiffRendersTheFolder) {
  json live = LiveDeployment();
  // The live replica count is set to the 1 that Deployment(1) writes, so the first run has nothing
  // to report.
  live["spec"]["replicas"] = 1;
  managed_["guestbook"].items[0] = Managed(live, live);
  auto before = Snapshot(dir_.root());

  auto same = Run(Local({"app", "diff", "guestbook"}));
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_THAT(same.out, Not(HasSubstr("=====")));
  EXPECT_THAT(same.err,
              HasSubstr("Warning: local diff without --server-side-generate is deprecated"));
  {
    // The block ends the lock before the next Run, during which the server takes new requests.
    std::lock_guard lock(mu_);
    // Rendering needs the destination cluster's version, so exactly one cluster lookup is
    // expected, for the server the application deploys to.
    ASSERT_EQ(cluster_queries_.size(), 1u);
    EXPECT_EQ(cluster_queries_[0].server, "https://kubernetes.default.svc");
  }
  EXPECT_EQ(Snapshot(dir_.root()), before) << "the user's files must stay as they are";

  dir_.Write("repo/guestbook/deploy.yaml", Deployment(3));
  auto changed = Run(Local({"app", "diff", "guestbook"}));
  EXPECT_EQ(changed.status, 1) << changed.err;
  EXPECT_THAT(changed.out, HasSubstr("\n===== apps/Deployment web/guestbook-ui ======\n"));
  EXPECT_THAT(changed.out, HasSubstr("replicas: 3"));
  // The Service was rendered again as well but did not change, so it must not be mentioned.
  EXPECT_THAT(changed.out, Not(HasSubstr("Service")));
}

TEST_F(AppLocalTest, ManifestsPrintsTheRenderedObjects) {
  auto before = Snapshot(dir_.root());
  auto run = Run(Local({"app", "manifests", "guestbook"}));
  ASSERT_EQ(run.status, 0) << run.err;
  // The whole text is compared: the YAML comment is gone, the keys are sorted, the instance label
  // is added and the port is an unquoted number. The blank line after each document comes from the
  // newline the command prints after the YAML, which already ends with one.
  EXPECT_EQ(run.out,
            "---\n"
            "apiVersion: apps/v1\n"
            "kind: Deployment\n"
            "metadata:\n"
            "  labels:\n"
            "    app.kubernetes.io/instance: guestbook\n"
            "  name: guestbook-ui\n"
            "spec:\n"
            "  replicas: 1\n"
            "\n"
            "---\n"
            "apiVersion: v1\n"
            "kind: Service\n"
            "metadata:\n"
            "  labels:\n"
            "    app.kubernetes.io/instance: guestbook\n"
            "  name: guestbook-ui\n"
            "spec:\n"
            "  ports:\n"
            "  - name: http\n"
            "    port: 80\n"
            "\n");
  EXPECT_EQ(Snapshot(dir_.root()), before);

  // Rendering failures end through the shared error check.
  struct Case {
    // The file is placed in the application folder. Empty content stands for a link to the file
    // outside the repository instead of a regular file.
    std::string name;
    std::string file;
    std::string content;
    std::string want;
  };
  // From repo/guestbook the import climbs two levels and lands beside repo, where
  // outside.libsonnet does exist. The chart case must stay last, because it removes the override
  // file for good, and svc.jsonnet gets its port from there.
  std::vector<Case> cases = {
      {"an import leaving the repository", "z.jsonnet", "import '../../outside.libsonnet'",
       "outside the repository root"},
      {"a link leaving the repository", "z.yaml", "", "illegal filepath in symlink at"},
      // Without the override file that names the directory type, a chart is detected.
      {"a chart", "Chart.yaml", "name: guestbook\n", "failed to execute helm template command"},
  };
  // The target exists, so the failures are about its place and not about a missing file. Its kind
  // is Secret, so any of its content reaching stdout would be noticed.
  dir_.Write("outside.libsonnet", "{kind: 'Secret'}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file == "Chart.yaml")
      std::filesystem::remove(dir_.Path("repo/guestbook/.vuvedu-source.yaml"));
    std::string path = "repo/guestbook/" + c.file;
    if (c.content.empty()) {
      dir_.Symlink(dir_.Path("outside.libsonnet"), path);
    } else {
      dir_.Write(path, c.content);
    }
    auto failed = Run(Local({"app", "manifests", "guestbook"}));
    EXPECT_EQ(failed.status, 20) << failed.err;
    EXPECT_THAT(failed.err, HasSubstr(c.want));
    EXPECT_THAT(failed.out, Not(HasSubstr("Secret")));
    // The bad file goes away so that the next case fails for its own reason.
    std::filesystem::remove(dir_.Path(path));
  }
  // No repository root is given here, so the default "." applies.
  auto missing = Run({"app", "manifests", "guestbook", "--local", dir_.Path("repo/none")});
  EXPECT_EQ(missing.status, 20);
  // The first word of the system's message is left out, so its capitalisation doesn't matter.
  EXPECT_THAT(missing.err, HasSubstr("such file or directory"));
}

TEST_F(AppLocalTest, SyncSendsTheRenderedManifests) {
  // The application syncs automatically: a local sync is only a dry run.
  auto refused = Run(Local({"app", "sync", "guestbook", "--async"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Cannot use local sync when Automatic Sync Policy is "
                                     "enabled except with --dry-run"));

  // Three replicas exist only in the folder, so finding 3 in the preview and in the request shows
  // that both use the local rendering.
  dir_.Write("repo/guestbook/deploy.yaml", Deployment(3));
  // The dry run lifts the refusal above, and --assumeYes lets the command go on after the preview
  // without an answer on stdin.
  auto run = Run(Local(
      {"app", "sync", "guestbook", "--dry-run", "--async", "--preview-changes", "--assumeYes"}));
  ASSERT_EQ(run.status, 0) << run.err;
  // The preview compares with the local folder, not with the server's target state.
  EXPECT_THAT(run.out, HasSubstr("===== apps/Deployment web/guestbook-ui ======"));
  EXPECT_THAT(run.out, HasSubstr("replicas: 3"));
  std::lock_guard lock(mu_);
  // One recorded sync also proves that the refused run sent nothing.
  ASSERT_EQ(syncs_.size(), 1u);
  const auto& manifests = syncs_[0].manifests;
  ASSERT_EQ(manifests.size(), 2u);
  // Each manifest travels as a JSON text of its own, the Deployment first as in the printed order.
  json deploy = json::parse(manifests[0]);
  EXPECT_EQ(deploy["spec"]["replicas"], 3);
  EXPECT_EQ(deploy["metadata"]["labels"]["app.kubernetes.io/instance"], "guestbook");
  EXPECT_EQ(json::parse(manifests[1])["kind"], "Service");
  EXPECT_TRUE(syncs_[0].dry_run);
}

}  // namespace
}  // namespace vuvedu::commands

namespace vuvedu::commands {
namespace {

// A Helm chart with a value file, parameters and a dependency, rendered by the real helm: the
// dependency is built in a private copy, so the user's chart gets no charts/, Chart.lock or
// marker, and the user's own Helm folders are used (not a private home).
TEST_F(AppLocalTest, ManifestsOfAHelmChartWithADependencyLeavesTheTreeAsItWas) {
  // A returned reason means that helm can't be used here, and the test is skipped rather than
  // failed.
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  dir_.Write("repo/dep/Chart.yaml", "apiVersion: v2\nname: dep\nversion: 0.1.0\n");
  dir_.Write("repo/dep/templates/cm.yaml",
             "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: dep-{{ .Release.Name }}\n");
  // The dependency is named by a path relative to the chart, so a copy of the chart has to keep
  // ../dep within reach.
  dir_.Write("repo/chart/Chart.yaml",
             "apiVersion: v2\nname: chart\nversion: 1.0.0\ndependencies:\n- name: dep\n"
             "  version: 0.1.0\n  repository: file://../dep\n");
  // The values are layered: the defaults give 1 replica and web:1, values-prod.yaml raises the
  // image to web:2, and the parameter raises the replicas to 3. The output checked below needs all
  // three layers.
  dir_.Write("repo/chart/values.yaml", "replicas: 1\nimage: web:1\n");
  dir_.Write("repo/chart/values-prod.yaml", "image: web:2\n");
  dir_.Write("repo/chart/templates/deploy.yaml",
             "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ .Release.Name }}-ui\n"
             "spec:\n  replicas: {{ .Values.replicas }}\n  template:\n    spec:\n"
             "      containers:\n      - name: ui\n        image: {{ .Values.image }}\n"
             "        args: [{{ .Values.args | quote }}]\n");
  // Helm splits --set arguments at commas, so 'a,b' has to be escaped to arrive as one value.
  dir_.Write("repo/chart/.vuvedu-source.yaml",
             "helm:\n  valueFiles: [values-prod.yaml]\n  parameters:\n"
             "  - {name: replicas, value: '3'}\n  - {name: args, value: 'a,b'}\n");
  // The helm folders are created beside repo, so what helm writes there stays out of the snapshot
  // of repo.
  for (const char* var : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) dir_.Mkdir(var);
  testenv::ScopedEnv cache("XDG_CACHE_HOME", dir_.Path("XDG_CACHE_HOME"));
  testenv::ScopedEnv config("XDG_CONFIG_HOME", dir_.Path("XDG_CONFIG_HOME"));
  testenv::ScopedEnv data("XDG_DATA_HOME", dir_.Path("XDG_DATA_HOME"));
  const auto before = Snapshot(dir_.Path("repo"));
  // The second run would trip over anything the first one left behind, such as a built dependency.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto out = Run({"app", "manifests", "guestbook", "--local", dir_.Path("repo/chart"),
                    "--local-repo-root", dir_.Path("repo")});
    ASSERT_EQ(out.status, 0) << out.err;
    // The dependency's ConfigMap proves that it was built: its name joins "dep-" with the release
    // name guestbook, and it is labelled like the chart's own objects.
    EXPECT_THAT(out.out, HasSubstr("kind: ConfigMap\nmetadata:\n  labels:\n"
                                   "    app.kubernetes.io/instance: guestbook\n"
                                   "  name: dep-guestbook\n"));
    EXPECT_THAT(out.out, HasSubstr("  name: guestbook-ui\n"));
    EXPECT_THAT(out.out, HasSubstr("replicas: 3\n"));
    EXPECT_THAT(out.out, HasSubstr("image: web:2\n"));
    EXPECT_THAT(out.out, HasSubstr("- a,b\n")) << "the comma reaches helm escaped";
    EXPECT_EQ(Snapshot(dir_.Path("repo")), before) << "the user's files must stay as they are";
  }
}

// A Kustomize folder with overrides: the edits and the patch run on a private copy, and the
// user's files (comments, links and times included) stay exactly as they were.
TEST_F(AppLocalTest, DiffOfAKustomizationWithOverridesLeavesTheTreeAsItWas) {
  // The overlay reads ../base, outside its own folder, so a private copy must take in more than
  // repo/shop.
  dir_.Write("repo/shop/kustomization.yaml", "# the shop overlay\nresources:\n- ../base\n");
  dir_.Write("repo/base/kustomization.yaml", "resources:\n- deploy.yaml\n");
  dir_.Write("repo/base/deploy.yaml",
             "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: ui\nspec:\n"
             "  replicas: 1\n");
  // The prefix turns the base's name ui into guestbook-ui, the name of the live Deployment.
  // Without it the diff would show two unrelated objects instead of one change to 3 replicas.
  dir_.Write("repo/shop/.vuvedu-source.yaml",
             "kustomize:\n  namePrefix: guestbook-\n  patches:\n  - patch: |-\n"
             "      - op: replace\n        path: /spec/replicas\n        value: 3\n"
             "    target: {kind: Deployment}\n");
  dir_.Mkdir("bin");
  dir_.Symlink(std::string(VUVEDU_SOURCE_DIR) + "/test/kustomize/kustomize", "bin/kustomize");
  // The linked kustomize comes first in PATH and wins over an installed one, while the rest of
  // PATH stays usable.
  testenv::ScopedEnv path("PATH", dir_.Path("bin") + ":" + std::getenv("PATH"));
  const auto before = Snapshot(dir_.Path("repo"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto diff = Run({"app", "diff", "guestbook", "--local", dir_.Path("repo/shop"),
                     "--local-repo-root", dir_.Path("repo")});
    EXPECT_EQ(diff.status, 1) << diff.err;
    EXPECT_THAT(diff.out, HasSubstr("===== apps/Deployment web/guestbook-ui ======"));
    EXPECT_THAT(diff.out, HasSubstr("replicas: 3"));
    EXPECT_EQ(Snapshot(dir_.Path("repo")), before) << "the user's files must stay as they are";
  }
}

}  // namespace
}  // namespace vuvedu::commands
