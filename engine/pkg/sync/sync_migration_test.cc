// Server-side apply of objects last written by client-side apply: the client-side manager's
// fields move to the server-side manager first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/sync/sync_test_fixture.h"

namespace vuvedu::engine::sync {
namespace {

using nlohmann::json;
using synctest::ConfigMap;
using synctest::SyncContextTest;
using synctest::SyncOptions;

constexpr char kMigrationConfigMaps[] = "/api/v1/namespaces/default/configmaps";

// A live object written by client-side apply: the client-side manager owns data.k and data.old.
json ClientSideApplied(const std::string& name, json extra_entries = json::array()) {
  json live = ConfigMap(name);
  live["data"] = {{"k", "old"}, {"old", "x"}};
  json fields = {{"manager", "kubectl-client-side-apply"},
                 {"operation", "Update"},
                 {"apiVersion", "v1"},
                 {"fieldsType", "FieldsV1"},
                 {"fieldsV1", {{"f:data", {{"f:k", json::object()}, {"f:old", json::object()}}}}}};
  extra_entries.push_back(fields);
  live["metadata"]["managedFields"] = extra_entries;
  return live;
}

TEST_F(SyncContextTest, ServerSideApplyTakesOverClientSideApplyOwnership) {
  json earlier_apply = {{"manager", "vorn"},
                        {"operation", "Apply"},
                        {"apiVersion", "v1"},
                        {"fieldsType", "FieldsV1"},
                        {"fieldsV1", {{"f:data", {{"f:k", json::object()}}}}}};
  struct Case {
    std::string name;
    std::vector<SyncOpt> opts;
    json earlier_entries;
    bool migrated;
  };
  std::vector<Case> cases = {
      {"migrated", {}, json::array(), true},
      {"merged-into-apply-entry", {}, json::array({earlier_apply}), true},
      {"custom-manager",
       {WithClientSideApplyMigration(true, "kubectl-client-side-apply")},
       json::array(),
       true},
      {"disabled", {WithClientSideApplyMigration(false, "")}, json::array(), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.api().Create(ClientSideApplied(c.name, c.earlier_entries));
    state_ = {};
    c.opts.push_back(WithServerSideApplyManager("vorn"));
    Step({ConfigMap(c.name, SyncOptions("ServerSideApply=true"))}, c.opts);
    EXPECT_EQ(state_.phase, "Succeeded") << state_.message;

    json now = server_.api().Get("v1", "ConfigMap", "default", c.name);
    EXPECT_EQ(now["data"]["k"], c.name);
    // Once the server-side manager owns data.old, applying without it removes it.
    EXPECT_EQ(now["data"].contains("old"), !c.migrated) << now.dump();
    std::vector<std::string> managers;
    for (const auto& e : now["metadata"]["managedFields"]) {
      managers.push_back(e.value("manager", "") + ":" + e.value("operation", ""));
    }
    std::sort(managers.begin(), managers.end());
    if (c.migrated) {
      EXPECT_EQ(managers, std::vector<std::string>{"vorn:Apply"});
    } else {
      EXPECT_EQ(managers,
                (std::vector<std::string>{"kubectl-client-side-apply:Update", "vorn:Apply"}));
    }
    EXPECT_EQ(Requests("PATCH", kMigrationConfigMaps + ("/" + c.name)).size(),
              c.migrated ? 2u : 1u);
  }
}

// A write over a version newer than the one read is a Conflict, and the migration reads again.
TEST_F(SyncContextTest, MigrationFromAStaleReadIsRetried) {
  // The object as it was read before some other write: the same but for its version.
  json stale = server_.api().Create(ClientSideApplied("cm"));
  ASSERT_NE(stale["metadata"]["resourceVersion"], "1");
  stale["metadata"]["resourceVersion"] = "1";
  const std::string path = std::string(kMigrationConfigMaps) + "/cm";
  // Reads see the stale object until the first migration patch has been sent.
  auto patched = std::make_shared<bool>(false);
  server_.api().AddReactor(
      [path, stale, patched](const fakekube::Request& r) -> std::optional<fakekube::Response> {
        if (r.path != path || *patched) return std::nullopt;
        if (r.method == "PATCH" && r.content_type == "application/json-patch+json") {
          *patched = true;
        } else if (r.method == "GET") {
          return fakekube::Response{200, "application/json", stale.dump()};
        }
        return std::nullopt;
      });
  Step({ConfigMap("cm", SyncOptions("ServerSideApply=true"))},
       {WithServerSideApplyManager("vorn")});
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  EXPECT_TRUE(*patched);
  // Two migration patches (the first refused as a conflict), then the apply.
  EXPECT_EQ(Requests("PATCH", path).size(), 3u);

  json now = server_.api().Get("v1", "ConfigMap", "default", "cm");
  EXPECT_FALSE(now["data"].contains("old")) << now.dump();
}

TEST(UpgradeManagedFieldsTest, MergesOnlyTheClientSideEntryOfTheSameVersion) {
  auto entry = [](const std::string& manager, const std::string& operation,
                  const std::string& version, const std::string& field) {
    return json{{"manager", manager},
                {"operation", operation},
                {"apiVersion", version},
                {"fieldsType", "FieldsV1"},
                {"fieldsV1", {{"f:spec", {{"f:" + field, json::object()}}}}}};
  };
  const std::string csa = "kubectl-client-side-apply";
  json entries = json::array({entry("other", "Update", "apps/v1", "x"),
                              entry(csa, "Update", "apps/v1beta1", "old"),
                              entry("vorn", "Apply", "apps/v1", "a"),
                              entry(csa, "Update", "apps/v1", "b"), json("not an entry")});
  json merged = entry("vorn", "Apply", "apps/v1", "a");
  merged["fieldsV1"]["f:spec"]["f:b"] = json::object();
  EXPECT_EQ(UpgradeManagedFields(entries, csa, "vorn"),
            json::array({entry("other", "Update", "apps/v1", "x"), merged, json("not an entry")}));

  // Without an Apply entry the first client-side entry takes its place, with the fields of the
  // client-side entries of its version.
  entries = json::array({entry(csa, "Update", "v1", "a"), entry("other", "Update", "v1", "x"),
                         entry(csa, "Update", "v1", "b")});
  merged = entry("vorn", "Apply", "v1", "a");
  merged["fieldsV1"]["f:spec"]["f:b"] = json::object();
  EXPECT_EQ(UpgradeManagedFields(entries, csa, "vorn"),
            json::array({merged, entry("other", "Update", "v1", "x")}));
}

TEST_F(SyncContextTest, FailedMigrationFailsTheObject) {
  server_.api().Create(ClientSideApplied("cm"));
  server_.api().AddReactor(
      fakekube::FailRequests("PATCH", std::string(kMigrationConfigMaps) + "/cm", "Forbidden", 1));
  Step({ConfigMap("cm", SyncOptions("ServerSideApply=true"))});
  EXPECT_EQ(state_.phase, "Failed");
  ASSERT_NE(Result("cm", "Sync"), nullptr);
  EXPECT_EQ(Result("cm", "Sync")->status, "SyncFailed");
  EXPECT_TRUE(Result("cm", "Sync")
                  ->message.starts_with(
                      "Failed to perform client-side apply migration for /ConfigMap/default/cm: "))
      << Result("cm", "Sync")->message;
  EXPECT_EQ(server_.api().Get("v1", "ConfigMap", "default", "cm")["data"]["k"], "old");
}

}  // namespace
}  // namespace vuvedu::engine::sync
