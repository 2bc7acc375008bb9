/*
 * Checks sync window reporting and tree-based resource health against the service that the shared
 * fixture sets up. The window cases rewrite the default project one after another, and each has to
 * wait until the project lister shows its own write before it asks the service. The health test
 * stores a resource tree in the cache and calls the inference directly on applications built in
 * memory, so it needs no stored application.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/application/test_fixture.h"
#include "test/env/eventually.h"

namespace vuvedu::server::application {
namespace {

using SyncWindowsTest = ServiceFixture;

TEST_F(SyncWindowsTest, AssignedActiveAndWhetherAManualSyncMayStart) {
  // An empty error means the call must succeed. Otherwise it is the prefix of the expected
  // message, and the counts and the flag of that case are not looked at.
  struct Case {
    std::string name;
    nlohmann::json windows;
    size_t assigned;
    size_t active;
    bool can_sync;
    std::string error;
  };
  // The schedule starts a window every minute and each lasts two, so they overlap without a gap
  // and the result does not depend on when the test runs.
  const Case cases[] = {
      {"no windows", nlohmann::json::array(), 0, 0, true, ""},
      // Open all the time: a deny window that lets manual syncs through.
      {"deny with manual sync", nlohmann::json::parse(R"([{"kind":"deny","schedule":"* * * * *",
          "duration":"2m","applications":["*"],"manualSync":true}])"),
       1, 1, true, ""},
      {"deny without manual sync", nlohmann::json::parse(R"([{"kind":"deny","schedule":"* * * * *",
          "duration":"2m","applications":["*"]}])"),
       1, 1, false, ""},
      {"another application's window", nlohmann::json::parse(R"([{"kind":"deny",
          "schedule":"* * * * *","duration":"2m","applications":["other"]}])"),
       0, 0, true, ""},
      {"a bad schedule", nlohmann::json::parse(R"([{"kind":"allow","schedule":"nonsense",
          "duration":"1h","applications":["*"]}])"),
       0, 0, false,
       "invalid sync windows: invalid sync windows: cannot parse schedule 'nonsense': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = OpenProjectSpec();
    spec["syncWindows"] = c.windows;
    auto project = cp_.api().Get("dovivudu.re/v1alpha1", "AppProject", cp_.ns(), "default");
    project["spec"] = spec;
    // The version this write returns is what the lister must show; without it a case could be
    // judged by the windows of the case before.
    const std::string version = cp_.api().Update(project)["metadata"]["resourceVersion"];
    // The project lister follows the informer.
    ASSERT_TRUE(testenv::Eventually(
        [&] {
          auto p = project_lister_->Get(cp_.ns(), "default");
          return p && p->metadata.resource_version == version;
        },
        std::chrono::seconds(60)));
    auto got = service().GetApplicationSyncWindows(As("alice"), {.name = "guestbook"});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->assigned_windows.size(), c.assigned);
    EXPECT_EQ(got->active_windows.size(), c.active);
    EXPECT_EQ(got->can_sync, c.can_sync);
    if (c.assigned > 0) {
      EXPECT_EQ(got->assigned_windows[0].kind, c.windows[0]["kind"]);
      EXPECT_EQ(got->assigned_windows[0].duration, c.windows[0]["duration"]);
    }
  }
  // The project still holds the bad schedule of the last case, so a permission error here also
  // shows that access is decided before the windows are evaluated.
  auto refused = service().GetApplicationSyncWindows(As("mallory"), {.name = "guestbook"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kPermissionDenied);
}

// Resource health comes from the cached tree only for applications that keep it there.
TEST_F(SyncWindowsTest, InferredResourceHealth) {
  v1alpha1::ApplicationTree tree;
  auto node = [](std::string kind, std::string name) {
    v1alpha1::ResourceNode n;
    n.resource_ref.group = "apps";
    n.resource_ref.kind = std::move(kind);
    n.resource_ref.namespace_ = "default";
    n.resource_ref.name = std::move(name);
    return n;
  };
  auto healthy = node("Deployment", "web");
  healthy.health = v1alpha1::HealthStatus{.status = "Healthy"};
  auto not_created = node("Deployment", "new");  // no version, uid or creation time
  auto unknown = node("Deployment", "old");
  unknown.resource_ref.uid = "u-1";  // exists, but the tree has no health for it
  tree.nodes = {healthy, not_created, unknown};

  v1alpha1::Application app;
  app.metadata.name = "guestbook";
  app.metadata.namespace_ = cp_.ns();
  // One resource for each outcome: health taken from the tree, a node not created yet, a node
  // without health, and no node at all.
  for (const auto* name : {"web", "new", "old", "absent"}) {
    v1alpha1::ResourceStatus res{
        .group = "apps", .kind = "Deployment", .namespace_ = "default", .name = name};
    // A value the tree never holds, so a health that was replaced or cleared can be told from one
    // left alone.
    res.health = v1alpha1::HealthStatus{.status = "Stale"};
    app.status.resources.push_back(res);
  }
  // Kept as the untouched reference for the inline case and as the starting point of the case
  // without a tree.
  auto stale = app;

  // Inline health (the default): left as stored, even with a cached tree.
  ASSERT_TRUE(app_state_->SetAppResourcesTree("guestbook", &tree));
  service().InferResourcesStatusHealth(app);
  EXPECT_EQ(app, stale);

  app.status.resource_health_source = "appTree";
  service().InferResourcesStatusHealth(app);
  // The resources keep their order, so the indexes follow the list of names above: web, new, old,
  // absent.
  EXPECT_EQ(app.status.resources[0].health->status, "Healthy");
  EXPECT_EQ(app.status.resources[1].health->status, "Missing");
  EXPECT_EQ(app.status.resources[1].health->message, "Resource has not been created");
  EXPECT_FALSE(app.status.resources[2].health);
  EXPECT_FALSE(app.status.resources[3].health);

  // Without a cached tree nothing changes.
  auto other = stale;
  // No tree was stored under this name, so the lookup fails and the old health has to stay, unlike
  // that of a resource missing from a tree that was found.
  other.metadata.name = "no-tree";
  other.status.resource_health_source = "appTree";
  auto before = other;
  service().InferResourcesStatusHealth(other);
  EXPECT_EQ(other, before);
}

}  // namespace
}  // namespace vuvedu::server::application
