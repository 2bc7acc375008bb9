/*
 * Checks how an application set derives its health, merges new conditions into old ones, builds
 * its names and survives encoding. The tests build values in memory and pass fixed times where
 * timestamps matter, so results don't depend on the clock. A small helper makes conditions for the
 * health, merge and round-trip tests. Where a later line indexes or dereferences a result, an
 * ASSERT guards it first.
 */
#include "pkg/apis/application/v1alpha1/applicationset.h"

#include <gtest/gtest.h>

namespace vuvedu::application::v1alpha1 {
namespace {

using namespace std::chrono_literals;

// Leaving out the time gives a condition with no transition time, which the merge test relies on.
// The reason is always "R", so it never accounts for a difference between two conditions.
ApplicationSetCondition Condition(std::string type, std::string status, std::string message,
                                  std::optional<codec::Time> at = std::nullopt) {
  return {.type = std::move(type),
          .message = std::move(message),
          .last_transition_time = at,
          .status = std::move(status),
          .reason = "R"};
}

TEST(ApplicationSetTest, CalculateHealth) {
  struct Case {
    std::string name;
    std::vector<ApplicationSetCondition> conditions;
    std::string status;
    std::string message;
  };
  // The two error cases hold the same conditions in opposite order, which pins down that severity
  // decides and not position. A condition whose status is "False" must not count, and a list with
  // conditions but none that matter gets a different message from an empty list.
  const Case cases[] = {
      {"none", {}, "Unknown", "No status conditions found for ApplicationSet"},
      {"error after up to date",
       {Condition("ResourcesUpToDate", "True", "ok"), Condition("ErrorOccurred", "True", "boom")},
       "Degraded",
       "boom"},
      {"error first",
       {Condition("ErrorOccurred", "True", "boom"), Condition("ResourcesUpToDate", "True", "ok")},
       "Degraded",
       "boom"},
      {"rollout beats up to date",
       {Condition("ResourcesUpToDate", "True", "ok"), Condition("RolloutProgressing", "True", "r")},
       "Progressing",
       "r"},
      {"false error ignored",
       {Condition("ErrorOccurred", "False", "x"), Condition("ResourcesUpToDate", "True", "ok")},
       "Healthy",
       "ok"},
      {"nothing counting",
       {Condition("ParametersGenerated", "True", "p")},
       "Unknown",
       "Waiting for health status to be determined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationSetStatus status{.conditions = c.conditions};
    HealthStatus health = status.CalculateHealth();
    EXPECT_EQ(health.status, c.status);
    EXPECT_EQ(health.message, c.message);
  }
}

TEST(ApplicationSetTest, SetConditions) {
  const codec::Time t0 = codec::Time(1700000000s);
  const codec::Time now = codec::Time(1800000000s);
  // The third condition deliberately has no time, to see what the merge does with it.
  ApplicationSetStatus status{.conditions = {Condition("ResourcesUpToDate", "True", "ok", t0),
                                             Condition("ErrorOccurred", "True", "boom", t0),
                                             Condition("ParametersGenerated", "True", "p")}};
  // The error is evaluated and gone; the unchanged condition keeps t0; others
  // stay.
  status.SetConditionsAt(
      {Condition("ResourcesUpToDate", "True", "ok"), Condition("ErrorOccurred", "False", "fine"),
       Condition("RolloutProgressing", "True", "dropped")},
      {{"ResourcesUpToDate", true}, {"ErrorOccurred", true}}, now);
  // Three remain: RolloutProgressing is passed in but missing from the evaluated map, so it is not
  // added. The indexes below also expect the result sorted by type.
  ASSERT_EQ(status.conditions.size(), 3u);
  EXPECT_EQ(status.conditions[0].type, "ErrorOccurred");
  // The status went from "True" to "False", so the transition time moves to now.
  EXPECT_EQ(status.conditions[0].last_transition_time, now);
  EXPECT_EQ(status.conditions[1].type, "ParametersGenerated");
  // This condition was not evaluated and is kept, but its missing time is filled in with now.
  EXPECT_EQ(status.conditions[1].last_transition_time, now);
  EXPECT_EQ(status.conditions[2].type, "ResourcesUpToDate");
  EXPECT_EQ(status.conditions[2].last_transition_time, t0);
  // Merging also refreshes the stored health; with the error now "False", ResourcesUpToDate
  // decides it.
  EXPECT_EQ(status.health.status, "Healthy");

  // Only the message differs here, the status is still "True", and that alone must move the time.
  status.SetConditionsAt({Condition("ResourcesUpToDate", "True", "changed")},
                         {{"ResourcesUpToDate", true}}, now + 1s);
  EXPECT_EQ(status.conditions[2].last_transition_time, now + 1s);
}

TEST(ApplicationSetTest, NamesPoliciesAndRules) {
  ApplicationSet set;
  set.metadata.name = "s";
  set.metadata.namespace_ = "vuvedu";
  // An empty project reads as "default", and the namespace is left out because it equals the
  // argument.
  EXPECT_EQ(set.RBACName("vuvedu"), "default/s");
  set.spec.template_.spec.project = "p";
  set.metadata.namespace_ = "team";
  EXPECT_EQ(set.RBACName("vuvedu"), "p/team/s");
  // An empty argument also drops the namespace, even though the set is in "team".
  EXPECT_EQ(set.RBACName(""), "p/s");
  EXPECT_EQ(set.QualifiedName(), "team/s");
  EXPECT_FALSE(set.RefreshRequired());
  // The presence of the annotation asks for the refresh, so an empty value is enough.
  set.metadata.annotations[std::string(kApplicationSetRefreshAnnotation)] = "";
  EXPECT_TRUE(set.RefreshRequired());

  // Unknown and empty policies must permit neither updates nor deletes, just like "create-only".
  for (std::string policy : {"create-only", "Sync", ""}) {
    EXPECT_FALSE(ApplicationsSyncPolicy::AllowUpdate(policy));
    EXPECT_FALSE(ApplicationsSyncPolicy::AllowDelete(policy));
  }
  EXPECT_TRUE(ApplicationsSyncPolicy::AllowUpdate("create-update"));
  EXPECT_TRUE(ApplicationsSyncPolicy::AllowDelete("create-delete"));

  auto rules = ToApplicationIgnoreDifferences({{.name = "a", .json_pointers = {"/spec"}}});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].group, "dovivudu.re");
  EXPECT_EQ(rules[0].kind, "Application");
  EXPECT_EQ(rules[0].name, "a");
  EXPECT_EQ(rules[0].json_pointers, std::vector<std::string>{"/spec"});
}

TEST(ApplicationSetTest, RoundTrips) {
  ApplicationSet set;
  set.kind = "ApplicationSet";
  set.api_version = "dovivudu.re/v1alpha1";
  set.metadata.name = "s";
  set.spec.go_template = true;
  set.spec.generators.push_back({.list = ListGenerator{.elements = {R"({"cluster":"a"})"}}});
  set.spec.template_.metadata.name = "{{.cluster}}";
  set.spec.sync_policy = ApplicationSetSyncPolicy{.applications_sync = "create-only"};
  set.spec.strategy = ApplicationSetStrategy{
      .type = "RollingSync",
      .rolling_sync = ApplicationSetRolloutStrategy{
          .steps = {{.match_expressions = {{.key = "env", .operator_ = "In", .values = {"dev"}}},
                     .max_update = codec::IntOrString::FromString("10%")}}}};
  // Set to empty on purpose: the text check at the end expects the key to be written anyway.
  set.spec.template_patch = "";
  set.status.conditions = {Condition("ErrorOccurred", "True", "boom", codec::Time(100s))};
  set.status.application_status = {{.application = "a", .status = "Healthy"}};

  auto json = codec::FromJSON<ApplicationSet>(codec::ToJSON(set));
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, set);
  auto proto = codec::FromProto<ApplicationSet>(codec::ToProto(set));
  ASSERT_TRUE(proto) << proto.error().message();
  proto->kind = set.kind;  // type metadata travels in JSON only
  proto->api_version = set.api_version;
  EXPECT_EQ(*proto, set);

  std::string text = codec::ToJSON(set);
  EXPECT_NE(text.find(R"("templatePatch":"")"), std::string::npos) << text;
  // The application status above sets neither a step nor revisions, yet both keys must appear with
  // empty values.
  EXPECT_NE(text.find(R"("step":"","targetRevisions":[])"), std::string::npos) << text;
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
