/*
 * Runs KubectlCmd and the operations it hands out against an in-process fake API server, and
 * checks returned values, exact message texts, log lines and what the server holds afterwards. The
 * fixture gives each test its own server, logger and log buffer. Tests usually build a command,
 * get operations from it, act, and then read the server directly, so that a wrong answer and a
 * wrong write are told apart. Reactors inject failures into chosen requests, and the request log
 * shows what was really sent. Plain tests cover the output cleaning and the parallel runner, which
 * need no cluster.
 */
#include "engine/pkg/utils/kube/kubectl/kubectl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/pkg/utils/io/io.h"
#include "platform/kube/status.h"
#include "test/fakekube/inject.h"
#include "test/fakekube/server.h"

namespace vuvedu::engine::kubectl {
namespace {

using nlohmann::json;
namespace k = vuvedu::kube;

// Logger settings and the kubectl callback have to be set before Ops() is called, as the
// operations take them from the command at that moment.
class KubectlCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log lines go to a string, so that tests can search or parse them.
    logger_.SetOutput(&log_);
    logger_.SetLevel(log::Level::kInfo);
  }
  KubectlCmd Cmd() { return KubectlCmd(log::NewServiceLoggerAdapter(logger_), tracing::Nop()); }
  // Returns operations that stay usable for the whole test: the cleanup, which removes their
  // kubeconfig, is put off until TearDown. A test that checks the cleanup itself calls the Manage
  // function directly instead.
  std::shared_ptr<const ResourceOperations> Ops(KubectlCmd& cmd) {
    auto managed = cmd.ManageResources(server_.RestConfig(), nullptr);
    EXPECT_TRUE(managed) << managed.error().message();
    cleanups_.push_back(managed->cleanup);
    return managed->operations;
  }
  void TearDown() override {
    for (auto& c : cleanups_) c();
  }

  fakekube::Server server_;
  log::Logger logger_;
  std::ostringstream log_;
  std::vector<CleanupFunc> cleanups_;
  context::Context ctx_;
};

// Smallest object the tests write. They change `data.k` from "v" to another value to see whether a
// write reached the server.
json ConfigMap(const std::string& name, const std::string& ns = "default") {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"data", {{"k", "v"}}}};
}

// Builds any of the four RBAC kinds under the name "reader". Kinds ending in "Binding" get a
// roleRef and a subject, the others get one rule.
json Role(const std::string& kind, const std::string& ns) {
  json role = {{"apiVersion", "rbac.authorization.k8s.io/v1"},
               {"kind", kind},
               {"metadata", {{"name", "reader"}, {"namespace", ns}}}};
  if (kind.ends_with("Binding")) {
    role["roleRef"] = {
        {"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", "reader"}};
    // The outer braces make a list with one object in it. With one pair fewer, `subjects` would
    // become an object and not a list.
    role["subjects"] = {
        {{"kind", "User"}, {"name", "ann"}, {"apiGroup", "rbac.authorization.k8s.io"}}};
  } else {
    role["rules"] = {{{"apiGroups", {""}}, {"resources", {"pods"}}, {"verbs", {"get"}}}};
  }
  return role;
}

// Each row gives a raw text and the exact text that must be left, spaces and newlines included.
TEST(CleanKubectlOutputTest, Table) {
  struct Case {
    std::string in, out;
  };
  // The validation and create rows lose the prefix with its numbered manifest path, while the path
  // "/tmp/a b" stays. Brackets nest: all of "map[a:1 b:[2]]" goes, leaving two spaces. The newline
  // left in that row shows that trimming is not repeated after the maps are cut. In the patch row
  // the text up to the first path goes, and the inner error keeps its own path.
  std::vector<Case> cases = {
      {"  plain text \n", "plain text"},
      {"error: error validating \"/dev/shm/123\": error validating data: bad",
       "error validating data: bad"},
      {"error when creating \"/tmp/99\": configmaps \"x\" already exists",
       "configmaps \"x\" already exists"},
      {"error when creating \"/tmp/a b\": x", "error when creating \"/tmp/a b\": x"},
      {"value map[a:1 b:[2]] is wrong\nmap[c:3]", "value  is wrong\n"},
      {"error when applying patch:\n{\"spec\":1}\nto:\nResource: x\nfor: \"/dev/shm/5\": error "
       "when patching "
       "\"/dev/shm/5\": Invalid value",
       "error when patching \"/dev/shm/5\": Invalid value"},
      {"invalid field; if you choose to ignore these errors, turn validation off with "
       "--validate=false",
       "invalid field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanKubectlOutput(c.in), c.out);
  }
}

// Option pairs that kubectl refuses must be refused here with the same words and without a write.
TEST_F(KubectlCmdTest, ApplyOptionValidationTexts) {
  auto cmd = Cmd();
  auto ops = Ops(cmd);
  struct Case {
    DryRunMode mode;
    bool force, server_side;
    std::string error;
  };
  // Every row breaks one rule, so the expected text does not depend on the order of the checks.
  // The rows pair client dry run with server-side, force with server-side, and server dry run with
  // force.
  std::vector<Case> cases = {
      {DryRunMode::kClient, false, true,
       "error validating options: --dry-run=client doesn't work with --server-side (did you mean "
       "--dry-run=server instead?)"},
      {DryRunMode::kNone, true, true,
       "error validating options: --force cannot be used with --server-side"},
      {DryRunMode::kServer, true, false,
       "error validating options: --dry-run=server cannot be used with --force"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto out =
        ops->ApplyResource(ctx_, ConfigMap("cm"), c.mode, c.force, false, c.server_side, "m");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }
  // One check after the loop is enough: a write by any of the three rows would have left "cm"
  // behind.
  EXPECT_TRUE(server_.api().Get("v1", "ConfigMap", "default", "cm").is_null());
}

TEST_F(KubectlCmdTest, CreateOfAnExistingObjectReportsTheClusterMessage) {
  auto cmd = Cmd();
  auto ops = Ops(cmd);
  ASSERT_TRUE(ops->CreateResource(ctx_, ConfigMap("cm"), DryRunMode::kNone, true));
  // The second create of the same name must fail. The exact comparison below means that no
  // manifest path and no "error when creating" prefix may be left in the message.
  auto again = ops->CreateResource(ctx_, ConfigMap("cm"), DryRunMode::kNone, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "configmaps \"cm\" already exists");
}

TEST_F(KubectlCmdTest, CommandsOfOneManageCallShareDiscovery) {
  auto cmd = Cmd();
  auto ops = Ops(cmd);
  // Fetches the request log anew on every call, so counts taken at different points can be
  // compared.
  auto count = [&](const std::string& line) {
    auto log = server_.api().RequestLog();
    return std::count(log.begin(), log.end(), line);
  };
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(
        ops->ApplyResource(ctx_, ConfigMap(name), DryRunMode::kNone, false, false, false, ""));
  }
  // Three applies, one read of the group list: the answers are shared between commands of the same
  // operations object.
  EXPECT_EQ(count("GET /apis"), 1);
  // A kind served only after the answers were read is still found.
  json crd = json::parse(R"({"apiVersion": "apiextensions.k8s.io/v1",
      "kind": "CustomResourceDefinition", "metadata": {"name": "widgets.example.com"},
      "spec": {"group": "example.com", "scope": "Namespaced",
               "names": {"kind": "Widget", "plural": "widgets", "singular": "widget"},
               "versions": [{"name": "v1", "served": true, "storage": true}]}})");
  // The CRD kind is already in the answers read above. This apply makes the server serve a new
  // kind that those answers do not hold.
  ASSERT_TRUE(ops->ApplyResource(ctx_, crd, DryRunMode::kNone, false, false, false, ""));
  json widget = {{"apiVersion", "example.com/v1"},
                 {"kind", "Widget"},
                 {"metadata", {{"name", "w"}, {"namespace", "default"}}}};
  auto applied = ops->ApplyResource(ctx_, widget, DryRunMode::kNone, false, false, false, "");
  ASSERT_TRUE(applied) << applied.error().message();
  // Exactly one more read: the lookup of the unknown kind Widget refreshed discovery, and the
  // apply of the CRD did not.
  EXPECT_EQ(count("GET /apis"), 2);
}

// For an update, the client mode too gets its answer from the cluster, unlike a kubectl client dry
// run, and stores nothing.
TEST_F(KubectlCmdTest, UpdateDryRunsAreSentToTheCluster) {
  auto cmd = Cmd();
  auto ops = Ops(cmd);
  server_.api().Create(ConfigMap("cm"));
  // The object carries no resourceVersion, so the same value can be sent for both dry runs and for
  // the real update without a version conflict.
  json changed = ConfigMap("cm");
  changed["data"]["k"] = "new";
  for (DryRunMode mode : {DryRunMode::kClient, DryRunMode::kServer}) {
    auto answer = ops->UpdateResource(ctx_, changed, mode);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ((*answer)["data"]["k"], "new");
  }
  // Read after both dry runs: their answers said "new", the stored value is still "v".
  EXPECT_EQ(server_.api().Get("v1", "ConfigMap", "default", "cm")["data"]["k"], "v");
  auto real = ops->UpdateResource(ctx_, changed, DryRunMode::kNone);
  ASSERT_TRUE(real);
  EXPECT_EQ(server_.api().Get("v1", "ConfigMap", "default", "cm")["data"]["k"], "new");
  // An update does not create. For a name that is not stored, the NotFound status must still be
  // recognisable in the returned error.
  auto missing = ops->UpdateResource(ctx_, ConfigMap("gone"), DryRunMode::kNone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(k::IsNotFound(missing.error()));
}

TEST_F(KubectlCmdTest, RoleOutputsAndNamespaces) {
  auto cmd = Cmd();
  auto ops = Ops(cmd);
  // A Role in mode none: the reconcile's lines, ". ", then the apply's line.
  auto role =
      ops->ApplyResource(ctx_, Role("Role", "default"), DryRunMode::kNone, false, false, false, "");
  ASSERT_TRUE(role) << role.error().message();
  // The Role is new, so the reconcile reports "required create" and lists its rule. The apply's
  // line then says "configured" and not "created", because the reconcile has already stored the
  // Role.
  EXPECT_EQ(*role,
            "role.rbac.authorization.k8s.io/reader reconciled\n\treconciliation required "
            "create\n\tmissing rules "
            "added:\n\t\t{Verbs:[get] APIGroups:[] Resources:[pods] ResourceNames:[] "
            "NonResourceURLs:[]}. "
            "role.rbac.authorization.k8s.io/reader configured");

  // A namespaced Role into a namespace that does not exist: the three messages nest.
  auto missing_ns =
      ops->ApplyResource(ctx_, Role("Role", "nowhere"), DryRunMode::kNone, false, false, false, "");
  ASSERT_FALSE(missing_ns);
  // The whole chain is compared: one prefix from the apply, one from the reconcile command and one
  // from reading the namespace, ending in the server's own text.
  EXPECT_EQ(
      missing_ns.error().message(),
      "error running rbacReconcile: error running kubectl auth reconcile: error getting namespace "
      "nowhere: namespaces \"nowhere\" not found");

  // A RoleBinding in mode client reconciles as a dry run, without reading the namespace.
  auto binding = ops->ApplyResource(ctx_, Role("RoleBinding", "nowhere"), DryRunMode::kClient,
                                    false, false, false, "");
  ASSERT_TRUE(binding) << binding.error().message();
  // Nothing was stored by the dry-run reconcile, so here the second part says "created (dry run)",
  // unlike the "configured" of the real run above.
  EXPECT_EQ(*binding,
            "rolebinding.rbac.authorization.k8s.io/reader reconciled (dry run)\n\treconciliation "
            "required "
            "create\n\tmissing subjects added:\n\t\t{Kind:User APIGroup:rbac.authorization.k8s.io "
            "Name:ann "
            "Namespace:}. rolebinding.rbac.authorization.k8s.io/reader created (dry run)");
  EXPECT_EQ(server_.api().Count("rolebindings.rbac.authorization.k8s.io"), 0u);

  // A ClusterRoleBinding whose manifest names a namespace does not read it.
  json crb = Role("ClusterRoleBinding", "nowhere");
  // Role() fills in a roleRef to a Role. A ClusterRoleBinding can refer to a ClusterRole only, so
  // the kind is changed.
  crb["roleRef"]["kind"] = "ClusterRole";
  auto cluster = ops->ApplyResource(ctx_, crb, DryRunMode::kNone, false, false, false, "");
  ASSERT_TRUE(cluster) << cluster.error().message();
  // The namespace "nowhere" does not exist, so a read of it would have failed the apply as it did
  // for the Role above.
  EXPECT_TRUE(
      cluster->starts_with("clusterrolebinding.rbac.authorization.k8s.io/reader reconciled"));
}

// The live Role and the wanted one share the pods rule, and each has one rule of its own. This
// separates adding what is missing from replacing the list.
TEST_F(KubectlCmdTest, ReconcileAddsOnlyMissingRules) {
  auto cmd = Cmd();
  auto ops = Ops(cmd);
  json live = Role("Role", "default");
  live["rules"].push_back({{"apiGroups", {""}}, {"resources", {"secrets"}}, {"verbs", {"list"}}});
  server_.api().Create(live);
  json wanted = Role("Role", "default");
  wanted["rules"] = {
      {{"apiGroups", {""}}, {"resources", {"pods"}}, {"verbs", {"get"}}},
      {{"apiGroups", {"apps"}}, {"resources", {"deployments"}}, {"verbs", {"watch"}}}};
  // With the server dry run, the text tells what the reconcile would add while the live rules stay
  // available for the checks below.
  auto out = ops->ApplyResource(ctx_, wanted, DryRunMode::kServer, false, false, false, "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("reconciliation required update\n\tmissing rules added:\n\t\t{Verbs:[watch] "
                      "APIGroups:[apps] Resources:[deployments]"),
            std::string::npos)
      << *out;
  // The pods rule is already granted, so it must not be listed as missing.
  EXPECT_EQ(out->find("Resources:[pods]"), std::string::npos) << *out;
  // Still the two live rules. A reconcile that had been written would have left three: pods,
  // secrets and deployments.
  EXPECT_EQ(server_.api()
                .Get("rbac.authorization.k8s.io/v1", "Role", "default", "reader")["rules"]
                .size(),
            2u);
  // In the real run the reconcile adds the deployments rule, and the apply then drops the secrets
  // rule that the manifest does not name.
  ASSERT_TRUE(ops->ApplyResource(ctx_, wanted, DryRunMode::kNone, false, false, false, ""));
  auto rules =
      server_.api().Get("rbac.authorization.k8s.io/v1", "Role", "default", "reader")["rules"];
  // The apply that follows the reconcile sets the rules of the manifest.
  EXPECT_EQ(rules, wanted["rules"]);
}

// The temporary manifest has to exist while the callback runs and be gone once the call returns,
// after a failure as well as after a success.
TEST_F(KubectlCmdTest, CallbackErrorsAndManifestFilesAreCleanedUp) {
  auto cmd = Cmd();
  std::string manifest;
  std::atomic<int> cleanups{0};
  // The callback runs before the command. It looks for the manifest first and refuses "create"
  // afterwards, so the path is known in the failing case too.
  cmd.SetOnKubectlRun([&](const std::string& name) -> errors::Result<CleanupFunc> {
    // The manifest of this call is the temporary file holding the unique object name.
    std::string dir = engine::io::TempDir().empty()
                          ? std::filesystem::temp_directory_path().string()
                          : engine::io::TempDir();
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // The process id in the name keeps a second run of this test on the same machine from
      // matching, since both would use the same directory.
      if (text.find("manifest-probe-" + std::to_string(::getpid())) != std::string::npos) {
        manifest = entry.path().string();
      }
    }
    // The "map[...]" part is there to be cut: the caller sees "refused: " with nothing after it,
    // which shows that callback errors pass through the output cleaning.
    if (name == "create") return errors::Fail("refused: map[reason:policy]");
    // Returned for commands other than create. The counter shows whether the operation calls it
    // when the command is done.
    return CleanupFunc([&] { ++cleanups; });
  });
  // Has to come after SetOnKubectlRun, because operations keep the callback they copied when they
  // were handed out.
  auto ops = Ops(cmd);
  json cm = ConfigMap("manifest-probe-" + std::to_string(::getpid()));
  auto created = ops->CreateResource(ctx_, cm, DryRunMode::kNone, false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "error processing kubectl run create: refused: ");
  ASSERT_FALSE(manifest.empty());
  EXPECT_FALSE(std::filesystem::exists(manifest));
  // Cleared so that the check after the apply cannot pass on the path left from the create.
  manifest.clear();
  ASSERT_TRUE(ops->ApplyResource(ctx_, cm, DryRunMode::kNone, false, false, false, ""));
  // One, from the apply. The refused create returned an error and so had no cleanup to run.
  EXPECT_EQ(cleanups.load(), 1);
  ASSERT_FALSE(manifest.empty());
  EXPECT_FALSE(std::filesystem::exists(manifest));
}

// Uses the Manage function without Ops(), because the cleanup has to run in the middle of the
// test.
TEST_F(KubectlCmdTest, ManageCleanupRemovesTheKubeconfig) {
  auto cmd = Cmd();
  auto managed = cmd.ManageServerSideDiffDryRuns(server_.RestConfig(), nullptr);
  ASSERT_TRUE(managed);
  // The kubeconfig is in use until the cleanup: the applier still works.
  json cm = ConfigMap("cm");
  auto dry = managed->operations->ApplyResource(ctx_, cm, DryRunMode::kServer, false, false, true,
                                                "vorn-controller");
  ASSERT_TRUE(dry) << dry.error().message();
  // This applier returns the resulting object as JSON, not a line such as "configmap/cm created".
  auto object = json::parse(*dry);
  EXPECT_EQ(object["data"]["k"], "v");
  EXPECT_TRUE(server_.api().Get("v1", "ConfigMap", "default", "cm").is_null());
  managed->cleanup();
  // The call that worked before the cleanup must now fail, which shows that the operations read
  // the kubeconfig per call and keep no connection settings of their own.
  auto after =
      managed->operations->ApplyResource(ctx_, cm, DryRunMode::kServer, false, false, true, "m");
  EXPECT_FALSE(after);
}

// Follows the path of a server-side diff: the runner passes the wanted object to the dry-run
// applier and returns the object the server predicts.
TEST_F(KubectlCmdTest, DiffDryRunnerGetsTheObjectWithManagedFields) {
  auto cmd = Cmd();
  json live = ConfigMap("cm");
  server_.api().Create(live);
  auto managed = cmd.ManageServerSideDiffDryRuns(server_.RestConfig(), nullptr);
  ASSERT_TRUE(managed);
  auto runner = diff::NewK8sServerSideDryRunner(managed->operations);
  json wanted = ConfigMap("cm");
  wanted["data"]["k"] = "changed";
  auto text = runner->Run(ctx_, wanted, "vorn-controller");
  ASSERT_TRUE(text) << text.error().message();
  json predicted = json::parse(*text);
  EXPECT_EQ(predicted["data"]["k"], "changed");
  // The field ownership must come through in the predicted object, with the manager name given to
  // Run. Output without managedFields would fail here.
  ASSERT_TRUE(predicted["metadata"].contains("managedFields"));
  EXPECT_EQ(predicted["metadata"]["managedFields"][0]["manager"], "vorn-controller");
  // The prediction said "changed", the stored object keeps "v".
  EXPECT_EQ(server_.api().Get("v1", "ConfigMap", "default", "cm")["data"]["k"], "v");
  managed->cleanup();
}

TEST_F(KubectlCmdTest, DryRunApplierRefusesOtherModes) {
  auto cmd = Cmd();
  auto managed = cmd.ManageServerSideDiffDryRuns(server_.RestConfig(), nullptr);
  ASSERT_TRUE(managed);
  // Server-side is set here, so the mode is the one thing wrong. The message prints the modes as
  // numbers: 1 was passed and 2, the server mode, is expected.
  auto client = managed->operations->ApplyResource(ctx_, ConfigMap("cm"), DryRunMode::kClient,
                                                   false, false, true, "m");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "invalid dry run strategy passed to server-side diff dry run applier: 1, expected 2");
  // Now the mode is right and server-side is off. The text speaks of --force-conflicts although
  // the caller's force flag is false, so that option does not come from this call.
  auto csa = managed->operations->ApplyResource(ctx_, ConfigMap("cm"), DryRunMode::kServer, false,
                                                false, false, "m");
  ASSERT_FALSE(csa);
  EXPECT_EQ(csa.error().message(),
            "error validating options: --force-conflicts only works with --server-side");
  managed->cleanup();
}

// Deletes the same ConfigMap three times, and just the last call may succeed in removing it, so
// the order of the calls matters.
TEST_F(KubectlCmdTest, DeleteKeepsGracePeriodPreconditionsAndDryRun) {
  auto cmd = Cmd();
  server_.api().Create(ConfigMap("cm"));
  // The server assigns the uid, so it has to be read back before it can serve as a precondition.
  std::string uid = server_.api().Get("v1", "ConfigMap", "default", "cm")["metadata"]["uid"];
  k::GroupVersionKind gvk{"", "v1", "ConfigMap"};
  // A dry-run delete stays a dry run.
  ASSERT_TRUE(cmd.DeleteResource(ctx_, server_.RestConfig(), gvk, "cm", "default",
                                 k::DeleteOptions{.grace_period_seconds = 0, .dry_run = true}));
  EXPECT_FALSE(server_.api().Get("v1", "ConfigMap", "default", "cm").is_null());
  // A UID precondition that does not match is kept, and refused.
  auto wrong = cmd.DeleteResource(ctx_, server_.RestConfig(), gvk, "cm", "default",
                                  k::DeleteOptions{.precondition_uid = "not-" + uid});
  ASSERT_FALSE(wrong);
  // A failed precondition is reported as a conflict. A precondition lost on the way would have
  // deleted the object and returned success.
  EXPECT_TRUE(k::IsConflict(wrong.error())) << wrong.error().message();
  ASSERT_TRUE(cmd.DeleteResource(ctx_, server_.RestConfig(), gvk, "cm", "default",
                                 k::DeleteOptions{.precondition_uid = uid}));
  EXPECT_TRUE(server_.api().Get("v1", "ConfigMap", "default", "cm").is_null());
  auto log = server_.api().RequestLog();
  // The real object must have been addressed by its own path, with namespace and name, and not
  // through a delete of the collection.
  EXPECT_NE(std::find(log.begin(), log.end(), "DELETE /api/v1/namespaces/default/configmaps/cm"),
            log.end());
}

// Walks one ConfigMap through create, patch and read, then checks that callers can still tell the
// kinds of failure apart by status.
TEST_F(KubectlCmdTest, SingleObjectOperationsAndTheirErrors) {
  auto cmd = Cmd();
  k::GroupVersionKind gvk{"", "v1", "ConfigMap"};
  auto created =
      cmd.CreateResource(ctx_, server_.RestConfig(), gvk, "cm", "default", ConfigMap("cm"), {});
  ASSERT_TRUE(created) << created.error().message();
  // A merge patch names just the fields to change. The read that follows fetches the object again,
  // so the value comes from the server and not from the patch's answer.
  auto patched = cmd.PatchResource(ctx_, server_.RestConfig(), gvk, "cm", "default",
                                   k::PatchType::kMerge, R"({"data":{"k":"patched"}})");
  ASSERT_TRUE(patched);
  auto got = cmd.GetResource(ctx_, server_.RestConfig(), gvk, "cm", "default");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["data"]["k"], "patched");
  auto missing = cmd.GetResource(ctx_, server_.RestConfig(), gvk, "nope", "default");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(k::IsNotFound(missing.error()));
  // The group version exists but has no kind Gadget, so the call fails while looking up the
  // resource, before any object is read. The NotFound status has to survive the added prefix.
  auto unserved =
      cmd.GetResource(ctx_, server_.RestConfig(), {"apps", "v1", "Gadget"}, "x", "default");
  ASSERT_FALSE(unserved);
  EXPECT_TRUE(unserved.error().message().starts_with("failed to get api resource: "));
  EXPECT_TRUE(k::IsNotFound(unserved.error()));
  // The 1 limits the injected failure to one request. The same read succeeds right after it, so
  // the refusal was not remembered.
  server_.api().AddReactor(fakekube::FailRequests("GET", "/api/v1/namespaces/default/configmaps/cm",
                                                  k::reason::kForbidden, 1));
  auto forbidden = cmd.GetResource(ctx_, server_.RestConfig(), gvk, "cm", "default");
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(k::IsForbidden(forbidden.error()));
  EXPECT_TRUE(cmd.GetResource(ctx_, server_.RestConfig(), gvk, "cm", "default"));  // only once
}

// Discovery must return what it can when one group is broken, and leave out resources that cannot
// be listed and watched.
TEST_F(KubectlCmdTest, PartialDiscoveryAndVerbs) {
  // Registered so that the server announces the group. The reactor below then makes its version
  // fail, which gives a partial discovery.
  server_.api().Register(
      {.group = "metrics.k8s.io", .version = "v1beta1", .kind = "PodMetrics", .resource = "pods"});
  // Serves create and nothing else. Without list and watch it must not appear in the results.
  server_.api().Register({.group = "example.com",
                          .version = "v1",
                          .kind = "Token",
                          .resource = "tokens",
                          .status = false,
                          .verbs = {"create"}});
  server_.api().AddReactor(fakekube::FailGroupVersion("metrics.k8s.io/v1beta1"));
  // JSON lines let the test read the message and the level as fields.
  logger_.SetFormatter({.format = log::Format::kJSON});
  auto cmd = Cmd();
  for (bool preferred : {false, true}) {
    // Emptied for each round, because the whole buffer is parsed as one JSON value below. A line
    // left from the first round would make that parse fail.
    log_.str("");
    auto resources = cmd.GetAPIResources(server_.RestConfig(), preferred, NoopFilter());
    ASSERT_TRUE(resources) << resources.error().message();
    bool deployments = false;
    for (const auto& r : *resources) {
      EXPECT_NE(r.group_kind.group, "metrics.k8s.io");
      EXPECT_NE(r.group_kind.kind, "Token");
      EXPECT_FALSE(r.meta.IsSubresource());
      // Remembers whether a healthy resource was seen. Without this check an empty result would
      // pass the loop.
      deployments = deployments || (r.group_version_resource ==
                                    k::GroupVersionResource{"apps", "v1", "deployments"});
    }
    EXPECT_TRUE(deployments);
    // The parse needs exactly one line in the buffer: none or two would throw.
    auto line = json::parse(log_.str());
    EXPECT_EQ(line["msg"], "Partial success when performing preferred resource discovery");
    EXPECT_EQ(line["level"], "error");
  }
  // Judges by group alone and ignores the kind and the cluster URL.
  class NoApps : public ResourceFilter {
   public:
    bool IsExcludedResource(const std::string& group, const std::string&,
                            const std::string&) const override {
      return group == "apps";
    }
  } no_apps;
  auto filtered = cmd.GetAPIResources(server_.RestConfig(), true, no_apps);
  ASSERT_TRUE(filtered);
  for (const auto& r : *filtered) EXPECT_NE(r.group_kind.group, "apps");
}

TEST_F(KubectlCmdTest, ServerVersionAndConversion) {
  auto cmd = Cmd();
  // Answers the version path itself. Returning nullopt for other paths leaves them to the server's
  // normal handling.
  server_.api().AddReactor([](const fakekube::Request& r) -> std::optional<fakekube::Response> {
    if (r.path == "/version")
      return fakekube::Response{200, "application/json", R"({"gitVersion":"v1.31.4+k3s1"})"};
    return std::nullopt;
  });
  auto version = cmd.GetServerVersion(server_.RestConfig());
  ASSERT_TRUE(version) << version.error().message();
  // The suffix from the plus sign on is dropped: "v1.31.4+k3s1" gives "v1.31.4".
  EXPECT_EQ(*version, "v1.31.4");

  json deployment = {
      {"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", "web"}}}};
  // Target and source version are the same, so the result must equal the input in full.
  auto same = cmd.ConvertToVersion(deployment, "apps", "v1");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, deployment);
  // Deployment was served under this older group too, so this is a conversion between groups. The
  // apiVersion changes and the metadata must not.
  auto old_group = cmd.ConvertToVersion(deployment, "extensions", "v1beta1");
  ASSERT_TRUE(old_group) << old_group.error().message();
  EXPECT_EQ((*old_group)["apiVersion"], "extensions/v1beta1");
  EXPECT_EQ((*old_group)["metadata"], deployment["metadata"]);
  json custom = {
      {"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}}}};
  // A custom kind has no built-in conversion, so even another version of its own group is an error
  // and not a relabelled copy.
  auto other = cmd.ConvertToVersion(custom, "example.com", "v2");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with(
      "failed to convert to version using internal group versioner: "));
}

TEST_F(KubectlCmdTest, LoadsTheServedOpenAPISchema) {
  auto cmd = Cmd();
  auto schema = cmd.LoadOpenAPISchema(server_.RestConfig());
  ASSERT_TRUE(schema) << schema.error().message();
  ASSERT_NE(schema->parser, nullptr);
  // Top-level "definitions" is where an OpenAPI v2 document keeps its types, so its presence shows
  // that a real schema was loaded and not an empty object.
  EXPECT_TRUE(schema->document->contains("definitions"));
}

TEST_F(KubectlCmdTest, ManifestsAreLoggedAtVerbosityOneWithSecretsMasked) {
  // The fixture logs at info, where the manifest would not appear. The level is raised before the
  // command is built.
  logger_.SetLevel(log::Level::kDebug);
  auto cmd = Cmd();
  auto ops = Ops(cmd);
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "s"}, {"namespace", "default"}}},
                 {"data", {{"password", "c2EkusO3NMOlwQUd"}}}};
  ASSERT_TRUE(ops->CreateResource(ctx_, secret, DryRunMode::kNone, false));
  EXPECT_EQ(log_.str().find("c2EkusO3NMOlwQUd"), std::string::npos) << log_.str();
  // The mask must be present. Without this check the one above would also pass if the manifest
  // were never logged.
  EXPECT_NE(log_.str().find("++++"), std::string::npos) << log_.str();
}

TEST(RunAllAsyncTest, FirstErrorAndEmptyRuns) {
  // With a count of 0 the action is not called. If it were, its error would make this fail.
  EXPECT_TRUE(RunAllAsync(0, [](int) -> errors::Status { return errors::Fail("never"); }));
  std::atomic<int> ran{0};
  // No bound is given, so each index has its own thread and several actions may be running when
  // index 3 fails.
  auto st = RunAllAsync(8, [&](int i) -> errors::Status {
    ++ran;
    if (i == 3) return errors::Fail("index 3 failed");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "index 3 failed");
  // Indexes start in order, so 0, 1 and 2 were started before 3 could fail, and started actions
  // are waited for. Whether 4 to 7 also ran depends on timing, so only the lower limit is checked.
  EXPECT_GE(ran.load(), 4);
  std::atomic<int> all{0};
  EXPECT_TRUE(RunAllAsync(16, [&](int) -> errors::Status {
    ++all;
    return {};
  }));
  EXPECT_EQ(all.load(), 16);
}

// Covers the limit on actions running at once and, in the second half, the stop after a failure.
TEST(RunAllAsyncTest, BoundedRunsAtMostThatManyAtOnce) {
  std::atomic<int> running{0}, most{0}, ran{0};
  auto st = RunAllAsync(
      40,
      [&](int) -> errors::Status {
        int now = ++running;
        // Raises `most` to `now` without a lock. If another thread gets in first, the exchange
        // fails and reloads `m`. With now = 3 and m = 2 it stores 3, but if 4 was stored
        // meanwhile, m becomes 4 and the loop ends.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        // Keeps the actions alive long enough to overlap. Without it they could finish one after
        // the other and a missing limit would go unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        ++ran;
        return {};
      },
      4);
  EXPECT_TRUE(st);
  EXPECT_EQ(ran.load(), 40);
  // An upper limit and not an equality, since the scheduler need not have four actions running at
  // the same moment.
  EXPECT_LE(most.load(), 4);
  // After a failure the remaining indexes are not started.
  std::atomic<int> started{0};
  // Index 0 fails at once while the other thread sleeps 5 ms per action, so the run stops long
  // before index 99. How many were started varies, so the check just asks for fewer than 100.
  st = RunAllAsync(
      100,
      [&](int i) -> errors::Status {
        ++started;
        if (i == 0) return errors::Fail("index 0 failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {};
      },
      2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "index 0 failed");
  EXPECT_LT(started.load(), 100);
}

}  // namespace
}  // namespace vuvedu::engine::kubectl

namespace vuvedu::engine::kubectl {
namespace {

// A conflict on the patch is worth another try, since the object may just have changed in between.
// Any other refusal goes back to the caller.
TEST_F(KubectlCmdTest, ClientSideApplyRetriesConflictsAndReportsOtherFailures) {
  auto cmd = Cmd();
  auto ops = Ops(cmd);
  // Creates the object first, because the reactors below match PATCH and a first apply would
  // create instead.
  ASSERT_TRUE(
      ops->ApplyResource(ctx_, ConfigMap("cm"), DryRunMode::kNone, false, false, false, ""));
  json changed = ConfigMap("cm");
  changed["data"]["k"] = "second";
  const std::string path = "/api/v1/namespaces/default/configmaps/cm";
  // The first two patches fail with a conflict, so the apply has to send at least three. Its
  // output must be the usual line, with no trace of the retries.
  server_.api().AddReactor(fakekube::FailRequests("PATCH", path, k::reason::kConflict, 2));
  auto retried = ops->ApplyResource(ctx_, changed, DryRunMode::kNone, false, false, false, "");
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(*retried, "configmap/cm configured");
  EXPECT_EQ(server_.api().Get("v1", "ConfigMap", "default", "cm")["data"]["k"], "second");

  // Starts the second half without the conflict reactor, so that the failure below has a single
  // source.
  server_.api().ClearReactors();
  server_.api().AddReactor(fakekube::FailRequests("PATCH", path, k::reason::kUnauthorized));
  // A new value is needed: applying "second" again would change nothing, and then no patch would
  // be sent.
  changed["data"]["k"] = "third";
  auto refused = ops->ApplyResource(ctx_, changed, DryRunMode::kNone, false, false, false, "");
  ASSERT_FALSE(refused);
  // The patch and the object before the manifest path are cleaned away.
  EXPECT_TRUE(refused.error().message().starts_with("error when patching \""))
      << refused.error().message();
  // The server's own reason must remain after the cleaning, as it is the part that tells the user
  // what went wrong.
  EXPECT_NE(refused.error().message().find("Unauthorized injected for PATCH"), std::string::npos);
}

}  // namespace
}  // namespace vuvedu::engine::kubectl
