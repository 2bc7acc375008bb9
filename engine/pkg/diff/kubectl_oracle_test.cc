// The patches and merges of the diff, checked against kubectl: the patch `kubectl apply` sends
// to a (fake) API server for the same last-applied, config and live objects, the result and
// errors of `kubectl patch --local`, and kubectl's typed encoding of objects. Besides the
// cases below, random cases over the merged lists and maps of built-in kinds (merge keys,
// duplicate keys, nulls, retained keys, directives, reordering) are drawn with a fixed seed;
// kubectl runs once per batch of objects, so that they stay cheap.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "engine/pkg/diff/diff.h"
#include "engine/pkg/diff/last_applied.h"
#include "engine/pkg/diff/normalize.h"
#include "engine/pkg/diff/remove_fields.h"
#include "engine/pkg/diff/test_objects.h"
#include "engine/pkg/utils/kube/scheme/registry.h"
#include "platform/strategicpatch/strategicpatch.h"
#include "test/fakekube/kubectl.h"
#include "test/fakekube/server.h"

namespace vuvedu::engine::diff {
namespace {

using nlohmann::json;

using testing::WithLastApplied;

// A patch without the last-applied annotation it carries (kubectl writes that text its own
// way), and without the maps that leaves empty.
json WithoutLastApplied(json patch) {
  if (!patch.contains("metadata")) return patch;
  json& md = patch["metadata"];
  if (md.contains("annotations")) {
    md["annotations"].erase(std::string(kLastAppliedConfigAnnotation));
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
    fakekube::Server server;
    // Seeded directly: kubectl create would rewrite the last-applied annotation.
    json current = server.api().Create(WithLastApplied(c.live, c.last_applied));
    auto applied = fakekube::RunKubectl(server, "apply -v=8 -f -", c.config.dump());
    ASSERT_EQ(applied.code, 0) << applied.output;
    std::map<std::string, json> sent = fakekube::SentPatches(applied.output);
    json want = sent.empty() ? json() : sent.begin()->second;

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
      // Accepted, ordered as kubectl orders them: with a deletion, new items follow the kept
      // ones; without, they go ahead.
      R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"z"}],
          "containers":[{"name":"z"},{"name":"a","$patch":"delete"}]}}}})",
      R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"z"}],
          "containers":[{"name":"z"}]}}}})",
      // Values the object lacks: nulls and directives take effect in a list or map it lacks, an
      // item new to a list it has is stored as the patch gives it.
      R"({"spec":{"template":{"spec":{"nodeSelector":{"a":null,"b":"c"}}}}})",
      R"({"spec":{"template":{"spec":{"affinity":{"nodeAffinity":{"$patch":"replace","x":1},
          "podAffinity":{"$patch":"delete"}}}}}})",
      R"({"spec":{"strategy":{"$retainKeys":["type"],"type":"Recreate","x":null},
          "template":{"spec":{"containers":[{"name":"a","lifecycle":{"$retainKeys":["a"],
          "b":1}}]}}}})",
      // Retained keys of a map the object has: the patch may only name those.
      R"({"spec":{"template":{"spec":{"containers":[{"name":"a","$retainKeys":["name","image"],
          "image":"z"}]}}}})",
      R"({"spec":{"template":{"spec":{"containers":[{"name":"a","$retainKeys":["name"],
          "image":"z"}]}}}})",
      R"({"spec":{"template":{"spec":{"containers":[{"name":"a","$retainKeys":"name"}]}}}})",
      R"({"spec":{"template":{"spec":{"containers":[{"name":"a","env":[{"name":"E","value":"1",
          "valueFrom":null}]}]}}}})",
      R"({"spec":{"template":{"spec":{"containers":[{"name":"a","resources":{"limits":{
          "cpu":null,"m":"1"}}}]}}}})",
      R"({"spec":{"template":{"spec":{"containers":[{"name":"c3",
          "$setElementOrder/env":[{"name":"E3"}],"env":[{"name":"E3","value":"1"},
          {"$patch":"delete","name":"E1"}],"ports":null,"resources":{"limits":{"cpu":null,
          "memory":"1"}}}]}}}})",
      R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"a"},{"name":"c3"}],
          "containers":[{"name":"c3","env":[{"name":"E3","value":"1"},{"$patch":"delete",
          "name":"E1"}],"ports":null},{"$patch":"delete","name":"b"}]}}}})",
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

constexpr uint32_t kSeed = 20261218;

// Makes random objects of a few built-in kinds from small pools of names and values, so that
// two objects often share items and keys.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  bool Chance(int percent) { return Int(0, 99) < percent; }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[static_cast<size_t>(Int(0, static_cast<int>(from.size()) - 1))];
  }
  // A random selection of `from` in random order.
  std::vector<std::string> Some(std::vector<std::string> from, int min = 0) {
    std::shuffle(from.begin(), from.end(), rng_);
    from.resize(static_cast<size_t>(Int(min, static_cast<int>(from.size()))));
    return from;
  }

  json Labels() {
    json out = json::object();
    for (const auto& k : Some({"a", "b", "c"})) out[k] = Pick<std::string>({"x", "y"});
    return out;
  }

  json Container(const std::string& name) {
    json c = {{"name", name}, {"image", Pick<std::string>({"i1", "i2"})}};
    if (Chance(50)) {
      json env = json::array();
      for (const auto& e : Some({"E1", "E2", "E3"})) {
        env.push_back({{"name", e}, {"value", Pick<std::string>({"1", "2"})}});
      }
      c["env"] = env;
    }
    if (Chance(40)) {
      json ports = json::array();
      for (const auto& p : Some({"80", "81", "82"})) {
        json port = {{"containerPort", std::stoi(p)}};
        if (Chance(30)) port["name"] = "p" + p;
        ports.push_back(port);
      }
      c["ports"] = ports;
    }
    if (Chance(30)) c["args"] = Some({"x", "y", "z"});
    return c;
  }

  json Deployment(const std::string& name) {
    json spec = json::object();
    json containers = json::array();
    for (const auto& n : Some({"c1", "c2", "c3"}, 1)) containers.push_back(Container(n));
    spec["containers"] = containers;
    if (Chance(40)) {
      json volume = {{"name", "v"}};
      if (Chance(50)) {
        volume["emptyDir"] = json::object();
      } else {
        volume["configMap"] = {{"name", Pick<std::string>({"m1", "m2"})}};
      }
      spec["volumes"] = json::array({volume});
    }
    if (Chance(30)) spec["nodeSelector"] = Labels();
    json md = {{"name", name}, {"namespace", "default"}};
    json out = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}};
    if (Chance(40)) out["spec"]["strategy"] = Strategy();
    if (Chance(50)) md["labels"] = Labels();
    if (Chance(30)) md["finalizers"] = Some({"f1", "f2", "f3"});
    out["metadata"] = md;
    out["spec"]["selector"]["matchLabels"]["app"] = name;
    out["spec"]["template"]["metadata"]["labels"]["app"] = name;
    out["spec"]["template"]["spec"] = spec;
    return out;
  }

  // A Deployment's strategy: its patches retain only the keys they name.
  json Strategy() {
    const int kind = Int(0, 2);
    if (kind == 0) return {{"type", "Recreate"}};
    json out = {{"type", "RollingUpdate"}};
    if (kind == 2) {
      out["rollingUpdate"]["maxSurge"] = Pick<int>({1, 2});
      if (Chance(50)) out["rollingUpdate"]["maxUnavailable"] = 0;
    }
    return out;
  }

  json Service(const std::string& name) {
    json ports = json::array();
    for (const auto& p : Some({"53/UDP", "53/TCP", "80/TCP"}, 1)) {
      json port = {{"port", std::stoi(p.substr(0, p.find('/')))},
                   {"protocol", p.substr(p.find('/') + 1)}};
      if (Chance(50)) port["name"] = Pick<std::string>({"n1", "n2"});
      ports.push_back(port);
    }
    json spec = {{"ports", ports}};
    if (Chance(50)) spec["selector"] = Labels();
    return {{"apiVersion", "v1"},
            {"kind", "Service"},
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"spec", spec}};
  }

  json Object(const std::string& name) { return Chance(75) ? Deployment(name) : Service(name); }

  // The same object with some parts drawn again, as a config edit or a change by someone
  // else would leave it.
  json Mutate(const json& object) {
    json fresh = object["kind"] == "Service" ? Service(object["metadata"]["name"])
                                             : Deployment(object["metadata"]["name"]);
    json out = object;
    if (object["kind"] == "Service") {
      if (Chance(50)) out["spec"]["ports"] = fresh["spec"]["ports"];
      if (Chance(30)) out["spec"]["selector"] = fresh["spec"].value("selector", json::object());
      return out;
    }
    json& spec = out["spec"]["template"]["spec"];
    const json& fspec = fresh["spec"]["template"]["spec"];
    if (Chance(50)) {
      // Edit containers one by one, keeping some as they were.
      json containers = json::array();
      for (const json& c : spec["containers"]) {
        if (Chance(20)) continue;
        containers.push_back(Chance(50) ? c : Container(c["name"]));
      }
      if (Chance(40))
        containers.insert(containers.begin() + Int(0, containers.size()),
                          Container(Pick<std::string>({"c4", "c5"})));
      if (containers.empty()) containers = fspec["containers"];
      spec["containers"] = containers;
    }
    if (Chance(30)) {
      if (Chance(70)) {
        out["spec"]["strategy"] = Strategy();
      } else {
        out["spec"].erase("strategy");
      }
    }
    for (const char* key : {"volumes", "nodeSelector"}) {
      if (!Chance(30)) continue;
      if (fspec.contains(key)) {
        spec[key] = fspec[key];
      } else {
        spec.erase(key);
      }
    }
    for (const char* key : {"labels", "finalizers"}) {
      if (!Chance(30)) continue;
      if (fresh["metadata"].contains(key)) {
        out["metadata"][key] = fresh["metadata"][key];
      } else {
        out["metadata"].erase(key);
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

json List(const std::vector<json>& items) {
  return {{"apiVersion", "v1"}, {"kind", "List"}, {"items", items}};
}

// The objects kubectl printed: one JSON document after another, or a List.
std::vector<json> Items(const std::string& output) {
  std::vector<json> out;
  std::istringstream in(output);
  try {
    while ((in >> std::ws).peek() != EOF) {
      json item;
      in >> item;
      if (item.value("kind", "") == "List") {
        for (json& i : item["items"]) out.push_back(std::move(i));
      } else {
        out.push_back(std::move(item));
      }
    }
  } catch (const json::exception&) {
    return {};
  }
  return out;
}

// An object as the API server stores it: decoded into its kind, which drops nulls and keys the
// kind does not have. kubectl's local merge copies a list item the object lacks as the patch
// gives it, directives and nulls included; the server's decoding removes them again.
json Typed(const json& object) {
  auto typed = scheme::Decode(object);
  return typed ? *typed : object;
}

// A Service whose ports repeat a port number.
bool HasDuplicateKeys(const json& object) {
  if (object.value("kind", "") != "Service") return false;
  std::set<int> seen;
  for (const json& port : object["spec"].value("ports", json::array())) {
    if (!seen.insert(port.value("port", 0)).second) return true;
  }
  return false;
}

TEST(KubectlGenerated, ThreeWayPatchesMatchKubectlApply) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Generator gen(kSeed);
  constexpr int kBatches = 4, kPerBatch = 50;
  int compared = 0, identical = 0, undecided = 0, ambiguous = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    fakekube::Server server;
    std::vector<json> configs;
    std::map<std::string, std::pair<json, json>> cases;  // name: last-applied, stored live
    for (int i = 0; i < kPerBatch; ++i) {
      std::string name = "o" + std::to_string(i);
      json last_applied = gen.Object(name);
      json config = gen.Chance(80) ? gen.Mutate(last_applied) : last_applied;
      if (gen.Chance(15) && config["kind"] == "Deployment") {
        config["spec"]["template"]["spec"]["nodeSelector"] = nullptr;
      }
      json live = gen.Chance(70) ? gen.Mutate(last_applied) : last_applied;
      live["metadata"]["annotations"][std::string(kLastAppliedConfigAnnotation)] =
          last_applied.dump();
      json stored = server.api().Create(live);
      ASSERT_TRUE(stored.contains("metadata")) << stored.dump();
      cases[name] = {last_applied, stored};
      configs.push_back(config);
    }
    auto applied = fakekube::RunKubectl(server, "apply -v=9 -f -", List(configs).dump());
    std::map<std::string, json> sent = fakekube::SentPatches(applied.output);
    // Objects kubectl could not make a patch for.
    std::set<std::string> refused;
    for (size_t at = 0; (at = applied.output.find("\nName: \"", at)) != std::string::npos;) {
      at += 8;
      refused.insert(applied.output.substr(at, applied.output.find('"', at) - at));
    }
    EXPECT_EQ(applied.code == 0, refused.empty()) << applied.output;
    for (size_t i = 0; i < configs.size(); ++i) {
      const json& config = configs[i];
      std::string name = config["metadata"]["name"];
      const auto& [last_applied, live] = cases[name];
      SCOPED_TRACE("batch " + std::to_string(batch) + " " + name + "\nlast-applied " +
                   last_applied.dump() + "\nconfig " + config.dump() + "\nlive " + live.dump());
      if (refused.contains(name)) {
        // kubectl's own patch for repeated merge keys breaks its own order rule.
        EXPECT_TRUE(HasDuplicateKeys(config)) << applied.output;
        ++undecided;
        continue;
      }
      json modified = config;
      modified["metadata"]["annotations"][std::string(kLastAppliedConfigAnnotation)] =
          config.dump();
      auto patch =
          strategicpatch::CreateThreeWayMergePatch(last_applied, modified, live, MetaOf(config));
      ASSERT_TRUE(patch) << patch.error().message();
      auto sent_patch = sent.find(name);
      json want = sent_patch == sent.end() ? json::object() : sent_patch->second;
      ++compared;
      if (WithoutLastApplied(*patch) == WithoutLastApplied(want)) ++identical;
      // Whatever the case, the API server accepts the patch we send.
      EXPECT_TRUE(strategicpatch::StrategicMergePatch(live, *patch, MetaOf(config)).has_value())
          << patch->dump();
      // Lists whose merge key repeats: the receiver merges every patch item of a key into the
      // first item with that key, and a deletion of a key removes every item with it, so a patch
      // cannot name one of such items. kubectl pairs them by an order of its own that its
      // patches do not keep consistently (one it refuses itself, above); these are counted.
      if (HasDuplicateKeys(config) || HasDuplicateKeys(live) || HasDuplicateKeys(last_applied)) {
        if (WithoutLastApplied(*patch) != WithoutLastApplied(want)) ++ambiguous;
        continue;
      }
      EXPECT_EQ(WithoutLastApplied(*patch).dump(), WithoutLastApplied(want).dump());
      // And both leave the object the server stores the same.
      auto ours = strategicpatch::StrategicMergePatch(live, *patch, MetaOf(config));
      auto theirs = strategicpatch::StrategicMergePatch(live, want, MetaOf(config));
      ASSERT_TRUE(ours) << ours.error().message();
      ASSERT_TRUE(theirs) << theirs.error().message();
      EXPECT_EQ(Typed(WithoutLastApplied(*ours)).dump(), Typed(WithoutLastApplied(*theirs)).dump())
          << "ours " << patch->dump() << "\nkubectl's " << want.dump();
    }
  }
  EXPECT_EQ(compared + undecided, kBatches * kPerBatch);
  // Patches identical to kubectl's, byte for byte (apart from the annotation).
  std::printf(
      "three-way patches identical to kubectl's: %d of %d; %d that kubectl refused; %d with "
      "repeated merge keys\n",
      identical, compared, undecided, ambiguous);
  EXPECT_EQ(identical + ambiguous, compared);
}

TEST(KubectlGenerated, PatchesApplyAsInKubectl) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Generator gen(kSeed + 1);
  fakekube::Server server;
  constexpr int kPatches = 30, kObjects = 8;
  for (int p = 0; p < kPatches; ++p) {
    // A two-way patch between two objects of one kind, sometimes with a list replaced whole.
    json from = gen.Deployment("d"), to = gen.Mutate(from);
    if (gen.Chance(30)) {
      from = gen.Service("d");
      to = gen.Mutate(from);
    }
    auto made = strategicpatch::CreateTwoWayMergePatch(from, to, MetaOf(from));
    ASSERT_TRUE(made) << made.error().message();
    json patch = *made;
    if (from["kind"] == "Deployment" && gen.Chance(20)) {
      json& spec = patch["spec"]["template"]["spec"];
      spec["containers"] =
          json::array({{{"$patch", "replace"}}, to["spec"]["template"]["spec"]["containers"][0]});
      spec.erase("$setElementOrder/containers");
    }
    std::vector<json> objects;
    for (int i = 0; i < kObjects; ++i) {
      json object = from["kind"] == "Service" ? gen.Service("o" + std::to_string(i))
                                              : gen.Deployment("o" + std::to_string(i));
      objects.push_back(object);
    }
    const std::string command =
        "patch --local -f - --type strategic -o json -p '" + patch.dump() + "'";
    SCOPED_TRACE("patch " + patch.dump());
    auto run = fakekube::RunKubectl(server, command, List(objects).dump());
    std::vector<json> want = Items(run.output);
    for (size_t i = 0; i < objects.size(); ++i) {
      SCOPED_TRACE("object " + objects[i].dump());
      auto ours = strategicpatch::StrategicMergePatch(objects[i], patch, MetaOf(objects[i]));
      if (run.code != 0) {
        // kubectl stops at the first object it refuses: each object on its own.
        auto one = fakekube::RunKubectl(server, command, objects[i].dump());
        if (one.code != 0) {
          ASSERT_FALSE(ours) << one.output;
          EXPECT_EQ("error: " + ours.error().message() + "\n", one.output);
          continue;
        }
        ASSERT_TRUE(ours) << ours.error().message();
        EXPECT_EQ(Typed(*ours).dump(), Typed(json::parse(one.output)).dump());
        continue;
      }
      ASSERT_TRUE(ours) << ours.error().message();
      ASSERT_EQ(want.size(), objects.size()) << run.output;
      EXPECT_EQ(Typed(*ours).dump(), Typed(want[i]).dump());
    }
  }
}

TEST(KubectlGenerated, RemarshalMatchesTypedEncoding) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Generator gen(kSeed + 2);
  const std::vector<std::string> quantities = {"+1", "1E3",   "8Ei",  "0.5",    "1000",
                                               "05", "1.0",   "100m", "1024Ki", "1e0",
                                               "-0", "1.5Gi", "12e6"};
  std::vector<json> objects;
  for (int i = 0; i < 60; ++i) {
    json d = gen.Deployment("o" + std::to_string(i));
    json& spec = d["spec"]["template"]["spec"];
    spec["serviceAccountName"] = "sa";
    // Manifests written by kubectl carry the empty creation times it prints.
    if (gen.Chance(50)) d["spec"]["template"]["metadata"]["creationTimestamp"] = nullptr;
    if (gen.Chance(20)) d["metadata"]["creationTimestamp"] = nullptr;
    if (gen.Chance(30)) spec["nodeSelector"] = json::object();
    if (gen.Chance(30)) d["metadata"]["labels"] = json::object();
    for (json& c : spec["containers"]) {
      for (const char* list : {"env", "args", "command"}) {
        if (gen.Chance(20)) c[list] = json::array();
      }
      if (gen.Chance(20)) c["image"] = "";
      if (c.contains("ports")) {
        for (json& port : c["ports"]) {
          if (gen.Chance(30)) port["name"] = "";
          if (gen.Chance(30)) port["hostPort"] = 0;
        }
      }
      if (gen.Chance(50)) {
        c["resources"]["limits"]["cpu"] = gen.Pick(quantities);
        c["resources"]["requests"]["memory"] = gen.Pick(quantities);
      }
    }
    objects.push_back(d);
  }
  fakekube::Server server;
  auto run = fakekube::RunKubectl(server, "set serviceaccount --local -f - sa -o json",
                                  List(objects).dump());
  ASSERT_EQ(run.code, 0) << run.output;
  std::vector<json> typed = Items(run.output);
  ASSERT_EQ(typed.size(), objects.size());
  Options options = ApplyOptions({});
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(objects[i].dump());
    EXPECT_EQ(Remarshal(objects[i], options).dump(), RemoveMapFields(objects[i], typed[i]).dump());
  }
}

}  // namespace
}  // namespace vuvedu::engine::diff
