// Syncing in core mode, end to end: the built program runs the API server in its own process
// against a fake cluster, a test repository server renders a folder, and the reconciliation
// harness plays the cluster's controller (it follows the applications, runs the operations the
// program records and publishes the application state into the cluster's Redis). What the
// commands changed is read back with kubectl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "engine/pkg/diff/remove_fields.h"
#include "platform/redis/client.h"
#include "test/appcontroller/appcontroller.h"
#include "test/appcontroller/repo_server.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/core_cluster.h"
#include "test/e2e/program.h"
#include "test/env/eventually.h"
#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"
#include "test/fakekube/kubectl.h"
#include "test/fakekube/server.h"
#include "test/redisserver/server.h"
#include "util/cache/redis.h"
#include "util/exec/exec.h"
#include "util/yaml/yaml.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// How long the controller may take to compare an application again, on a loaded machine.
constexpr std::chrono::seconds kSettle{60};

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
      - {name: web, image: web:1}
)";
constexpr char kConfigMap[] = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: settings
data:
  color: blue
)";
constexpr char kSecret[] = R"(apiVersion: v1
kind: Secret
metadata:
  name: token
data:
  token: czNjcjN0LXZhbHVl
)";

class CoreSyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("repo/web/deploy.yaml", kDeployment);
    dir_.Write("repo/web/settings.yaml", kConfigMap);
    dir_.Write("repo/web/token.yaml", kSecret);

    redis_ = StartClusterRedis(cp_);
    ASSERT_TRUE(redis_);
    // The program reaches the repository server through a port forward, over TLS; the
    // controller over plain gRPC. Both render the same folder.
    ASSERT_TRUE(program_repo_.Start());
    const std::string address = program_repo_.Address();
    cp_.AddReadyPod("vuvedu-repo-server-0", {{"app.kubernetes.io/name", "vuvedu-repo-server"}},
                    8081, std::stoi(address.substr(address.rfind(':') + 1)));
    ASSERT_TRUE(controller_repo_.Start());

    controller_ = std::make_unique<testappcontroller::AppController>(
        testappcontroller::Options{.kube = &cp_.kube(),
                                   .ns = cp_.ns(),
                                   .repo_server = controller_repo_.Address(),
                                   .state_cache_client = ClusterRedisCache(*redis_)});
    ASSERT_TRUE(controller_->Start());
    ASSERT_TRUE(controller_->RegisterCluster(cp_.kube().URL(), "dest"));
    cp_.api().Create(
        {{"apiVersion", "dovivudu.re/v1alpha1"},
         {"kind", "Application"},
         {"metadata", {{"name", "web"}, {"namespace", cp_.ns()}}},
         {"spec",
          {{"project", "default"},
           {"source", {{"repoURL", "https://git.example.com/shop.git"}, {"path", "web"}}},
           {"destination", {{"server", cp_.kube().URL()}, {"namespace", "shop"}}}}}});

    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    // The gRPC library's name resolver keeps allocations until the process ends.
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  void TearDown() override {
    if (controller_) controller_->Stop();
  }

  json App() { return cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "web"); }
  std::string SyncStatus() {
    return App().value("status", json::object()).value("sync", json::object()).value("status", "");
  }

  // kubectl's JSON for `args`; null when kubectl fails.
  json Kubectl(const std::vector<std::string>& args) { return KubectlJSON(cp_, args); }

  // The live Deployment once the application has synced; null when that fails.
  json SyncedLive() {
    controller_->Run(std::chrono::milliseconds(100));
    EXPECT_TRUE(testenv::Eventually([&] { return SyncStatus() == "OutOfSync"; }, kSettle))
        << App().dump(2);
    auto synced = Run({"app", "sync", "web", "--timeout", "120"});
    EXPECT_EQ(synced.status, 0) << synced.err;
    return synced.status == 0 ? Kubectl({"get", "deployment", "web", "-n", "shop"}) : json();
  }

  // The live Deployment after an apply of `config`, as `app diff --local` predicts it and as
  // kubectl gives it: the patch kubectl's apply sends, merged into `live` by kubectl itself.
  // Null where either fails (the failure is reported).
  struct Predicted {
    json ours, kubectls;
  };
  Predicted PredictApply(const json& config, const json& live) {
    Predicted out;
    const std::string local = dir_.Write("local/web/deploy.yaml", config.dump());
    // The difference program keeps the predicted side for the test.
    const std::string predicted_file = dir_.Path("predicted.yaml");
    const std::string script =
        dir_.Write("diff.sh", "#!/bin/sh\ncp \"$2\" '" + predicted_file + "'\nexit 1\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    vuvedu_.Setenv("KUBECTL_EXTERNAL_DIFF", script);
    auto diff = Run({"app", "diff", "web", "--local", dir_.Path("local/web")});
    EXPECT_EQ(diff.status, 1) << diff.err;
    std::ifstream in(predicted_file);
    std::stringstream text;
    text << in.rdbuf();
    if (auto predicted = yaml::ParseYAML(text.str()); predicted && predicted->is_object()) {
      out.ours = std::move(*predicted);
    } else {
      ADD_FAILURE() << text.str();
    }
    auto applied = fakekube::RunKubectl(cp_.kube(), "apply -v=9 -f " + local);
    EXPECT_EQ(applied.code, 0) << applied.output;
    auto sent = fakekube::SentPatches(applied.output);
    if (!sent.contains("web")) {
      ADD_FAILURE() << applied.output;
      return out;
    }
    const std::string live_file = dir_.Write("live.json", live.dump());
    auto merged = fakekube::RunKubectl(cp_.kube(), "patch --local -f " + live_file +
                                                       " --type strategic -o json -p '" +
                                                       sent["web"].dump() + "'");
    EXPECT_EQ(merged.code, 0) << merged.output << sent["web"].dump();
    if (merged.code == 0) out.kubectls = json::parse(merged.output, nullptr, false);
    return out;
  }

  Result Run(std::vector<std::string> args) {
    args.push_back("--core");
    return vuvedu_.Run(args);
  }

  // The sync waves run at once; the harness reads the whole environment at its start.
  testenv::ScopedEnv no_wave_delay_{"VUVEDU_SYNC_WAVE_DELAY", "0"};
  testenv::TempDir dir_;
  testcp::ControlPlane cp_;
  std::unique_ptr<testredis::Server> redis_;
  testappcontroller::FolderRepoServer program_repo_{dir_.Path("repo"), /*tls=*/true};
  testappcontroller::FolderRepoServer controller_repo_{dir_.Path("repo")};
  std::unique_ptr<testappcontroller::AppController> controller_;
  Program vuvedu_;
};

// `app sync` records the operation, the controller runs it, `app wait` sees the application
// Synced and Healthy, and the objects are in the cluster; then the commands that read and change
// what was synced, the manifests, the history and a rollback.
TEST_F(CoreSyncE2E, SyncWaitAndTheSyncedResources) {
  controller_->Run(std::chrono::milliseconds(100));
  ASSERT_TRUE(testenv::Eventually([&] { return SyncStatus() == "OutOfSync"; }, kSettle))
      << App().dump(2);

  auto synced = Run({"app", "sync", "web", "--timeout", "120"});
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_THAT(synced.out, HasSubstr("Phase:              Succeeded"));
  auto waited = Run({"app", "wait", "web", "--health", "--sync", "--timeout", "120"});
  ASSERT_EQ(waited.status, 0) << waited.err;
  EXPECT_THAT(waited.out, HasSubstr("Sync Status:        Synced"));
  EXPECT_THAT(waited.out, HasSubstr("Health Status:      Healthy"));
  json deployment = Kubectl({"get", "deployment", "web", "-n", "shop"});
  ASSERT_FALSE(deployment.is_null());
  EXPECT_EQ(deployment["spec"]["template"]["spec"]["containers"][0]["image"], "web:1");
  EXPECT_EQ(Kubectl({"get", "configmap", "settings", "-n", "shop"})["data"]["color"], "blue");
  ASSERT_FALSE(Kubectl({"get", "secret", "token", "-n", "shop"}).is_null());

  auto resources = Run({"app", "resources", "web"});
  ASSERT_EQ(resources.status, 0) << resources.err;
  EXPECT_EQ(TableRows(resources.out),
            (std::set<std::string>{"apps Deployment shop web No", "ConfigMap shop settings No",
                                   "Secret shop token No"}));

  // The rendered and the live manifests, Secret values masked in both.
  for (std::string source : {"git", "live"}) {
    SCOPED_TRACE(source);
    auto manifests = Run({"app", "manifests", "web", "--source", source});
    ASSERT_EQ(manifests.status, 0) << manifests.err;
    EXPECT_THAT(manifests.out, HasSubstr("name: settings"));
    EXPECT_THAT(manifests.out, HasSubstr("kind: Secret"));
    EXPECT_THAT(manifests.out, HasSubstr("++++++++"));
    EXPECT_THAT(manifests.out, Not(HasSubstr("czNjcjN0LXZhbHVl")));
  }

  auto history = Run({"app", "history", "web"});
  ASSERT_EQ(history.status, 0) << history.err;
  EXPECT_THAT(history.out, HasSubstr("(" + controller_repo_.ContentRevision().substr(0, 7) + ")"));

  auto got = Run({"app", "get-resource", "web", "--kind", "ConfigMap", "--resource-name",
                  "settings", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["data"]["color"], "blue");

  // A live change reaches the managed resources; the rendered manifests at the revision come
  // from the repository server, the Secret masked.
  auto patched = Run({"app", "patch-resource", "web", "--kind", "ConfigMap", "--resource-name",
                      "settings", "--patch", R"({"data":{"color":"red"}})"});
  ASSERT_EQ(patched.status, 0) << patched.err;
  EXPECT_EQ(Kubectl({"get", "configmap", "settings", "-n", "shop"})["data"]["color"], "red");
  ASSERT_TRUE(testenv::Eventually([&] { return SyncStatus() == "OutOfSync"; }, kSettle))
      << App().dump(2);
  auto live = Run({"app", "manifests", "web", "--source", "live"});
  ASSERT_EQ(live.status, 0) << live.err;
  EXPECT_THAT(live.out, HasSubstr("color: red"));
  const std::string revision = controller_repo_.ContentRevision();
  auto rendered = Run({"app", "manifests", "web", "--revision", revision});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  EXPECT_THAT(rendered.out, HasSubstr("color: blue"));
  EXPECT_THAT(rendered.out, HasSubstr("++++++++"));
  EXPECT_THAT(rendered.out, Not(HasSubstr("czNjcjN0LXZhbHVl")));
  auto generated = program_repo_.Received().generate;
  ASSERT_FALSE(generated.empty());
  EXPECT_EQ(generated.back().revision, revision);

  // A second sync puts the source's state back; a rollback to the first entry syncs again.
  auto resynced = Run({"app", "sync", "web", "--timeout", "120"});
  ASSERT_EQ(resynced.status, 0) << resynced.err;
  EXPECT_EQ(Kubectl({"get", "configmap", "settings", "-n", "shop"})["data"]["color"], "blue");
  auto rolled_back = Run({"app", "rollback", "web", "0", "--timeout", "120"});
  ASSERT_EQ(rolled_back.status, 0) << rolled_back.err;
  json app = App();
  EXPECT_EQ(app["status"]["history"].size(), 3u) << app.dump(2);
  EXPECT_EQ(app["status"]["operationState"]["phase"], "Succeeded");

  auto deleted =
      Run({"app", "delete-resource", "web", "--kind", "ConfigMap", "--resource-name", "settings"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_TRUE(Kubectl({"get", "configmap", "settings", "-n", "shop"}).is_null());
}

// `app get --refresh` asks the controller to compare the application again and answers with what
// the controller wrote back, the refresh request gone, well before its own time limit.
TEST_F(CoreSyncE2E, GetWithRefreshAnswersWithTheControllersWriteBack) {
  controller_->Run(std::chrono::milliseconds(100));
  ASSERT_TRUE(testenv::Eventually([&] { return SyncStatus() == "OutOfSync"; }, kSettle))
      << App().dump(2);
  auto got = Run({"app", "get", "web", "--refresh", "--timeout", "120", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.out, Not(HasSubstr("Timeout function")));
  json app = json::parse(got.out, nullptr, false);
  ASSERT_FALSE(app.is_discarded()) << got.out;
  EXPECT_FALSE(
      app["metadata"].value("annotations", json::object()).contains("zuzure.redodire.re/refresh"));
  EXPECT_EQ(app["status"]["sync"]["status"], "OutOfSync");
}

// `app diff` and the preview of `app sync` read the detailed project from the project service:
// both show what the sync would change, and declining the preview changes nothing.
TEST_F(CoreSyncE2E, DiffAndSyncPreviewReadTheDetailedProject) {
  controller_->Run(std::chrono::milliseconds(100));
  ASSERT_TRUE(testenv::Eventually([&] { return SyncStatus() == "OutOfSync"; }, kSettle))
      << App().dump(2);

  auto diff = Run({"app", "diff", "web"});
  EXPECT_EQ(diff.status, 1) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr("===== apps/Deployment shop/web ======"));
  EXPECT_THAT(diff.out, HasSubstr("image: web:1"));
  EXPECT_THAT(diff.out, Not(HasSubstr("czNjcjN0LXZhbHVl")));

  auto declined = vuvedu_.Run({"app", "sync", "web", "--preview-changes", "--core"}, {}, "n\n");
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_THAT(declined.out, HasSubstr("===== apps/Deployment shop/web ======"));
  EXPECT_FALSE(App().contains("operation"));
  EXPECT_TRUE(Kubectl({"get", "deployment", "web", "-n", "shop"}).is_null());
}

// The local commands render a folder in the program itself and read the destination cluster
// through the cluster service; the sync sends the rendered manifests with its operation.
TEST_F(CoreSyncE2E, LocalManifestsDiffAndSync) {
  std::string changed = kDeployment;
  changed.replace(changed.find("web:1"), 5, "web:2");
  dir_.Write("local/web/deploy.yaml", changed);
  dir_.Write("local/web/settings.yaml", kConfigMap);
  const std::string local = dir_.Path("local/web");
  controller_->Run(std::chrono::milliseconds(100));
  ASSERT_TRUE(testenv::Eventually([&] { return SyncStatus() == "OutOfSync"; }, kSettle))
      << App().dump(2);

  auto manifests = Run({"app", "manifests", "web", "--local", local});
  ASSERT_EQ(manifests.status, 0) << manifests.err;
  EXPECT_THAT(manifests.out, HasSubstr("image: web:2"));
  EXPECT_THAT(manifests.out, HasSubstr("name: settings"));

  // Neither resource is created yet: the server's managed resources name their namespace.
  auto diff = Run({"app", "diff", "web", "--local", local});
  EXPECT_EQ(diff.status, 1) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr("\n===== apps/Deployment shop/web ======\n"));
  EXPECT_THAT(diff.out, HasSubstr("\n===== /ConfigMap shop/settings ======\n"));
  EXPECT_THAT(diff.out, HasSubstr("image: web:2"));

  // The controller of these tests syncs what the repository holds; the operation it ran
  // carries the manifests the program rendered.
  auto synced = Run({"app", "sync", "web", "--local", local, "--timeout", "120"});
  ASSERT_EQ(synced.status, 0) << synced.err;
  const json sent = App()["status"]["operationState"]["operation"]["sync"]["manifests"];
  ASSERT_EQ(sent.size(), 2u) << App().dump(2);
  EXPECT_THAT(sent.dump(), HasSubstr("web:2"));
}

// The diff predicts the live object as kubectl's apply leaves it: kubectl's patch for the
// config, merged into the live object as kubectl merges it, with the defaults the API server
// fills in. The config repeats a finalizer the live object lacks, which the merge keeps as the
// patch writes it, and adds lists the live object lacks.
TEST_F(CoreSyncE2E, LocalDiffPredictsWhatKubectlApplies) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  const json live = SyncedLive();
  ASSERT_FALSE(live.is_null());
  auto changed = yaml::ParseYAML(kDeployment);
  ASSERT_TRUE(changed);
  (*changed)["metadata"]["namespace"] = "shop";
  (*changed)["metadata"]["finalizers"] = json::array({"example.com/keep", "example.com/keep"});
  (*changed)["spec"]["template"]["spec"].update(json::parse(R"({
    "containers": [{"name": "web", "image": "web:2", "args": ["--verbose"]},
                   {"name": "log", "image": "log:1"}],
    "volumes": [{"name": "data", "secret": {"secretName": "data"}}],
    "tolerations": [{"key": "a", "operator": "Exists"}]})"));
  const Predicted predicted = PredictApply(*changed, live);
  ASSERT_TRUE(predicted.ours.is_object() && predicted.kubectls.is_object());
  EXPECT_EQ(predicted.ours["metadata"]["finalizers"],
            json::array({"example.com/keep", "example.com/keep"}));
  EXPECT_EQ(predicted.ours["metadata"]["finalizers"], predicted.kubectls["metadata"]["finalizers"]);
  // Every field kubectl's merge gives, as it gives it; the predicted object has the defaults
  // besides.
  EXPECT_EQ(
      engine::diff::RemoveMapFields(predicted.kubectls["spec"], predicted.ours["spec"]).dump(),
      predicted.kubectls["spec"].dump());
}

// A live list of values that repeats a value: kubectl's merge of the value the config adds
// takes the repeat out in the live list itself, so the added value goes where the repeat
// stood, and the diff predicts that order.
TEST_F(CoreSyncE2E, LocalDiffPlacesAddedValuesAsKubectlAmongRepeats) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  ASSERT_FALSE(SyncedLive().is_null());
  ASSERT_FALSE(Kubectl({"patch", "deployment", "web", "-n", "shop", "--type", "merge", "-p",
                        R"({"metadata":{"finalizers":["example.com/keep","example.com/server",)"
                        R"("example.com/keep"]}})"})
                   .is_null());
  // The diff reads the live object the controller recorded.
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        auto recorded = Run({"app", "manifests", "web", "--source", "live"});
        return recorded.status == 0 && recorded.out.find("example.com/server") != std::string::npos;
      },
      kSettle));
  const json live = Kubectl({"get", "deployment", "web", "-n", "shop"});
  ASSERT_FALSE(live.is_null());
  auto changed = yaml::ParseYAML(kDeployment);
  ASSERT_TRUE(changed);
  (*changed)["metadata"]["namespace"] = "shop";
  (*changed)["metadata"]["finalizers"] = json::array({"example.com/keep", "example.com/new"});
  const Predicted predicted = PredictApply(*changed, live);
  ASSERT_TRUE(predicted.ours.is_object() && predicted.kubectls.is_object());
  EXPECT_EQ(predicted.ours["metadata"]["finalizers"],
            json::array({"example.com/keep", "example.com/server", "example.com/new"}));
  EXPECT_EQ(predicted.ours["metadata"]["finalizers"], predicted.kubectls["metadata"]["finalizers"]);
}

// A local Kustomize folder renders from a copy of the user's tree: a failed build names the
// user's own files, not the copy that is gone by then.
TEST_F(CoreSyncE2E, LocalKustomizeErrorsNameTheUsersFiles) {
  dir_.Write("local/kust/kustomization.yaml", "resources:\n- deploy.yaml\n- missing.yaml\n");
  dir_.Write("local/kust/deploy.yaml", kDeployment);
  const std::string bin = dir_.Mkdir("bin");
  std::filesystem::create_symlink(std::string(VUVEDU_SOURCE_DIR) + "/test/kustomize/kustomize",
                                  bin + "/kustomize");
  vuvedu_.Setenv("PATH", bin + ":" + std::getenv("PATH"));
  const std::string local = dir_.Path("local/kust");
  controller_->Run(std::chrono::milliseconds(100));
  ASSERT_TRUE(testenv::Eventually([&] { return SyncStatus() == "OutOfSync"; }, kSettle))
      << App().dump(2);
  for (const std::string command : {"manifests", "diff"}) {
    SCOPED_TRACE(command);
    auto failed = Run({"app", command, "web", "--local", local, "--local-repo-root", dir_.root()});
    EXPECT_EQ(failed.status, 20) << failed.err;
    EXPECT_THAT(failed.err, HasSubstr("'" + local + "/missing.yaml'"));
    EXPECT_THAT(failed.err, Not(HasSubstr("vuvedu-source-")));
  }
}

// terminate-op marks the running operation terminating for the controller to end, and refuses
// when nothing runs.
TEST_F(CoreSyncE2E, TerminateOperation) {
  auto idle = Run({"app", "terminate-op", "web"});
  EXPECT_EQ(idle.status, 20);
  EXPECT_THAT(idle.err, HasSubstr("Unable to terminate operation. No operation is in progress"));

  // The controller (not running here) is in the middle of the sync the program recorded.
  auto recorded = Run({"app", "sync", "web", "--async"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  json app = App();
  ASSERT_TRUE(app.contains("operation")) << app.dump(2);
  app["status"]["operationState"] = {{"operation", app["operation"]},
                                     {"phase", "Running"},
                                     {"message", "one or more tasks are running"},
                                     {"startedAt", "2026-01-01T00:00:00Z"}};
  cp_.api().Update(app);
  auto terminated = Run({"app", "terminate-op", "web"});
  ASSERT_EQ(terminated.status, 0) << terminated.err;
  EXPECT_EQ(terminated.out, "Application 'web' operation terminating\n");
  EXPECT_EQ(
      Kubectl({"get", "applications", "web", "-n", cp_.ns()})["status"]["operationState"]["phase"],
      "Terminating");
}

// A rollback whose operation ends in Error is a failure, as a sync's is: status 1 and the
// phase named. (The cluster's controller is played here: it takes the recorded operation and
// reports it failed.)
TEST_F(CoreSyncE2E, RollbackThatEndsInErrorFails) {
  json app = App();
  app["status"]["history"] = json::parse(R"([
    {"id": 1, "revision": "abc1234", "deployedAt": "2026-01-01T00:00:00Z",
     "source": {"repoURL": "https://git.example.com/shop.git", "path": "web"}},
    {"id": 2, "revision": "def5678", "deployedAt": "2026-01-02T00:00:00Z",
     "source": {"repoURL": "https://git.example.com/shop.git", "path": "web"}}])");
  cp_.api().Update(app);
  auto rollback = std::async(std::launch::async, [&] {
    return Run({"app", "rollback", "web", "1", "--timeout", "60"});
  });
  ASSERT_TRUE(testenv::Eventually([&] { return App().contains("operation"); }, kSettle))
      << App().dump(2);
  app = App();
  app["status"]["operationState"] = {{"operation", app["operation"]},
                                     {"phase", "Error"},
                                     {"message", "one or more objects failed to apply"},
                                     {"startedAt", "2026-01-03T00:00:00Z"},
                                     {"finishedAt", "2026-01-03T00:00:05Z"}};
  app["status"]["reconciledAt"] = "2026-01-03T00:00:06Z";
  app.erase("operation");
  cp_.api().Update(app);
  auto done = rollback.get();
  EXPECT_EQ(done.status, 1) << done.out << done.err;
  EXPECT_THAT(done.err, HasSubstr("Operation has completed with phase: Error"));
  EXPECT_THAT(done.out, HasSubstr("Phase:              Error"));
}

}  // namespace
}  // namespace vuvedu::e2e
