/*
 * Runs server-side apply through a client against an in-process fake server, so the request path
 * and the merge are covered together. One deployment passes through a single test, and each step
 * relies on what the previous one stored: creation by one manager, a conflict, a forced takeover,
 * a dry run and a refused patch. Results are checked both in the answers and in the server's own
 * store.
 */
#include "test/fakekube/server_side_apply.h"

#include <gtest/gtest.h>

#include "platform/kube/status.h"
#include "test/fakekube/server.h"

namespace vuvedu::fakekube {
namespace {

using nlohmann::json;

TEST(ServerSideApplyTest, ManagersOwnFieldsAndConflict) {
  Server server;
  auto client = server.Client()->Resource({"apps", "v1", "deployments"}).Namespace("default");
  context::Context ctx;
  json first = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"web"},"spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},
    "template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"web","image":"a"}]}}}})");
  auto created = client.Apply(ctx, "web", first, "alice");
  ASSERT_TRUE(created) << created.error().message();
  auto fields = (*created)["metadata"]["managedFields"];
  // A sole entry shows that creation records the applier and no one else.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]["manager"], "alice");
  EXPECT_EQ(fields[0]["operation"], "Apply");
  // In the fieldsV1 format a field name carries the "f:" prefix, so spec.replicas appears as
  // f:replicas inside f:spec.
  EXPECT_TRUE(fields[0]["fieldsV1"]["f:spec"].contains("f:replicas")) << fields[0];

  json second = {{"apiVersion", "apps/v1"},
                 {"kind", "Deployment"},
                 {"metadata", {{"name", "web"}}},
                 {"spec", {{"replicas", 5}}}};
  // alice owns replicas with value 2 and bob asks for 5, so without force the apply must fail.
  auto conflict = client.Apply(ctx, "web", second, "bob");
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(kube::IsConflict(conflict.error())) << conflict.error().message();
  // Read from the store, not from an answer: the failed apply must have left 2 in place.
  EXPECT_EQ(server.api().Get("apps/v1", "Deployment", "default", "web")["spec"]["replicas"], 2);

  auto forced = client.Apply(ctx, "web", second, "bob", /*force=*/true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ((*forced)["spec"]["replicas"], 5);
  // bob's object names no containers; the image survives because leaving out a field he never
  // owned does not remove it.
  EXPECT_EQ((*forced)["spec"]["template"]["spec"]["containers"][0]["image"], "a");
  // alice keeps an entry for her remaining fields beside bob's new one.
  EXPECT_EQ((*forced)["metadata"]["managedFields"].size(), 2u);

  // A dry run answers the merged object with its managers and stores nothing.
  json third = second;
  third["spec"]["replicas"] = 7;
  kube::PatchOptions dry{.dry_run = true, .field_manager = "carol", .force = true};
  auto preview = client.Patch(ctx, "web", kube::PatchType::kApply, third.dump(), dry);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ((*preview)["spec"]["replicas"], 7);
  // The preview showed 7, but the store still holds the 5 from the forced apply.
  EXPECT_EQ(server.api().Get("apps/v1", "Deployment", "default", "web")["spec"]["replicas"], 5);

  // An apply patch without a field manager is refused.
  auto anonymous = client.Patch(ctx, "web", kube::PatchType::kApply, third.dump(), {});
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(kube::IsInvalid(anonymous.error()));
}

}  // namespace
}  // namespace vuvedu::fakekube
