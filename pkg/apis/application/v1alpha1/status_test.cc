/*
 * Checks how ApplicationStatus merges conditions, picks revisions, expires and finds resources.
 * Time-dependent calls receive a fixed now, so the outcomes do not hang on the system clock.
 * Merging runs through a table of cases, while the other checks build up a single status step by
 * step.
 */
#include "pkg/apis/application/v1alpha1/status.h"

#include <gtest/gtest.h>

namespace vuvedu::application::v1alpha1 {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(Status, SetConditions) {
  const codec::Time t0(seconds(1700000000));
  const codec::Time now(seconds(1714557600));
  struct Case {
    std::string name;
    std::vector<ApplicationCondition> existing;
    std::vector<ApplicationCondition> set;
    std::set<std::string, std::less<>> evaluated;
    std::vector<ApplicationCondition> want;
  };
  // Times tell the origins apart: t0 in the wanted list means a time was carried through, and now
  // means it was stamped during the call. The lists are compared whole, so order counts as well.
  std::vector<Case> cases = {
      {"same message keeps the old time; other types get a time",
       {{"ComparisonError", "boom", t0}, {"SharedResourceWarning", "x", std::nullopt}},
       {{"ComparisonError", "boom", std::nullopt}},
       {"ComparisonError"},
       {{"ComparisonError", "boom", t0}, {"SharedResourceWarning", "x", now}}},
      {"new message gets the current time",
       {{"ComparisonError", "boom", t0}},
       {{"ComparisonError", "bang", std::nullopt}},
       {"ComparisonError"},
       {{"ComparisonError", "bang", now}}},
      {"evaluated types without new conditions are dropped",
       {{"InvalidSpecError", "a", t0}, {"InvalidSpecError", "b", t0}, {"UnknownError", "u", t0}},
       {},
       {"InvalidSpecError"},
       {{"UnknownError", "u", t0}}},
      {"sorted by type, message and time",
       {},
       {{"b", "2", t0}, {"a", "9", t0}, {"a", "1", t0}},
       {"a", "b"},
       {{"a", "1", t0}, {"a", "9", t0}, {"b", "2", t0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationStatus status;
    status.conditions = c.existing;
    status.SetConditions(c.set, c.evaluated, now);
    EXPECT_EQ(status.conditions, c.want);
  }
  ApplicationStatus status;
  // The two "A" entries are not adjacent, so the lookup has to go past the "B" between them.
  status.conditions = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
  EXPECT_EQ(status.GetConditions({"A"}).size(), 2u);
  EXPECT_TRUE(ApplicationCondition{"InvalidSpecError"}.IsError());
  EXPECT_FALSE(ApplicationCondition{"SharedResourceWarning"}.IsError());
}

// The order of statements matters, as each check relies on what was set before it.
TEST(Status, RevisionsExpiryAndLookup) {
  ApplicationStatus status;
  EXPECT_TRUE(status.GetRevisions().empty());
  status.sync.revision = "abc";
  EXPECT_EQ(status.GetRevisions(), std::vector<std::string>{"abc"});
  // The single revision is still "abc" here, which shows that the list takes precedence.
  status.sync.revisions = {"x", "y"};
  EXPECT_EQ(status.GetRevisions(), (std::vector<std::string>{"x", "y"}));

  const codec::Time now(seconds(1714557600));
  // No reconciliation time has been set yet, so any timeout counts as expired.
  EXPECT_TRUE(status.Expired(minutes(5), now));
  status.reconciled_at = now - minutes(10);
  EXPECT_TRUE(status.Expired(minutes(5), now));
  EXPECT_FALSE(status.Expired(minutes(15), now));

  // Both resources share name and namespace, so only group and kind separate them. The hook flag,
  // set on the second alone, proves which one came back.
  status.resources = {{.group = "apps", .kind = "Deployment", .namespace_ = "a", .name = "web"},
                      {.kind = "Service", .namespace_ = "a", .name = "web", .hook = true}};
  auto [svc, found] = status.FindResource(engine::kube::NewResourceKey("", "Service", "a", "web"));
  EXPECT_TRUE(found);
  EXPECT_TRUE(svc.hook);
  EXPECT_FALSE(status.FindResource(engine::kube::NewResourceKey("", "Service", "b", "web")).second);
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
