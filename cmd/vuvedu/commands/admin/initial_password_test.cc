// `initial-password` and `redis-initial-password` through the built program against the fake
// cluster, the secrets read back with kubectl.
#include "cmd/vuvedu/commands/admin/initial_password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"
#include "util/base64/base64.h"

namespace vuvedu::commands::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(GenerateRandomPasswordTest, SixteenCharactersOfTheAlphabetEachUsed) {
  const std::string alphabet = kRedisPasswordCharset;
  // 10 digits, 26 capitals, 26 small letters and the hyphen make 63; the string constructor stops
  // at the array's closing zero, which is not counted.
  ASSERT_EQ(alphabet.size(), 63u);
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto password = generateRandomPassword();
    ASSERT_TRUE(password) << password.error().message();
    ASSERT_EQ(password->size(), 16u);
    for (char c : *password) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << *password;
      seen.insert(c);
    }
  }
  // 3200 draws leave a given character out with odds of about e^-51: all 63 turn up.
  EXPECT_EQ(seen.size(), 63u);
}

class PasswordsTest : public testing::AdminTest {
 protected:
  // A nonzero exit marks the test as failed but the output is still returned, because EXPECT does
  // not leave the function, and ASSERT cannot be used in one that returns a value.
  std::string Kubectl(const std::string& args) {
    auto run = fakekube::RunKubectl(Cluster().kube(), args);
    EXPECT_EQ(run.code, 0) << run.output;
    return run.output;
  }
};

// Takes the command through three states of the cluster in turn: no secret, a secret without the
// key, and a secret with it.
TEST_F(PasswordsTest, InitialPasswordWithAndWithoutTheKey) {
  Cluster();
  auto missing = Run({"admin", "initial-password"});
  EXPECT_EQ(missing.status, 20);
  // Status 20 also stands for an unreachable cluster, so the secret's name in the message is what
  // shows that the lookup itself failed.
  EXPECT_THAT(missing.err, HasSubstr("vuvedu-initial-admin-secret"));
  EXPECT_EQ(missing.out, "");

  // The data object exists but has only another key, so SecretValue gives up at the key lookup and
  // the command succeeds silently.
  Apply(R"(apiVersion: v1
kind: Secret
metadata: {name: vuvedu-initial-admin-secret, namespace: vorncd}
data: {other: eA==}
)");
  // A fatal failure or a skip inside a helper returns only from that helper, so the test has to
  // stop itself here.
  if (HasFatalFailure() || IsSkipped()) return;
  auto without = Run({"admin", "initial-password"});
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(without.out, "");

  Apply(R"(apiVersion: v1
kind: Secret
metadata: {name: vuvedu-initial-admin-secret, namespace: vorncd}
data: {password: RmgzLWZpcnN0}  # Fh3-first
)");
  // The earlier runs leave the namespace to the connection defaults; this one names it, and both
  // ways must reach the same secret.
  auto with = Run({"admin", "initial-password", "-n", "vorncd"});
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.out,
            "Fh3-first\n\n This password must be only used for first time login. We strongly "
            "recommend you update the password using `vuvedu account update-password`.\n");
}

TEST_F(PasswordsTest, RedisPasswordIsMadeOnceAndNeverShown) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Cluster();
  // The space before the first line break belongs to the message. Both runs must print this same
  // text, so the output does not tell a new secret from a kept one.
  const std::string kOut =
      "Checking for initial Redis password in secret vorncd/vuvedu-redis at key auth. \n"
      "Vorn CD Redis secret state confirmed: secret name vuvedu-redis.\n"
      "Password secret is configured properly.\n";
  auto first = Run({"admin", "redis-initial-password"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, kOut);
  EXPECT_EQ(Kubectl("get secret vuvedu-redis -n vorncd -o jsonpath={.type}"), "Opaque");
  auto password =
      base64::Decode(Kubectl("get secret vuvedu-redis -n vorncd -o jsonpath={.data.auth}"));
  ASSERT_TRUE(password);
  EXPECT_EQ(password->size(), 16u);
  EXPECT_EQ(password->find_first_not_of(kRedisPasswordCharset), std::string::npos) << *password;
  EXPECT_THAT(first.out + first.err, Not(HasSubstr(*password)));

  auto second = Run({"admin", "redis-initial-password"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, kOut);
  // The second run generated a different random password, so finding the first one still stored
  // proves that the existing secret was not overwritten.
  EXPECT_EQ(base64::Decode(Kubectl("get secret vuvedu-redis -n vorncd -o jsonpath={.data.auth}")),
            *password);

  // A secret without the key fails the check.
  Kubectl("delete secret vuvedu-redis -n vorncd");
  Apply(R"(apiVersion: v1
kind: Secret
metadata: {name: vuvedu-redis, namespace: vorncd}
data: {other: eA==}
)");
  // Creation reports the secret as existing, which is tolerated, so the run gets as far as the
  // read-back check and fails there.
  auto broken = Run({"admin", "redis-initial-password"});
  EXPECT_EQ(broken.status, 20);
  EXPECT_THAT(broken.err, HasSubstr("key auth doesn't exist in secret vuvedu-redis. "));
}

TEST_F(PasswordsTest, KubernetesErrorsEndWithStatus20) {
  UnreachableKubeconfig();
  for (const char* command : {"initial-password", "redis-initial-password"}) {
    SCOPED_TRACE(command);
    // The timeout bounds how long a request to the unreachable cluster can hold up the test.
    auto run = Run({"admin", command, "--request-timeout", "5s"});
    EXPECT_EQ(run.status, 20) << run.out;
    EXPECT_THAT(run.err, HasSubstr("level=fatal"));
  }
}

}  // namespace
}  // namespace vuvedu::commands::admin
