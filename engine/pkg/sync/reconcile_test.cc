/*
 * Runs one pass of Reconcile over mixed targets and live objects and checks the pairing by
 * position. A stub provider decides which kinds are namespaced, and Obj builds minimal objects for
 * both sides. Distinct uids let the assertions tell which live object landed in a slot, while one
 * uid shared by two entries sets up the duplicate case.
 */
#include "engine/pkg/sync/reconcile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vuvedu::engine::sync {
namespace {

using nlohmann::json;

// The kind "Broken" returns an error, which leaves its scope unknown to Reconcile; other kinds
// except ClusterRole count as namespaced.
class Provider : public kube::ResourceInfoProvider {
 public:
  errors::Result<bool> IsNamespaced(const vuvedu::kube::GroupKind& gk) const override {
    if (gk.kind == "Broken") return std::unexpected(errors::Error("no discovery"));
    return gk.kind != "ClusterRole";
  }
};

json Obj(const std::string& api_version, const std::string& kind, const std::string& name,
         const std::string& ns = "", const std::string& uid = "") {
  json o = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
  // An empty namespace is left out of the object, which is how the "cm" target comes to use the
  // default one.
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  if (!uid.empty()) o["metadata"]["uid"] = uid;
  return o;
}

TEST(ReconcileTest, PairsTargetsWithLiveObjects) {
  Provider provider;
  std::vector<json> targets = {
      Obj("v1", "ConfigMap", "cm"),                                      // default namespace
      Obj("rbac.authorization.k8s.io/v1", "ClusterRole", "admin", "x"),  // cluster-scoped
      Obj("v1", "Broken", "b"),                                          // both keys tried
      Obj("v1", "Secret", "missing", "default"),
      Obj("batch/v1", "Job", "hook", "default"),
  };
  // Index 4 is the Job, which becomes the single expected hook.
  targets[4]["metadata"]["annotations"] = {{"zuzure.redodire.re/hook", "PreSync"}};
  json ignored = Obj("v1", "Pod", "ignored", "default");
  // An unknown hook word makes the Pod ignored, so it shows up neither in hooks nor in target.
  ignored["metadata"]["annotations"] = {{"zuzure.redodire.re/hook", "PostDelete"}};
  targets.push_back(ignored);

  std::map<kube::ResourceKey, json> live = {
      {kube::NewResourceKey("", "ConfigMap", "default", "cm"),
       Obj("v1", "ConfigMap", "cm", "default", "1")},
      {kube::NewResourceKey("rbac.authorization.k8s.io", "ClusterRole", "", "admin"),
       Obj("rbac.authorization.k8s.io/v1", "ClusterRole", "admin", "", "2")},
      {kube::NewResourceKey("", "Broken", "", "b"), Obj("v1", "Broken", "b", "", "3")},
      {kube::NewResourceKey("", "Pod", "default", "orphan"),
       Obj("v1", "Pod", "orphan", "default", "4")},
      // One deployment seen through two groups: only the target's copy stays.
      {kube::NewResourceKey("apps", "Deployment", "default", "web"),
       Obj("apps/v1", "Deployment", "web", "default", "5")},
      {kube::NewResourceKey("extensions", "Deployment", "default", "web"),
       Obj("extensions/v1beta1", "Deployment", "web", "default", "5")},
  };
  // Added last but expected at index 4, because the hook and the ignored Pod before it are taken
  // out.
  targets.push_back(Obj("apps/v1", "Deployment", "web", "default"));

  auto rec = Reconcile(targets, live, "default", provider);
  ASSERT_EQ(rec.hooks.size(), 1u);
  ASSERT_EQ(rec.target.size(), rec.live.size());
  // Five plain targets plus the orphan Pod, which has no target.
  ASSERT_EQ(rec.target.size(), 6u);
  EXPECT_EQ(rec.live[0]["metadata"]["uid"], "1");
  EXPECT_EQ(rec.live[1]["metadata"]["uid"], "2");
  EXPECT_EQ(rec.live[2]["metadata"]["uid"], "3");
  EXPECT_TRUE(rec.live[3].is_null());
  EXPECT_EQ(rec.live[4]["apiVersion"], "apps/v1");
  EXPECT_TRUE(rec.target[5].is_null());
  EXPECT_EQ(rec.live[5]["metadata"]["name"], "orphan");
  // Of six live entries, one duplicate is dropped and four are paired, which leaves the orphan.
  EXPECT_EQ(live.size(), 1u);  // paired and duplicate entries are taken out
}

}  // namespace
}  // namespace vuvedu::engine::sync
