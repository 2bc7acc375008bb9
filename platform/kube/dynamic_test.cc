/*
 * Runs the dynamic client over HTTP against an in-process fake API server, so client and server
 * behaviour are checked together. Each test gets its own server and starts with no objects of its
 * own. Most tests follow one object through a chain of writes, where each expectation depends on
 * the state the earlier steps left. Conflicts are provoked by keeping an old copy of an object,
 * whose resource version goes stale once another write succeeds. Dry runs are checked by reading
 * the server's state afterwards.
 */
#include "platform/kube/dynamic.h"

#include <gtest/gtest.h>

#include "platform/kube/status.h"
#include "test/fakekube/server.h"

namespace vuvedu::kube {
namespace {

using nlohmann::json;

// The namespace is fixed to "default" to match the client the fixture scopes to it.
json ConfigMap(const std::string& name, json data = json::object(), json labels = json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", labels}}},
          {"data", data}};
}

// Member order matters: the client is built from the server's config and the resource client from
// the client, so they must be declared in this order. Destruction runs the other way, so the
// server outlives both.
class DynamicTest : public ::testing::Test {
 protected:
  fakekube::Server server_;
  std::shared_ptr<DynamicClient> client_ = *DynamicClient::New(server_.RestConfig());
  ResourceClient cms_ = client_->Resource(kConfigMaps).Namespace("default");
  context::Context ctx_;
};

TEST_F(DynamicTest, CreateGetUpdateDelete) {
  auto created = cms_.Create(ctx_, ConfigMap("a", {{"k", "v"}}));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(UIDOf(*created).empty());
  EXPECT_FALSE(ResourceVersionOf(*created).empty());

  // The name alone decides this clash; the second object has different data and is still refused.
  auto again = cms_.Create(ctx_, ConfigMap("a"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  EXPECT_EQ(again.error().message(), R"(configmaps "a" already exists)");

  // Both copies carry the resource version from the create. The first update succeeds and moves
  // the stored version on, so the second copy no longer matches and is refused. The later Get
  // shows "w", which proves the refused write left nothing behind.
  json stale = *created;
  json updated = *created;
  updated["data"]["k"] = "w";
  ASSERT_TRUE(cms_.Update(ctx_, updated));
  stale["data"]["k"] = "x";
  auto conflict = cms_.Update(ctx_, stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));

  auto got = cms_.Get(ctx_, "a");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["data"]["k"], "w");

  // The object has no finalizers, so the delete removes it at once and the next Get finds nothing.
  ASSERT_TRUE(cms_.Delete(ctx_, "a"));
  auto missing = cms_.Get(ctx_, "a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), R"(configmaps "a" not found)");
}

TEST_F(DynamicTest, ListWithSelectorsAndPages) {
  // Indexes 0 to 6 give three odd objects (1, 3, 5) and four even ones.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(cms_.Create(
        ctx_, ConfigMap(fmt::format("cm{}", i), {}, {{"parity", i % 2 ? "odd" : "even"}})));
  }
  auto odd = cms_.List(ctx_, {.label_selector = "parity=odd"});
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)["items"].size(), 3u);
  EXPECT_EQ((*odd)["items"][0]["kind"], "ConfigMap");
  auto by_name = cms_.List(ctx_, {.field_selector = "metadata.name=cm4"});
  ASSERT_TRUE(by_name);
  ASSERT_EQ((*by_name)["items"].size(), 1u);

  std::vector<std::string> names;
  int pages = 0;
  // Seven items in pages of three arrive as 3, 3 and 1, so the walk has to follow two continue
  // tokens. The visitor returns true throughout, since false would end it early.
  auto rv = ListPages(ctx_, cms_, {}, 3, [&](json& item) {
    names.push_back(NameOf(item));
    return true;
  });
  ASSERT_TRUE(rv);
  EXPECT_EQ(names.size(), 7u);
  (void)pages;
  // A single limited List does not follow the token: it returns three of the seven items and
  // reports the other four as remaining.
  auto first = cms_.List(ctx_, {.limit = 3});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["metadata"]["remainingItemCount"], 4);
  // A set-based selector needs parentheses, as in "a in (b)", so this one fails to parse and the
  // server answers with a bad request.
  auto bad = cms_.List(ctx_, {.label_selector = "a in b"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsBadRequest(bad.error()));
}

TEST_F(DynamicTest, Patches) {
  ASSERT_TRUE(cms_.Create(ctx_, ConfigMap("p", {{"a", "1"}, {"b", "2"}})));
  struct Case {
    PatchType type;
    std::string patch;
    json want;
  };
  // The cases build on each other and must run in this order. From a=1, b=2, the merge patch
  // deletes b through its null and adds c; the JSON patch then sets a to 9; the strategic patch
  // adds d and keeps the rest.
  const Case cases[] = {
      {PatchType::kMerge, R"({"data":{"b":null,"c":"3"}})", {{"a", "1"}, {"c", "3"}}},
      {PatchType::kJSON,
       R"([{"op":"replace","path":"/data/a","value":"9"}])",
       {{"a", "9"}, {"c", "3"}}},
      {PatchType::kStrategicMerge, R"({"data":{"d":"4"}})", {{"a", "9"}, {"c", "3"}, {"d", "4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    auto patched = cms_.Patch(ctx_, "p", c.type, c.patch);
    ASSERT_TRUE(patched) << patched.error().message();
    EXPECT_EQ((*patched)["data"], c.want);
  }
  // The answer shows the patched object, z included, while the fresh Get shows that z was not
  // stored.
  auto dry = cms_.Patch(ctx_, "p", PatchType::kMerge, R"({"data":{"z":"1"}})", {.dry_run = true});
  ASSERT_TRUE(dry);
  EXPECT_EQ((*dry)["data"]["z"], "1");
  EXPECT_FALSE((*cms_.Get(ctx_, "p"))["data"].contains("z"));
  // No object "q" exists yet, so apply creates it. The plain merge patch on a missing name below
  // gets NotFound instead.
  auto applied = cms_.Apply(ctx_, "q", ConfigMap("q", {{"x", "y"}}), "test");
  ASSERT_TRUE(applied) << applied.error().message();
  auto missing = cms_.Patch(ctx_, "nope", PatchType::kMerge, "{}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

// Follows an owner with a finalizer through deletion: the delete only marks it, clearing the
// finalizers removes it, and its dependent goes with it. The second half deletes another owner
// with the Orphan policy to show the opposite outcome.
TEST_F(DynamicTest, FinalizersStatusAndPropagation) {
  auto deployments = client_->Resource(kDeployments).Namespace("default");
  json deploy = {{"apiVersion", "apps/v1"},
                 {"kind", "Deployment"},
                 {"metadata", {{"name", "web"}, {"finalizers", {"example.com/keep"}}}},
                 {"spec", {{"replicas", 1}}}};
  auto created = deployments.Create(ctx_, deploy);
  ASSERT_TRUE(created) << created.error().message();
  // The reference carries the uid the server gave the deployment, so the owner must be created
  // first. The outermost braces make an array, the next ones its single object.
  json owned = ConfigMap("owned");
  owned["metadata"]["ownerReferences"] = {{{"apiVersion", "apps/v1"},
                                           {"kind", "Deployment"},
                                           {"name", "web"},
                                           {"uid", UIDOf(*created)}}};
  ASSERT_TRUE(cms_.Create(ctx_, owned));

  // Spec and status change in the same request, so the answer shows which part the status
  // subresource takes: readyReplicas becomes 1 while replicas stays at 1.
  json with_status = *created;
  with_status["status"] = {{"readyReplicas", 1}};
  with_status["spec"]["replicas"] = 5;  // ignored by the status subresource
  auto status = deployments.UpdateStatus(ctx_, with_status);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ((*status)["status"]["readyReplicas"], 1);
  EXPECT_EQ((*status)["spec"]["replicas"], 1);

  // The finalizer holds the object back, so the delete succeeds but a Get still finds it, now with
  // a deletionTimestamp.
  ASSERT_TRUE(deployments.Delete(ctx_, "web", {.propagation_policy = "Background"}));
  auto marked = deployments.Get(ctx_, "web");
  ASSERT_TRUE(marked);
  EXPECT_TRUE((*marked)["metadata"].contains("deletionTimestamp"));
  ASSERT_TRUE(
      deployments.Patch(ctx_, "web", PatchType::kMerge, R"({"metadata":{"finalizers":null}})"));
  auto gone = deployments.Get(ctx_, "web");
  // The streamed message is evaluated only when the assertion fails, which is when a value exists
  // to dump.
  ASSERT_FALSE(gone) << gone->dump();
  EXPECT_TRUE(IsNotFound(gone.error()));
  // There is no polling here, so the test relies on the fake server having collected the dependent
  // before the patch call returns.
  auto dependent = cms_.Get(ctx_, "owned");
  ASSERT_FALSE(dependent);
  EXPECT_TRUE(IsNotFound(dependent.error()));

  // Orphaning keeps the dependent and drops its owner reference.
  auto owner = cms_.Create(ctx_, ConfigMap("owner"));
  ASSERT_TRUE(owner);
  json orphan = ConfigMap("orphan");
  orphan["metadata"]["ownerReferences"] = {
      {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "owner"}, {"uid", UIDOf(*owner)}}};
  ASSERT_TRUE(cms_.Create(ctx_, orphan));
  ASSERT_TRUE(cms_.Delete(ctx_, "owner", {.propagation_policy = "Orphan"}));
  auto kept = cms_.Get(ctx_, "orphan");
  ASSERT_TRUE(kept);
  EXPECT_FALSE((*kept)["metadata"].contains("ownerReferences"));
}

// A dry-run delete answers as a delete would and changes nothing: not the object, not its
// dependents, not an object with finalizers (which a real delete only marks).
TEST_F(DynamicTest, DryRunDeleteLeavesObjects) {
  auto owner = cms_.Create(ctx_, ConfigMap("owner"));
  ASSERT_TRUE(owner);
  json dependent = ConfigMap("dependent");
  dependent["metadata"]["ownerReferences"] = {
      {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "owner"}, {"uid", UIDOf(*owner)}}};
  ASSERT_TRUE(cms_.Create(ctx_, dependent));
  json kept = ConfigMap("kept");
  kept["metadata"]["finalizers"] = {"example.com/keep"};
  ASSERT_TRUE(cms_.Create(ctx_, kept));
  // Taken after the last create. Any stored write would move the server's version on, so finding
  // the same number after the deletes shows that nothing was written.
  int64_t rv = server_.api().ResourceVersion();
  for (const char* name : {"owner", "kept"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cms_.Delete(ctx_, name, {.propagation_policy = "Foreground", .dry_run = true}));
  }
  // Empty list options select the whole namespace, so this covers all three objects, the dependent
  // included.
  ASSERT_TRUE(cms_.DeleteCollection(ctx_, {.dry_run = true}, {}));
  EXPECT_EQ(server_.api().ResourceVersion(), rv);
  for (const char* name : {"owner", "dependent", "kept"}) {
    SCOPED_TRACE(name);
    auto got = cms_.Get(ctx_, name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE((*got)["metadata"].contains("deletionTimestamp"));
  }
}

// The scale subresource reads and writes the replicas of a deployment as a Scale object, with
// resource-version conflicts; kinds without it answer NotFound.
TEST_F(DynamicTest, ScaleSubresource) {
  // The stored replica count goes from 2 to 5 by update and to 3 by patch. The stale write of 1
  // and the dry run of 9 must both leave it alone, so the final Get expects 3.
  auto deployments = client_->Resource(kDeployments).Namespace("default");
  ASSERT_TRUE(deployments.Create(ctx_, {{"apiVersion", "apps/v1"},
                                        {"kind", "Deployment"},
                                        {"metadata", {{"name", "web"}}},
                                        {"spec", {{"replicas", 2}}}}));
  auto scale = deployments.Get(ctx_, "web", {}, "scale");
  ASSERT_TRUE(scale) << scale.error().message();
  EXPECT_EQ((*scale)["kind"], "Scale");
  EXPECT_EQ((*scale)["apiVersion"], "autoscaling/v1");
  EXPECT_EQ((*scale)["spec"]["replicas"], 2);

  // Keeps the version read before the update, so that writing this copy later conflicts.
  json stale = *scale;
  (*scale)["spec"]["replicas"] = 5;
  auto updated = deployments.Update(ctx_, *scale, {}, "scale");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ((*updated)["kind"], "Scale");
  EXPECT_EQ((*updated)["spec"]["replicas"], 5);
  EXPECT_NE(ResourceVersionOf(*updated), ResourceVersionOf(stale));
  stale["spec"]["replicas"] = 1;
  auto conflict = deployments.Update(ctx_, stale, {}, "scale");
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error())) << conflict.error().message();

  // The patch body carries no resource version, so there is nothing to conflict with.
  auto patched =
      deployments.Patch(ctx_, "web", PatchType::kMerge, R"({"spec":{"replicas":3}})", {}, "scale");
  ASSERT_TRUE(patched) << patched.error().message();
  EXPECT_EQ((*patched)["kind"], "Scale");
  EXPECT_EQ((*patched)["spec"]["replicas"], 3);
  (*patched)["spec"]["replicas"] = 9;
  // The object comes from the patch answer and holds the current version, so the dry run passes
  // the version check and echoes 9.
  auto dry = deployments.Update(ctx_, *patched, {.dry_run = true}, "scale");
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ((*dry)["spec"]["replicas"], 9);
  auto deploy = deployments.Get(ctx_, "web");
  ASSERT_TRUE(deploy);
  EXPECT_EQ((*deploy)["spec"]["replicas"], 3);

  ASSERT_TRUE(cms_.Create(ctx_, ConfigMap("c")));
  auto none = cms_.Get(ctx_, "c", {}, "scale");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotFound(none.error()));
}

TEST_F(DynamicTest, GenerateNameAndDryRunCreate) {
  // The helper always sets a name, so the key is erased to leave generateName as the only source
  // of one.
  json obj = ConfigMap("");
  obj["metadata"].erase("name");
  obj["metadata"]["generateName"] = "gen-";
  auto dry = cms_.Create(ctx_, obj, {.dry_run = true});
  ASSERT_TRUE(dry);
  EXPECT_EQ(server_.api().Count("configmaps"), 0u);
  auto made = cms_.Create(ctx_, obj);
  ASSERT_TRUE(made);
  EXPECT_TRUE(NameOf(*made).starts_with("gen-"));
  // Four characters of prefix plus a five-character suffix make nine.
  EXPECT_EQ(NameOf(*made).size(), 9u);
}

}  // namespace
}  // namespace vuvedu::kube
