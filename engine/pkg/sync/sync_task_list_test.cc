// Building the task list of a step: the destination namespace, discovery of every kind, the
// permission check and the out-of-sync filter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/sync/sync_test_fixture.h"

namespace vuvedu::engine::sync {
namespace {

using nlohmann::json;
using synctest::ConfigMap;
using synctest::Object;
using synctest::SyncContextTest;

// Takes the object by value, so the caller's copy keeps its own namespace, and overwrites the
// "default" that ConfigMap sets.
json InTeam(json object) {
  object["metadata"]["namespace"] = "team";
  return object;
}

// Runs the same sync in two steps. The first creates only the Namespace and waits, and the second
// finds it live, completes its task and applies the config map.
TEST_F(SyncContextTest, CreatesTheDestinationNamespace) {
  namespace_ = "team";
  // One entry per modifier call, telling whether a live Namespace was handed over: false while
  // "team" is missing, true in the second step once it exists.
  std::vector<bool> live_seen;
  auto modifier = [&live_seen](json& managed, const json* live) -> errors::Result<bool> {
    live_seen.push_back(live != nullptr);
    managed["metadata"]["labels"] = {{"owner", "sync"}};
    return true;
  };
  // The namespace is created alone before the dry run; as a PreSync task of a multi-step sync
  // it is then waited for.
  Step({InTeam(ConfigMap("in-team"))}, {WithNamespaceModifier(modifier)});
  EXPECT_EQ(state_.phase, "Running");
  EXPECT_EQ(state_.message, "waiting for healthy state of /Namespace/team");
  ASSERT_NE(Result("team", "PreSync"), nullptr);
  EXPECT_EQ(Result("team", "PreSync")->status, "Synced");
  // The config map belongs to the Sync phase, which can't begin while the PreSync namespace task
  // is still being waited for.
  EXPECT_TRUE(server_.api().Get("v1", "ConfigMap", "team", "in-team").is_null());
  if (auto out = Kubectl("get namespace team -o jsonpath={.metadata.labels.owner}")) {
    EXPECT_EQ(*out, "sync");
  }

  // The state stored by the first call goes back in as the initial state, so this continues the
  // running sync instead of starting another one.
  Step({InTeam(ConfigMap("in-team"))}, {WithNamespaceModifier(modifier)});
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  EXPECT_EQ(live_seen, (std::vector<bool>{false, true}));
  EXPECT_EQ(Result("team", "PreSync")->hook_phase, "Succeeded");
  EXPECT_FALSE(server_.api().Get("v1", "ConfigMap", "team", "in-team").is_null());
}

TEST_F(SyncContextTest, NamespaceCreationFailuresFailTheSync) {
  struct Case {
    std::string name;
    NamespaceModifier modifier;
    std::string fail_get;  // reason of a failing read of the live Namespace
    std::string reason;    // of the failed namespace task; empty: no namespace task
  };
  auto boom = [](json&, const json*) -> errors::Result<bool> {
    return std::unexpected(errors::Error("boom"));
  };
  auto no = [](json&, const json*) -> errors::Result<bool> { return false; };
  auto yes = [](json&, const json*) -> errors::Result<bool> { return true; };
  // The order matters: the failing read is added to the server shared by the cases and stays
  // there, so that case has to come last.
  std::vector<Case> cases = {
      {"modifier-error", boom, "", "namespaceModifier error: boom"},
      {"not-wanted", no, "", ""},
      {"read-error", yes, "Forbidden", "namespace auto creation failed: "},  // fails from now on
  };
  namespace_ = "team";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset the next case would resume from the phase and results of the previous one.
    state_ = {};
    if (!c.fail_get.empty()) {
      server_.api().AddReactor(
          fakekube::FailRequests("GET", "/api/v1/namespaces/team", c.fail_get));
    }
    Step({InTeam(ConfigMap(c.name))}, {WithNamespaceModifier(c.modifier)});
    EXPECT_TRUE(server_.api().Get("v1", "Namespace", "", "team").is_null());
    const auto* ns = Result("team", "PreSync");
    // A modifier that returns false leaves the Namespace out of the task list, and the sync still
    // succeeds without it.
    if (c.reason.empty()) {
      EXPECT_EQ(ns, nullptr);
      EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
      continue;
    }
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(ns->status, "SyncFailed");
    // The namespace task fails while it is being created, so it carries an operation phase, unlike
    // tasks rejected by validation, whose hook_phase stays empty.
    EXPECT_EQ(ns->hook_phase, "Error");
    EXPECT_TRUE(ns->message.starts_with(c.reason)) << ns->message;
    EXPECT_EQ(state_.phase, "Failed");
    EXPECT_EQ(state_.message,
              "one or more synchronization tasks completed unsuccessfully, reason: " + ns->message);
    EXPECT_TRUE(server_.api().Get("v1", "ConfigMap", "team", c.name).is_null());
  }
}

// Five attempts are the limit. With 4 failures the fifth request gets through and the sync
// succeeds, while with -1 the failures never run out and the fifth is the last one sent.
TEST_F(SyncContextTest, UnauthorizedDiscoveryIsRetriedFiveTimes) {
  struct Case {
    int failures;
    bool synced;
  };
  for (auto c : {Case{4, true}, Case{-1, false}}) {
    SCOPED_TRACE(c.failures);
    state_ = {};
    // Drops the requests of the previous case, so that the count of 5 below covers this step
    // alone.
    ClearRequests();
    server_.api().AddReactor(fakekube::FailRequests("GET", "/api/v1", "Unauthorized", c.failures));
    Step({ConfigMap("cm")});
    if (c.synced) {
      EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
      EXPECT_FALSE(server_.api().Get("v1", "ConfigMap", "default", "cm").is_null());
      continue;
    }
    EXPECT_EQ(Requests("GET", "/api/v1").size(), 5u);
    EXPECT_EQ(state_.phase, "Failed");
    EXPECT_EQ(state_.message, "one or more synchronization tasks are not valid");
    ASSERT_NE(Result("cm", "Sync"), nullptr);
    EXPECT_EQ(Result("cm", "Sync")->status, "SyncFailed");
    // Empty because the task was turned down while the list was being built and never ran.
    EXPECT_EQ(Result("cm", "Sync")->hook_phase, "");
    EXPECT_NE(Result("cm", "Sync")->message.find("Unauthorized"), std::string::npos)
        << Result("cm", "Sync")->message;
  }
}

// A kind the server doesn't serve is a final answer, so discovery is asked once, not five times as
// for Unauthorized. One invalid task stops the whole step: the valid config map is neither applied
// nor given a result.
TEST_F(SyncContextTest, UnservedKindFailsWithoutRetryUnlessItsDefinitionComes) {
  json widget = Object("example.com/v1", "Widget", "w");
  Step({widget, ConfigMap("cm")});
  EXPECT_EQ(state_.phase, "Failed");
  EXPECT_EQ(state_.message, "one or more synchronization tasks are not valid");
  EXPECT_EQ(Requests("GET", "/apis/example.com/v1").size(), 1u);
  ASSERT_NE(Result("w", "Sync"), nullptr);
  EXPECT_EQ(Result("w", "Sync")->status, "SyncFailed");
  EXPECT_EQ(Result("cm", "Sync"), nullptr);
  EXPECT_TRUE(server_.api().Get("v1", "ConfigMap", "default", "cm").is_null());

  // With the option the dry run of the widget is skipped; its apply still fails, and once the
  // config map applied with it is healthy the sync fails.
  state_ = {};
  json marked = widget;
  marked["metadata"]["annotations"] = synctest::SyncOptions("SkipDryRunOnMissingResource=true");
  Step({marked, ConfigMap("cm")});
  EXPECT_EQ(state_.phase, "Running");
  EXPECT_EQ(state_.message, "waiting for healthy state of /ConfigMap/cm");
  EXPECT_FALSE(server_.api().Get("v1", "ConfigMap", "default", "cm").is_null());
  ASSERT_NE(Result("w", "Sync"), nullptr);
  // Copied because the next Step replaces state_, and Result returns a pointer into its resources.
  std::string reason = Result("w", "Sync")->message;
  Step({marked, ConfigMap("cm")});
  EXPECT_EQ(state_.phase, "Failed");
  EXPECT_EQ(state_.message,
            "one or more synchronization tasks completed unsuccessfully, reason: " + reason);
}

// The validator gets each object together with its discovered resource, from which the plural name
// and the scope come. A single veto keeps every object of the step from being applied.
TEST_F(SyncContextTest, PermissionValidatorVetoesBeforeAnythingIsApplied) {
  std::vector<std::string> seen;
  auto validator = [&seen](const json& object,
                           const vuvedu::kube::APIResource& res) -> std::optional<errors::Error> {
    seen.push_back(object["kind"].get<std::string>() + ":" + res.name + ":" +
                   (res.namespaced ? "namespaced" : "cluster"));
    if (object["kind"] == "Secret") return errors::Error("secrets are not permitted here");
    return std::nullopt;
  };
  json secret = Object("v1", "Secret", "s");
  Step({secret, ConfigMap("cm")}, {WithPermissionValidator(validator)});
  EXPECT_EQ(state_.phase, "Failed");
  EXPECT_EQ(state_.message, "one or more synchronization tasks are not valid");
  // Sorted so that the check doesn't depend on the order of validation. Both kinds are listed, so
  // the veto of the Secret doesn't end the checks early.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"ConfigMap:configmaps:namespaced",
                                            "Secret:secrets:namespaced"}));
  // Only the vetoed object is reported, with the validator's error text as its message.
  ASSERT_EQ(state_.resources.size(), 1u);
  EXPECT_EQ(state_.resources[0].resource_key.name, "s");
  EXPECT_EQ(state_.resources[0].status, "SyncFailed");
  EXPECT_EQ(state_.resources[0].hook_phase, "");
  EXPECT_EQ(state_.resources[0].message, "secrets are not permitted here");
  EXPECT_TRUE(server_.api().Get("v1", "ConfigMap", "default", "cm").is_null());
}

// Each object's data.k tells whether it was written: the live copy holds "old" and the target
// holds the object's own name. With the checker on, "same-on" keeps "old"; with it off, "same-off"
// is applied like the others.
TEST_F(SyncContextTest, ModificationCheckerSkipsUnmodifiedObjects) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    // Both rounds share one server, so the suffix keeps the second from meeting objects the first
    // has already written.
    std::string suffix = enabled ? "-on" : "-off";
    diff::DiffResultList diffs;
    for (std::string name : {"same", "changed"}) {
      json live = ConfigMap(name + suffix);
      live["data"]["k"] = "old";
      live = server_.api().Create(live);
      // The leading flag marks the object as modified, which here is true for "changed" alone.
      diffs.diffs.push_back({name == "changed", live.dump(), "{}"});
    }
    // Create-only objects are written whatever their diff says.
    diffs.diffs.push_back({false, "null", ConfigMap("new" + suffix).dump()});
    state_ = {};
    Step({ConfigMap("same" + suffix), ConfigMap("changed" + suffix), ConfigMap("new" + suffix)},
         {WithResourceModificationChecker(enabled, diffs)});
    EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
    // The plain auto return type yields a copy of the value, not a reference into the temporary
    // object that Get returns.
    auto data = [&](const std::string& name) {
      return server_.api().Get("v1", "ConfigMap", "default", name + suffix)["data"]["k"];
    };
    EXPECT_EQ(data("same"), enabled ? "old" : "same" + suffix);
    EXPECT_EQ(data("changed"), "changed" + suffix);
    EXPECT_EQ(data("new"), "new" + suffix);
    // A skipped object leaves no result at all, so the result is missing exactly when the checker
    // is on.
    EXPECT_EQ(Result("same" + suffix, "Sync") == nullptr, enabled);
  }
}

}  // namespace
}  // namespace vuvedu::engine::sync
