/*
 * Checks how secret names are derived, how single fields are written and parsed, and where the
 * controller's replica count comes from. The first two tests call the free helpers directly. The
 * last one needs the fake API server of the fixture and changes process-wide environment
 * variables, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include "util/db/internal.h"
#include "util/db/test_fixture.h"
#include "util/hash/hash.h"

namespace vuvedu::db {
namespace {

// Expected names are built with the same hash function, so the table pins the readable part and
// which text is hashed, not the hash values themselves.
TEST(SecretNames, Table) {
  struct Case {
    std::string uri, want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://kubernetes.default.svc",
            "cluster-kubernetes.default.svc-" +
                std::to_string(hash::FNVa("https://kubernetes.default.svc"))},
           // The port leaves the name but not the hash; the host is lowered but hashed as given.
           {"https://Prod.Example.com:6443/",
            "cluster-prod.example.com-" +
                std::to_string(hash::FNVa("https://Prod.Example.com:6443/"))},
           {"https://[2001:db8:0::1]:443",
            "cluster-2001-db8--1-" + std::to_string(hash::FNVa("https://[2001:db8:0::1]:443"))},
       }) {
    SCOPED_TRACE(c.uri);
    auto name = URIToSecretName("cluster", c.uri);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, c.want);
  }
  // Brackets must hold an IP address, and a text with neither a scheme nor a leading slash is no
  // URI.
  EXPECT_FALSE(URIToSecretName("cluster", "https://[not-an-ip]:443"));
  EXPECT_FALSE(URIToSecretName("cluster", "not a uri"));
  // Project and prefix tell repositories apart; nothing is normalised.
  std::string url = "https://github.com/org/repo";
  EXPECT_EQ(RepoURLToSecretName("repo", url, ""), "repo-" + std::to_string(hash::FNVa(url)));
  EXPECT_NE(RepoURLToSecretName("repo", url, "a"), RepoURLToSecretName("repo", url, "b"));
  EXPECT_NE(RepoURLToSecretName("repo", url, ""), RepoURLToSecretName("creds", url, ""));
  EXPECT_NE(RepoURLToSecretName("repo", url, ""), RepoURLToSecretName("repo", url + "/", ""));
}

TEST(SecretFields, ZeroValuesAndParsing) {
  SecretData d;
  UpdateSecretString(d, "s", "");
  UpdateSecretBool(d, "b", false);
  UpdateSecretInt(d, "i", 0);
  EXPECT_TRUE(d.empty());  // a fresh secret gets no keys for empty fields
  // The same three zero values now meet existing keys and must overwrite them.
  d = {{"s", "x"}, {"b", "true"}, {"i", "5"}};
  UpdateSecretString(d, "s", "");
  UpdateSecretBool(d, "b", false);
  UpdateSecretInt(d, "i", 0);
  EXPECT_EQ(d, (SecretData{{"s", ""}, {"b", "false"}, {"i", "0"}}));  // empty, not absent

  struct Case {
    std::string value;
    std::optional<bool> b;
    std::optional<int64_t> i;
  };
  // Each value goes through both parsers, and nullopt stands for an error. "1" is valid as both a
  // boolean and an integer, while an empty value is neither.
  for (const auto& c : std::vector<Case>{{"T", true, std::nullopt},
                                         {"False", false, std::nullopt},
                                         {"1", true, 1},
                                         {"-42", std::nullopt, -42},
                                         {"yes", std::nullopt, std::nullopt},
                                         {"", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.value);
    SecretData data{{"k", c.value}};
    auto b = BoolOrFalse(data, "k");
    EXPECT_EQ(b ? std::optional<bool>(*b) : std::nullopt, c.b);
    auto i = IntOrZero(data, "k");
    EXPECT_EQ(i ? std::optional<int64_t>(*i) : std::nullopt, c.i);
  }
  // A missing key gives the default, unlike the empty value in the table above.
  EXPECT_EQ(*BoolOrFalse({}, "k"), false);
  EXPECT_EQ(*IntOrZero({}, "k"), 0);
}

TEST(ControllerReplicas, DeploymentThenEnvironment) {
  testing::Env env;
  unsetenv("VUVEDU_APPLICATION_CONTROLLER_NAME");
  // -1 lies below the accepted range, so the result is the default 0.
  setenv("VUVEDU_CONTROLLER_REPLICAS", "-1", 1);
  EXPECT_EQ(env.db.GetApplicationControllerReplicas(), 0);
  setenv("VUVEDU_CONTROLLER_REPLICAS", "3", 1);
  EXPECT_EQ(env.db.GetApplicationControllerReplicas(), 3);
  // Seeding after the earlier calls works because each call fetches the deployment from the
  // server. Its 2 replicas must now win over the 3 still set in the environment.
  env.Seed({{"apiVersion", "apps/v1"},
            {"kind", "Deployment"},
            {"metadata", {{"name", "vuvedu-application-controller"}, {"namespace", testing::kNs}}},
            {"spec", {{"replicas", 2}}}});
  EXPECT_EQ(env.db.GetApplicationControllerReplicas(), 2);
  // The environment outlives this test, so the variable is removed for those that run later in the
  // process.
  unsetenv("VUVEDU_CONTROLLER_REPLICAS");
}

}  // namespace
}  // namespace vuvedu::db
