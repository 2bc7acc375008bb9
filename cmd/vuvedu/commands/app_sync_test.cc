// `app sync` and `app diff` run as a child process against a loopback API server: the requests
// they send, what they print and how they end.
#include "cmd/vuvedu/commands/app_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "engine/pkg/utils/kube/resource_key.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/project/project.h"
#include "pkg/apiclient/settings/settings.h"
#include "pkg/apiclient/version/version.h"
#include "test/e2e/program.h"
#include "test/grpcharness/harness.h"
#include "util/manifeststream/stream.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace projsvc = ::vuvedu::apiclient::project;
namespace settingssvc = ::vuvedu::apiclient::settings;
namespace versionsvc = ::vuvedu::apiclient::version;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSyncTestdata = std::string(VUVEDU_SOURCE_DIR) + "/cmd/vuvedu/commands/testdata/";

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json Object(const std::string& api_version, const std::string& kind, const std::string& name,
            json labels = json::object()) {
  return {{"apiVersion", api_version},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", "web"}, {"labels", labels}}}};
}

class SyncDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
    program_ = std::make_unique<e2e::Program>();
    auto app = codec::FromJSON<v1alpha1::Application>(Slurp(kSyncTestdata + "guestbook.json"));
    ASSERT_TRUE(app);
    app_ = *app;
    auto& r = harness_.registry();
    r.Unary(
        versionsvc::kVersion,
        [](grpc::ServerCall&, const grpc::Empty&) -> errors::Result<versionsvc::VersionMessage> {
          return versionsvc::VersionMessage{.version = "v3.0.0"};
        });
    r.Unary(settingssvc::kGet,
            [this](grpc::ServerCall&,
                   const settingssvc::SettingsQuery&) -> errors::Result<settingssvc::Settings> {
              std::lock_guard lock(mu_);
              return settings_;
            });
    r.Unary(
        projsvc::kGetDetailedProject,
        [](grpc::ServerCall&,
           const projsvc::ProjectQuery& q) -> errors::Result<projsvc::DetailedProjectsResponse> {
          projsvc::DetailedProjectsResponse resp;
          resp.project.emplace().metadata.name = q.name;
          return resp;
        });
    r.Unary(projsvc::kGet,
            [](grpc::ServerCall&,
               const projsvc::ProjectQuery& q) -> errors::Result<v1alpha1::AppProject> {
              v1alpha1::AppProject p;
              p.metadata.name = q.name.empty() ? "default" : q.name;
              return p;
            });
    r.Unary(appsvc::kGet,
            [this](grpc::ServerCall&,
                   const appsvc::ApplicationQuery&) -> errors::Result<v1alpha1::Application> {
              std::lock_guard lock(mu_);
              return app_;
            });
    r.Unary(appsvc::kList,
            [this](grpc::ServerCall&,
                   const appsvc::ApplicationQuery&) -> errors::Result<v1alpha1::ApplicationList> {
              std::lock_guard lock(mu_);
              v1alpha1::ApplicationList list;
              list.items = list_;
              return list;
            });
    r.Unary(
        appsvc::kSync,
        [this](grpc::ServerCall&,
               const appsvc::ApplicationSyncRequest& q) -> errors::Result<v1alpha1::Application> {
          std::lock_guard lock(mu_);
          syncs_.push_back(q);
          return app_;
        });
    r.Unary(
        appsvc::kGetManifests,
        [this](grpc::ServerCall&, const appsvc::ApplicationManifestQuery& q)
            -> errors::Result<::vuvedu::reposerver::apiclient::ManifestResponse> {
          std::lock_guard lock(mu_);
          manifest_queries_.push_back(q);
          return ::vuvedu::reposerver::apiclient::ManifestResponse{.manifests = manifests_[q.name]};
        });
    r.ClientStream(
        appsvc::kGetManifestsWithFiles,
        [this](grpc::ServerCall&,
               grpc::ServerReader<appsvc::ApplicationManifestQueryWithFilesWrapper>& reader)
            -> errors::Result<::vuvedu::reposerver::apiclient::ManifestResponse> {
          std::lock_guard lock(mu_);
          for (;;) {
            auto msg = reader.Recv();
            if (!msg) return std::unexpected(msg.error());
            if (!*msg) break;
            uploads_.push_back(**msg);
          }
          return ::vuvedu::reposerver::apiclient::ManifestResponse{.manifests =
                                                                       manifests_["uploaded"]};
        });
    r.Unary(appsvc::kManagedResources,
            [this](grpc::ServerCall&, const appsvc::ResourcesQuery& q)
                -> errors::Result<appsvc::ManagedResourcesResponse> {
              std::lock_guard lock(mu_);
              return managed_[q.application_name];
            });
    r.Unary(appsvc::kServerSideDiff,
            [this](grpc::ServerCall&, const appsvc::ApplicationServerSideDiffQuery& q)
                -> errors::Result<appsvc::ApplicationServerSideDiffResponse> {
              std::lock_guard lock(mu_);
              ++server_side_diffs_;
              server_side_queries_.push_back(q);
              appsvc::ApplicationServerSideDiffResponse resp;
              for (size_t i = 0; i < q.live_resources.size(); ++i) {
                v1alpha1::ResourceDiff d = q.live_resources[i];
                d.target_state = q.target_manifests[i];
                d.modified = d.live_state != d.target_state;
                resp.items.push_back(d);
              }
              return resp;
            });
    r.ServerStream(appsvc::kWatch,
                   [](grpc::ServerCall& call, const appsvc::ApplicationQuery&,
                      grpc::ServerWriter<v1alpha1::ApplicationWatchEvent>&) -> errors::Status {
                     call.context().Wait();
                     return {};
                   });
    r.Unary(appsvc::kResourceTree,
            [](grpc::ServerCall&,
               const appsvc::ResourcesQuery&) -> errors::Result<v1alpha1::ApplicationTree> {
              return v1alpha1::ApplicationTree{};
            });
    ASSERT_TRUE(harness_.Start());
  }

  // Serves the guestbook application with `patch` merged into it (a JSON merge patch).
  void ServeApp(const json& patch) {
    json doc = json::parse(Slurp(kSyncTestdata + "guestbook.json"));
    doc.merge_patch(patch);
    auto app = codec::FromJSON<v1alpha1::Application>(doc.dump());
    ASSERT_TRUE(app) << app.error().message();
    std::lock_guard lock(mu_);
    app_ = *app;
  }

  e2e::Result Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"--server", harness_.address(), "--plaintext"});
    return program_->Run(args, {{"TZ", "UTC"}}, input);
  }

  // A managed resource, named as `live`, whose live state is `live` and whose target is
  // `target`.
  static v1alpha1::ResourceDiff Managed(const json& live, const json& target) {
    v1alpha1::ResourceDiff d;
    auto key = engine::kube::GetResourceKey(live);
    d.group = key.group;
    d.kind = key.kind;
    d.namespace_ = key.namespace_;
    d.name = key.name;
    d.live_state = live.dump();
    d.normalized_live_state = live.dump();
    d.target_state = target.dump();
    return d;
  }

  grpcharness::Harness harness_;
  std::unique_ptr<e2e::Program> program_;
  std::mutex mu_;
  v1alpha1::Application app_;
  settingssvc::Settings settings_{.url = "https://cd.example.com"};
  std::vector<v1alpha1::Application> list_;
  std::vector<appsvc::ApplicationSyncRequest> syncs_;
  std::map<std::string, std::vector<std::string>> manifests_;
  std::map<std::string, appsvc::ManagedResourcesResponse> managed_;
  int server_side_diffs_ = 0;
  std::vector<appsvc::ApplicationServerSideDiffQuery> server_side_queries_;
  std::vector<appsvc::ApplicationManifestQuery> manifest_queries_;
  std::vector<appsvc::ApplicationManifestQueryWithFilesWrapper> uploads_;
};

TEST_F(SyncDiffTest, SyncArgumentChecksFailBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: help
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{"a", "b", "-l", "team=a"},
       "Cannot use selector option when application name(s) passed as argument(s)"},
      {{"a", "b", "--revisions", "1.0", "--source-positions", "1"},
       "Cannot use --revisions and --source-positions options"},
      {{"a", "b", "--source-names", "x"}, "Cannot use --revisions and --source-names options"},
      {{"a", "--source-names", "x", "--source-positions", "1", "--revisions", "1"},
       "Only one of source-positions and source-names can be specified."},
      {{"a", "--source-positions", "1", "--revisions", "a", "--revisions", "b"},
       "length of values for both flags should be same"},
      {{"a", "--source-positions", "0", "--revisions", "a"},
       "source-position cannot be less than or equal to 0, Counting starts at 1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"app", "sync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    auto run = Run(args);
    EXPECT_EQ(run.status, 1) << run.err;
    if (c.message.empty()) {
      EXPECT_THAT(run.out + run.err, HasSubstr("Usage:"));
    } else {
      EXPECT_THAT(run.err, HasSubstr(c.message));
    }
  }
  EXPECT_TRUE(syncs_.empty());
}

TEST_F(SyncDiffTest, SyncRequestGolden) {
  auto run = Run({"app",
                  "sync",
                  "vorn/guestbook",
                  "--async",
                  "--replace",
                  "--apply-out-of-sync-only",
                  "--retry-limit",
                  "2",
                  "--retry-backoff-duration",
                  "90m",
                  "--prune",
                  "--strategy",
                  "apply",
                  "--force",
                  "--info",
                  "ticket=42",
                  "--source-positions",
                  "1,2",
                  "--revisions",
                  "a",
                  "--revisions",
                  "b"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(syncs_.size(), 1u);
  const std::string actual = codec::ToJSON(syncs_[0], {.indent = 2}) + "\n";
  const std::string golden = kSyncTestdata + "sync_request.golden";
  if (std::getenv("VUVEDU_UPDATE_GOLDENS") != nullptr) std::ofstream(golden) << actual;
  EXPECT_EQ(actual, Slurp(golden));
}

TEST(BuildSyncRequestTest, StrategyRetryAndOptions) {
  SyncRequestFlags f;
  f.retry_backoff_duration = std::chrono::seconds(5);
  f.retry_backoff_max_duration = std::chrono::minutes(3);
  auto plain = BuildSyncRequest("guestbook", f, {}, {}, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "guestbook");
  EXPECT_TRUE(plain->app_namespace.empty());
  EXPECT_FALSE(plain->retry_strategy);
  EXPECT_FALSE(plain->sync_options);
  ASSERT_TRUE(plain->strategy && plain->strategy->hook);

  f.retry_limit = -1;
  f.server_side = true;
  auto retry = BuildSyncRequest("team/guestbook", f, {}, {}, {});
  ASSERT_TRUE(retry && retry->retry_strategy);
  EXPECT_EQ(retry->app_namespace, "team");
  EXPECT_EQ(retry->retry_strategy->limit, -1);
  EXPECT_EQ(retry->retry_strategy->backoff->duration, "5s");
  EXPECT_EQ(retry->retry_strategy->backoff->max_duration, "3m0s");
  EXPECT_EQ(retry->sync_options->items, std::vector<std::string>{"ServerSideApply=true"});

  f.strategy = "Apply";
  auto bad = BuildSyncRequest("guestbook", f, {}, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Unknown sync strategy: 'Apply'");
}

TEST_F(SyncDiffTest, SyncOutcomeChecks) {
  struct Case {
    std::string name;
    std::string phase;
    std::string sync_status;
    int prune_skipped;
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"success", "Succeeded", "Synced", 0, {}, 0, ""},
      {"failed phase", "Failed", "Synced", 0, {}, 1, "Operation has completed with phase: Failed"},
      {"pruning required", "Succeeded", "OutOfSync", 2, {}, 1, "2 resources require pruning"},
      {"pruning ignored with a selector",
       "Succeeded",
       "OutOfSync",
       2,
       {"--resource", "apps:Deployment:guestbook-ui"},
       0,
       ""},
      {"dry run ignores the phase", "Failed", "OutOfSync", 2, {"--dry-run"}, 0, ""},
  };
  const v1alpha1::Application base = app_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      app_ = base;
      app_.status.sync.status = c.sync_status;
      auto& op = *app_.status.operation_state;
      op.phase = c.phase;
      if (c.extra == std::vector<std::string>{"--dry-run"}) op.operation.sync->dry_run = true;
      for (int i = 0; i < c.prune_skipped; ++i) {
        v1alpha1::ResourceResult res;
        res.kind = "ConfigMap";
        res.name = "old-" + std::to_string(i);
        res.status = "PruneSkipped";
        res.message = "ignored (requires pruning)";
        op.sync_result->resources.push_back(res);
      }
    }
    std::vector<std::string> args = {"app", "sync", "vorn/guestbook", "--timeout", "10"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.message.empty()) {
      EXPECT_THAT(run.err, HasSubstr(c.message));
    }
  }
}

TEST_F(SyncDiffTest, SelectorsFromLabelsBelongToTheirApplication) {
  manifests_["a1"] = {Object("apps/v1", "Deployment", "guestbook-ui", {{"team", "a"}}).dump(),
                      Object("v1", "Service", "guestbook-ui").dump()};
  manifests_["a2"] = {Object("apps/v1", "Deployment", "guestbook-ui").dump(),
                      Object("v1", "Service", "guestbook-ui", {{"team", "a"}}).dump(), "null"};
  auto run = Run({"app", "sync", "a1", "a2", "--label", "team=a", "--async"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("The name of the app is  a1\n"));
  ASSERT_EQ(syncs_.size(), 2u);
  ASSERT_EQ(syncs_[0].resources.size(), 1u);
  EXPECT_EQ(syncs_[0].resources[0].kind, "Deployment");
  ASSERT_EQ(syncs_[1].resources.size(), 1u);
  EXPECT_EQ(syncs_[1].resources[0].kind, "Service");

  manifests_["a3"] = {Object("v1", "Service", "guestbook-ui").dump()};
  auto none = Run({"app", "sync", "a3", "--label", "team=a", "--async"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("No matching resources found for labels: [team=a]"));
}

TEST_F(SyncDiffTest, PreviewWithoutDifferencesSkipsOnlyThatApplication) {
  json live = Object("apps/v1", "Deployment", "guestbook-ui");
  json changed = live;
  changed["spec"] = {{"replicas", 3}};
  managed_["same"].items = {Managed(live, live)};
  managed_["changed"].items = {Managed(live, changed)};
  auto run =
      Run({"app", "sync", "same", "changed", "--preview-changes", "--assumeYes", "--async"}, "");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("====== Previewing differences between live and desired state "
                                 "of application same ======\n====== No Differences found"));
  EXPECT_THAT(run.out, HasSubstr("===== apps/Deployment web/guestbook-ui ======"));
  EXPECT_THAT(run.out, HasSubstr("replicas: 3"));
  ASSERT_EQ(syncs_.size(), 1u);
  EXPECT_EQ(syncs_[0].name, "changed");

  auto declined = Run({"app", "sync", "changed", "--preview-changes", "--async"}, "n\n");
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_THAT(declined.out, HasSubstr("Do you want to continue the sync process? (y/n): "));
  EXPECT_EQ(syncs_.size(), 1u);
}

TEST_F(SyncDiffTest, DiffExitStatuses) {
  json live = Object("apps/v1", "Deployment", "guestbook-ui");
  json changed = live;
  changed["spec"] = {{"replicas", 3}};
  // A Service as its manifest gives it and as the API server stores it (port fields filled in).
  json service = Object("v1", "Service", "guestbook-ui");
  service["spec"]["ports"] = json::array({{{"name", "http"}, {"port", 80}}});
  json service_live = service;
  service_live["spec"]["ports"][0].update({{"protocol", "TCP"}, {"targetPort", 80}});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool differs;
    int status;
  };
  std::vector<Case> cases = {
      {"in sync", {"guestbook"}, false, 0},
      {"a difference", {"guestbook"}, true, 1},
      {"exit code off", {"guestbook", "--exit-code=false"}, true, 0},
      {"own exit code", {"guestbook", "--diff-exit-code", "5"}, true, 5},
      {"server-side", {"guestbook", "--server-side-diff", "--diff-exit-code", "7"}, true, 7},
      {"two arguments", {"a", "b"}, false, 2},
      {"no argument", {}, false, 2},
      {"concurrency 0",
       {"guestbook", "--server-side-diff", "--server-side-diff-concurrency", "0"},
       false,
       20},
      {"local rendering", {"guestbook", "--local", "/tmp"}, false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Beside the Deployment of the case, a Service in sync apart from server-filled fields.
    managed_["guestbook"].items = {Managed(live, c.differs ? changed : live),
                                   Managed(service_live, service)};
    std::vector<std::string> args = {"app", "diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.differs) {
      EXPECT_THAT(run.out, HasSubstr("\n===== apps/Deployment web/guestbook-ui ======\n"));
    } else {
      EXPECT_THAT(run.out, Not(HasSubstr("=====")));
    }
  }
  EXPECT_GT(server_side_diffs_, 0);
}

TEST_F(SyncDiffTest, DiffHonoursIgnoreRulesOverridesAndKnownTypes) {
  json live = Object("apps/v1", "Deployment", "guestbook-ui");
  live["spec"] = {{"replicas", 1}, {"paused", false}};
  json target = live;
  target["spec"]["replicas"] = 3;     // ignored by the application's rule
  target["spec"]["paused"] = true;    // ignored by the installation's override (jq)
  json rollout = Object("dovivudu.re/v1alpha1", "Rollout", "canary");
  rollout["spec"]["template"]["spec"]["containers"] =
      json::array({{{"name", "web"}, {"resources", {{"limits", {{"cpu", "1000m"}}}}}}});
  json rollout_live = rollout;  // the API server wrote the quantity in its own form
  rollout_live["spec"]["template"]["spec"]["containers"][0]["resources"]["limits"]["cpu"] = "1";
  managed_["guestbook"].items = {Managed(live, target), Managed(rollout_live, rollout)};

  auto run = Run({"app", "diff", "guestbook"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr("===== apps/Deployment web/guestbook-ui ======"));
  EXPECT_THAT(run.out, Not(HasSubstr("Rollout")));  // known types: 1000m is 1

  ServeApp({{"spec",
             {{"ignoreDifferences",
               {{{"group", "apps"}, {"kind", "Deployment"}, {"jsonPointers", {"/spec/replicas"}}}}}}}});
  run = Run({"app", "diff", "guestbook"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr("paused"));
  EXPECT_THAT(run.out, Not(HasSubstr("replicas")));

  {
    std::lock_guard lock(mu_);
    settings_.resource_overrides["apps/Deployment"].ignore_differences.jq_path_expressions = {
        ".spec.paused"};
  }
  run = Run({"app", "diff", "guestbook"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("=====")));
}

// The live Deployment as the cluster holds it, and as a repository holds it (no namespace, no
// instance label: the command fills both in before comparing).
json LiveDeployment() {
  // The application lives outside the controller's namespace, so its instance name carries it.
  return Object("apps/v1", "Deployment", "guestbook-ui",
                {{"app.kubernetes.io/instance", "vorn_guestbook"}});
}
json RepoDeployment() {
  json out = LiveDeployment();
  out["metadata"].erase("namespace");
  out["metadata"].erase("labels");
  return out;
}

TEST_F(SyncDiffTest, DiffAgainstManifestsOfARevision) {
  json live = LiveDeployment();
  json secret_live = Object("v1", "Secret", "creds");
  secret_live["data"] = {{"k", "b2xk"}};
  json secret = secret_live;
  secret["data"] = {{"k", "bmV3"}};
  json hook = Object("batch/v1", "Job", "migrate");
  hook["metadata"]["annotations"] = {{"zuzure.redodire.re/hook", "PreSync"}};
  json scaled = RepoDeployment();
  scaled["spec"] = {{"replicas", 3}};
  json new_secret = Object("v1", "Secret", "new-creds");
  json extra = Object("v1", "ConfigMap", "extra");
  extra["metadata"].erase("namespace");
  // Live, the Deployment as an older release labelled it.
  json relabelled = live;
  relabelled["metadata"]["labels"]["app.kubernetes.io/instance"] = "guestbook";
  // Live, the Deployment marked by annotation.
  json annotated = live;
  annotated["metadata"]["annotations"] = {
      {"zuzure.redodire.re/tracking-id", "vorn_guestbook:apps/Deployment:web/guestbook-ui"},
      {"zuzure.redodire.re/installation-id", "cd-1"}};
  settings_.installation_id = "cd-1";
  struct Case {
    std::string name;
    std::vector<json> manifests;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> printed;
    json live = LiveDeployment();
    std::string tracking = "label";
  };
  std::vector<Case> cases = {
      {"same as live once namespaced and labelled; Secrets, hooks and null left out",
       {RepoDeployment(), secret, new_secret, hook, json()},
       {"vorn/guestbook", "--revision", "v2"},
       0,
       {}},
      {"labelled with the instance name",
       {RepoDeployment()},
       {"vorn/guestbook", "--revision", "v2"},
       1,
       {"app.kubernetes.io/instance: vorn_guestbook"},
       relabelled},
      {"marked by annotation without a tracking method",
       {RepoDeployment()},
       {"vorn/guestbook", "--revision", "v2"},
       1,
       {"vorn_guestbook:apps/Deployment:web/guestbook-ui", "installation-id: cd-1"},
       live,
       ""},
      {"marked by annotation and label",
       {RepoDeployment()},
       {"vorn/guestbook", "--revision", "v2"},
       0,
       {},
       annotated,
       "annotation+label"},
      {"changed",
       {scaled, secret, hook},
       {"guestbook", "-N", "vorn", "--revision", "v2", "--hard-refresh"},
       1,
       {"\n===== apps/Deployment web/guestbook-ui ======\n", "replicas: 3"}},
      // No live object of its kind: it is taken as cluster-wide and loses the namespace.
      {"only in the target",
       {RepoDeployment(), extra},
       {"vorn/guestbook", "--revision", "v2"},
       1,
       {"===== /ConfigMap /extra ======"}},
      {"only live",
       {secret},
       {"vorn/guestbook", "--revision", "v2"},
       1,
       {"===== apps/Deployment web/guestbook-ui ======"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    managed_["guestbook"].items = {Managed(c.live, c.live), Managed(secret_live, secret_live)};
    settings_.tracking_method = c.tracking;
    manifest_queries_.clear();
    manifests_["guestbook"].clear();
    for (const auto& m : c.manifests) manifests_["guestbook"].push_back(m.dump());
    std::vector<std::string> args = {"app", "diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const auto& text : c.printed) EXPECT_THAT(run.out, HasSubstr(text));
    if (c.printed.empty()) EXPECT_THAT(run.out, Not(HasSubstr("=====")));
    EXPECT_THAT(run.out, Not(HasSubstr("Secret")));
    EXPECT_THAT(run.out, Not(HasSubstr("Job")));
    const bool hard = c.args.back() == "--hard-refresh";
    EXPECT_THAT(
        manifest_queries_,
        ::testing::ElementsAre(appsvc::ApplicationManifestQuery{
            .name = "guestbook", .revision = "v2", .app_namespace = "vorn", .no_cache = hard}));
  }
}

TEST_F(SyncDiffTest, DiffAtRevisionsPerSource) {
  const json multi = {
      {"spec",
       {{"source", nullptr},
        {"sources",
         {{{"repoURL", "https://git.example.com/apps.git"}, {"path", "guestbook"}, {"name", "app"}},
          {{"repoURL", "https://charts.example.com"}, {"chart", "values"}, {"name", "values"}}}}}}};
  using Query = appsvc::ApplicationManifestQuery;
  const Query base{.name = "guestbook", .app_namespace = "vorn"};
  auto with = [&](std::vector<int64_t> positions, std::vector<std::string> revisions,
                  bool no_cache = false) {
    Query q = base;
    q.source_positions = std::move(positions);
    q.revisions = std::move(revisions);
    q.no_cache = no_cache;
    return q;
  };
  Query at_r = base;
  at_r.revision = "r";
  struct Case {
    std::string name;
    bool several_sources;
    std::vector<std::string> args;
    int status;
    std::string message;
    std::vector<Query> queries;
  };
  const std::string kPositionRange =
      "source-position cannot be less than 1 or more than number of sources in the app. Counting "
      "starts at 1.";
  std::vector<Case> cases = {
      {"positions",
       true,
       {"--revisions", "a", "--revisions", "b", "--source-positions", "2,1"},
       0,
       "",
       {with({2, 1}, {"a", "b"})}},
      {"names",
       true,
       {"--revisions", "a", "--revisions", "b", "--source-names", "values", "--source-names", "app",
        "--hard-refresh"},
       0,
       "",
       {with({2, 1}, {"a", "b"}, true)}},
      {"one revision", true, {"--revision", "r"}, 0, "", {at_r}},
      {"single source: --revision instead",
       false,
       {"--revisions", "a", "--source-positions", "1", "--revision", "r"},
       0,
       "",
       {at_r}},
      {"single source: the server's target",
       false,
       {"--revisions", "a", "--source-positions", "1"},
       0,
       "",
       {}},
      {"position counts differ",
       true,
       {"--revisions", "a", "--revisions", "b", "--source-positions", "1"},
       20,
       "While using --revisions and --source-positions, length of values for both flags should be "
       "same.",
       {}},
      {"name counts differ",
       true,
       {"--revisions", "a", "--source-names", "app", "--source-names", "values"},
       20,
       "While using --revisions and --source-names, length of values for both flags should be "
       "same.",
       {}},
      {"names and positions",
       true,
       {"--revisions", "a", "--source-names", "app", "--source-positions", "1"},
       20,
       "Only one of source-positions and source-names can be specified.",
       {}},
      {"position above the sources",
       true,
       {"--revisions", "a", "--source-positions", "3"},
       1,
       kPositionRange,
       {}},
      {"position 0", true, {"--revisions", "a", "--source-positions", "0"}, 1, kPositionRange, {}},
      {"unknown name",
       true,
       {"--revisions", "a", "--source-names", "nope"},
       1,
       "Unknown source name 'nope'",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeApp(c.several_sources ? multi : json::object());
    manifest_queries_.clear();
    std::vector<std::string> args = {"app", "diff", "vorn/guestbook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.message.empty()) EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(manifest_queries_, c.queries);
  }
}

TEST_F(SyncDiffTest, DiffWithManifestsRenderedFromUploadedFiles) {
  const std::string dir = ::testing::TempDir() + "/diff-upload";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/base");
  {
    // Random text, so that each archive spans several chunks however well it compresses.
    std::mt19937 rng(7);
    std::string noise;
    for (int i = 0; i < 6000; ++i) noise += "0123456789abcdef"[rng() % 16];
    std::ofstream(dir + "/base/deploy.yaml") << "# " << noise << "\n" << RepoDeployment().dump();
    std::ofstream(dir + "/notes.txt") << noise << "\n";
  }
  json scaled = RepoDeployment();
  scaled["spec"] = {{"replicas", 3}};
  managed_["guestbook"].items = {Managed(LiveDeployment(), LiveDeployment())};
  manifests_["uploaded"] = {scaled.dump()};
  const std::vector<std::string> kDefault = {"*.yaml", "*.yml", "*.json"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> patterns;  // empty: nothing uploaded
    int status;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {"client-side diff", {"--server-side-generate"}, kDefault, 1, "replicas: 3", ""},
      {"own patterns",
       {"--server-side-generate", "--local-include", "*.txt"},
       {"*.txt"},
       1,
       "replicas: 3",
       ""},
      {"server-side diff",
       {"--server-side-generate", "--server-side-diff"},
       kDefault,
       1,
       "replicas: 3",
       ""},
      {"nothing matches",
       {"--server-side-generate", "--local-include", "*.md"},
       {},
       20,
       "",
       "no files to send"},
      {"server-side diff needs generation",
       {"--server-side-diff"},
       {},
       1,
       "",
       "--server-side-diff with --local requires --server-side-generate."},
      {"local rendering",
       {},
       {},
       20,
       "",
       "Warning: local diff without --server-side-generate is deprecated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploads_.clear();
    std::vector<std::string> args = {"app", "diff", "vorn/guestbook", "--local", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.out.empty()) {
      EXPECT_THAT(run.out, HasSubstr("===== apps/Deployment web/guestbook-ui ======"));
      EXPECT_THAT(run.out, HasSubstr(c.out));
    }
    if (!c.err.empty()) EXPECT_THAT(run.err, HasSubstr(c.err));
    if (c.patterns.empty()) {
      EXPECT_TRUE(uploads_.empty());
      continue;
    }
    // A header, then the archive of the matching files in chunks of 1024 bytes but the last.
    ASSERT_GE(uploads_.size(), 3u);
    ASSERT_TRUE(uploads_[0].query);
    EXPECT_EQ(uploads_[0].query->name, "guestbook");
    EXPECT_EQ(uploads_[0].query->app_namespace, "vorn");
    EXPECT_EQ(uploads_[0].query->checksum.size(), 64u);
    std::string archive;
    for (size_t i = 1; i < uploads_.size(); ++i) {
      ASSERT_TRUE(uploads_[i].chunk && !uploads_[i].query) << i;
      const size_t size = uploads_[i].chunk->chunk.size();
      if (i + 1 < uploads_.size()) EXPECT_EQ(size, manifeststream::kChunkSize) << i;
      EXPECT_GT(size, 0u);
      EXPECT_LE(size, manifeststream::kChunkSize);
      archive += uploads_[i].chunk->chunk;
    }
    auto want = manifeststream::CompressFiles(dir, c.patterns);
    ASSERT_TRUE(want);
    EXPECT_EQ(want->files, 1u);
    EXPECT_EQ(archive, want->bytes);
  }
}

TEST_F(SyncDiffTest, ServerSideDiffChoice) {
  json changed = LiveDeployment();
  changed["spec"] = {{"replicas", 3}};
  managed_["guestbook"].items = {Managed(LiveDeployment(), changed)};
  const std::string kWarning = "Warning: Application does not have ServerSideDiff=true annotation.";
  struct Case {
    std::string compare_options;  // the annotation; empty: none
    std::vector<std::string> args;
    bool server_side;
    bool warned;
  };
  std::vector<Case> cases = {
      {"", {}, false, false},
      {"ServerSideDiff=true", {}, true, false},
      {"IgnoreExtraneous, ServerSideDiff=true", {}, true, false},
      {"ServerSideDiff=true", {"--server-side-diff=false"}, false, false},
      {"ServerSideDiff=false", {}, false, false},
      {"", {"--server-side-diff"}, true, true},
      {"ServerSideDiff=false", {"--server-side-diff=true"}, true, true},
      {"ServerSideDiff=true", {"--server-side-diff"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compare_options + " " + ::testing::PrintToString(c.args));
    json patch = json::object();
    if (!c.compare_options.empty()) {
      patch["metadata"]["annotations"] = {
          {"zuzure.redodire.re/compare-options", c.compare_options}};
    }
    patch["spec"]["project"] = "team";
    ServeApp(patch);
    server_side_queries_.clear();
    std::vector<std::string> args = {"app", "diff", "vorn/guestbook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.out, HasSubstr("===== apps/Deployment web/guestbook-ui ======"));
    EXPECT_EQ(run.err.find(kWarning) != std::string::npos, c.warned) << run.err;
    if (!c.server_side) {
      EXPECT_TRUE(server_side_queries_.empty());
      continue;
    }
    ASSERT_EQ(server_side_queries_.size(), 1u);
    const auto& q = server_side_queries_[0];
    EXPECT_EQ(q.app_name, "guestbook");
    EXPECT_EQ(q.app_namespace, "vorn");
    EXPECT_EQ(q.project, "team");
    ASSERT_EQ(q.live_resources.size(), 1u);
    EXPECT_EQ(q.live_resources[0].name, "guestbook-ui");
    EXPECT_EQ(json::parse(q.target_manifests.at(0)), changed);
  }
}

}  // namespace
}  // namespace vuvedu::commands
