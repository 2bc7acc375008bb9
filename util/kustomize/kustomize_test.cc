#include "util/kustomize/kustomize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkg/codec/codec.h"
#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"

namespace vuvedu::kustomize {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One replica, one container, and no namespace, labels or annotations in the metadata, so that
// such values in a build's output must come from the options under test.
constexpr char kDeployment[] = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
spec:
  replicas: 1
  selector:
    matchLabels: {app: web}
  template:
    metadata:
      labels: {app: web}
    spec:
      containers:
      - name: web
        image: nginx:1.0
)";

// A repository in a folder of its own with the application at "apps/web", and stand-in
// programs (links to test/kustomize/kustomize) whose calls are logged beside them.
class KustomizeTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so edits to these files in one test don't
  // reach the next. deploy.yaml is the single resource, which is why the tests on this folder find
  // the Deployment at index 0.
  KustomizeTest() {
    dir_.Write("repo/apps/web/kustomization.yaml", "resources:\n- deploy.yaml\n");
    dir_.Write("repo/apps/web/deploy.yaml", kDeployment);
  }

  // A stand-in program named `name` that reports `version` (the real one when empty).
  std::string Program(const std::string& name, const std::string& version = "") {
    std::filesystem::create_directories(dir_.Path("bin"));
    const std::string path = dir_.Path("bin/" + name);
    // create_symlink throws when the path is taken, so a test can use a name once and loops add a
    // counter to it. The log, version and failure files all carry the path of the link as their
    // prefix, which keeps several programs apart.
    std::filesystem::create_symlink(std::string(VUVEDU_SOURCE_DIR) + "/test/kustomize/kustomize",
                                    path);
    if (!version.empty()) dir_.Write("bin/" + name + ".version", version + "\n");
    return path;
  }
  // The calls of the program, one line each.
  std::vector<std::string> Calls(const std::string& program) const {
    // A program that was not called has no log; the stream then fails to open and the list is
    // empty, which shows that nothing was started. Requests for the version are logged apart, in
    // the file ending in .version-calls.
    std::ifstream in(program + ".log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Root() const { return dir_.Path("repo"); }
  std::string App() const { return dir_.Path("repo/apps/web"); }
  std::unique_ptr<Kustomize> NewApp(const std::string& program, std::string proxy = "",
                                    std::string no_proxy = "") const {
    return NewKustomizeApp(Root(), App(), nullptr, "", program, std::move(proxy),
                           std::move(no_proxy));
  }
  std::string ReadApp(const std::string& name) const {
    std::ifstream in(App() + "/" + name);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Holds the repository, the programs and the "outside" folder side by side, so that a path can
  // leave the repository and still end in the temporary folder.
  testenv::TempDir dir_;
};

// Decoding from JSON ties the tests to the field names of the API type as well. EXPECT_TRUE is
// needed because ASSERT_TRUE returns without a value and would not compile here; after a failed
// decode the test goes on with whatever was filled in.
v1alpha1::ApplicationSourceKustomize Source(std::string_view text) {
  v1alpha1::ApplicationSourceKustomize source;
  auto st = codec::FromJSONValue(json::parse(text), source);
  EXPECT_TRUE(st) << st.error().message();
  return source;
}

// Combines several options to pin down the order of the edits. The namespace stands third in the
// JSON but is the last edit before the build, so the order comes from Build and not from the
// source.
TEST_F(KustomizeTest, EditsRunInOrderAndTheBuildSeesThem) {
  const std::string program = Program("kustomize");
  testenv::ScopedEnv path("PATH", dir_.Path("bin") + ":" + std::getenv("PATH"));
  // Three uses of the dollar sign: in images ${VUVEDU_APP_NAME} becomes shop and $$tag becomes
  // $tag, while the annotation keeps $VUVEDU_APP_NAME as written.
  const auto source = Source(R"({
    "namePrefix": "dev-", "nameSuffix": "-x", "namespace": "team",
    "images": ["nginx=reg.example.com/${VUVEDU_APP_NAME}:2.0", "busybox:$$tag"],
    "replicas": [{"name": "web", "count": 3}],
    "commonAnnotations": {"owner": "$VUVEDU_APP_NAME"}})");
  const v1alpha1::Env env = {{"VUVEDU_APP_NAME", "shop"}};
  // No program path: "kustomize" from PATH.
  auto out = NewApp("", "http://proxy.example.com:3128", "internal")
                 ->Build(&source, nullptr, &env, nullptr);
  ASSERT_TRUE(out) << out.error().message();
  // Both images go into a single edit. The "--" before a value keeps one that starts with a dash,
  // such as the suffix -x, from being read as a flag.
  EXPECT_THAT(
      out->commands,
      ElementsAre("kustomize edit set nameprefix -- dev-", "kustomize edit set namesuffix -- -x",
                  "kustomize edit set image nginx=reg.example.com/shop:2.0 busybox:$tag",
                  "kustomize edit set replicas web=3",
                  "kustomize edit add annotation owner:$VUVEDU_APP_NAME",
                  "kustomize edit set namespace -- team", "kustomize build ./apps/web"));
  ASSERT_EQ(out->resources.size(), 1u);
  const json& deploy = out->resources[0];
  EXPECT_EQ(deploy["metadata"]["name"], "dev-web-x");
  EXPECT_EQ(deploy["metadata"]["namespace"], "team");
  EXPECT_EQ(deploy["metadata"]["annotations"]["owner"], "$VUVEDU_APP_NAME");
  EXPECT_EQ(deploy["spec"]["replicas"], 3);
  // No container uses busybox, so its edit has no effect on the manifests and the list holds the
  // nginx image alone, under its new name.
  EXPECT_THAT(out->images, ElementsAre("reg.example.com/shop:2.0"));
  // Only the build is given the application's environment and the repository's proxy.
  const auto calls = Calls(program);
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(calls.back(), HasSubstr("VUVEDU_APP_NAME=shop"));
  EXPECT_THAT(calls.back(), HasSubstr("https_proxy=http://proxy.example.com:3128"));
  EXPECT_THAT(calls.back(), HasSubstr("no_proxy=internal"));
  // The build call is the last line but one, followed by the environment the program saw. The
  // program is given the absolute folder, while the returned commands show it relative to the
  // repository root.
  EXPECT_EQ(calls[calls.size() - 2], "build | " + App());
}

TEST_F(KustomizeTest, LabelArgumentsTakeTheFormOfEachProgramsVersion) {
  struct Case {
    std::string version;  // what "version --short" prints
    std::string want;
  };
  // One process, several programs: each program's own version decides.
  const Case cases[] = {
      {"v3.8.4", "edit add label --force --without-selector --include-templates a:1,b:shop"},
      {"{kustomize/v3.8.5  2020-05-01T00:00:00Z  }",
       "edit add label --force --without-selector --include-templates a:1 b:shop"},
      {"no version here",
       "edit add label --force --without-selector --include-templates a:1 "
       "b:shop"},
  };
  const auto source = Source(R"({"commonLabels": {"a": "1", "b": "${VUVEDU_APP_NAME}"},
    "forceCommonLabels": true, "labelWithoutSelector": true, "labelIncludeTemplates": true})");
  const v1alpha1::Env env = {{"VUVEDU_APP_NAME", "shop"}};
  // The counter gives each case a program path of its own, since Program cannot link a name twice
  // and versions are remembered per path.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string program = Program("kustomize-" + std::to_string(n++), c.version);
    // The label edit of the case before is still in the file, so each case starts again from a
    // copy without labels.
    dir_.Write("repo/apps/web/kustomization.yaml", "resources:\n- deploy.yaml\n");
    auto out = NewApp(program)->Build(&source, nullptr, &env, nullptr);
    ASSERT_TRUE(out) << out.error().message();
    // One edit and the build; the request for the version is not among the commands.
    ASSERT_EQ(out->commands.size(), 2u);
    EXPECT_EQ(out->commands[0], program + " " + c.want);
    EXPECT_EQ(out->resources.at(0)["metadata"]["labels"]["b"], "shop");
  }
}

// The count is checked when its own edit is due, after the image edit has already run. Edits made
// before the error therefore stay in the kustomization file, and neither the replicas edit nor the
// build is started.
TEST_F(KustomizeTest, BadReplicaCountStopsBeforeTheReplicasEdit) {
  const std::string program = Program("kustomize");
  const auto source =
      Source(R"({"images": ["nginx:2.0"], "replicas": [{"name": "web", "count": "many"}]})");
  auto out = NewApp(program)->Build(&source, nullptr, nullptr, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "expected integer value for count. Received: many");
  EXPECT_THAT(Calls(program), ElementsAre("edit | set | image | nginx:2.0"));
}

// The prefix edit comes before the namespace edit, so a failure in it must leave a single logged
// call and no build.
TEST_F(KustomizeTest, FailingEditEndsTheBuild) {
  const std::string program = Program("kustomize");
  dir_.Write("bin/kustomize.fail", "edit");
  const auto source = Source(R"({"namePrefix": "a-", "namespace": "b"})");
  auto out = NewApp(program)->Build(&source, nullptr, nullptr, nullptr);
  ASSERT_FALSE(out);
  // The error has to carry both the command that failed and the message of the program.
  EXPECT_THAT(out.error().message(), HasSubstr("edit set nameprefix -- a-"));
  EXPECT_THAT(out.error().message(), HasSubstr("edit failed as asked"));
  EXPECT_EQ(Calls(program).size(), 1u);
}

// Build writes these patches into the kustomization file itself and not through an edit call, so
// the commands show kPatchesNote in that place. The cases use all three file names, files with and
// without patches, and contents that can't take one.
TEST_F(KustomizeTest, PatchesRewriteTheKustomizationFile) {
  const auto source = Source(R"({"patches": [{
    "patch": "- op: replace\n  path: /spec/replicas\n  value: 5",
    "target": {"kind": "Deployment", "name": "web"}}]})");
  struct Case {
    std::string name;
    std::string file;  // written into the application folder; empty: none
    std::string content;
    std::string error;  // empty: success
  };
  // The errors name types as Go does: a map is map[string]interface {}, a list is []interface {},
  // and an empty file, which parses to null, is nil.
  const Case cases[] = {
      {"second name, patches added", "kustomization.yml", "resources:\n- deploy.yaml\n", ""},
      {"third name, patches appended", "Kustomization",
       "resources:\n- deploy.yaml\npatches:\n- patch: |-\n    - op: add\n      path: "
       "/metadata/labels\n      value: {tier: web}\n  target:\n    kind: Deployment\n",
       ""},
      {"patches not a list", "kustomization.yaml", "patches:\n  a: b\n",
       "expected 'patches' field in kustomization.yaml to be []any, but got map[string]interface "
       "{}"},
      {"empty file", "kustomization.yaml", "",
       "expected kustomization.yaml to be type map[string]any, but got <nil>"},
      {"a list", "kustomization.yaml", "- a\n",
       "expected kustomization.yaml to be type map[string]any, but got []interface {}"},
      {"no file", "", "", "kustomization file not found in the path"},
  };
  const std::string program = Program("kustomize");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the fixture or an earlier case left, so that the case's own file is the one
    // found. For an absent file remove returns false and does not throw.
    std::filesystem::remove(App() + "/kustomization.yaml");
    std::filesystem::remove(App() + "/kustomization.yml");
    std::filesystem::remove(App() + "/Kustomization");
    if (!c.file.empty()) {
      dir_.Write("repo/apps/web/" + c.file, c.content);
      // Set explicitly so that the check after the build doesn't depend on the umask; a rewrite
      // that left default permissions on the file would show there.
      std::filesystem::permissions(App() + "/" + c.file, std::filesystem::perms(0640));
    }
    auto out = NewApp(program)->Build(&source, nullptr, nullptr, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_THAT(out->commands,
                ElementsAre(std::string(kPatchesNote), program + " build ./apps/web"));
    const json& deploy = out->resources.at(0);
    EXPECT_EQ(deploy["spec"]["replicas"], 5);
    EXPECT_EQ(std::filesystem::status(App() + "/" + c.file).permissions(),
              std::filesystem::perms(0640));
    // This file had a patch of its own that adds the label tier. Finding it together with five
    // replicas shows that the new patch is appended and the old list kept.
    if (c.file == "Kustomization") {
      EXPECT_EQ(deploy["metadata"]["labels"]["tier"], "web");
    }
  }
}

// With ignoreMissingComponents, paths are taken from the application folder and kept if they exist
// inside the repository. From apps/web, ../../components/extra leads to repo/components/extra and
// stays; ../../../outside exists but leaves the repository and is dropped, as are the absent
// folder and the remote URL.
TEST_F(KustomizeTest, ComponentsConfinedToTheRepository) {
  dir_.Write("repo/components/extra/kustomization.yaml",
             "apiVersion: kustomize.config.k8s.io/v1alpha1\nkind: Component\n"
             "commonAnnotations:\n  extra: 'yes'\n");
  // Exists, but outside the repository.
  dir_.Write("outside/kustomization.yaml", "kind: Component\n");
  const std::string all = R"(["../../components/extra", "../../components/missing",
    "../../../outside", "https://git.example.com/comp//base?ref=v1"])";
  struct Case {
    std::string name;
    std::string version;
    std::string source;
    std::string want;   // the component edit; empty: none runs
    std::string error;  // empty: success
  };
  // An unreadable version passes the check for v3.7.0, whereas v3.6.9 is refused before an edit or
  // a build is started, as the empty log shows.
  const Case cases[] = {
      {"missing ones left out", "v5.0.0",
       R"({"ignoreMissingComponents": true, "components": )" + all + "}",
       "edit | add | component | ../../components/extra", ""},
      {"none left", "v5.0.0",
       R"({"ignoreMissingComponents": true, "components": ["../../../outside", "nope"]})", "", ""},
      {"unreadable version passes", "garbage",
       R"({"ignoreMissingComponents": true, "components": ["../../components/extra"]})",
       "edit | add | component | ../../components/extra", ""},
      {"too old", "v3.6.9", R"({"components": ["../../components/extra"]})", "",
       "kustomize components require kustomize v3.7.0 and above"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("repo/apps/web/kustomization.yaml", "resources:\n- deploy.yaml\n");
    const std::string program = Program("kustomize-" + std::to_string(n++), c.version);
    const auto source = Source(c.source);
    auto out = NewApp(program)->Build(&source, nullptr, nullptr, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
      EXPECT_TRUE(Calls(program).empty());
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    const auto calls = Calls(program);
    // With no component left the edit is skipped altogether and the build is the first call.
    if (c.want.empty()) {
      ASSERT_EQ(out->commands.size(), 1u);
      EXPECT_THAT(calls.at(0), HasSubstr("build"));
    } else {
      EXPECT_EQ(calls.at(0), c.want);
      // The annotation is set nowhere but in the component, so it proves that the build took the
      // component in.
      EXPECT_EQ(out->resources.at(0)["metadata"]["annotations"]["extra"], "yes");
    }
  }
  // Without the option every component is handed on as written.
  const std::string program = Program("kustomize-all", "v5.0.0");
  // Just the arguments of the edit matter here, and one component is absent and another remote, so
  // the build is told to fail once the edit has been logged.
  dir_.Write("bin/kustomize-all.fail", "build");
  dir_.Write("repo/apps/web/kustomization.yaml", "resources:\n- deploy.yaml\n");
  const auto source = Source(R"({"components": )" + all + "}");
  ASSERT_FALSE(NewApp(program)->Build(&source, nullptr, nullptr, nullptr));
  EXPECT_EQ(Calls(program).at(0),
            "edit | add | component | ../../components/extra | ../../components/missing | "
            "../../../outside | https://git.example.com/comp//base?ref=v1");
}

TEST_F(KustomizeTest, HelmFlagsFromVersion530) {
  struct Case {
    std::string version;
    std::string options;
    std::string want;  // the build call as logged
  };
  const std::string app = App();
  // The options are split into separate arguments and come before the added flags; the spaces
  // around the last one leave no empty argument in the call.
  const Case cases[] = {
      {"v5.3.0", "--enable-helm --load-restrictor=LoadRestrictionsNone",
       "build | " + app +
           " | --enable-helm | --load-restrictor=LoadRestrictionsNone | --helm-kube-version | "
           "1.29.0 | --helm-api-versions | batch/v1 | --helm-api-versions | apps/v1"},
      {"v5.4.1", "--enable-helm",
       "build | " + app +
           " | --enable-helm | --helm-kube-version | 1.29.0 | --helm-api-versions | batch/v1 | "
           "--helm-api-versions | apps/v1"},
      {"v5.2.9", "--enable-helm --load-restrictor=LoadRestrictionsNone",
       "build | " + app + " | --enable-helm | --load-restrictor=LoadRestrictionsNone"},
      {"v5.3.0", "  --load-restrictor=LoadRestrictionsNone  ",
       "build | " + app + " | --load-restrictor=LoadRestrictionsNone"},
  };
  // Each API version gets a flag of its own in the order given, so batch/v1 stays before apps/v1.
  const BuildOpts opts{.kube_version = "1.29.0", .api_versions = {"batch/v1", "apps/v1"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.options);
    const std::string program = Program("kustomize-" + std::to_string(n++), c.version);
    const v1alpha1::KustomizeOptions settings{.build_options = c.options};
    // No source means no edits, so the build is the first logged call and the kustomization file
    // needs no fresh copy between cases.
    auto out = NewApp(program)->Build(nullptr, &settings, nullptr, &opts);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(Calls(program).at(0), c.want);
    EXPECT_EQ(out->resources.size(), 1u);
  }
}

// Programs print the version bare or wrapped in braces with a prefix and a date; either way the
// bare version is left. Empty output stays empty here, while GetSemver returns an error for text
// that holds no version.
TEST(KustomizeVersionTest, OutputIsCleanedToTheBareVersion) {
  const std::pair<std::string, std::string> cases[] = {
      {"{kustomize/v4.5.7  2022-08-02T16:35:54Z  }\n", "v4.5.7"},
      {"v5.5.0", "v5.5.0"},
      {"  kustomize/v3.8.1 2020-07-16T00:58:46Z ", "v3.8.1"},
      {"", ""},
  };
  for (const auto& [output, want] : cases) {
    SCOPED_TRACE(output);
    EXPECT_EQ(CleanVersion(output), want);
  }
  // The absent patch number is filled in with zero and the leading v is dropped.
  EXPECT_EQ(GetSemver("v5.3")->String(), "5.3.0");
  auto none = GetSemver("unknown");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "expected string that includes semver formatted version but got: 'unknown'");
}

TEST_F(KustomizeTest, VersionRunsTheProgramOnPath) {
  Program("kustomize", "{kustomize/v5.4.2  2024-05-22T15:19:38Z  }");
  {
    // The block limits the changed PATH to this check; the one after it uses a full path and needs
    // no search.
    testenv::ScopedEnv path("PATH", dir_.Path("bin") + ":" + std::getenv("PATH"));
    EXPECT_EQ(*Version(), "v5.4.2");
  }
  auto missing = VersionWithBinaryPath(dir_.Path("bin/none"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("could not get kustomize version: "));
}

// Four threads ask for each of two programs. Every caller must get the version of its own program
// although each program is started just once, so the version has to be remembered per path and
// simultaneous first callers must share one request.
TEST_F(KustomizeTest, VersionIsAskedOncePerProgramUnderConcurrentCallers) {
  const std::string old_program = Program("kustomize-old", "v3.6.0");
  const std::string new_program = Program("kustomize-new", "{kustomize/v5.3.0  2024-01-01  }");
  std::vector<std::jthread> threads;
  // Sized up front so that each thread writes to its own element and the vector is not
  // reallocated, which makes a lock unnecessary.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { seen[i] = GetSemverSafe(i % 2 ? old_program : new_program).String(); });
  }
  // Destroying a jthread joins it, so all results are written before they are read below.
  threads.clear();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(seen[i], i % 2 ? "3.6.0" : "5.3.0") << i;
  for (const auto& program : {old_program, new_program}) {
    std::ifstream in(program + ".version-calls");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "version --short\n") << program;
  }
}

// Images are collected from containers and initContainers in nested objects, including the items
// of a List. busybox:1 is used twice and listed twice, container c has no image and is passed
// over, and an image key outside a container list is ignored.
TEST(KustomizeImagesTest, ContainersAndInitContainersSortedWithDuplicates) {
  const std::vector<json> resources = {
      json::parse(R"({"kind": "Deployment", "spec": {"template": {"spec": {
        "initContainers": [{"name": "init", "image": "busybox:1"}],
        "containers": [{"name": "a", "image": "nginx:2"}, {"name": "b", "image": "busybox:1"},
                       {"name": "c"}]}}}})"),
      json::parse(R"({"kind": "List", "items": [{"spec": {"containers": [
        {"image": "alpine:3"}]}}], "other": ["x", {"image": "ignored"}]})"),
  };
  EXPECT_THAT(GetImageParameters(resources),
              ElementsAre("alpine:3", "busybox:1", "busybox:1", "nginx:2"));
}

// An overlay over a base, with a patch and a config map generator, built for real.
TEST_F(KustomizeTest, OverlayWithBasePatchesAndGenerator) {
  dir_.Write("repo/base/kustomization.yaml", "resources:\n- deploy.yaml\n");
  dir_.Write("repo/base/deploy.yaml", kDeployment);
  dir_.Write("repo/overlays/prod/kustomization.yaml",
             "# the production overlay\nresources:\n- ../../base\n"
             "configMapGenerator:\n- name: settings\n  literals:\n  - mode=prod\n"
             "patches:\n- path: more.yaml\n");
  // Adds a second container, side, next to web. Together with the replicas patch from the source
  // it shows that patches in the file and patches from the source both take effect.
  dir_.Write("repo/overlays/prod/more.yaml",
             "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n"
             "spec:\n  template:\n    spec:\n      containers:\n      - name: side\n"
             "        image: envoy:1\n");
  const std::string program = Program("kustomize");
  // NewApp is tied to apps/web, so the overlay is passed directly. The root stays the repository,
  // which is why the build command reads ./overlays/prod.
  auto app = NewKustomizeApp(Root(), Root() + "/overlays/prod", nullptr, "", program, "", "");
  // This patch has no target and is matched by its own kind and name: web, the name without the
  // prefix.
  const auto source = Source(R"({"namePrefix": "prod-", "patches": [{
    "patch": "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  replicas: 4",
    "options": {"allowNameChange": false}}]})");
  auto out = app->Build(&source, nullptr, nullptr, nullptr);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->resources.size(), 2u);
  // The ConfigMap comes before the Deployment in the result, and the indexes used here rely on
  // that.
  const json& cm = out->resources[0];
  EXPECT_EQ(cm["kind"], "ConfigMap");
  // The generator ends the name with a hash of the content, so just the start is compared.
  EXPECT_THAT(cm["metadata"]["name"].get<std::string>(), testing::StartsWith("prod-settings-"));
  EXPECT_EQ(cm["data"]["mode"], "prod");
  const json& deploy = out->resources[1];
  EXPECT_EQ(deploy["metadata"]["name"], "prod-web");
  EXPECT_EQ(deploy["spec"]["replicas"], 4);
  EXPECT_THAT(out->images, ElementsAre("envoy:1", "nginx:1.0"));
  EXPECT_THAT(out->commands,
              ElementsAre(program + " edit set nameprefix -- prod-", std::string(kPatchesNote),
                          program + " build ./overlays/prod"));
}

}  // namespace
}  // namespace vuvedu::kustomize
