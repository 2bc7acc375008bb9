#include "server/servicekit/rbac.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"

namespace vuvedu::server::servicekit {
namespace {

using nlohmann::json;

class RBACTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        enf_.SetUserPolicy("p, alice, projects, get, team-a, allow\n"
                           "p, role:anyone, clusters, get, *, allow"));
    enf_.SetClaimsEnforcerFunc(claims_->Func());
  }

  static context::Context As(const std::string& sub) {
    return context::WithValue(context::Background(), "claims", json{{"sub", sub}});
  }

  rbac::Enforcer enf_{nullptr, "vorncd", rbac::kConfigMapName};
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims_ = rbac::NewRBACPolicyEnforcer(&enf_, nullptr);
};

// Each form reads the claims of the call's context; a call without claims is the empty subject.
TEST_F(RBACTest, BothFormsAskWithTheCallersClaims) {
  RBAC rbac(&enf_);
  const auto alice = As("alice");
  EXPECT_TRUE(rbac.Enforce(alice, "projects", "get", "team-a"));
  EXPECT_FALSE(rbac.Enforce(alice, "projects", "get", "team-b"));
  EXPECT_TRUE(rbac.EnforceErr(alice, "projects", "get", "team-a"));
  auto refused = rbac.EnforceErr(alice, "projects", "delete", "team-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kPermissionDenied);
  EXPECT_EQ(refused.error().message(), "permission denied: projects, delete, team-a, sub: alice");
  EXPECT_FALSE(IsErrPermissionDenied(refused.error()));

  EXPECT_FALSE(rbac.Enforce(context::Background(), "projects", "get", "team-a"));
  EXPECT_EQ(rbac.EnforceErr(context::Background(), "projects", "get", "team-a").error().message(),
            "permission denied: projects, get, team-a");

  auto caller = rbac.For(alice);
  ASSERT_NE(caller.claims(), nullptr);
  EXPECT_TRUE(caller.Enforce("projects", "get", "team-a"));
  EXPECT_FALSE(caller.EnforceErr("projects", "update", "team-a"));
  EXPECT_EQ(rbac.For(context::Background()).claims(), nullptr);

  const json bob = {{"sub", "bob"}};
  EXPECT_FALSE(rbac.EnforceClaims(&bob, "projects", "get", "team-a"));
  EXPECT_TRUE(rbac.EnforceClaims(caller.claims(), "projects", "get", "team-a"));

  // Without an enforcer everything passes.
  RBAC open;
  EXPECT_TRUE(open.Enforce(context::Background(), "projects", "delete", "x"));
  EXPECT_TRUE(open.For(alice).EnforceErr("projects", "delete", "x"));
}

TEST(ServiceKit, SharedAnswerAndObjects) {
  EXPECT_EQ(&ErrPermissionDenied(), &ErrPermissionDenied());
  EXPECT_EQ(errors::CodeOf(ErrPermissionDenied()), errors::Code::kPermissionDenied);
  EXPECT_EQ(ErrPermissionDenied().message(), "permission denied");
  EXPECT_TRUE(IsErrPermissionDenied(ErrPermissionDenied()));
  EXPECT_FALSE(IsErrPermissionDenied(errors::Error("permission denied")));
  EXPECT_EQ(ProjectObject("team-a", "https://kube"), "team-a/https://kube");
  EXPECT_EQ(ProjectObject("", "https://kube"), "https://kube");
}

}  // namespace
}  // namespace vuvedu::server::servicekit
