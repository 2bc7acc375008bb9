// The patches and merges of the diff, checked against kubectl: the patch `kubectl apply` sends
// to a (fake) API server for the same last-applied, config and live objects, the result and
// errors of `kubectl patch --local`, and kubectl's typed encoding of objects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/pkg/diff/diff.h"
#include "engine/pkg/diff/normalize.h"
#include "engine/pkg/diff/remove_fields.h"
#include "engine/pkg/utils/kube/scheme/registry.h"
#include "platform/strategicpatch/strategicpatch.h"
#include "test/fakekube/kubectl.h"
#include "test/fakekube/server.h"

namespace vuvedu::engine::diff {
namespace {

using nlohmann::json;

constexpr char kLastApplied[] = "kubectl.kubernetes.io/last-applied-configuration";

json WithLastApplied(json object, const json& last_applied) {
  object["metadata"]["annotations"][kLastApplied] = last_applied.dump();
  return object;
}

// The body of the PATCH request in kubectl's verbose log (logged, quoted, just before the
// request line); null when it sent none.
json SentPatch(const std::string& log) {
  std::istringstream lines(log);
  std::string line;
  std::string body;
  constexpr std::string_view kBody = "\"Request Body\" body=";
  while (std::getline(lines, line)) {
    if (auto at = line.find(kBody); at != std::string::npos) {
      body = line.substr(at + kBody.size());
    } else if (line.find("] PATCH http") != std::string::npos) {
      json text = json::parse(body, nullptr, false);
      if (!text.is_string()) return nullptr;
      return json::parse(text.get<std::string>(), nullptr, false);
    }
  }
  return nullptr;
}

// A patch without the last-applied annotation it carries (kubectl writes that text its own
// way), and without the maps that leaves empty.
json WithoutLastApplied(json patch) {
  if (!patch.contains("metadata")) return patch;
  json& md = patch["metadata"];
  if (md.contains("annotations")) {
    md["annotations"].erase(kLastApplied);
    if (md["annotations"].empty()) md.erase("annotations");
  }
  if (md.empty()) patch.erase("metadata");
  return patch;
}

strategicpatch::PatchMeta MetaOf(const json& object) {
  auto meta = scheme::PatchMetaFor(vuvedu::kube::GroupVersionKindOf(object));
  return meta ? *meta : strategicpatch::PatchMeta();
}

const json kDeploymentBase = json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
  "metadata": {"name": "d", "namespace": "default"},
  "spec": {"selector": {"matchLabels": {"app": "d"}},
    "template": {"metadata": {"labels": {"app": "d"}}, "spec": {"containers": [
      {"name": "log", "image": "a", "ports": [{"containerPort": 80}]}]}}}})");

json Edit(const json& base, const std::string& merge) {
  json out = base;
  out.merge_patch(json::parse(merge));
  return out;
}

// The three-way patch we send equals the one kubectl sends, and the API server's merge of it
// (kubectl's own, locally) equals ours.
TEST(KubectlOracle, ThreeWayPatchMatchesKubectlApply) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  const json service = json::parse(R"({"apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "dns", "namespace": "default"},
    "spec": {"selector": {"app": "dns"}, "ports": [
      {"name": "dns-udp", "port": 53, "protocol": "UDP"},
      {"name": "dns-tcp", "port": 53, "protocol": "TCP"}]}})");
  const json with_volume = Edit(kDeploymentBase, R"({"spec": {"template": {"spec": {
    "volumes": [{"name": "v", "emptyDir": {}}]}}}})");
  // The retainKeys strategy of a Deployment's strategy is in newer schemas only.
  const bool strategy_retains_keys =
      MetaOf(kDeploymentBase).LookupField("spec").value.LookupField("strategy").retain_keys;
  json with_null = kDeploymentBase;
  with_null["spec"]["template"]["spec"]["nodeSelector"] = nullptr;
  struct Case {
    std::string name;
    json last_applied, config, live;
  };
  std::vector<Case> cases = {
      {"a container added ahead of one that lost a field", kDeploymentBase,
       Edit(kDeploymentBase, R"({"spec": {"template": {"spec": {"containers": [
         {"name": "web", "image": "b"}, {"name": "log", "image": "a"}]}}}})"),
       kDeploymentBase},
      {"duplicate merge keys, nothing changed", service, service, service},
      {"duplicate merge keys, the second item changed", service,
       Edit(service, R"({"spec": {"ports": [{"name": "dns-udp", "port": 53, "protocol": "UDP"},
         {"name": "tcp", "port": 53, "protocol": "TCP"}]}})"),
       service},
      {"a null in the config clears what only live has", kDeploymentBase, with_null,
       Edit(kDeploymentBase, R"({"spec": {"template": {"spec": {"nodeSelector": {"a": "b"}}}}})")},
      {"what only live has stays", kDeploymentBase, kDeploymentBase,
       Edit(kDeploymentBase, R"({"spec": {"template": {"spec": {"nodeSelector": {"a": "b"}}}}})")},
      {"a volume source only live has", with_volume, with_volume,
       Edit(with_volume, R"({"spec": {"template": {"spec": {"volumes": [{"name": "v",
         "emptyDir": {}, "configMap": {"name": "c"}}]}}}})")},
      {"strategy type unchanged, live has a rolling update set by someone else",
       Edit(kDeploymentBase, R"({"spec": {"strategy": {"type": "RollingUpdate"}}})"),
       Edit(kDeploymentBase, R"({"spec": {"strategy": {"type": "RollingUpdate"}}})"),
       Edit(kDeploymentBase, R"({"spec": {"strategy": {"type": "RollingUpdate",
         "rollingUpdate": {"maxSurge": 5}}}})")},
      {"strategy type changed", kDeploymentBase,
       Edit(kDeploymentBase, R"({"spec": {"strategy": {"type": "Recreate"}}})"),
       Edit(kDeploymentBase, R"({"spec": {"strategy": {"type": "RollingUpdate",
         "rollingUpdate": {"maxSurge": 5}}}})")},
      {"strategy first set by the config", kDeploymentBase,
       Edit(kDeploymentBase, R"({"spec": {"strategy": {"type": "RollingUpdate"}}})"),
       Edit(kDeploymentBase, R"({"spec": {"strategy": {"type": "RollingUpdate",
         "rollingUpdate": {"maxSurge": 5}}}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.starts_with("strategy") && !strategy_retains_keys) continue;
    fakekube::Server server;
    // Seeded directly: kubectl create would rewrite the last-applied annotation.
    json current = server.api().Create(WithLastApplied(c.live, c.last_applied));
    auto applied = fakekube::RunKubectl(server, "apply -v=8 -f -", c.config.dump());
    ASSERT_EQ(applied.code, 0) << applied.output;
    json want = SentPatch(applied.output);

    json modified = WithLastApplied(c.config, c.config);
    auto got =
        strategicpatch::CreateThreeWayMergePatch(c.last_applied, modified, current, MetaOf(c.live));
    ASSERT_TRUE(got) << got.error().message();
    // With nothing to change kubectl sends no request.
    EXPECT_EQ(WithoutLastApplied(*got).dump(),
              want.is_null() ? "{}" : WithoutLastApplied(want).dump());
  }
}

// Patches kubectl refuses are refused with its message; accepted ones merge as in kubectl.
TEST(KubectlOracle, PatchErrorsMatchKubectl) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  const json object = Edit(kDeploymentBase, R"({"metadata": {"finalizers": ["a"]},
    "spec": {"template": {"spec": {"containers": [{"name": "a", "image": "x"},
      {"name": "b", "image": "y"}]}}}})");
  const std::vector<std::string> patches = {
      R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"b"},{"name":"a"}],
          "containers":[{"name":"a","image":"z"},{"name":"b","image":"q"}]}}}})",
      R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"c"}],
          "containers":[{"name":"b","$patch":"delete"},{"name":"a","image":"z"},
          {"name":"c"}]}}}})",
      R"({"metadata":{"finalizers":["x","y"],"$setElementOrder/finalizers":["y","x"]}})",
      R"({"spec":{"$patch":"merge","x":1}})",
      R"({"spec":{"template":{"spec":{"containers":[{"name":"q"},1.5,true,null]}}}})",
      R"({"metadata":{"finalizers":["b",{"x":1}]}})",
      // Accepted: deletions are not ordered, and items the order lacks may be left out.
      R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"c"},{"name":"b"}],
          "containers":[{"name":"a","$patch":"delete"},{"name":"c","image":"c"}]}}}})",
  };
  fakekube::Server server;
  for (const std::string& text : patches) {
    SCOPED_TRACE(text);
    json patch = json::parse(text);
    auto run = fakekube::RunKubectl(
        server, "patch --local -f - --type strategic -o json -p '" + patch.dump() + "'",
        object.dump());
    auto ours = strategicpatch::StrategicMergePatch(object, patch, MetaOf(object));
    if (run.code != 0) {
      ASSERT_FALSE(ours) << ours->dump();
      EXPECT_EQ("error: " + ours.error().message() + "\n", run.output);
    } else {
      ASSERT_TRUE(ours) << ours.error().message();
      EXPECT_EQ(ours->dump(), json::parse(run.output).dump());
    }
  }
}

// Remarshalling writes what kubectl's typed encoding writes, for the keys the object has.
TEST(KubectlOracle, RemarshalMatchesTypedEncoding) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  const json pod = json::parse(R"({"apiVersion": "v1", "kind": "Pod",
    "metadata": {"name": "p", "labels": {}, "annotations": {}},
    "spec": {"nodeSelector": {}, "serviceAccountName": "sa", "containers": [{"name": "a",
      "args": [], "command": [], "image": "",
      "ports": [{"containerPort": 80, "name": "", "hostPort": 0}],
      "env": [{"name": "E", "value": ""}],
      "resources": {"limits": {"cpu": "+1", "memory": "1E3", "big": "8Ei", "half": "0.5",
        "k": "1000", "zero": "-0", "spelled": "05"}}}]}})");
  fakekube::Server server;
  auto run = fakekube::RunKubectl(server, "set serviceaccount --local -f - sa -o json", pod.dump());
  ASSERT_EQ(run.code, 0) << run.output;
  json want = RemoveMapFields(pod, json::parse(run.output));
  EXPECT_EQ(Remarshal(pod, ApplyOptions({})).dump(), want.dump());

  const json service = json::parse(R"({"apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "s"}, "spec": {"selector": {"a": "b"}, "externalIPs": [],
      "clusterIP": "", "ports": [{"name": "", "port": 80, "nodePort": 0, "protocol": "",
      "targetPort": 0}]}})");
  run = fakekube::RunKubectl(server, "set selector --local -f - a=b -o json", service.dump());
  ASSERT_EQ(run.code, 0) << run.output;
  want = RemoveMapFields(service, json::parse(run.output));
  EXPECT_EQ(Remarshal(service, ApplyOptions({})).dump(), want.dump());
}

// The faults as a diff shows them.
TEST(KubectlOracle, DiffShowsWhatApplyChanges) {
  auto live_of = [](json object) { return WithLastApplied(object, object); };
  const json service = json::parse(R"({"apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "dns", "namespace": "default"},
    "spec": {"ports": [{"port": 53, "protocol": "UDP"}, {"port": 53, "protocol": "TCP"}]}})");
  const json role = json::parse(R"({"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "Role",
    "metadata": {"name": "r", "namespace": "default"},
    "rules": [{"apiGroups": [""], "resources": ["pods"], "verbs": ["get"]}]})");
  struct Case {
    std::string name;
    json config, live;
    bool modified;
  };
  std::vector<Case> cases = {
      {"duplicate merge keys unchanged", service, live_of(service), false},
      {"rules emptied in the config", Edit(role, R"({"rules": []})"), live_of(role), true},
      {"an empty list the typed API leaves out",
       Edit(kDeploymentBase, R"({"spec": {"template": {"spec": {"containers": [
         {"name": "log", "image": "a", "env": [], "ports": [{"containerPort": 80}]}]}}}})"),
       live_of(kDeploymentBase), false},
      {"a container added ahead of one that lost a field",
       Edit(kDeploymentBase, R"({"spec": {"template": {"spec": {"containers": [
         {"name": "web", "image": "b"}, {"name": "log", "image": "a"}]}}}})"),
       live_of(kDeploymentBase), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Diff(c.config, c.live, {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->modified, c.modified) << result->predicted_live;
  }
  // The predicted Service keeps both ports as they are.
  auto result = Diff(service, live_of(service), {});
  ASSERT_TRUE(result);
  json predicted = json::parse(result->predicted_live);
  EXPECT_EQ(predicted["spec"]["ports"][0]["protocol"], "UDP");
  EXPECT_EQ(predicted["spec"]["ports"][1]["protocol"], "TCP");
}

}  // namespace
}  // namespace vuvedu::engine::diff
