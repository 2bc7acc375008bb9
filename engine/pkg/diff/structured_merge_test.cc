/*
 * Checks the two diffs of a wanted object against a live one: StructuredMergeDiff, which predicts
 * the outcome from schema and managed fields, and ServerSideDiff, which takes it from a dry run's
 * answer. Parser() and Live() supply the schema and the starting object, and the results are
 * judged by the modified flag and the two JSON texts. The AtomicStructs table feeds the last two
 * tests: one writes the managed fields by hand with OwnedAt and expects no difference, the other
 * has kubectl apply the same objects and looks for the same paths in what the fake server stored.
 */
#include "engine/pkg/diff/structured_merge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/pkg/utils/kube/scheme/scheme.h"
#include "test/fakekube/kubectl.h"
#include "test/fakekube/server.h"

namespace vuvedu::engine::diff {
namespace {

using nlohmann::json;

// Parses the OpenAPI document once, on the first call. The static pointer keeps the parser alive,
// so tests can pass the raw pointer from `Parser().get()` without holding a copy.
std::shared_ptr<const kube::GVKParser> Parser() {
  static auto parser =
      *kube::NewGVKParser(std::make_shared<const json>(json::parse(scheme::OpenAPIDocument())));
  return parser;
}

// A live Deployment: "vuvedu" applied the image, the team label and the port; "hpa" set the
// replicas; the last-applied annotation is there as kubectl leaves it.
json Live() {
  // Built afresh on each call, so a test may change what it gets. vuvedu's entry has the port's
  // `f:containerPort` but no `f:protocol`; the protocol stands only in the item's key. The configs
  // below write just `containerPort: 80`, so they match this port only if the absent protocol is
  // taken as TCP.
  return json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web",
    "namespace":"default","labels":{"team":"a"},
    "annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}"},
    "managedFields":[
     {"manager":"vuvedu","operation":"Apply","apiVersion":"apps/v1","fieldsType":"FieldsV1",
      "fieldsV1":{"f:metadata":{"f:labels":{"f:team":{}}},"f:spec":{"f:template":{"f:spec":
      {"f:containers":{"k:{\"name\":\"web\"}":{".":{},"f:name":{},"f:image":{},"f:ports":
      {"k:{\"containerPort\":80,\"protocol\":\"TCP\"}":{".":{},"f:containerPort":{}}}}}}}}}},
     {"manager":"hpa","operation":"Update","apiVersion":"apps/v1","fieldsType":"FieldsV1",
      "fieldsV1":{"f:spec":{"f:replicas":{}}}}]},
    "spec":{"replicas":4,"template":{"spec":{"containers":[{"name":"web","image":"nginx:1",
    "ports":[{"containerPort":80,"protocol":"TCP"}]}]}}}})");
}

// The first argument is the wanted object, the second the live one. An absent side comes back as
// the JSON text `null`, not as an empty string. Of the two cases only the creation sets modified,
// so a caller can't notice a deletion by the flag alone.
TEST(StructuredMergeDiff, AbsentSides) {
  auto created = StructuredMergeDiff(Live(), std::nullopt, Parser().get(), "vuvedu");
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->modified);
  EXPECT_EQ(created->normalized_live, "null");
  auto deleted = StructuredMergeDiff(std::nullopt, Live(), Parser().get(), "vuvedu");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->modified);
  EXPECT_EQ(deleted->predicted_live, "null");
}

TEST(StructuredMergeDiff, PredictsTheServerSideApply) {
  // Nothing changes: both sides are live as it is, annotation included.
  json same = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":
    "web","namespace":"default","labels":{"team":"a"}},"spec":{"template":{"spec":{"containers":
    [{"name":"web","image":"nginx:1","ports":[{"containerPort":80}]}]}}}})");
  // `same` leaves out replicas and the annotation, both present in live. Neither is in vuvedu's
  // managed fields, so leaving them out is no removal.
  auto unchanged = StructuredMergeDiff(same, Live(), Parser().get(), "vuvedu");
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_FALSE(unchanged->modified);
  EXPECT_EQ(unchanged->predicted_live, unchanged->normalized_live);
  EXPECT_NE(unchanged->normalized_live.find("last-applied-configuration"), std::string::npos);

  // The config drops the team label (applied before: removed), leaves replicas to the
  // autoscaler (kept) and changes the image.
  json config = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":
    "web","namespace":"default"},"spec":{"template":{"spec":{"containers":[{"name":"web",
    "image":"nginx:2","ports":[{"containerPort":80}]}]}}}})");
  auto result = StructuredMergeDiff(config, Live(), Parser().get(), "vuvedu");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->modified);
  json predicted = json::parse(result->predicted_live);
  // `team` was the only label, so the prediction loses the whole `labels` map rather than keeping
  // an empty one.
  EXPECT_FALSE(predicted["metadata"].contains("labels"));
  // Taken from live: `f:replicas` stands in the hpa entry, and vuvedu's entry doesn't name it.
  EXPECT_EQ(predicted["spec"]["replicas"], 4);
  EXPECT_EQ(predicted["spec"]["template"]["spec"]["containers"][0]["image"], "nginx:2");
  // Gone here, though the unchanged case above kept it: the annotation is left out of the
  // prediction once there is a change to show.
  EXPECT_FALSE(predicted["metadata"]["annotations"].contains(
      "kubectl.kubernetes.io/last-applied-configuration"));

  // Starts from the config that passed above, so the undeclared field is the sole reason for the
  // failure. The error names the side being converted and the path of the field.
  json bad = config;
  bad["spec"]["bogus"] = 1;
  auto failed = StructuredMergeDiff(bad, Live(), Parser().get(), "vuvedu");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "error building typed value from config resource: .spec.bogus: field not declared in "
            "schema");
}

// Answers with a fixed text, as a cluster's server-side dry run would.
class FakeDryRunner : public ServerSideDryRunner {
 public:
  explicit FakeDryRunner(json answer) : answer_(std::move(answer)) {}
  // The interface declares Run const, so the two recording fields are mutable. The answer doesn't
  // depend on the object sent, and a second call overwrites what the first recorded.
  errors::Result<std::string> Run(const context::Context&, const json& object,
                                  const std::string& manager) const override {
    sent = object;
    sent_manager = manager;
    return answer_.dump();
  }
  mutable json sent;
  mutable std::string sent_manager;

 private:
  json answer_;
};

TEST(ServerSideDiff, WebhookMutationsAndSecrets) {
  // The dry run answers with live plus the new image (the manager's) and an annotation a
  // webhook added.
  json answer = Live();
  answer["metadata"]["resourceVersion"] = "7";
  answer["metadata"]["annotations"]["webhook"] = "added";
  answer["metadata"]["managedFields"].push_back(json::parse(
      R"({"manager":"webhook","operation":"Update","apiVersion":"apps/v1","fieldsType":
      "FieldsV1","fieldsV1":{"f:metadata":{"f:annotations":{"f:webhook":{}}}}})"));
  // `f:image` is in vuvedu's entry from Live(), so this change counts as the manager's and must
  // survive the trimming that takes the annotation out.
  answer["spec"]["template"]["spec"]["containers"][0]["image"] = "nginx:2";
  auto runner = std::make_shared<FakeDryRunner>(answer);
  json config = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":
    "web","namespace":"default","labels":{"team":"a"}},"spec":{"template":{"spec":{"containers":
    [{"name":"web","image":"nginx:2","ports":[{"containerPort":80}]}]}}}})");
  // The name has to be that of the entry in Live(): it goes out with the dry run, and the trimming
  // tells the manager's own fields by it.
  std::vector<Option> options = {WithServerSideDryRunner(runner), WithManager("vuvedu"),
                                 WithGVKParser(Parser())};
  auto trimmed = ServerSideDiff(config, Live(), options);
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  EXPECT_TRUE(trimmed->modified);
  EXPECT_EQ(runner->sent_manager, "vuvedu");
  json predicted = json::parse(trimmed->predicted_live);
  EXPECT_EQ(predicted["spec"]["template"]["spec"]["containers"][0]["image"], "nginx:2");
  EXPECT_FALSE(predicted["metadata"]["annotations"].contains("webhook"));
  // Searches the whole text, so a leftover at any depth is caught. Live() itself carries
  // managedFields and the annotation, so the live side has to be stripped too.
  for (const std::string& side : {trimmed->predicted_live, trimmed->normalized_live}) {
    EXPECT_EQ(side.find("managedFields"), std::string::npos);
    EXPECT_EQ(side.find("resourceVersion"), std::string::npos);
    EXPECT_EQ(side.find("last-applied-configuration"), std::string::npos);
  }

  // Added to the same list, so runner, manager and parser stay as they were and only the trimming
  // is switched off.
  options.push_back(WithIgnoreMutationWebhook(false));
  auto whole = ServerSideDiff(config, Live(), options);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(json::parse(whole->predicted_live)["metadata"]["annotations"]["webhook"], "added");

  // Secrets: data masked on both sides.
  json secret = json::parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s",
    "managedFields":[{"manager":"vuvedu","operation":"Apply","apiVersion":"v1","fieldsType":
    "FieldsV1","fieldsV1":{"f:data":{".":{},"f:a":{}}}}]},"data":{"a":"eQ=="}})");
  json secret_live = secret;
  secret_live["data"]["a"] = "eA==";
  auto masked = ServerSideDiff(secret, secret_live,
                               {WithServerSideDryRunner(std::make_shared<FakeDryRunner>(secret)),
                                WithManager("vuvedu"), WithGVKParser(Parser())});
  ASSERT_TRUE(masked) << masked.error().message();
  EXPECT_TRUE(masked->modified) << masked->predicted_live << "\n" << masked->normalized_live;
  // Differing values get masks of differing length, eight plus signs against twelve, so the diff
  // still shows that `a` changed without showing either value.
  EXPECT_EQ(json::parse(masked->predicted_live)["data"]["a"], "++++++++");
  EXPECT_EQ(json::parse(masked->normalized_live)["data"]["a"], "++++++++++++");

  auto no_runner = ServerSideDiff(config, Live(), {});
  ASSERT_FALSE(no_runner);
  EXPECT_EQ(no_runner.error().message(), "serverSideDiff error: serverSideDryRunner is null");
}

// The structs the current release owns whole, each in an object that holds one, with the path
// of its field in the managed fields.
struct AtomicStruct {
  std::string type;
  // Kept as text: the kubectl test compares these texts so that an object shared by several rows
  // is applied just once.
  std::string object;
  // Steps as FieldsV1 writes them: `f:` and a field name, or `k:` and the JSON of a list item's
  // key.
  std::vector<std::string> path;
};

// Built on the first call and returned by reference, so both tests walk the same rows. A new row
// needs an object that holds the struct, the path to it, and a kind that the fake server serves or
// the kubectl test registers.
const std::vector<AtomicStruct>& AtomicStructs() {
  // One Pod holds six of the structs, each at a place of its own: four env sources on container
  // `c`, a volume's secret reference and the node affinity.
  static const std::string kPod = R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p",
    "namespace":"default"},"spec":{"containers":[{"name":"c","image":"i","env":[
      {"name":"A","valueFrom":{"configMapKeyRef":{"name":"cm","key":"a"}}},
      {"name":"B","valueFrom":{"secretKeyRef":{"name":"s","key":"b"}}},
      {"name":"C","valueFrom":{"fieldRef":{"apiVersion":"v1","fieldPath":"metadata.name"}}},
      {"name":"D","valueFrom":{"resourceFieldRef":{"resource":"limits.cpu"}}}]}],
    "volumes":[{"name":"v","csi":{"driver":"d","nodePublishSecretRef":{"name":"s"}}}],
    "affinity":{"nodeAffinity":{"requiredDuringSchedulingIgnoredDuringExecution":
      {"nodeSelectorTerms":[{"matchExpressions":[{"key":"k","operator":"In","values":["a"]}]}]}}}}})";
  static const std::string kPolicy = R"({"apiVersion":"admissionregistration.k8s.io/v1",
    "kind":"ValidatingAdmissionPolicy","metadata":{"name":"vap"},"spec":{
    "paramKind":{"apiVersion":"v1","kind":"ConfigMap"},"matchConstraints":{
      "matchPolicy":"Equivalent"},"validations":[{"expression":"true"}]}})";
  // Path to one env variable's source in the Pod above. `env("A", "f:configMapKeyRef")` gives
  // f:spec, f:containers, k:{"name":"c"}, f:env, k:{"name":"A"}, f:valueFrom, f:configMapKeyRef.
  // The `k:` steps are looked up as text, so an extra space in one would break the match.
  auto env = [](const char* name, const char* field) {
    return std::vector<std::string>{"f:spec",
                                    "f:containers",
                                    R"(k:{"name":"c"})",
                                    "f:env",
                                    std::string(R"(k:{"name":")") + name + R"("})",
                                    "f:valueFrom",
                                    field};
  };
  static const std::vector<AtomicStruct> kCases = {
      {"io.k8s.apimachinery.pkg.apis.meta.v1.LabelSelector",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web",
         "namespace":"default"},"spec":{"selector":{"matchLabels":{"app":"web"}},"template":{
         "metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"web",
         "image":"nginx"}]}}}})",
       {"f:spec", "f:selector"}},
      {"io.k8s.api.core.v1.ConfigMapKeySelector", kPod, env("A", "f:configMapKeyRef")},
      {"io.k8s.api.core.v1.SecretKeySelector", kPod, env("B", "f:secretKeyRef")},
      {"io.k8s.api.core.v1.ObjectFieldSelector", kPod, env("C", "f:fieldRef")},
      {"io.k8s.api.core.v1.ResourceFieldSelector", kPod, env("D", "f:resourceFieldRef")},
      {"io.k8s.api.core.v1.LocalObjectReference",
       kPod,
       {"f:spec", "f:volumes", R"(k:{"name":"v"})", "f:csi", "f:nodePublishSecretRef"}},
      {"io.k8s.api.core.v1.NodeSelector",
       kPod,
       {"f:spec", "f:affinity", "f:nodeAffinity",
        "f:requiredDuringSchedulingIgnoredDuringExecution"}},
      {"io.k8s.api.core.v1.ObjectReference",
       R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e","namespace":"default"},
         "involvedObject":{"kind":"Pod","name":"p","namespace":"default"}})",
       {"f:involvedObject"}},
      {"io.k8s.api.core.v1.SecretReference",
       R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{"name":"pv"},"spec":{
         "capacity":{"storage":"1Gi"},"accessModes":["ReadWriteOnce"],"csi":{"driver":"d",
         "volumeHandle":"h","nodePublishSecretRef":{"name":"s","namespace":"n"}}}})",
       {"f:spec", "f:csi", "f:nodePublishSecretRef"}},
      {"io.k8s.api.core.v1.TypedLocalObjectReference",
       R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"pvc",
         "namespace":"default"},"spec":{"accessModes":["ReadWriteOnce"],"resources":{
         "requests":{"storage":"1Gi"}},"dataSource":{"apiGroup":"snapshot.storage.k8s.io",
         "kind":"VolumeSnapshot","name":"snap"}}})",
       {"f:spec", "f:dataSource"}},
      {"io.k8s.api.core.v1.ScopeSelector",
       R"({"apiVersion":"v1","kind":"ResourceQuota","metadata":{"name":"q",
         "namespace":"default"},"spec":{"scopeSelector":{"matchExpressions":[
         {"scopeName":"PriorityClass","operator":"In","values":["high"]}]}}})",
       {"f:spec", "f:scopeSelector"}},
      {"io.k8s.api.rbac.v1.RoleRef",
       R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding","metadata":{
         "name":"rb","namespace":"default"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io",
         "kind":"Role","name":"r"},"subjects":[{"kind":"User","name":"u"}]})",
       {"f:roleRef"}},
      {"io.k8s.api.admissionregistration.v1.ParamKind", kPolicy, {"f:spec", "f:paramKind"}},
      {"io.k8s.api.admissionregistration.v1.MatchResources",
       kPolicy,
       {"f:spec", "f:matchConstraints"}},
      {"io.k8s.api.admissionregistration.v1.ParamRef",
       R"({"apiVersion":"admissionregistration.k8s.io/v1",
         "kind":"ValidatingAdmissionPolicyBinding","metadata":{"name":"b"},"spec":{
         "policyName":"vap","paramRef":{"name":"cfg","namespace":"default"},
         "validationActions":["Deny"]}})",
       {"f:spec", "f:paramRef"}},
  };
  return kCases;
}

// The managed fields of one manager that owns just the field at `path`, as a nested object.
json OwnedAt(const std::vector<std::string>& path) {
  // An empty object at the end of a path means that the field is owned with everything in it,
  // which is how an atomic struct has to appear.
  json fields = json::object();
  // Wraps from the last step outwards: for `f:spec`, `f:selector` it makes {"f:selector":{}} and
  // then {"f:spec":{"f:selector":{}}}. The double braces matter, since json{*it, fields} would
  // give an array of two.
  for (auto it = path.rbegin(); it != path.rend(); ++it) fields = json{{*it, fields}};
  return fields;
}

// An object applied again as it is, by the manager that owns its struct whole, changes nothing:
// the struct stays in the predicted object. (With the struct owned piece by piece instead, the
// apply would drop it, and every comparison would show it as removed.)
TEST(StructuredMergeDiff, AtomicStructsAreOwnedWhole) {
  const json doc = json::parse(scheme::OpenAPIDocument());
  for (const AtomicStruct& c : AtomicStructs()) {
    SCOPED_TRACE(c.type);
    // The diff below uses a parser built from this same document, so the marking is checked first.
    // A definition without it reads as an empty string and fails here.
    EXPECT_EQ(doc["definitions"][c.type].value("x-kubernetes-map-type", ""), "atomic");
    json config = json::parse(c.object);
    json live = config;
    // vuvedu owns the struct and nothing else. The object's remaining fields have no owner, but
    // they are alike in config and live and must not show up as changes either.
    live["metadata"]["managedFields"] = json::array({{{"manager", "vuvedu"},
                                                      {"operation", "Apply"},
                                                      {"apiVersion", config["apiVersion"]},
                                                      {"fieldsType", "FieldsV1"},
                                                      {"fieldsV1", OwnedAt(c.path)}}});
    auto result = StructuredMergeDiff(config, live, Parser().get(), "vuvedu");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->modified) << result->predicted_live << "\n" << result->normalized_live;
    EXPECT_EQ(result->predicted_live, result->normalized_live);
  }
}

// The fake API server records what kubectl applies as the real one does: each struct as one
// field.
TEST(StructuredMergeDiff, TheFakeRecordsAtomicStructsWhole) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  fakekube::Server server;
  // Kinds of the table the fake does not serve by default.
  server.api().Register({.group = "",
                         .version = "v1",
                         .kind = "PersistentVolume",
                         .resource = "persistentvolumes",
                         .namespaced = false});
  server.api().Register(
      {.group = "", .version = "v1", .kind = "ResourceQuota", .resource = "resourcequotas"});
  for (const char* kind : {"ValidatingAdmissionPolicy", "ValidatingAdmissionPolicyBinding"}) {
    std::string resource = std::string(kind) + "s";
    for (char& ch : resource) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    server.api().Register({.group = "admissionregistration.k8s.io",
                           .version = "v1",
                           .kind = kind,
                           .resource = resource,
                           .namespaced = false});
  }
  std::set<std::string> applied;
  for (const AtomicStruct& c : AtomicStructs()) {
    SCOPED_TRACE(c.type);
    json object = json::parse(c.object);
    // insert reports false for a text already seen. The six rows of the Pod thus run kubectl once,
    // and the other five just look at the stored object.
    if (applied.insert(c.object).second) {
      auto run = fakekube::RunKubectl(server, "apply --server-side --field-manager=vuvedu -f -",
                                      object.dump());
      ASSERT_EQ(run.code, 0) << run.output;
    }
    json stored =
        server.api().Get(object["apiVersion"], object["kind"],
                         object["metadata"].value("namespace", ""), object["metadata"]["name"]);
    ASSERT_TRUE(stored.is_object()) << stored.dump();
    const json* fields = nullptr;
    for (const json& entry : stored["metadata"]["managedFields"]) {
      if (entry.value("manager", "") == "vuvedu") fields = &entry["fieldsV1"];
    }
    ASSERT_NE(fields, nullptr) << stored.dump();
    const json* at = fields;
    for (const std::string& step : c.path) {
      // Checked before the step is taken, because `[]` on a const json needs the key to be there.
      // ASSERT ends the whole test, so later rows aren't tried.
      ASSERT_TRUE(at->contains(step)) << step << " in " << fields->dump();
      at = &(*at)[step];
    }
    // Reaching the path isn't enough. A struct recorded piece by piece would have children here,
    // such as `f:matchLabels` under `f:selector`, while one owned whole ends in {}.
    EXPECT_EQ(*at, json::object()) << fields->dump();
  }
}

}  // namespace
}  // namespace vuvedu::engine::diff
