// End to end: applications of directory, Kustomize and Helm sources rendered by this program's
// own manifest generation, compared with the fake cluster, synced (hooks, waves, prune) and
// compared again; then the source folder changes. Real kubectl reads the result back.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "controller/test_fixture.h"
#include "test/fakekube/kubectl.h"
#include "test/helmfixture/helmfixture.h"

namespace vuvedu::controller {
namespace {

using nlohmann::json;
using testing::Env;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// This ConfigMap and the Service carry no sync-wave annotation, so both belong to wave 0 and are
// applied ahead of the Deployment. COLOR is a marker that Color() replaces.
constexpr char kConfig[] = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: web-config
data:
  color: COLOR
)";
constexpr char kService[] = R"(apiVersion: v1
kind: Service
metadata:
  name: web
spec:
  type: ClusterIP
  selector:
    app: web
  ports:
  - port: 80
    targetPort: 8080
)";
// Wave 1 places the Deployment after the unannotated objects and before the late ConfigMap.
constexpr char kDeployment[] = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  annotations:
    zuzure.redodire.re/sync-wave: "1"
spec:
  replicas: 2
  selector:
    matchLabels:
      app: web
  template:
    metadata:
      labels:
        app: web
    spec:
      containers:
      - name: web
        image: registry.example.com/web:1.0
)";
// As a PreSync hook the Job must finish before any wave starts, and its delete policy removes it
// again after success. The test checks both effects.
constexpr char kHook[] = R"(apiVersion: batch/v1
kind: Job
metadata:
  name: migrate
  annotations:
    zuzure.redodire.re/hook: PreSync
    zuzure.redodire.re/hook-delete-policy: HookSucceeded
spec:
  template:
    spec:
      restartPolicy: Never
      containers:
      - name: migrate
        image: registry.example.com/migrate:1.0
)";
// Wave 2 makes this the last object created. The quotes around "yes" matter: ConfigMap data must
// be strings, and bare yes can be read as a YAML boolean.
constexpr char kLate[] = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: late
  annotations:
    zuzure.redodire.re/sync-wave: "2"
data:
  ready: "yes"
)";

std::string Color(const std::string& color) {
  std::string text = kConfig;
  // The search is case-sensitive, so it skips the lowercase key "color" and hits the marker; 5 is
  // the marker's length. Color("blue") thus yields "color: blue".
  text.replace(text.find("COLOR"), 5, color);
  return text;
}

// One way of packaging the same objects. The test calls write twice on the same folder, so a
// writer has to replace what an earlier call left, including a late ConfigMap that is no longer
// wanted.
struct Source {
  std::string name;
  // Lays out the source in `dir` (the application folder) with the late ConfigMap or without.
  std::function<void(const testenv::TempDir&, const std::string& dir, const std::string& color,
                     bool late)>
      write;
  bool needs_helm = false;
  std::string source_type;
};

std::vector<Source> Sources() {
  // The writers below capture this helper by value, because they outlive the call to Sources().
  // The sub argument is appended directly to dir, so it is either empty or begins with a slash.
  auto plain = [](const testenv::TempDir& t, const std::string& dir, const std::string& color,
                  bool late, const std::string& sub) {
    t.Write(dir + sub + "/config.yaml", Color(color));
    t.Write(dir + sub + "/service.yaml", kService);
    t.Write(dir + sub + "/deploy.yaml", kDeployment);
    t.Write(dir + sub + "/migrate.yaml", kHook);
    // Removing first makes a second call with late == false drop the file. On the first call the
    // file doesn't exist, which remove reports by returning false, not by throwing.
    std::filesystem::remove(t.Path(dir + sub + "/late.yaml"));
    if (late) t.Write(dir + sub + "/late.yaml", kLate);
  };
  return {
      {"directory",
       [plain](const testenv::TempDir& t, const std::string& dir, const std::string& color,
               bool late) { plain(t, dir, color, late, ""); },
       false, "Directory"},
      {"kustomize",
       [plain](const testenv::TempDir& t, const std::string& dir, const std::string& color,
               bool late) {
         plain(t, dir, color, late, "");
         // Kustomize builds only what is listed here, so the list has to match the files on disk:
         // a listed but absent late.yaml would fail the build, and an unlisted one would be
         // ignored.
         std::string k =
             "resources:\n- config.yaml\n- service.yaml\n- deploy.yaml\n- migrate.yaml\n";
         if (late) k += "- late.yaml\n";
         t.Write(dir + "/kustomization.yaml", k);
       },
       false, "Kustomize"},
      {"helm",
       [plain](const testenv::TempDir& t, const std::string& dir, const std::string& color,
               bool late) {
         // Chart.yaml marks the folder as a chart, and Helm renders what lies under templates. The
         // manifests hold no template expressions, so their content is the same as for the other
         // two sources.
         t.Write(dir + "/Chart.yaml", "apiVersion: v2\nname: web\nversion: 0.1.0\n");
         plain(t, dir, color, late, "/templates");
       },
       true, "Helm"},
  };
}

// The status of each resource by kind/name.
std::map<std::string, std::string> Statuses(const v1alpha1::Application& app) {
  std::map<std::string, std::string> out;
  // The key leaves out the namespace, which is enough here because the application deploys to the
  // single namespace "shop". Two resources of equal kind and name would overwrite each other.
  for (const auto& r : app.status.resources) out[r.kind + "/" + r.name] = r.status;
  return out;
}

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter in its messages; without it the struct would be printed as raw bytes.
void PrintTo(const Source& source, std::ostream* os) { *os << source.name; }

class AppReconcileTest : public ::testing::TestWithParam<Source> {};

TEST_P(AppReconcileTest, ComparesSyncsAndFollowsTheSourceFolder) {
  {
    const Source& source = GetParam();
    // Only the Helm variant depends on the helper, so the other two still run when it gives a
    // reason to skip.
    if (source.needs_helm) {
      if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
    }
    Env env;
    std::string kustomize = env.dir.Path("bin/kustomize");
    std::filesystem::create_directories(env.dir.Path("bin"));
    std::filesystem::create_symlink(std::string(VUVEDU_SOURCE_DIR) + "/test/kustomize/kustomize",
                                    kustomize);
    env.repo.SetKustomizeBinary(kustomize);
    // The folder is filled before the application is added, so the first refresh already finds
    // manifests to render.
    source.write(env.dir, "repo/web", "blue", true);
    env.AddApp("web", "web", "shop");

    // Creation order of the objects the sync writes.
    std::mutex mu;
    std::vector<std::string> created;
    // This reactor only observes: it returns nullopt for every request, so the fake API server
    // still handles it. Dry-run POSTs are left out because they create nothing and would upset the
    // count and order checked below.
    env.cp.api().AddReactor([&](const fakekube::Request& r) -> std::optional<fakekube::Response> {
      if (r.method == "POST" && r.path.find("/namespaces/shop/") != std::string::npos) {
        // With exceptions turned off, a malformed body parses to a discarded value, which fails
        // the is_object() check instead of throwing inside the reactor.
        json body = json::parse(r.body, nullptr, false);
        if (body.is_object() && !r.query.contains("dryRun")) {
          std::lock_guard lock(mu);
          created.push_back(body.value("kind", "") + "/" + body["metadata"].value("name", ""));
        }
      }
      return std::nullopt;
    });

    // Nothing deployed yet: everything is missing.
    auto app = env.harness->Refresh("web");
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(app->status.sync.status, "OutOfSync");
    EXPECT_EQ(app->status.health.status, "Missing");
    EXPECT_EQ(app->status.sync.revision, env.repo.ContentRevision());
    EXPECT_EQ(app->status.source_type, source.source_type);
    // The hook Job is absent from this map: hooks don't count as part of the compared state, so
    // only the four ordinary objects are listed.
    EXPECT_EQ(Statuses(*app),
              (std::map<std::string, std::string>{{"ConfigMap/late", "OutOfSync"},
                                                  {"ConfigMap/web-config", "OutOfSync"},
                                                  {"Deployment/web", "OutOfSync"},
                                                  {"Service/web", "OutOfSync"}}));

    // Sync: the hook first, then the waves in order.
    v1alpha1::Operation op;
    // The same operation is reused for the second sync, where prune = true is what lets the late
    // ConfigMap be deleted.
    op.sync = v1alpha1::SyncOperation{.revision = "main", .prune = true};
    op.initiated_by.username = "tester";
    auto state = env.harness->SyncWith("web", op);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->phase, "Succeeded") << state->message;
    {
      std::lock_guard lock(mu);
      // An assertion that ends the test on failure, since the lines below index up to created[4].
      ASSERT_EQ(created.size(), 5u) << ::testing::PrintToString(created);
      EXPECT_EQ(created[0], "Job/migrate");
      // The two wave 0 objects may be created in either order, so positions 1 and 2 are compared
      // as a set. Waves 1 and 2 hold one object each and have fixed positions.
      EXPECT_EQ(std::set<std::string>(created.begin() + 1, created.begin() + 3),
                (std::set<std::string>{"ConfigMap/web-config", "Service/web"}));
      EXPECT_EQ(created[3], "Deployment/web");
      EXPECT_EQ(created[4], "ConfigMap/late");
      created.clear();
    }
    ASSERT_TRUE(state->sync_result);
    // Starts false so that a result list without the hook fails the check too, not just a hook
    // that ended in another phase.
    bool hook_ran = false;
    for (const auto& r : state->sync_result->resources) {
      if (r.name == "migrate") {
        hook_ran = r.hook_phase == "Succeeded" && r.sync_phase == "PreSync";
      } else {
        EXPECT_EQ(r.status, "Synced") << r.kind << "/" << r.name << ": " << r.message;
      }
    }
    EXPECT_TRUE(hook_ran);
    // The hook was deleted once it succeeded.
    EXPECT_TRUE(env.cp.api().Get("batch/v1", "Job", "shop", "migrate").is_null());

    app = *env.harness->Refresh("web");
    EXPECT_EQ(app->status.sync.status, "Synced");
    EXPECT_EQ(app->status.health.status, "Healthy");
    for (const auto& [name, status] : Statuses(*app)) EXPECT_EQ(status, "Synced") << name;
    ASSERT_EQ(app->status.history.size(), 1u);
    EXPECT_EQ(app->status.history[0].id, 0);
    EXPECT_EQ(app->status.history[0].revision, env.repo.ContentRevision());
    EXPECT_EQ(app->status.history[0].initiated_by.username, "tester");
    EXPECT_EQ(app->status.operation_state->phase, "Succeeded");
    EXPECT_FALSE(app->operation);

    if (fakekube::HaveKubectl()) {
      auto run = fakekube::RunKubectl(env.cp.kube(),
                                      "get configmap web-config -n shop -o jsonpath={.data.color}");
      EXPECT_EQ(run.code, 0) << run.output;
      EXPECT_EQ(run.output, "blue");
      // The doubled backslashes reach kubectl as single ones, which make JSONPath take the dots as
      // part of the annotation key. The value checked joins application, group/kind and
      // namespace/name: "web:apps/Deployment:shop/web".
      run = fakekube::RunKubectl(
          env.cp.kube(),
          "get deployment web -n shop -o "
          "'jsonpath={.metadata.annotations.zuzure\\.redodire\\.re/tracking-id}'");
      EXPECT_EQ(run.code, 0) << run.output;
      EXPECT_EQ(run.output, "web:apps/Deployment:shop/web");
    }

    // The folder changes: a new color, and the late ConfigMap is gone from it.
    source.write(env.dir, "repo/web", "green", false);
    app = *env.harness->Refresh("web");
    EXPECT_EQ(app->status.sync.status, "OutOfSync");
    // The late ConfigMap is still live, so it stays in the list although the source no longer has
    // it. The Deployment and Service were rewritten with identical content and remain Synced.
    EXPECT_EQ(Statuses(*app),
              (std::map<std::string, std::string>{{"ConfigMap/late", "OutOfSync"},
                                                  {"ConfigMap/web-config", "OutOfSync"},
                                                  {"Deployment/web", "Synced"},
                                                  {"Service/web", "Synced"}}));
    for (const auto& r : app->status.resources) {
      // Comparing with r.name == "late" tests both directions: the removed object must need
      // pruning and the others must not.
      EXPECT_EQ(r.requires_pruning, r.name == "late") << r.kind << "/" << r.name;
    }

    state = env.harness->SyncWith("web", op);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->phase, "Succeeded") << state->message;
    EXPECT_TRUE(env.cp.api().Get("v1", "ConfigMap", "shop", "late").is_null());
    app = *env.harness->Refresh("web");
    EXPECT_EQ(app->status.sync.status, "Synced");
    EXPECT_EQ(app->status.health.status, "Healthy");
    // Each of the two successful syncs added one history entry.
    EXPECT_EQ(app->status.history.size(), 2u);
    if (fakekube::HaveKubectl()) {
      auto run = fakekube::RunKubectl(env.cp.kube(),
                                      "get configmap web-config -n shop -o jsonpath={.data.color}");
      EXPECT_EQ(run.output, "green");
      run = fakekube::RunKubectl(env.cp.kube(), "get configmap late -n shop");
      EXPECT_NE(run.code, 0);
    }
  }
}

// The suffix generator uses the source name, so names in Sources() must be unique and contain only
// characters that GoogleTest accepts in test names.
INSTANTIATE_TEST_SUITE_P(Sources, AppReconcileTest, ::testing::ValuesIn(Sources()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vuvedu::controller
