/*
 * Checks the steps that come before an application diff: telling hooks from ordinary objects,
 * splitting entries into batches by size, running work with a concurrency limit, and pairing
 * target objects with live ones. The object tests build small JSON manifests and server responses
 * in memory, pass them through PrepareObjectsForDiff and inspect the keys, targets and live states
 * that come back. Targets come from a manifest response, from the states the server reported, or
 * from a local folder, depending on the options given. The last test goes one step further and
 * hands the pairs to the diff engine.
 */
#include "cmd/vuvedu/commands/app_diff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/pkg/diff/diff.h"
#include "engine/pkg/sync/hook/hook.h"
#include "test/env/temp_dir.h"

namespace vuvedu::commands {
namespace {

using nlohmann::json;

TEST(IsHookTest, HookAnnotations) {
  struct Case {
    json annotations;
    bool hook;
  };
  // In a comma-separated value one effective hook type is enough: "Skip,PostSync" is a hook, while
  // "Skip,Later" is not. An empty zuzure.redodire.re/hook value still counts as a hook. That
  // annotation also decides when both are present, so Skip next to a helm pre-install gives false.
  // For helm, crd-install alone does not count, but crd-install,pre-install does.
  std::vector<Case> cases = {
      {json::object(), false},
      {{{"zuzure.redodire.re/hook", "PreSync"}}, true},
      {{{"zuzure.redodire.re/hook", "Skip"}}, false},
      {{{"zuzure.redodire.re/hook", "Skip, Skip"}}, false},
      {{{"zuzure.redodire.re/hook", "Skip,Later"}}, false},
      {{{"zuzure.redodire.re/hook", "Skip,PostSync"}}, true},
      {{{"zuzure.redodire.re/hook", ""}}, true},
      {{{"zuzure.redodire.re/hook", "Skip"}, {"helm.sh/hook", "pre-install"}}, false},
      {{{"helm.sh/hook", "pre-install"}}, true},
      {{{"helm.sh/hook", "crd-install"}}, false},
      {{{"helm.sh/hook", "crd-install,pre-install"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.annotations.dump());
    json object = {{"kind", "Job"}, {"metadata", {{"name", "migrate"}}}};
    // The empty case leaves the annotations key out, so it covers an object that has no
    // annotations map rather than an empty one.
    if (!c.annotations.empty()) object["metadata"]["annotations"] = c.annotations;
    EXPECT_EQ(engine::sync::hook::IsHook(object), c.hook);
  }
}

// The wanted pairs are half-open index ranges into sizes: {0, 2} covers entries 0 and 1. Together
// they cover the entries in order with no gaps.
TEST(BatchRangesTest, FillsBatchesUpToTheLimit) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    int64_t limit;
    std::vector<std::pair<size_t, size_t>> want;
  };
  const size_t kb = 1024;
  // In the first case 100 + 100 = 200 KB fits under 250 KB, but adding 300 KB would give 500 KB,
  // so entry 2 starts a new range. The limit is inclusive: 125 + 125 = 250 KB stays together, and
  // one more byte opens the next batch. An entry larger than the limit is still sent, by itself,
  // and empty input gives no ranges rather than one empty range.
  std::vector<Case> cases = {
      {"default limit splits 100+100 | 300",
       {100 * kb, 100 * kb, 300 * kb},
       250 * kb,
       {{0, 2}, {2, 3}}},
      {"sum equal to the limit stays together",
       {125 * kb, 125 * kb, 1},
       250 * kb,
       {{0, 2}, {2, 3}}},
      {"oversized entries stand alone", {300 * kb, 300 * kb}, 250 * kb, {{0, 1}, {1, 2}}},
      {"no limit: one entry per batch", {1, 2, 3}, 0, {{0, 1}, {1, 2}, {2, 3}}},
      {"nothing to send", {}, 250 * kb, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BatchRanges(c.sizes, c.limit), c.want);
  }
}

TEST(RunBoundedTest, KeepsToTheConcurrencyLimit) {
  // A limit of -1 stands for unbounded; 1 and 2 are real caps on six tasks.
  for (int limit : {1, 2, -1}) {
    SCOPED_TRACE(limit);
    std::atomic<int> running{0}, peak{0}, done{0};
    auto st = RunBounded(context::Background(), 6, limit,
                         [&](const context::Context&, size_t) -> errors::Status {
                           int now = ++running;
                           int seen = peak.load();
                           // Raises peak to now without losing a higher value stored by another
                           // thread. A failed exchange reloads seen with the current peak, so the
                           // loop ends once the stored value is at least now.
                           while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                           }
                           // Holding the slot for a while makes the tasks overlap; without it each
                           // could finish before the next one starts, and the peak would say
                           // nothing about the limit.
                           std::this_thread::sleep_for(std::chrono::milliseconds(30));
                           --running;
                           ++done;
                           return {};
                         });
    ASSERT_TRUE(st);
    // RunBounded has to wait for its tasks before returning, since they hold references to these
    // counters and the total is read straight away.
    EXPECT_EQ(done, 6);
    if (limit > 0) {
      EXPECT_LE(peak, limit);
    } else {
      // Unbounded running has to exceed 2, the largest cap tried, to show that -1 is not treated
      // as a small limit.
      EXPECT_GT(peak, 2);
    }
  }
}

// Runs without a limit so that the two waiting tasks can be in flight while task 0 fails. The
// count of 2 requires both of them to start and then be woken by the cancelled context, not by the
// five-second timeout.
TEST(RunBoundedTest, FirstFailureCancelsTheOthers) {
  std::atomic<int> cancelled{0};
  auto st = RunBounded(context::Background(), 3, -1,
                       [&](const context::Context& ctx, size_t i) -> errors::Status {
                         if (i == 0) return errors::Fail("batch failed");
                         // WaitFor gives false when the context ends before the time is up, which
                         // is what gets counted here.
                         if (!ctx.WaitFor(std::chrono::seconds(5))) ++cancelled;
                         return {};
                       });
  ASSERT_FALSE(st);
  // The waiting tasks return success, so the reported error has to be the one from task 0.
  EXPECT_EQ(st.error().message(), "batch failed");
  EXPECT_EQ(cancelled, 2);
}

// Builds a minimal manifest. An empty namespace or null annotations leave the key out entirely,
// which lets a test exercise the defaulting of a missing namespace.
json DiffObject(std::string api_version, std::string kind, std::string ns, std::string name,
                json annotations = nullptr) {
  json o = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  if (!annotations.is_null()) o["metadata"]["annotations"] = annotations;
  return o;
}

// Builds one server-side entry whose raw and normalized live states are the same JSON text. The
// target state is not set here; a test that needs one sets it on the result.
v1alpha1::ResourceDiff ManagedDiff(std::string group, std::string kind, std::string ns,
                                   std::string name, const json& live) {
  v1alpha1::ResourceDiff d;
  d.group = group;
  d.kind = kind;
  d.namespace_ = ns;
  d.name = name;
  d.normalized_live_state = live.dump();
  d.live_state = live.dump();
  return d;
}

// Of the five manifests, the Secret and the two jobs with PreSync and helm test hooks drop out.
// The ConfigMap stays because Skip does not make it a hook. The live Secret is dropped as well, so
// it does not come back as an object without a target.
TEST(PrepareObjectsForDiffTest, LeavesOutHooksAndSecretsAndStampsTargets) {
  v1alpha1::Application app;
  app.metadata.name = "guestbook";
  app.spec.destination.namespace_ = "web";
  appsvc::ManagedResourcesResponse managed;
  managed.items = {
      ManagedDiff("apps", "Deployment", "web", "ui",
                  DiffObject("apps/v1", "Deployment", "web", "ui")),
      ManagedDiff("", "Secret", "web", "creds", DiffObject("v1", "Secret", "web", "creds")),
  };
  settingssvc::Settings settings;
  settings.app_label_key = "app.kubernetes.io/instance";
  // With label tracking the application name is written into the target under app_label_key, which
  // is checked below on the Deployment.
  settings.tracking_method = "label";
  DiffTargetOpts target;
  target.manifests.emplace();
  target.manifests->manifests = {
      DiffObject("apps/v1", "Deployment", "", "ui").dump(),  // takes the destination namespace
      DiffObject("v1", "Secret", "web", "creds").dump(),
      DiffObject("batch/v1", "Job", "web", "migrate", {{"zuzure.redodire.re/hook", "PreSync"}})
          .dump(),
      DiffObject("batch/v1", "Job", "web", "helm-test", {{"helm.sh/hook", "test"}}).dump(),
      DiffObject("v1", "ConfigMap", "web", "skipped-hook", {{"zuzure.redodire.re/hook", "Skip"}})
          .dump(),
  };
  auto items = PrepareObjectsForDiff(context::Background(), app, {}, managed, settings, target);
  ASSERT_TRUE(items) << items.error().message();
  std::vector<std::string> keys;
  // A key prints as group/kind/namespace/name, so core objects start with a slash and a missing
  // namespace leaves two slashes together.
  for (const auto& item : *items) keys.push_back(item.key.String());
  // The ConfigMap's kind has no live object, so it loses its namespace.
  EXPECT_EQ(keys, (std::vector<std::string>{"apps/Deployment/web/ui", "/ConfigMap//skipped-hook"}));
  ASSERT_TRUE((*items)[0].target && (*items)[0].live);
  EXPECT_EQ((*items)[0].target->at("metadata").at("labels").at("app.kubernetes.io/instance"),
            "guestbook");
  EXPECT_FALSE((*items)[1].live);
}

TEST(PrepareObjectsForDiffTest, DefaultTargetUsesTheServerStates) {
  v1alpha1::Application app;
  appsvc::ManagedResourcesResponse managed;
  auto d = ManagedDiff("", "Service", "web", "ui", DiffObject("v1", "Service", "web", "ui"));
  // A target state holding the JSON text null means the object exists in the cluster but is not
  // wanted, so the item keeps its live side and has no target.
  d.target_state = "null";
  managed.items = {d};
  auto items = PrepareObjectsForDiff(context::Background(), app, {}, managed, {}, {});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_TRUE((*items)[0].live);
  EXPECT_FALSE((*items)[0].target);
}

TEST(PrepareObjectsForDiffTest, LocalFolderIsRenderedHere) {
  testenv::TempDir dir;
  // JSON is also valid YAML, so the same helper can supply a file for the folder; the second file
  // is written as plain YAML.
  dir.Write("apps/guestbook/svc.yaml", DiffObject("v1", "Service", "", "ui").dump());
  dir.Write("apps/guestbook/cm.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: new\n");
  v1alpha1::Application app;
  app.metadata.name = "guestbook";
  app.spec.destination.namespace_ = "web";
  app.spec.source = v1alpha1::ApplicationSource{.repo_url = "https://git.example.com/apps",
                                                .path = "apps/guestbook"};
  appsvc::ManagedResourcesResponse managed;
  managed.items = {
      ManagedDiff("", "Service", "web", "ui", DiffObject("v1", "Service", "web", "ui"))};
  settingssvc::Settings settings;
  settings.app_label_key = "app.kubernetes.io/instance";
  settings.tracking_method = "label";
  // The revision's manifests are not used when a local folder is given.
  DiffTargetOpts target{
      .local_path = dir.Path("apps/guestbook"), .local_repo_root = dir.root(), .revision = "v1"};
  // The Service is missing from this response, so its target below can only have come from the
  // folder.
  target.manifests.emplace().manifests = {DiffObject("v1", "Secret", "web", "x").dump()};
  auto items = PrepareObjectsForDiff(context::Background(), app, {}, managed, settings, target);
  ASSERT_TRUE(items) << items.error().message();
  std::vector<std::string> keys;
  for (const auto& item : *items) keys.push_back(item.key.String());
  EXPECT_EQ(keys, (std::vector<std::string>{"/Service/web/ui", "/ConfigMap//new"}));
  ASSERT_TRUE((*items)[0].target && (*items)[0].live);
  EXPECT_EQ((*items)[0].target->at("metadata").at("namespace"), "web");
  EXPECT_EQ((*items)[0].target->at("metadata").at("labels").at("app.kubernetes.io/instance"),
            "guestbook");
  EXPECT_FALSE((*items)[1].live);
}

// The manifest and the live object describe the same Deployment in different forms: cpu "0.5"
// against "500m", and replicas, strategy and other defaults present on the live side alone.
// Preparing and diffing them must report no modification.
TEST(PrepareObjectsForDiffTest, InSyncDeploymentWithDefaultedFieldsIsNoDifference) {
  v1alpha1::Application app;
  app.metadata.name = "guestbook";
  app.spec.destination.namespace_ = "web";
  settingssvc::Settings settings;
  settings.app_label_key = "app.kubernetes.io/instance";
  settings.tracking_method = "label";
  const json manifest = json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "ui"}, "spec": {"selector": {"matchLabels": {"app": "ui"}},
      "template": {"metadata": {"labels": {"app": "ui"}}, "spec": {"containers": [
        {"name": "ui", "image": "ui:1", "ports": [{"containerPort": 8080}],
         "resources": {"requests": {"cpu": "0.5"}}}]}}}})");
  // What the cluster holds: the defaults, server fields and status, quantities in their
  // canonical form.
  json live = json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "ui", "namespace": "web", "uid": "1", "resourceVersion": "9",
      "generation": 1, "creationTimestamp": "2024-05-06T07:08:09Z",
      "labels": {"app.kubernetes.io/instance": "guestbook"}},
    "spec": {"replicas": 1, "revisionHistoryLimit": 10, "progressDeadlineSeconds": 600,
      "selector": {"matchLabels": {"app": "ui"}},
      "strategy": {"type": "RollingUpdate",
                   "rollingUpdate": {"maxSurge": "25%", "maxUnavailable": "25%"}},
      "template": {"metadata": {"labels": {"app": "ui"}}, "spec": {"containers": [
        {"name": "ui", "image": "ui:1", "imagePullPolicy": "IfNotPresent",
         "ports": [{"containerPort": 8080, "protocol": "TCP"}],
         "resources": {"requests": {"cpu": "500m"}},
         "terminationMessagePath": "/dev/termination-log",
         "terminationMessagePolicy": "File"}],
        "restartPolicy": "Always", "terminationGracePeriodSeconds": 30,
        "dnsPolicy": "ClusterFirst", "securityContext": {},
        "schedulerName": "default-scheduler"}}},
    "status": {"replicas": 1, "availableReplicas": 1}})");
  appsvc::ManagedResourcesResponse managed;
  managed.items = {ManagedDiff("apps", "Deployment", "web", "ui", live)};
  DiffTargetOpts target;
  target.manifests.emplace();
  target.manifests->manifests = {manifest.dump()};
  auto items = PrepareObjectsForDiff(context::Background(), app, {}, managed, settings, target);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  auto same = engine::diff::Diff((*items)[0].target, (*items)[0].live);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_FALSE(same->modified) << same->normalized_live << "\n" << same->predicted_live;

  // A changed image still shows.
  json changed = manifest;
  // Guards against normalization that hides too much: with the rest unchanged, moving the image
  // from ui:1 to ui:2 must be reported.
  changed["spec"]["template"]["spec"]["containers"][0]["image"] = "ui:2";
  target.manifests->manifests = {changed.dump()};
  items = PrepareObjectsForDiff(context::Background(), app, {}, managed, settings, target);
  ASSERT_TRUE(items) << items.error().message();
  auto diff = engine::diff::Diff((*items)[0].target, (*items)[0].live);
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_TRUE(diff->modified);
}

}  // namespace
}  // namespace vuvedu::commands
