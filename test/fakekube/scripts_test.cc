// The scripted behaviour, checked with the real kubectl.
#include "test/fakekube/scripts.h"

#include <gtest/gtest.h>

#include <thread>

#include "test/fakekube/kubectl.h"
#include "test/fakekube/server.h"
#include "util/base64/base64.h"

namespace vuvedu::fakekube {
namespace {

using namespace std::chrono_literals;

// Has no data, so a token found in it later can only come from the controller. The annotation
// names the account that goes into the token's claims.
constexpr char kTokenSecret[] = R"(apiVersion: v1
kind: Secret
metadata:
  name: robot-long-lived-token
  namespace: kube-system
  annotations: {kubernetes.io/service-account.name: robot}
type: kubernetes.io/service-account-token
)";

// Returns the token as stored, still in base64. While the entry is missing, jsonpath prints
// nothing and kubectl still exits with 0, so callers can poll until the result is not empty.
std::string TokenOf(const Server& server, const std::string& secret) {
  auto run =
      RunKubectl(server, "get secret " + secret + " -n kube-system -o jsonpath={.data.token}");
  EXPECT_EQ(run.code, 0) << run.output;
  return run.output;
}

// kubectl's typed commands (auth can-i, create serviceaccount) send protobuf, which the fake does
// not read; the same requests go as JSON through --raw and -f.
std::string CanI(const Server& server, const std::string& verb, const std::string& group,
                 const std::string& resource, const std::string& ns) {
  nlohmann::json review = {
      {"apiVersion", "authorization.k8s.io/v1"},
      {"kind", "SelfSubjectAccessReview"},
      {"spec",
       {{"resourceAttributes",
         {{"verb", verb}, {"group", group}, {"resource", resource}, {"namespace", ns}}}}}};
  auto run =
      RunKubectl(server, "create --raw /apis/authorization.k8s.io/v1/selfsubjectaccessreviews -f -",
                 review.dump());
  EXPECT_EQ(run.code, 0) << run.output;
  auto answer = nlohmann::json::parse(run.output, nullptr, false);
  // Output that is not a JSON object is returned as it is, so that the failed comparison in the
  // caller shows what kubectl said.
  if (!answer.is_object()) return run.output;
  return answer["status"].value("allowed", false) ? "yes" : "no";
}

TEST(ScriptsTest, AccessReviewsAnswerAsScripted) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Server server;
  // Asked before any script is set, this pins the default answer: the same question is denied
  // further down, so the change must come from the reactor.
  EXPECT_EQ(CanI(server, "create", "rbac.authorization.k8s.io", "rolebindings", "team"), "yes");
  ScriptAccessReviews(server.api(), [](const nlohmann::json& attrs) {
    // Denies only when resource and namespace both match. Of the cases below, the second differs
    // in the namespace and the third in the resource, so a script applied too widely would fail
    // one of them.
    return !(attrs.value("resource", "") == "rolebindings" &&
             attrs.value("namespace", "") == "team");
  });
  struct Case {
    std::string verb, resource, ns, answer;
  } cases[] = {{"create", "rolebindings", "team", "no"},
               {"create", "rolebindings", "other", "yes"},
               {"update", "roles", "team", "yes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.resource + " " + c.ns);
    EXPECT_EQ(CanI(server, c.verb, "rbac.authorization.k8s.io", c.resource, c.ns), c.answer);
  }
}

TEST(ScriptsTest, TokenSecretsAreFilledAfterTheDelay) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Server server;
  // The 400 ms count from the tick that first sees the secret, not from the start of the
  // controller.
  TokenController tokens(server.api(), 400ms);
  // The account is created before the secret, so that its uid can be looked up when the token is
  // written; otherwise the annotation compared below would be missing.
  ASSERT_EQ(RunKubectl(server, "create -f -",
                       "apiVersion: v1\nkind: ServiceAccount\n"
                       "metadata: {name: robot, namespace: kube-system}\n")
                .code,
            0);
  auto created = RunKubectl(server, "create -f -", kTokenSecret);
  ASSERT_EQ(created.code, 0) << created.output;
  std::string token;
  // Polls up to 100 times with 50 ms between, so at least 5 s pass before it gives up, far more
  // than the delay. The loop ends as soon as a token shows.
  for (int i = 0; i < 100 && token.empty(); ++i) {
    token = TokenOf(server, "robot-long-lived-token");
    if (token.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(token.empty());
  // One Update writes both the token and the uid annotation, so once the token is visible the
  // annotation can be checked without more waiting.
  auto secret = server.api().Get("v1", "Secret", "kube-system", "robot-long-lived-token");
  auto account = server.api().Get("v1", "ServiceAccount", "kube-system", "robot");
  EXPECT_EQ(secret["metadata"]["annotations"]["kubernetes.io/service-account.uid"],
            account["metadata"]["uid"]);
  // generateName works for the new secrets a rotation makes.
  std::string generated = kTokenSecret;
  // sizeof counts the closing NUL of the literal, hence the - 1; without it one more character,
  // the line break after the name, would be replaced too.
  generated.replace(generated.find("name: robot-long-lived-token"),
                    sizeof("name: robot-long-lived-token") - 1, "generateName: robot-long-lived-");
  auto made = RunKubectl(server, "create -f - -o name", generated);
  ASSERT_EQ(made.code, 0) << made.output;
  EXPECT_TRUE(made.output.starts_with("secret/robot-long-lived-")) << made.output;
  EXPECT_EQ(RunKubectl(server, "delete " + made.output).code, 0);
  EXPECT_EQ(RunKubectl(server, "delete secret robot-long-lived-token -n kube-system").code, 0);
  // The account must outlast the secrets that were made for it.
  EXPECT_EQ(RunKubectl(server, "get serviceaccount robot -n kube-system").code, 0);
  EXPECT_EQ(RunKubectl(server, "delete serviceaccount robot -n kube-system").code, 0);
}

TEST(ScriptsTest, WithoutDelayTokensNeverCome) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Server server;
  TokenController tokens(server.api(), std::nullopt);
  ASSERT_EQ(RunKubectl(server, "create -f -", kTokenSecret).code, 0);
  // Long enough for many ticks of about 10 ms each, so an empty result shows that the controller
  // holds back and not merely that it has not run yet.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(TokenOf(server, "robot-long-lived-token"), "");
}

// A server that asks for its own token also takes the tokens its token secrets hold, for as
// long as the secret is there. (kubectl sends bearer tokens over TLS only.)
TEST(ScriptsTest, ServiceAccountTokensAuthenticateWhileTheirSecretExists) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Server server({.tls = true, .token = "admin-token"});
  // With no delay to wait out, the first tick that sees the secret fills it.
  TokenController tokens(server.api(), 0ms);
  // No ServiceAccount is created here, so the token's uid claim is empty; the namespace and
  // account name in it are what the identity checked below consists of.
  auto seeded = RunKubectl(server, "create -f -", kTokenSecret);
  ASSERT_EQ(seeded.code, 0) << seeded.output;
  std::string token;
  for (int i = 0; i < 100 && token.empty(); ++i) {
    token = TokenOf(server, "robot-long-lived-token");
    if (token.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(token.empty());
  // The secret holds the token in base64, while a bearer header carries the JWT itself.
  token = *base64::Decode(token);
  // A --token flag takes the place of a token from the kubeconfig, so these requests stand or fall
  // with the robot's token and not with the server's own.
  const std::string as_robot = "--token " + token + " get namespaces -o name";
  auto allowed = RunKubectl(server, as_robot);
  EXPECT_EQ(allowed.code, 0) << allowed.output;
  // Read before the next kubectl call, since it tells only of the last authenticated request.
  EXPECT_EQ(server.LastIdentity(), "serviceaccount:kube-system:robot");
  // The counterpart to the accepted token: a server that took just anything would pass the check
  // above but not this one.
  auto stranger = RunKubectl(server, "--token not-a-token get namespaces");
  EXPECT_NE(stranger.code, 0);
  EXPECT_NE(stranger.output.find("Unauthorized"), std::string::npos) << stranger.output;

  ASSERT_EQ(RunKubectl(server, "delete secret robot-long-lived-token -n kube-system").code, 0);
  // The command line is the same as the one accepted before, and only the secret has gone since,
  // so the refusal must come from its deletion.
  auto revoked = RunKubectl(server, as_robot);
  EXPECT_NE(revoked.code, 0);
  EXPECT_NE(revoked.output.find("Unauthorized"), std::string::npos) << revoked.output;
}

TEST(ScriptsTest, ServedPathsAndVersion) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Server server;
  // Asked first without the script, to show that the path is unknown to the fake until ServePath
  // adds it.
  auto missing = RunKubectl(server, "get --raw /qzw/loginbanner");
  EXPECT_NE(missing.code, 0);
  EXPECT_NE(missing.output.find("NotFound"), std::string::npos) << missing.output;
  ServePath(server.api(), "/qzw/loginbanner", 200);
  auto served = RunKubectl(server, "get --raw /qzw/loginbanner");
  EXPECT_EQ(served.code, 0) << served.output;
  auto version = RunKubectl(server, "version -o json");
  EXPECT_EQ(version.code, 0) << version.output;
  // The output also carries kubectl's own client version, so the check looks for the string that
  // the fake reports as its server version.
  EXPECT_NE(version.output.find("v1.32.0-in-memory"), std::string::npos);
  auto log = server.api().RequestLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "GET /qzw/loginbanner"), log.end());
}

}  // namespace
}  // namespace vuvedu::fakekube
