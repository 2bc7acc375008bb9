// The cluster, certificate and GnuPG key families in core mode, end to end: the built program
// runs the API server in its own process against a fake control plane, and registers a second
// fake API server (a TLS server that takes its own token and those of its token secrets) under a
// context of a kubeconfig written here. What the commands changed is read back with the commands
// themselves, with kubectl and from the fakes' stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test/controlplane/controlplane.h"
#include "test/e2e/core_cluster.h"
#include "test/e2e/program.h"
#include "test/env/temp_dir.h"
#include "test/fakekube/scripts.h"
#include "test/fakekube/server.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kManager[] = "vuvedu-manager";

// The token a secret of the target holds, or "".
std::string TokenOf(fakekube::Server& target, const std::string& ns, const std::string& secret) {
  json s = target.api().Get("v1", "Secret", ns, secret);
  if (!s.is_object() || !s["data"].is_object() || !s["data"].contains("token")) return "";
  return base64::Decode(s["data"]["token"].get<std::string>()).value_or("");
}

// Names of the target's service-account token secrets.
std::vector<std::string> TokenSecrets(fakekube::Server& target) {
  std::vector<std::string> names;
  for (const json& s : target.api().List("secrets")) {
    if (s.value("type", "") == "kubernetes.io/service-account-token") {
      names.push_back(s["metadata"].value("name", ""));
    }
  }
  return names;
}

class CoreClustersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Core mode keeps the clusters' information in the cluster's Redis.
    redis_ = StartClusterRedis(cp_);
    ASSERT_TRUE(redis_);
    // The stores a fresh installation has.
    for (const char* name :
         {"vuvedu-gpg-keys-cm", "vuvedu-ssh-known-hosts-cm", "vuvedu-tls-certs-cm"}) {
      cp_.api().Create({{"apiVersion", "v1"},
                        {"kind", "ConfigMap"},
                        {"metadata",
                         {{"name", name},
                          {"namespace", cp_.ns()},
                          {"labels", {{"app.kubernetes.io/part-of", "vorncd"}}}}},
                        {"data", json::object()}});
    }
    // One kubeconfig: the control plane's context (current) and the targets' own.
    json config = json::parse(std::ifstream(cp_.KubeconfigPath()));
    config["current-context"] = "control";
    for (const char* list : {"clusters", "users", "contexts"}) config[list][0]["name"] = "control";
    config["contexts"][0]["context"]["cluster"] = "control";
    config["contexts"][0]["context"]["user"] = "control";
    for (const auto& [name, server] : {std::pair{"target", &target_}, {"frozen", &frozen_}}) {
      json own = json::parse(server->KubeconfigText());
      own["clusters"][0]["name"] = name;
      own["users"][0]["name"] = name;
      own["contexts"][0]["name"] = name;
      own["contexts"][0]["context"]["cluster"] = name;
      own["contexts"][0]["context"]["user"] = name;
      for (const char* list : {"clusters", "users", "contexts"}) {
        config[list].push_back(own[list][0]);
      }
    }
    kubeconfig_ = dir_.Write("kubeconfig", config.dump(2));
    std::filesystem::permissions(
        kubeconfig_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    vuvedu_.Setenv("KUBECONFIG", kubeconfig_);
    // The gRPC library's name resolver keeps allocations until the process ends.
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  Result Run(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--core");
    return vuvedu_.Run(args, {}, input);
  }

  // kubectl against the target with `token` instead of the kubeconfig's own credentials.
  errors::Result<std::string> KubectlAs(const std::string& token) {
    return exec::Run({.program = "kubectl",
                      .args = {"--kubeconfig", kubeconfig_, "--context", "target", "--token", token,
                               "get", "namespaces", "-o", "name"}});
  }

  testenv::TempDir dir_;
  testcp::ControlPlane cp_;
  fakekube::Server target_{{.tls = true, .token = "target-admin"}};
  fakekube::TokenController tokens_{target_.api(), std::chrono::milliseconds(0)};
  // A cluster whose token controller has stopped: new token secrets are never filled.
  fakekube::Server frozen_{{.tls = true, .token = "frozen-admin"}};
  fakekube::TokenController frozen_tokens_{frozen_.api(), std::nullopt};
  std::unique_ptr<testredis::Server> redis_;
  std::string kubeconfig_;
  Program vuvedu_;
};

TEST_F(CoreClustersE2E, AddListGetSetRotateAndRemove) {
  auto added = Run({"cluster", "add", "target", "--yes"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_THAT(added.out, HasSubstr("Cluster '" + target_.URL() + "' added"));
  const std::string old_secret = std::string(kManager) + "-long-lived-token";
  const std::string old_token = TokenOf(target_, "kube-system", old_secret);
  ASSERT_FALSE(old_token.empty());

  auto listed = Run({"cluster", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto rows = TableRows(listed.out);
  EXPECT_TRUE(rows.contains(target_.URL() + " target v1.32.0 Successful")) << listed.out;

  auto got = Run({"cluster", "get", "target", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  json cluster = json::parse(got.out);
  EXPECT_EQ(cluster["server"], target_.URL());
  EXPECT_EQ(cluster["name"], "target");
  EXPECT_THAT(got.out, Not(HasSubstr(old_token)));
  EXPECT_FALSE(cluster["config"].contains("bearerToken"));

  auto set = Run({"cluster", "set", "target", "--namespace", "shop", "--label", "tier=gold"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Cluster 'target' updated.\n");
  cluster = json::parse(Run({"cluster", "get", target_.URL(), "-o", "json"}).out);
  EXPECT_EQ(cluster["namespaces"], json::array({"shop"}));
  EXPECT_EQ(cluster["labels"], json({{"tier", "gold"}}));

  // The old token works until the rotation, and no longer afterwards; the new one does.
  ASSERT_TRUE(KubectlAs(old_token));
  auto rotated = Run({"cluster", "rotate-auth", "target"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_EQ(rotated.out, "Cluster 'target' rotated auth\n");
  auto secrets = TokenSecrets(target_);
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_NE(secrets[0], old_secret);
  EXPECT_TRUE(secrets[0].starts_with(std::string(kManager) + "-long-lived-"));
  json account = target_.api().Get("v1", "ServiceAccount", "kube-system", kManager);
  EXPECT_EQ(account["secrets"], json::array({{{"name", secrets[0]}}}));
  const std::string new_token = TokenOf(target_, "kube-system", secrets[0]);
  auto as_new = KubectlAs(new_token);
  EXPECT_TRUE(as_new) << as_new.error().message();
  auto as_old = KubectlAs(old_token);
  ASSERT_FALSE(as_old);
  EXPECT_THAT(as_old.error().message(), HasSubstr("Unauthorized"));
  // The stored record holds the new token and no client certificate.
  json stored;
  for (const json& s : cp_.api().List("secrets")) {
    if (s["metadata"].value("labels", json::object()).value("zuzure.redodire.re/secret-type", "") ==
        "cluster") {
      stored = json::parse(*base64::Decode(s["data"]["config"].get<std::string>()));
    }
  }
  EXPECT_EQ(stored.value("bearerToken", ""), new_token);
  EXPECT_EQ(stored.value("tlsClientConfig", json::object()).value("certData", ""), "");
  EXPECT_EQ(stored.value("tlsClientConfig", json::object()).value("keyData", ""), "");
  // The record still reaches the cluster.
  listed = Run({"cluster", "list"});
  EXPECT_TRUE(
      TableRows(listed.out).contains(target_.URL() + " (1 namespaces) target v1.32.0 Successful"))
      << listed.out;

  auto removed = Run({"cluster", "rm", "target", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("Cluster 'target' removed"));
  EXPECT_THAT(Run({"cluster", "list", "-o", "server"}).out, Not(HasSubstr(target_.URL())));
  EXPECT_TRUE(target_.api().Get("v1", "ServiceAccount", "kube-system", kManager).is_null());

  // A cluster that is not there looks like one the caller may not see.
  auto missing = Run({"cluster", "get", "target"});
  EXPECT_EQ(missing.status, 20);
  EXPECT_THAT(missing.err, HasSubstr("PermissionDenied"));
  EXPECT_THAT(missing.err, HasSubstr("permission denied"));
}

// The record is what `cluster rm` removes: a cluster registered under a name that no context
// of the kubeconfig has is removed all the same, its manager account left with a warning. The
// local cluster, listed without a stored record, is refused with what to do instead.
TEST_F(CoreClustersE2E, RemoveWithoutAContextOfTheClustersName) {
  auto added = Run({"cluster", "add", "target", "--yes", "--name", "shop"});
  ASSERT_EQ(added.status, 0) << added.err;
  auto removed = Run({"cluster", "rm", "shop", "--yes"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Cluster 'shop' removed\nThe manager account on '" + target_.URL() +
                             "' was not removed: context shop does not exist in kubeconfig\n");
  EXPECT_THAT(Run({"cluster", "list", "-o", "server"}).out, Not(HasSubstr(target_.URL())));
  EXPECT_FALSE(target_.api().Get("v1", "ServiceAccount", "kube-system", kManager).is_null());

  auto local = Run({"cluster", "get", "in-cluster", "-o", "server"});
  ASSERT_EQ(local.status, 0) << local.err;
  auto refused = Run({"cluster", "rm", "in-cluster", "--yes"});
  EXPECT_EQ(refused.status, 20);
  EXPECT_THAT(refused.err, HasSubstr("FailedPrecondition"));
  EXPECT_THAT(refused.err, HasSubstr("is the local cluster, which has no stored credentials to "
                                     "remove; set \\\"cluster.inClusterEnabled\\\" to "
                                     "\\\"false\\\" in vuvedu-cm to stop using it"));
  EXPECT_THAT(refused.err, Not(HasSubstr("not found")));
  EXPECT_THAT(refused.out, Not(HasSubstr("removed")));
  EXPECT_EQ(Run({"cluster", "get", "in-cluster", "-o", "server"}).out, local.out);
}

// When the cluster never fills the new token secret the rotation gives up and the stored record
// keeps the token that works.
TEST_F(CoreClustersE2E, RotationThatTimesOutChangesNothing) {
  const std::string secret = std::string(kManager) + "-long-lived-token";
  json account =
      frozen_.api().Create({{"apiVersion", "v1"},
                            {"kind", "ServiceAccount"},
                            {"metadata", {{"name", kManager}, {"namespace", "kube-system"}}},
                            {"secrets", json::array({{{"name", secret}}})}});
  const std::string token = fakekube::TokenController::TokenFor(
      "kube-system", secret, kManager, account["metadata"].value("uid", ""));
  frozen_.api().Create({{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata",
                         {{"name", secret},
                          {"namespace", "kube-system"},
                          {"annotations", {{"kubernetes.io/service-account.name", kManager}}}}},
                        {"type", "kubernetes.io/service-account-token"},
                        {"data", {{"token", base64::Encode(token)}}}});
  auto added = Run({"cluster", "add", "frozen", "--yes", "--service-account", kManager});
  ASSERT_EQ(added.status, 0) << added.err;

  auto rotated = Run({"cluster", "rotate-auth", "frozen"});
  EXPECT_EQ(rotated.status, 20);
  EXPECT_THAT(rotated.err, HasSubstr("timed out waiting for secret to generate new token"));
  auto got = Run({"cluster", "list"});
  EXPECT_TRUE(TableRows(got.out).contains(frozen_.URL() + " frozen v1.32.0 Successful")) << got.out;
  EXPECT_FALSE(TokenOf(frozen_, "kube-system", secret).empty());
  EXPECT_EQ(frozen_.api().Get("v1", "ServiceAccount", "kube-system", kManager)["secrets"],
            json::array({{{"name", secret}}}));
}

TEST_F(CoreClustersE2E, CertificatesAndGnuPGKeys) {
  // A TLS certificate made by openssl.
  const std::string key = dir_.Path("tls.key"), crt = dir_.Path("tls.crt");
  auto made = exec::Run({.program = "openssl",
                         .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                  "-out", crt, "-days", "1", "-subj", "/CN=git.example.com"}});
  ASSERT_TRUE(made) << made.error().message();
  auto tls = Run({"cert", "add-tls", "git.example.com", "--from", crt});
  ASSERT_EQ(tls.status, 0) << tls.err;
  EXPECT_THAT(tls.out, HasSubstr("git.example.com"));

  // SSH known-host entries of keys made by ssh-keygen.
  std::string known_hosts;
  for (const char* type : {"ed25519", "ecdsa"}) {
    const std::string file = dir_.Path(std::string("id_") + type);
    auto keygen = exec::Run(
        {.program = "ssh-keygen", .args = {"-q", "-t", type, "-N", "", "-C", "c", "-f", file}});
    ASSERT_TRUE(keygen) << keygen.error().message();
    std::ifstream pub(file + ".pub");
    std::string algo, data;
    pub >> algo >> data;
    known_hosts += "ssh.example.com " + algo + " " + data + "\n";
  }
  const std::string hosts_file = dir_.Write("known_hosts", known_hosts);
  auto ssh = Run({"cert", "add-ssh", "--batch", "--from", hosts_file});
  ASSERT_EQ(ssh.status, 0) << ssh.err;

  auto listed = Run({"cert", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto rows = TableRows(listed.out);
  EXPECT_EQ(rows.size(), 3u) << listed.out;
  EXPECT_THAT(listed.out, HasSubstr("ssh-ed25519"));
  EXPECT_THAT(listed.out, HasSubstr("ecdsa-sha2-nistp256"));
  EXPECT_THAT(listed.out, HasSubstr("git.example.com"));
  auto only_tls = Run({"cert", "list", "--cert-type", "https"});
  EXPECT_EQ(TableRows(only_tls.out).size(), 1u) << only_tls.out;
  auto removed = Run({"cert", "rm", "ssh.example.com", "--cert-type", "ssh"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(TableRows(Run({"cert", "list"}).out).size(), 1u);

  // A key made and exported by gpg.
  const std::string home = dir_.Path("gnupg");
  std::filesystem::create_directory(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  // The agent gpg may start for the folder ends with the test.
  struct StopAgent {
    std::string home;
    ~StopAgent() {
      (void)exec::Run({.program = "gpgconf", .args = {"--homedir", home, "--kill", "all"}});
    }
  } stop_agent{home};
  auto gpg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--homedir", home, "--batch"});
    return exec::Run({.program = "gpg", .args = args});
  };
  auto generated = gpg({"--passphrase", "", "--quick-gen-key", "Robot <robot@example.com>",
                        "ed25519", "sign", "1d"});
  ASSERT_TRUE(generated) << generated.error().message();
  auto exported = gpg({"--armor", "--export", "robot@example.com"});
  ASSERT_TRUE(exported) << exported.error().message();
  auto fingerprint = gpg({"--with-colons", "--list-keys", "robot@example.com"});
  ASSERT_TRUE(fingerprint) << fingerprint.error().message();
  std::string fpr;
  std::istringstream colons(*fingerprint);
  for (std::string line; std::getline(colons, line);) {
    if (line.starts_with("fpr:")) {
      fpr = line.substr(0, line.size() - 1);
      fpr = fpr.substr(fpr.rfind(':') + 1);
      break;
    }
  }
  ASSERT_EQ(fpr.size(), 40u) << *fingerprint;
  const std::string id = fpr.substr(24);
  auto add = Run({"gpg", "add", "--from", dir_.Write("robot.asc", *exported)});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "Created 1 key(s) from input file.\n");
  // A key configured already is skipped.
  auto again = Run({"gpg", "add", "--from", dir_.Path("robot.asc")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out,
            "Created 0 key(s) from input file, and 1 key(s) were skipped because they exist "
            "already.\n");
  auto keys = Run({"gpg", "list"});
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_THAT(keys.out, HasSubstr(id));
  auto shown = Run({"gpg", "get", fpr, "-o", "json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(json::parse(shown.out)["keyID"], id);
  EXPECT_THAT(json::parse(shown.out).value("keyData", ""), HasSubstr("BEGIN PGP PUBLIC KEY BLOCK"));
  auto bad = Run({"gpg", "get", "E5798328"});
  EXPECT_EQ(bad.status, 20);
  EXPECT_THAT(bad.err, HasSubstr("KeyID is malformed or empty"));
  ASSERT_EQ(Run({"gpg", "rm", id}).status, 0);
  EXPECT_THAT(Run({"gpg", "list"}).out, Not(HasSubstr(id)));
}

}  // namespace
}  // namespace vuvedu::e2e
