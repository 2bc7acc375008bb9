/*
 * Runs the installation, token wait, probe, pre-check and rotation against a fake cluster, whose
 * API object the tests also use to seed objects, count them and read them back. A token controller
 * attached to that API decides whether and after what delay a token secret is filled, so it is set
 * up before the call that waits for a token. Tests that need a cluster build their own server, so
 * no objects carry over between them.
 */
#include "util/clusterauth/clusterauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "test/fakekube/scripts.h"
#include "test/fakekube/server.h"

namespace vuvedu::clusterauth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

TEST(ClusterAuthTest, TokenWaitEndsAtTheLimitWhenTheTokenNeverComes) {
  fakekube::Server server;
  // Without a delay the token is never filled in, so the wait can end only through its limit.
  fakekube::TokenController never(server.api(), std::nullopt);
  auto start = std::chrono::steady_clock::now();
  // The limit lies between two checks of the 500 ms polling, at 1000 and 1500 ms, so the lower
  // bound below fails if the wait gives up early at 1000 ms.
  auto token = GetServiceAccountBearerToken(*server.Client(), "kube-system", "robot", 1200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "failed to get token for serviceaccount \"robot\": timed out waiting for the "
            "condition");
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 15s);
}

TEST(ClusterAuthTest, TokenArrivingLateIsReturned) {
  fakekube::Server server;
  // At 700 ms the first checks find an unfilled secret, so the token has to be picked up by a
  // later one, well inside the 10 s limit.
  fakekube::TokenController late(server.api(), 700ms);
  auto token = InstallClusterManagerRBAC(*server.Client(), "kube-system", {"a", "b"}, 10s);
  ASSERT_TRUE(token) << token.error().message();
  auto claims = ParseServiceAccountToken(*token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->service_account_name, "vuvedu-manager");
  EXPECT_EQ(claims->secret_name, "vuvedu-manager-long-lived-token");
  // Two namespaces give one role in each and no cluster role, which is written only when the
  // namespace list is empty.
  EXPECT_EQ(server.api().Count("roles.rbac.authorization.k8s.io"), 2u);
  EXPECT_EQ(server.api().Count("clusterroles.rbac.authorization.k8s.io"), 0u);
}

TEST(ClusterAuthTest, ProbeAnswersTrueOnlyForSuccess) {
  fakekube::Server server;
  EXPECT_FALSE(IsStavelCluster(*server.Client(), server.URL()));
  fakekube::ServePath(server.api(), "/qzw/loginbanner", 200);
  EXPECT_TRUE(IsStavelCluster(*server.Client(), server.URL()));
  // The 200 answer is dropped first, so that 500 is the only answer registered for the path.
  server.api().ClearReactors();
  fakekube::ServePath(server.api(), "/qzw/loginbanner", 500);
  EXPECT_FALSE(IsStavelCluster(*server.Client(), server.URL()));
}

TEST(ClusterAuthTest, PreCheckStopsAtTheFirstDenial) {
  fakekube::Server server;
  std::vector<std::string> asked;
  fakekube::ScriptAccessReviews(server.api(), [&](const json& a) {
    asked.push_back(a.value("verb", "") + " " + a.value("resource", "") + " " +
                    a.value("namespace", ""));
    return !(a.value("namespace", "") == "two" && a.value("resource", "") == "rolebindings");
  });
  auto st = PreCheckForStavelAuthResources(*server.Client(), "svc", {"one", "two"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "This user does not have \"Can edit\" role for namespace \"two\", Please check.");
  // Seven questions come from one for the account plus three for each of the two namespaces, and
  // the order is part of the check.
  EXPECT_THAT(asked, ::testing::ElementsAre("create serviceaccounts svc", "create roles one",
                                            "update roles one", "create rolebindings one",
                                            "create roles two", "update roles two",
                                            "create rolebindings two"));
  // The same script still denies namespace "two", so the installation fails in its pre-check and
  // no account is written. The call adds to "asked" again, which is why the list is compared
  // before it.
  auto install = InstallStavelClusterManagerRBAC(*server.Client(), "svc", {"one", "two"}, 1s);
  ASSERT_FALSE(install);
  EXPECT_EQ(server.api().Count("serviceaccounts"), 0u);
}

// The new secret's name: the old one cut at its last dash; a name without a dash gives "-".
TEST(ClusterAuthTest, RotationNamesAndReferences) {
  fakekube::Server server;
  fakekube::TokenController tokens(server.api(), 0ms);
  auto& api = server.api();
  for (const char* name : {"plain", "robot-token-abc"}) {
    SCOPED_TRACE(name);
    api.Create({{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata",
                 {{"name", name},
                  {"namespace", "kube-system"},
                  {"annotations", {{"kubernetes.io/service-account.name", "robot"}}}}},
                {"type", "kubernetes.io/service-account-token"}});
    // The other claims stay empty: the rotation works from the namespace, the old secret's name
    // and the account's name.
    ServiceAccountClaims claims{
        .namespace_ = "kube-system", .secret_name = name, .service_account_name = "robot"};
    auto secret = GenerateNewClusterManagerSecret(context::Background(), *server.Client(), claims);
    ASSERT_TRUE(secret) << secret.error().message();
    std::string fresh = (*secret)["metadata"]["name"];
    std::string want = std::string(name) == "plain" ? "-" : "robot-token-";
    // The cluster completes a generated name with its own suffix, so only the prefix can be
    // compared: "robot-token-abc" gives "robot-token-".
    EXPECT_TRUE(fresh.starts_with(want)) << fresh;
    EXPECT_EQ((*secret)["metadata"]["annotations"]["kubernetes.io/service-account.name"], "robot");
    // The account already lists the new secret: it is kept once, the old one goes.
    api.Create({{"apiVersion", "v1"},
                {"kind", "ServiceAccount"},
                {"metadata", {{"name", "robot"}, {"namespace", "kube-system"}}},
                {"secrets", {{{"name", name}}, {{"name", fresh}}, {{"name", "other"}}}}});
    ASSERT_TRUE(
        RotateServiceAccountSecrets(context::Background(), *server.Client(), claims, *secret));
    auto account = api.Get("v1", "ServiceAccount", "kube-system", "robot");
    // From old, fresh, other the list becomes fresh, other: the remaining entries keep their
    // order.
    EXPECT_EQ(account["secrets"], json::parse(R"([{"name":")" + fresh + R"("},{"name":"other"}])"));
    EXPECT_TRUE(api.Get("v1", "Secret", "kube-system", name).is_null());
    // The next pass creates "robot" again in the same namespace of the same server, so the account
    // has to go first.
    ASSERT_TRUE(server.Client()
                    ->Resource({"", "v1", "serviceaccounts"})
                    .Namespace("kube-system")
                    .Delete(context::Background(), "robot"));
  }
}

TEST(ClusterAuthTest, ParseServiceAccountTokenRejectsMalformedTokens) {
  // A token of this kind has three parts joined by dots; this text has no dot, so it is refused
  // before any claim is read.
  auto bad = ParseServiceAccountToken("not-a-token");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              HasSubstr("failed to parse service account token: token contains an invalid"));
}

}  // namespace
}  // namespace vuvedu::clusterauth
