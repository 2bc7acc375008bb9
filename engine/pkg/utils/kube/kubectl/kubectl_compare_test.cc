// The resource operations against real kubectl: the same objects applied, created, replaced and
// reconciled on two fake clusters must print the same lines and leave the same stored objects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "test/fakekube/kubectl.h"
#include "test/fakekube/server.h"
#include "util/yaml/yaml.h"

namespace vuvedu::engine::kubectl {
namespace {

using nlohmann::json;

// What the stored object looks like without the values each server makes up.
json Stable(json object) {
  // A missing object comes back as null. Indexing it below would turn it into an object and the
  // erase would throw, so null is handed back and two missing objects compare equal.
  if (object.is_null()) return object;
  auto& md = object["metadata"];
  // Equal content can carry different values here on two servers. What is left, annotations and
  // labels included, takes part in the comparison.
  for (const char* f : {"uid", "resourceVersion", "creationTimestamp", "generation"}) md.erase(f);
  if (md.contains("managedFields")) {
    // Just the time goes from an entry. Manager and field lists stay, so a write under a wrong
    // field manager shows up as a difference.
    for (auto& entry : md["managedFields"]) entry.erase("time");
  }
  return object;
}

// One action done twice with the same manifest: by kubectl on one cluster and by `ours` on the
// other. The string `ours` returns must equal the output of kubectl.
struct Step {
  std::string kubectl;  // kubectl arguments (the manifest goes to standard input)
  std::string manifest;
  std::function<errors::Result<std::string>(const ResourceOperations&, const json&)> ours;
  // A second kubectl command whose output is not compared (the apply that follows a reconcile).
  std::string then = "";
};

// The steps run in order on one pair of clusters, so a step sees what the steps before it stored.
struct Case {
  std::string name;
  std::vector<Step> steps;
  // Objects compared afterwards.
  std::vector<std::array<std::string, 4>> objects;  // apiVersion, kind, namespace, name
};

constexpr char kDeployment[] = R"({"apiVersion":"apps/v1","kind":"Deployment",
  "metadata":{"name":"web","namespace":"default","labels":{"app":"web"}},
  "spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},
  "template":{"metadata":{"labels":{"app":"web"}},
  "spec":{"containers":[{"name":"web","image":"nginx:1.27"}]}}}})";
// Against kDeployment this drops the label on the object and changes replicas from 2 to 3 and the
// image tag, so applying it after kDeployment has to remove a field as well as change some.
constexpr char kDeploymentV2[] = R"({"apiVersion":"apps/v1","kind":"Deployment",
  "metadata":{"name":"web","namespace":"default"},
  "spec":{"replicas":3,"selector":{"matchLabels":{"app":"web"}},
  "template":{"metadata":{"labels":{"app":"web"}},
  "spec":{"containers":[{"name":"web","image":"nginx:1.28"}]}}}})";
// Adds an annotation, an env entry and a second container to kDeployment. Applying kDeploymentV2
// afterwards must take them away again, while the container "web" is matched by its name.
constexpr char kDeploymentSidecar[] = R"({"apiVersion":"apps/v1","kind":"Deployment",
  "metadata":{"name":"web","namespace":"default","annotations":{"team":"blue"}},
  "spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},
  "template":{"metadata":{"labels":{"app":"web"}},
  "spec":{"containers":[{"name":"web","image":"nginx:1.27","env":[{"name":"A","value":"1"}]},
                        {"name":"log","image":"busybox"}]}}}})";
// The schema keeps unknown fields, so the `spec` of the widgets below is stored although none of
// its properties is declared.
constexpr char kCRD[] =
    R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
  "metadata":{"name":"widgets.example.com"},
  "spec":{"group":"example.com","scope":"Namespaced",
    "names":{"kind":"Widget","plural":"widgets","singular":"widget","listKind":"WidgetList"},
    "versions":[{"name":"v1","served":true,"storage":true,
      "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})";
constexpr char kWidget[] = R"({"apiVersion":"example.com/v1","kind":"Widget",
  "metadata":{"name":"w","namespace":"default"},"spec":{"size":1,"tags":["a","b"],"extra":{"x":1}}})";
// Leaves out `extra` and changes `tags` from two entries to one. A custom resource has no merge
// keys, so the list is replaced as a whole: ["a","b"] becomes ["c"], not a union.
constexpr char kWidgetV2[] = R"({"apiVersion":"example.com/v1","kind":"Widget",
  "metadata":{"name":"w","namespace":"default"},"spec":{"size":2,"tags":["c"]}})";
constexpr char kRole[] = R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"Role",
  "metadata":{"name":"reader","namespace":"default"},
  "rules":[{"apiGroups":[""],"resources":["pods"],"verbs":["get","list"]}]})";
// Same Role as kRole with a different rule. A reconcile adds this rule to the live one, and the
// apply after it leaves just the rule given here.
constexpr char kRoleMore[] = R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"Role",
  "metadata":{"name":"reader","namespace":"default"},
  "rules":[{"apiGroups":["apps"],"resources":["deployments"],"verbs":["get"]}]})";
constexpr char kBinding[] = R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding",
  "metadata":{"name":"readers","namespace":"default"},
  "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"reader"},
  "subjects":[{"kind":"User","name":"ann","apiGroup":"rbac.authorization.k8s.io"}]})";
// Differs from kBinding in the subject alone. The roleRef has to stay the same, because Kubernetes
// does not allow it to change on an existing binding.
constexpr char kBindingMore[] =
    R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding",
  "metadata":{"name":"readers","namespace":"default"},
  "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"reader"},
  "subjects":[{"kind":"User","name":"bob","apiGroup":"rbac.authorization.k8s.io"}]})";
constexpr char kConfigMapV2[] = R"({"apiVersion":"v1","kind":"ConfigMap",
  "metadata":{"name":"settings","namespace":"default"},"data":{"mode":"slow"}})";
constexpr char kConfigMap[] = R"({"apiVersion":"v1","kind":"ConfigMap",
  "metadata":{"name":"settings","namespace":"default"},"data":{"mode":"fast"}})";

// The reconcile's part of an apply: its output before the ". " that joins the apply's line.
errors::Result<std::string> Reconcile(const ResourceOperations& ops, const json& obj) {
  // This runs the full apply, so the cluster gets the reconcile and the apply. The steps that use
  // it therefore need `then` to bring the kubectl cluster to the same state.
  auto out =
      ops.ApplyResource(context::Background(), obj, DryRunMode::kNone, false, false, false, "");
  if (!out) return out;
  // The last ". " is the joint, so an earlier one inside the reconcile's text survives: "A. B. C"
  // gives "A. B". Without any ". " the whole text is returned.
  return out->substr(0, out->rfind(". "));
}

// Builds a client-side apply step. Of the three flags after the mode, the first is force and the
// last is server-side. Both are false here, and the manager name is empty.
Step Apply(const char* manifest, const std::string& flags = "") {
  return {"apply -f - " + flags, manifest, [](const ResourceOperations& ops, const json& obj) {
            return ops.ApplyResource(context::Background(), obj, DryRunMode::kNone, false, false,
                                     false, "");
          }};
}

// Gives each case its own two servers, compares the output after every step and the listed objects
// at the end. A new case needs only an entry in `cases`.
TEST(KubectlCompare, OutputAndStoredObjectsMatchKubectl) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  // The lambdas below hold this by reference, so it must live as long as `cases`. Both are locals
  // of this test.
  auto none = DryRunMode::kNone;
  std::vector<Case> cases = {
      {"client-side apply: create, configure, unchanged",
       {Apply(kDeployment), Apply(kDeploymentV2), Apply(kDeploymentV2)},
       {{"apps/v1", "Deployment", "default", "web"}}},
      {"client-side apply merges lists of built-in kinds by key",
       {Apply(kDeployment), Apply(kDeploymentSidecar), Apply(kDeploymentV2)},
       {{"apps/v1", "Deployment", "default", "web"}}},
      {"client-side apply of a custom resource",
       {Apply(kCRD), Apply(kWidget), Apply(kWidgetV2)},
       {{"example.com/v1", "Widget", "default", "w"}}},
      {"server-side apply",
       {{"apply --server-side -f -", kDeployment,
         [&](const ResourceOperations& ops, const json& obj) {
           // The last flag selects server-side apply. The manager must be "kubectl", the name
           // kubectl itself uses there, because managedFields keeps it and is compared.
           return ops.ApplyResource(context::Background(), obj, none, false, false, true,
                                    "kubectl");
         }},
        {"apply --server-side -f -", kDeploymentV2,
         [&](const ResourceOperations& ops, const json& obj) {
           return ops.ApplyResource(context::Background(), obj, none, false, false, true,
                                    "kubectl");
         }}},
       {{"apps/v1", "Deployment", "default", "web"}}},
      {"create, then replace",
       {{"create -f -", kConfigMap,
         [&](const ResourceOperations& ops, const json& obj) {
           return ops.CreateResource(context::Background(), obj, none, false);
         }},
        {"replace -f -", kConfigMap,
         [&](const ResourceOperations& ops, const json& obj) {
           return ops.ReplaceResource(context::Background(), obj, none, false);
         }}},
       {{"v1", "ConfigMap", "default", "settings"}}},
      {"dry runs change nothing",
       {{"apply --dry-run=client -f -", kConfigMap,
         [&](const ResourceOperations& ops, const json& obj) {
           // No ConfigMap exists during the first two steps. If either dry run stored one, the
           // real create in the third step would fail with "already exists".
           return ops.ApplyResource(context::Background(), obj, DryRunMode::kClient, false, false,
                                    false, "");
         }},
        {"apply --dry-run=server -f -", kConfigMap,
         [&](const ResourceOperations& ops, const json& obj) {
           return ops.ApplyResource(context::Background(), obj, DryRunMode::kServer, false, false,
                                    false, "");
         }},
        {"create -f -", kConfigMap,
         [&](const ResourceOperations& ops, const json& obj) {
           // The one real write of this case. The dry runs after it use kConfigMapV2 against an
           // existing object, and the stored mode must still be "fast" at the end.
           return ops.CreateResource(context::Background(), obj, none, false);
         }},
        {"apply --dry-run=client -f -", kConfigMapV2,
         [&](const ResourceOperations& ops, const json& obj) {
           return ops.ApplyResource(context::Background(), obj, DryRunMode::kClient, false, false,
                                    false, "");
         }},
        {"replace --dry-run=server -f -", kConfigMapV2,
         [&](const ResourceOperations& ops, const json& obj) {
           return ops.ReplaceResource(context::Background(), obj, DryRunMode::kServer, false);
         }},
        {"apply --server-side --dry-run=server -f -", kConfigMapV2,
         [&](const ResourceOperations& ops, const json& obj) {
           return ops.ApplyResource(context::Background(), obj, DryRunMode::kServer, false, false,
                                    true, "kubectl");
         }}},
       {{"v1", "ConfigMap", "default", "settings"}}},
      {"forced replace deletes and creates",
       {{"create -f -", kConfigMap,
         [&](const ResourceOperations& ops, const json& obj) {
           return ops.CreateResource(context::Background(), obj, none, false);
         }},
        {"replace --force -f -", kConfigMapV2,
         [&](const ResourceOperations& ops, const json& obj) {
           // The true asks for the forced replace. The new object gets another uid, which Stable()
           // removes, so the comparison is about content.
           return ops.ReplaceResource(context::Background(), obj, none, true);
         }}},
       {{"v1", "ConfigMap", "default", "settings"}}},
      {"server dry run of create",
       {{"create --dry-run=server -f -", kConfigMap,
         [&](const ResourceOperations& ops, const json& obj) {
           // Neither cluster may store anything here, so the final comparison is between two
           // nulls.
           return ops.CreateResource(context::Background(), obj, DryRunMode::kServer, false);
         }}},
       {{"v1", "ConfigMap", "default", "settings"}}},
      {"auth reconcile",
       {{"auth reconcile -f -", kRole, Reconcile, "apply -f -"},
        {"auth reconcile -f -", kRoleMore, Reconcile, "apply -f -"},
        {"auth reconcile -f -", kBinding, Reconcile, "apply -f -"},
        {"auth reconcile -f -", kBindingMore, Reconcile, "apply -f -"}},
       {{"rbac.authorization.k8s.io/v1", "Role", "default", "reader"},
        {"rbac.authorization.k8s.io/v1", "RoleBinding", "default", "readers"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh servers keep the cases independent. Several of them use the same object names, so
    // shared servers would turn a "created" into a "configured".
    fakekube::Server theirs, ours;
    KubectlCmd cmd(log::NewServiceLoggerAdapter(log::Default()), tracing::Nop());
    auto managed = cmd.ManageResources(ours.RestConfig(), nullptr);
    ASSERT_TRUE(managed) << managed.error().message();
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.kubectl);
      auto run = fakekube::RunKubectl(theirs, step.kubectl, step.manifest);
      ASSERT_EQ(run.code, 0) << run.output;
      // Runs after the compared output was taken and before the next step. Without it the kubectl
      // cluster would lack the apply that Reconcile() has already done on ours, and later steps
      // would start from different objects.
      if (!step.then.empty()) {
        auto then = fakekube::RunKubectl(theirs, step.then, step.manifest);
        ASSERT_EQ(then.code, 0) << then.output;
      }
      auto out = step.ours(*managed->operations, json::parse(step.manifest));
      ASSERT_TRUE(out) << out.error().message();
      // kubectl ends its output with a newline and the operations do not: "configmap/settings
      // created\n" has to match "configmap/settings created". Newlines inside the text stay and
      // are compared.
      std::string expected = run.output;
      while (!expected.empty() && expected.back() == '\n') expected.pop_back();
      EXPECT_EQ(*out, expected);
    }
    for (const auto& o : c.objects) {
      // The indented dump puts one field on a line, so a failure shows which field differs.
      EXPECT_EQ(Stable(ours.api().Get(o[0], o[1], o[2], o[3])).dump(1),
                Stable(theirs.api().Get(o[0], o[1], o[2], o[3])).dump(1));
    }
    // The operations need their temporary kubeconfig up to the last step, so the cleanup comes
    // after the loop.
    managed->cleanup();
  }
}

}  // namespace
}  // namespace vuvedu::engine::kubectl

namespace vuvedu::engine::kubectl {
namespace {

// Compares the effect on the stored object and not the output, since DeleteResource returns a
// status and no text.
TEST(KubectlCompare, DeleteLeavesWhatKubectlDeleteLeaves) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  fakekube::Server theirs, ours;
  // Both objects are written directly through the server's API, so neither side starts with
  // annotations or managed fields left by a client.
  for (auto* server : {&theirs, &ours}) server->api().Create(json::parse(kConfigMap));
  KubectlCmd cmd(log::NewServiceLoggerAdapter(log::Default()), tracing::Nop());
  vuvedu::kube::GroupVersionKind gvk{"", "v1", "ConfigMap"};
  auto config = ours.RestConfig();

  // The dry run has to come first, while there is still an object that it could wrongly remove.
  auto run = fakekube::RunKubectl(theirs, "delete configmap settings -n default --dry-run=server");
  ASSERT_EQ(run.code, 0) << run.output;
  ASSERT_TRUE(cmd.DeleteResource(context::Background(), config, gvk, "settings", "default",
                                 {.dry_run = true}));
  // Equality alone would also hold if both were gone. The real kubectl delete below needs its
  // object to exist, which rules that out for the kubectl side.
  EXPECT_EQ(Stable(ours.api().Get("v1", "ConfigMap", "default", "settings")).dump(),
            Stable(theirs.api().Get("v1", "ConfigMap", "default", "settings")).dump());

  run = fakekube::RunKubectl(theirs, "delete configmap settings -n default");
  ASSERT_EQ(run.code, 0) << run.output;
  // Empty options name no propagation policy, so this goes through the default that DeleteResource
  // fills in.
  ASSERT_TRUE(cmd.DeleteResource(context::Background(), config, gvk, "settings", "default", {}));
  // Get answers null for an object that is not stored, so both sides are checked for absence one
  // by one.
  EXPECT_TRUE(ours.api().Get("v1", "ConfigMap", "default", "settings").is_null());
  EXPECT_TRUE(theirs.api().Get("v1", "ConfigMap", "default", "settings").is_null());
}

}  // namespace
}  // namespace vuvedu::engine::kubectl
