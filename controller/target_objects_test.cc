#include "controller/target_objects.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller/state.h"
#include "platform/kube/object.h"

namespace vuvedu::controller {
namespace {

using nlohmann::json;

json Obj(const std::string& api, const std::string& kind, const std::string& ns,
         const std::string& name) {
  json o = {{"apiVersion", api}, {"kind", kind}, {"metadata", json::object()}};
  if (!name.empty()) o["metadata"]["name"] = name;
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

// ConfigMaps and Jobs are namespaced, Namespaces and ClusterRoles are not, anything else is
// unknown (an error).
struct Provider : engine::kube::ResourceInfoProvider {
  errors::Result<bool> IsNamespaced(const kube::GroupKind& gk) const override {
    if (gk.kind == "ConfigMap" || gk.kind == "Job") return true;
    if (gk.kind == "Namespace" || gk.kind == "ClusterRole") return false;
    return errors::Fail("unknown kind");
  }
};

TEST(DeduplicateTargetObjectsTest, KeepsTheLastOfEachKeyInItsNamespace) {
  auto first = Obj("v1", "ConfigMap", "", "settings");
  first["data"] = {{"v", "1"}};
  auto second = Obj("v1", "ConfigMap", "app", "settings");
  second["data"] = {{"v", "2"}};
  json job_a = Obj("batch/v1", "Job", "app", "");
  job_a["metadata"]["generateName"] = "migrate-";
  json job_b = job_a;
  auto out = DeduplicateTargetObjects(
      "app",
      {first, second, Obj("v1", "Namespace", "x", "app"), nullptr, job_a, job_b,
       Obj("example.com/v1", "Widget", "", "w"), Obj("example.com/v1", "Widget", "other", "v")},
      Provider());

  ASSERT_EQ(out.objects.size(), 6u);
  // Both copies of the ConfigMap name one key once the first got the namespace: the later wins.
  EXPECT_EQ(out.objects[0]["data"]["v"], "2");
  ASSERT_EQ(out.conditions.size(), 1u);
  EXPECT_EQ(out.conditions[0].type, "RepeatedResourceWarning");
  EXPECT_EQ(out.conditions[0].message,
            "Resource /ConfigMap/app/settings appeared 2 times among application resources.");
  EXPECT_TRUE(out.conditions[0].last_transition_time.has_value());
  // Cluster-scoped kinds lose their namespace.
  EXPECT_FALSE(out.objects[1]["metadata"].contains("namespace"));
  // Objects with only a generate-name are keyed by it and their index: both stay.
  EXPECT_EQ(out.objects[2]["metadata"]["generateName"], "migrate-");
  EXPECT_EQ(out.objects[3]["metadata"]["generateName"], "migrate-");
  // A kind the provider cannot place gets or keeps a namespace.
  EXPECT_EQ(kube::NamespaceOf(out.objects[4]), "app");
  EXPECT_EQ(kube::NamespaceOf(out.objects[5]), "other");
}

TEST(DeduplicateTargetObjectsTest, TheStubProviderTakesEveryNamespaceAway) {
  auto out = DeduplicateTargetObjects(
      "app", {Obj("v1", "ConfigMap", "", "a"), Obj("v1", "ConfigMap", "b", "b")},
      resourceInfoProviderStub());
  ASSERT_EQ(out.objects.size(), 2u);
  for (const auto& o : out.objects) EXPECT_EQ(kube::NamespaceOf(o), "") << o.dump();
  EXPECT_TRUE(out.conditions.empty());
}

TEST(NormalizeClusterScopeTrackingTest, TracksClusterScopedObjectsWithoutANamespace) {
  std::vector<json> objs = {Obj("rbac.authorization.k8s.io/v1", "ClusterRole", "app", "reader"),
                            Obj("v1", "ConfigMap", "app", "cm"), nullptr,
                            Obj("v1", "Namespace", "", "plain"),
                            Obj("v1", "Namespace", "app", "team")};
  std::vector<std::string> tracked;
  auto st = normalizeClusterScopeTracking(objs, Provider(), [&](json& obj) -> errors::Status {
    tracked.push_back(kube::NameOf(obj));
    kube::MutableMetadata(obj)["labels"]["app.kubernetes.io/instance"] = "guestbook";
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  // Walked from the last object; only cluster-scoped objects that had a namespace are tracked.
  EXPECT_EQ(tracked, (std::vector<std::string>{"team", "reader"}));
  EXPECT_FALSE(objs[0]["metadata"].contains("namespace"));
  EXPECT_EQ(objs[0]["metadata"]["labels"]["app.kubernetes.io/instance"], "guestbook");
  EXPECT_EQ(kube::NamespaceOf(objs[1]), "app");
  EXPECT_FALSE(objs[3]["metadata"].contains("labels"));

  // A failing writer stops the walk; objects before the failing one keep their namespace.
  std::vector<json> again = {Obj("v1", "Namespace", "app", "first"),
                             Obj("v1", "Namespace", "app", "second")};
  st = normalizeClusterScopeTracking(
      again, Provider(), [](json&) -> errors::Status { return errors::Fail("label too long"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "failed to set app instance label on cluster-scoped resource /v1, Kind=Namespace/second: "
      "label too long");
  EXPECT_EQ(kube::NamespaceOf(again[0]), "app");
}

}  // namespace
}  // namespace vuvedu::controller
