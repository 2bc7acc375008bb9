/*
 * Runs claims checks end to end: a real Enforcer with the built-in policy and a small user policy,
 * a claims enforcer installed as its claims function, and projects held in memory. Check turns a
 * JSON text and a request into values and goes through Enforcer::Enforce, so default role,
 * subject, groups and project policy all take part. A separate table tests the splitting of
 * project subjects.
 */
#include "util/rbac/claims.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "pkg/apis/application/v1alpha1/project.h"
#include "util/rbac/builtin.h"
#include "util/rbac/rbac.h"

namespace vuvedu::rbac {
namespace {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Projects held in memory, their policies rendered from real project records.
class Projects : public ProjectPolicySource {
 public:
  void Add(const v1alpha1::AppProject& project) {
    // Rendering once here lets ProjectPolicy hand out the same text object on each call, by which
    // the enforcer recognises a project's cached instance.
    policies_[project.metadata.name] =
        std::make_shared<const std::string>(project.ProjectPoliciesString());
  }
  std::shared_ptr<const std::string> ProjectPolicy(std::string_view name) const override {
    auto it = policies_.find(std::string(name));
    if (it == policies_.end()) return nullptr;
    return it->second;
  }

 private:
  std::map<std::string, std::shared_ptr<const std::string>> policies_;
};

v1alpha1::AppProject Project(const std::string& name, std::vector<v1alpha1::ProjectRole> roles) {
  v1alpha1::AppProject project;
  project.metadata.name = name;
  project.metadata.namespace_ = "vorncd";
  project.spec.roles = std::move(roles);
  return project;
}

class ClaimsTest : public ::testing::Test {
 protected:
  // In the user policy dev-team reaches role:x, ops reaches role:admin, and named-only stands in a
  // permission rule without a role binding. Project a has a token role, p1 also binds dev-team to
  // its role, and b has no roles.
  void SetUp() override {
    enf_.EnableEnforce(true);
    ASSERT_TRUE(enf_.SetBuiltinPolicy(std::string(BuiltinPolicyCSV())));
    ASSERT_TRUE(
        enf_.SetUserPolicy("g, dev-team, role:x\n"
                           "p, role:x, clusters, get, https://dev, allow\n"
                           "p, named-only, clusters, get, https://named, allow\n"
                           "g, ops, role:admin"));
    auto projects = std::make_shared<Projects>();
    projects->Add(Project("a", {{.name = "ci",
                                 .policies = {"p, proj:a:ci, applications, sync, a/*, allow",
                                              "p, proj:a:ci, clusters, get, a/*, allow"}}}));
    projects->Add(Project("p1", {{.name = "deployer",
                                  .policies = {"p, proj:p1:deployer, applications, sync, p1/*, "
                                               "allow"},
                                  .groups = {"dev-team"}}}));
    projects->Add(Project("b", {}));
    claims_ = NewRBACPolicyEnforcer(&enf_, projects);
    // The function holds a plain pointer to the claims enforcer, so claims_ must stay alive while
    // enf_ answers checks.
    enf_.SetClaimsEnforcerFunc(claims_->Func());
  }

  bool Check(const std::string& claims_json, std::vector<std::string> request) {
    auto claims = nlohmann::json::parse(claims_json);
    // The value points at the parsed claims, so they are kept in a local that lasts until Enforce
    // returns.
    std::vector<Value> values = {Value::Claims(claims)};
    for (const auto& v : request) values.emplace_back(v);
    return enf_.Enforce(values);
  }

  // Declared before claims_ and so destroyed after it, because the claims enforcer keeps a pointer
  // to this object.
  Enforcer enf_{nullptr, "vorncd", kConfigMapName};
  std::shared_ptr<RBACPolicyEnforcer> claims_;
};

TEST_F(ClaimsTest, Decisions) {
  struct Case {
    std::string claims;
    std::vector<std::string> request;
    bool allowed;
  };
  const Case cases[] = {
      // project tokens: their own project's policy only
      {R"({"sub": "proj:a:ci"})", {"applications", "sync", "a/app"}, true},
      {R"({"sub": "proj:a:ci"})", {"applications", "get", "b/app"}, false},
      {R"({"sub": "proj:a:ci"})", {"projects", "get", "a"}, true},  // the implicit rule
      {R"({"sub": "proj:a:ci"})", {"clusters", "get", "a/https://kube"}, true},
      // a global object names no project: checked as an ordinary subject
      {R"({"sub": "proj:a:ci"})", {"clusters", "get", "https://kube"}, false},
      // four parts: an ordinary subject
      {R"({"sub": "proj:a:ci:x"})", {"applications", "sync", "a/app"}, false},
      {R"({"sub": "admin"})", {"applications", "delete", "a/app"}, true},
      {R"({"sub": "x", "federated_claims": {"user_id": "admin"}})",
       {"clusters", "delete", "c"},
       true},
      {R"({"sub": "admin", "federated_claims": {"user_id": ""}})",
       {"clusters", "delete", "c"},
       true},
      // groups bound by the user policy
      {R"({"sub": "alice", "groups": ["dev-team"]})", {"clusters", "get", "https://dev"}, true},
      {R"({"sub": "alice", "groups": "ops"})", {"projects", "delete", "b"}, true},
      {R"({"sub": "alice", "groups": ["x", 3, "ops"]})", {"projects", "delete", "b"}, true},
      // a group named only in "p" rules is bound by no role rule: it grants nothing
      {R"({"sub": "alice", "groups": ["named-only"]})",
       {"clusters", "get", "https://named"},
       false},
      {R"({"sub": "named-only"})", {"clusters", "get", "https://named"}, true},
      // a project role's group binding holds for that project's objects only
      {R"({"sub": "alice", "groups": ["dev-team"]})", {"applications", "sync", "p1/app"}, true},
      {R"({"sub": "alice", "groups": ["dev-team"]})", {"applications", "sync", "a/app"}, false},
      {R"({"sub": "alice", "groups": ["dev-team"]})",
       {"applications", "sync", "missing/app"},
       false},
      // three values: no project, the global instance
      {R"({"sub": "admin"})", {"clusters", "get"}, false},
      {R"("admin")", {"clusters", "get", "c"}, false},  // claims that are no map
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims + " " + ::testing::PrintToString(c.request));
    EXPECT_EQ(Check(c.claims, c.request), c.allowed);
  }
}

// The claims function refuses project a's token for b/app. Once a default role is set, the
// enforcer asks it on the global instance before calling the claims function, so role:readonly
// grants the get; it has no sync rule, so the sync stays denied.
TEST_F(ClaimsTest, DefaultRoleStillAppliesToProjectTokens) {
  EXPECT_FALSE(Check(R"({"sub": "proj:a:ci"})", {"applications", "get", "b/app"}));
  enf_.SetDefaultRole("role:readonly");
  EXPECT_TRUE(Check(R"({"sub": "proj:a:ci"})", {"applications", "get", "b/app"}));
  EXPECT_FALSE(Check(R"({"sub": "proj:a:ci"})", {"applications", "sync", "b/app"}));
}

// Each claim name carries a different group: "groups" a name bound nowhere, "teams" dev-team as a
// single string, "orgs" ops in a list. The scopes decide which are read, so adding orgs to teams
// is what opens the delete on project b.
TEST_F(ClaimsTest, Scopes) {
  const std::string claims = R"({"sub": "alice", "groups": ["none"], "teams": "dev-team",
                                 "orgs": ["ops"]})";
  const std::vector<std::string> dev = {"clusters", "get", "https://dev"};
  const std::vector<std::string> ops = {"projects", "delete", "b"};
  struct Case {
    std::optional<std::vector<std::string>> scopes;
    std::vector<std::string> effective;
    bool dev_allowed;
    bool ops_allowed;
  };
  const Case cases[] = {
      {std::nullopt, {"groups"}, false, false},
      {std::vector<std::string>{}, {}, false, false},
      {std::vector<std::string>{"teams"}, {"teams"}, true, false},
      {std::vector<std::string>{"teams", "orgs"}, {"teams", "orgs"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.effective));
    claims_->SetScopes(c.scopes);
    EXPECT_EQ(claims_->GetScopes(), c.effective);
    EXPECT_EQ(Check(claims, dev), c.dev_allowed);
    EXPECT_EQ(Check(claims, ops), c.ops_allowed);
  }
  // nullopt brings the default back, so the "groups" claim is read again.
  claims_->SetScopes(std::nullopt);
  EXPECT_TRUE(Check(R"({"sub": "alice", "groups": ["dev-team"]})", dev));
}

TEST(ProjectSubjectTest, Parts) {
  struct Case {
    std::string subject;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // "proj::" shows that empty parts still count; what matters is the number of parts and the proj
  // prefix.
  const Case cases[] = {
      {"proj:a:ci", std::pair<std::string, std::string>{"a", "ci"}},
      {"proj::", std::pair<std::string, std::string>{"", ""}},
      {"proj:a:ci:x", std::nullopt},
      {"proj:a", std::nullopt},
      {"project:a:ci", std::nullopt},
      {"admin", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto role = GetProjectRoleFromSubject(c.subject);
    EXPECT_EQ(IsProjectSubject(c.subject), c.parts.has_value());
    // An assertion and not an expectation, because the block below dereferences c.parts whenever
    // role is set.
    ASSERT_EQ(role.has_value(), c.parts.has_value());
    if (role) {
      EXPECT_EQ(role->project, c.parts->first);
      EXPECT_EQ(role->role, c.parts->second);
    }
  }
}

}  // namespace
}  // namespace vuvedu::rbac
