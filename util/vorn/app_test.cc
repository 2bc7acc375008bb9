/*
 * Runs refreshes and operation starts against a fake Kubernetes API server, and checks the spec,
 * message, filter, selector and name helpers on plain values. The server-backed tests build a
 * Fixture holding one application, add reactors that answer chosen requests with a conflict, call
 * the helper, then compare the returned object or error with what the server stores. A reactor has
 * to be added before the call it is meant to disturb. Elapsed time and the request log show how
 * retries pause and stop.
 */
#include "util/vorn/app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "platform/kube/status.h"
#include "test/fakekube/inject.h"
#include "test/fakekube/server.h"
#include "util/vorn/names.h"

namespace vuvedu::vorn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Has to agree with the group, version, plural, namespace and name used in Fixture, since the
// conflict reactors are given this path.
constexpr char kAppPath[] = "/apis/dovivudu.re/v1alpha1/namespaces/vorn/applications/guestbook";

// `server` is declared before `apps` because `apps` is built from the server's client, and members
// are initialised in declaration order.
struct Fixture {
  fakekube::Server server;
  kube::ResourceClient apps;

  // A null `operation` leaves the key out altogether, so the application starts idle; any other
  // value makes it look as if an operation were already set.
  explicit Fixture(json operation = nullptr)
      : apps(server.Client()
                 ->Resource({"dovivudu.re", "v1alpha1", "applications"})
                 .Namespace("vorn")) {
    server.api().Register({.group = "dovivudu.re",
                           .version = "v1alpha1",
                           .kind = "Application",
                           .resource = "applications",
                           .status = false});
    // The finished operationState is there so that a test can see it disappear when a new
    // operation is set.
    json app = {{"apiVersion", "dovivudu.re/v1alpha1"},
                {"kind", "Application"},
                {"metadata", {{"name", "guestbook"}, {"namespace", "vorn"}}},
                {"spec", {{"destination", {{"server", "https://kubernetes.default.svc"}}}}},
                {"status", {{"operationState", {{"phase", "Succeeded"}}}}}};
    if (!operation.is_null()) app["operation"] = operation;
    server.api().Create(app);
  }
  // Reads the application back from the server, so a check sees what was stored and not the object
  // a call returned. The Result is dereferenced directly, so the application has to exist.
  json Stored() { return *apps.Get(context::Background(), "guestbook"); }
};

v1alpha1::Operation SyncOp() {
  v1alpha1::Operation op;
  op.sync.emplace();
  op.sync->revision = "HEAD";
  return op;
}

TEST(RefreshApp, WritesBothAnnotationsInOnePatch) {
  Fixture f;
  auto app = RefreshApp(context::Background(), f.apps, "guestbook", "hard", true);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->metadata.annotations["zuzure.redodire.re/refresh"], "hard");
  EXPECT_EQ(app->metadata.annotations["zuzure.redodire.re/hydrate"], "normal");
}

// Five attempts have four gaps, or 400 ms, between them; the 500 ms lower bound therefore also
// expects a pause after the fifth conflict.
TEST(RefreshApp, FiveConflictsTakeHalfASecondThenFail) {
  Fixture f;
  f.server.api().AddReactor(fakekube::FailRequests("PATCH", kAppPath, kube::reason::kConflict, 5));
  auto start = std::chrono::steady_clock::now();
  auto app = RefreshApp(context::Background(), f.apps, "guestbook", "normal", false);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(app);
  EXPECT_TRUE(kube::IsConflict(app.error()));
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  // The stored object has no annotations, so none of the refused patches left a partial write.
  EXPECT_FALSE(f.Stored()["metadata"].contains("annotations"));
}

// The error gains a text prefix naming the application, yet IsNotFound still has to recognise the
// cause beneath it.
TEST(RefreshApp, MissingAppIsNotFoundThroughTheWrapping) {
  Fixture f;
  auto app = RefreshApp(context::Background(), f.apps, "other", "normal", false);
  ASSERT_FALSE(app);
  EXPECT_TRUE(kube::IsNotFound(app.error()));
  EXPECT_TRUE(
      app.error().message().starts_with("error patching annotations in application \"other\""));
}

TEST(SetAppOperation, SetsTheOperationAndClearsTheLastState) {
  Fixture f;
  // Two conflicts make the third PUT the first to succeed, which covers the fresh read and retry
  // as well as the write itself.
  f.server.api().AddReactor(fakekube::FailRequests("PUT", kAppPath, kube::reason::kConflict, 2));
  auto app = SetAppOperation(context::Background(), f.apps, "guestbook", SyncOp(),
                             {.initial_pause = 10ms});
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_TRUE(app->operation && app->operation->sync);
  EXPECT_EQ(app->operation->sync->revision, "HEAD");
  EXPECT_FALSE(f.Stored()["status"].contains("operationState"));
}

TEST(SetAppOperation, RefusesWhileAnotherRunsAndWithoutSync) {
  Fixture busy(json{{"sync", {{"revision", "x"}}}});
  auto app = SetAppOperation(context::Background(), busy.apps, "guestbook", SyncOp());
  ASSERT_FALSE(app);
  EXPECT_TRUE(errors::Is(app.error(), ErrAnotherOperationInProgress()));
  EXPECT_EQ(app.error().message(), "another operation is already in progress");
  // The refusal must leave the running operation as it was: revision "x" and not "HEAD".
  EXPECT_EQ(busy.Stored()["operation"]["sync"]["revision"], "x");

  Fixture idle;
  auto empty =
      SetAppOperation(context::Background(), idle.apps, "guestbook", v1alpha1::Operation{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(errors::CodeOf(empty.error()), errors::Code::kInvalidArgument);
  EXPECT_FALSE(idle.Stored().contains("operation"));
}

// A writer that always loses the race must not spin forever: it pauses between tries and gives
// up with the conflict once its time is up.
TEST(SetAppOperation, EndlessConflictsBackOffAndGiveUp) {
  // With these settings the pauses run 20, 40, 80, 80 ms and so on, putting tries at roughly 0,
  // 20, 60, 140, 220, 300 and 380 ms. About seven or eight PUTs fit into the 400 ms budget, so the
  // limit of 10 would catch a loop that does not pause or double. The lower time bound is loose
  // and the upper one generous to tolerate slow machines.
  Fixture f;
  f.server.api().AddReactor(fakekube::FailRequests("PUT", kAppPath, kube::reason::kConflict));
  auto start = std::chrono::steady_clock::now();
  auto app = SetAppOperation(context::Background(), f.apps, "guestbook", SyncOp(),
                             {.initial_pause = 20ms, .max_pause = 80ms, .give_up_after = 400ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(app);
  EXPECT_TRUE(kube::IsConflict(app.error()));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  int puts = 0;
  for (const auto& line : f.server.api().RequestLog()) puts += line.starts_with("PUT ");
  EXPECT_LE(puts, 10);
}

// The request that asked for the operation bounds the retries: once its context ends the
// call ends with that context's error, without waiting out the retry budget.
TEST(SetAppOperation, ConflictsStopRetryingWhenTheRequestEnds) {
  Fixture f;
  f.server.api().AddReactor(fakekube::FailRequests("PUT", kAppPath, kube::reason::kConflict));
  // The context ends after 300 ms while the retry budget is 60 s, so finishing within 5 s can only
  // come from the context. The error must be the deadline and not the last conflict.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto app = SetAppOperation(ctx, f.apps, "guestbook", SyncOp(),
                             {.initial_pause = 50ms, .max_pause = 50ms, .give_up_after = 60s});
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(app);
  EXPECT_TRUE(errors::Is(app.error(), context::DeadlineExceeded())) << app.error().message();
  EXPECT_LT(took, 5s);

  // An already ended request writes nothing at all.
  auto [done, cancel_done] = context::WithCancel(context::Background());
  cancel_done();
  // The log still holds the PUTs of the first half, so counting starts at its present length. Only
  // PUTs are counted, which leaves a read permitted.
  const size_t before = f.server.api().RequestLog().size();
  EXPECT_FALSE(SetAppOperation(done, f.apps, "guestbook", SyncOp()));
  size_t puts = 0;
  auto log = f.server.api().RequestLog();
  for (size_t i = before; i < log.size(); ++i) puts += log[i].starts_with("PUT ");
  EXPECT_EQ(puts, 0u);
}

TEST(NormalizeApplicationSpec, DropsEmptySectionsAndDefaultsTheProject) {
  v1alpha1::ApplicationSpec spec;
  spec.sync_policy.emplace();
  spec.source.emplace();
  spec.source->helm.emplace();
  spec.source->kustomize.emplace();
  spec.source->directory.emplace();
  // One include pattern is enough to keep the directory section, while the empty helm and
  // kustomize sections beside it go.
  spec.source->directory->include = "*.yaml";
  auto out = NormalizeApplicationSpec(spec);
  EXPECT_EQ(out.project, "default");
  EXPECT_FALSE(out.sync_policy);
  EXPECT_FALSE(out.source->helm || out.source->kustomize);
  ASSERT_TRUE(out.source->directory);
  EXPECT_EQ(out.source->directory->include, "*.yaml");
  EXPECT_TRUE(spec.source->helm);  // the input is left alone

  // `spec` still has its sections because normalising worked on a copy. With the pattern cleared,
  // the directory section holds nothing and is dropped too.
  spec.source->directory->include.clear();
  EXPECT_FALSE(NormalizeApplicationSpec(spec).source->directory);
}

TEST(AugmentSyncMsg, ExplainsMissingVersionsAndLargeAnnotations) {
  // The cluster serves a single kind, batch/CronJob at v1. Asking for v1beta1 finds the kind under
  // another version, whereas x.io/Widget finds no entry and gets the advice about a missing CRD.
  std::vector<engine::kubectl::APIResourceInfo> served(1);
  served[0].group_kind = {"batch", "CronJob"};
  served[0].group_version_resource = {"batch", "v1", "cronjobs"};
  APIResourceGetter get = [&]() -> errors::Result<std::vector<engine::kubectl::APIResourceInfo>> {
    return served;
  };
  const std::string missing = "error: the server could not find the requested resource";
  auto msg = AugmentSyncMsg(missing, {"batch", "v1beta1", "CronJob", "ns", "nightly"}, get);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg,
            "The Kubernetes API could not find version \"v1beta1\" of batch/CronJob for requested "
            "resource ns/nightly. Version \"v1\" of batch/CronJob is installed on the destination "
            "cluster.");
  msg = AugmentSyncMsg(missing, {"x.io", "v1", "Widget", "ns", "w"}, get);
  EXPECT_EQ(*msg,
            "The Kubernetes API could not find x.io/Widget for requested resource ns/w. Make sure "
            "the \"Widget\" CRD is installed on the destination cluster.");
  // This message is recognised by its text alone, so an empty resource will do; the original
  // message stays in front of the added explanation.
  msg = AugmentSyncMsg("metadata.annotations: Too long: must have at most 262144 bytes", {}, get);
  EXPECT_TRUE(
      msg->starts_with("metadata.annotations: Too long: must have at most 262144 bytes \n "
                       "-Additional Info: "));
  EXPECT_EQ(*AugmentSyncMsg("fine", {}, get), "fine");
  APIResourceGetter broken = []() -> errors::Result<std::vector<engine::kubectl::APIResourceInfo>> {
    return errors::Fail(errors::Error("offline"));
  };
  // A failed lookup is returned as an error; the caller does not get the unexplained message back
  // in its place.
  EXPECT_FALSE(AugmentSyncMsg(missing, {"batch", "v1beta1", "CronJob", "ns", "n"}, broken));
}

TEST(FormatAppConditions, JoinsWithSemicolons) {
  EXPECT_EQ(FormatAppConditions({{.type = "A", .message = "one"}, {.type = "B", .message = "two"}}),
            "A: one;B: two");
  EXPECT_EQ(FormatAppConditions({}), "");
}

// Builds an application with just the fields the filters look at; a destination is given by
// server, by cluster name, or by both.
v1alpha1::Application App(std::string name, std::string project, std::string server,
                          std::string cluster_name = "") {
  v1alpha1::Application a;
  a.metadata.name = std::move(name);
  a.spec.project = std::move(project);
  a.spec.destination.server = std::move(server);
  a.spec.destination.name = std::move(cluster_name);
  return a;
}

TEST(Filters, ByProjectClusterAndName) {
  // Each entry covers one case: "a" has no project and counts as "default", "b" differs from "a"
  // by a trailing slash in the server, and "c" is reachable by cluster name only.
  std::vector<v1alpha1::Application> apps = {App("a", "", "https://x"), App("b", "p", "https://x/"),
                                             App("c", "p", "", "in-cluster")};
  auto names = [](const auto& list) {
    std::string out;
    for (const auto& a : list) out += a.metadata.name;
    return out;
  };
  EXPECT_EQ(names(FilterByProjects(apps, {"default"})), "a");
  EXPECT_EQ(names(FilterByProjects(apps, {})), "abc");
  EXPECT_EQ(names(FilterByCluster(apps, "https://x")), "a");
  EXPECT_EQ(names(FilterByCluster(apps, "https://x/")), "b");
  EXPECT_EQ(names(FilterByCluster(apps, "in-cluster")), "c");
  // The pointer variants hand back the caller's own pointers, as the address check on &apps[1]
  // shows, so `apps` must outlive both lists.
  std::vector<const v1alpha1::Application*> refs = {&apps[0], &apps[1], &apps[2]};
  auto by_name = FilterByNameP(refs, "b");
  ASSERT_EQ(by_name.size(), 1u);
  EXPECT_EQ(by_name[0], &apps[1]);
  EXPECT_TRUE(FilterByNameP(refs, "zz").empty());
  EXPECT_EQ(FilterByProjectsP(refs, {"p"}).size(), 2u);
}

TEST(IncludeResource, ExcludeWinsAndIncludesNarrow) {
  // With exclusions alone there is no include list to satisfy, so a Deployment passes simply
  // because the exclusion does not match it.
  std::vector<v1alpha1::SyncOperationResource> no_cm = {
      {.group = "*", .kind = "ConfigMap", .name = "*", .exclude = true}};
  EXPECT_FALSE(IncludeResource("x", "ns", {"", "v1", "ConfigMap"}, no_cm));
  EXPECT_TRUE(IncludeResource("x", "ns", {"apps", "v1", "Deployment"}, no_cm));
  // The first selector has no namespace and so covers "web" in every namespace; the second takes
  // namespace "b" out again. In "b" both match and the exclusion wins, while "db" fails because
  // includes exist and none names it.
  std::vector<v1alpha1::SyncOperationResource> only_web = {
      {.group = "apps", .kind = "Deployment", .name = "web"},
      {.group = "apps", .kind = "Deployment", .name = "web", .namespace_ = "b", .exclude = true}};
  EXPECT_TRUE(IncludeResource("web", "a", {"apps", "v1", "Deployment"}, only_web));
  EXPECT_FALSE(IncludeResource("web", "b", {"apps", "v1", "Deployment"}, only_web));
  EXPECT_FALSE(IncludeResource("db", "a", {"apps", "v1", "Deployment"}, only_web));
  EXPECT_TRUE(IncludeResource("db", "a", {"apps", "v1", "Deployment"}, {}));
  EXPECT_TRUE(ContainsSyncResource("web", "a", {"apps", "v1", "Deployment"}, only_web));
  // The core group is the empty string, which is compared literally and does not act as a wildcard
  // for "apps".
  EXPECT_FALSE(ContainsSyncResource("web", "a", {"", "v1", "Deployment"}, only_web));
}

TEST(Names, InstanceNamesAndKubernetesRules) {
  // The namespace prefix is left out when it is empty or equals the default namespace given last.
  EXPECT_EQ(AppInstanceName("app", "vorn", "vorn"), "app");
  EXPECT_EQ(AppInstanceName("app", "", "vorn"), "app");
  EXPECT_EQ(AppInstanceName("app", "team", "vorn"), "team_app");
  // The pair is name first and namespace second, the reverse of their order in the string. Without
  // an underscore the default namespace is filled in.
  EXPECT_EQ(ParseInstanceName("team_app", "vorn"),
            std::make_pair(std::string("app"), std::string("team")));
  EXPECT_EQ(ParseInstanceName("app", "vorn"),
            std::make_pair(std::string("app"), std::string("vorn")));
  // Dots separate parts in application and pod names but are refused in namespace names. Each part
  // must be non-empty, which is why "a..b" fails.
  EXPECT_TRUE(IsValidAppName("my.app"));
  EXPECT_FALSE(IsValidNamespaceName("my.app"));
  EXPECT_TRUE(IsValidNamespaceName("team-a"));
  EXPECT_FALSE(IsValidAppName("-a"));
  EXPECT_FALSE(IsValidAppName("a..b"));
  EXPECT_FALSE(IsValidContainerName(std::string(64, 'a')));
  // The whole name is 127 characters long, so the 63-character limit that rejects the container
  // name above does not apply to a pod name as a whole.
  EXPECT_TRUE(IsValidPodName(std::string(63, 'a') + "." + std::string(63, 'b')));
  EXPECT_FALSE(IsValidProjectName("Upper"));
}

}  // namespace
}  // namespace vuvedu::vorn
