// `admin repo generate-spec` through the built program: the refused flag combinations, the
// secret as the storage lays it out, and kubectl taking it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"

namespace vuvedu::commands::admin {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Runs `generate-spec` in the built program, so flag parsing, prompts, exit status and both output
// streams are tested together.
class RepoSpecTest : public testing::AdminTest {
 protected:
  // `input` becomes the program's stdin, where the password prompt reads. It is empty by default,
  // which suits calls that do not prompt.
  e2e::Result Spec(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"admin", "repo", "generate-spec"});
    return vuvedu_.Run(args, {}, input);
  }
};

// Each row breaks one rule and expects that rule's message, which also pins which check comes
// first.
TEST_F(RepoSpecTest, RefusedCombinations) {
  // One file serves as SSH key, certificate and certificate key. Its content does not matter,
  // because the rows that use it are refused before any file is read.
  const std::string key = File("id_rsa", "KEY");
  // Status 20 marks a refused flag combination and status 1 a key file that cannot be read. For
  // the latter, the path of an existing file gets an extra "x", so the directory exists but the
  // file does not.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"https://git.example.com/r", "--ssh-private-key-path", key},
       20,
       "--ssh-private-key-path is only supported for SSH repositories"},
      {{"git@git.example.com:r", "--ssh-private-key-path", File("missing/none", "") + "x"},
       1,
       "level=fatal"},
      {{"https://git.example.com/r", "--tls-client-cert-path", key},
       20,
       "--tls-client-cert-path and --tls-client-cert-key-path must be specified together"},
      {{"https://git.example.com/r", "--tls-client-cert-key-path", key},
       20,
       "--tls-client-cert-path and --tls-client-cert-key-path must be specified together"},
      {{"git@git.example.com:r", "--tls-client-cert-path", key, "--tls-client-cert-key-path", key},
       20,
       "--tls-client-cert-path is only supported for HTTPS repositories"},
      {{"https://charts.example.com", "--type", "helm"},
       20,
       "must specify --name for repos of type 'helm'"},
      {{"https://git.example.com/r", "--bearer-token", "t", "--password", "p"},
       20,
       "only --bearer-token or --password is allowed, not both"},
      {{"git@git.example.com:r", "--bearer-token", "t"},
       20,
       "--bearer-token is only supported for HTTPS repositories"},
      {{"https://charts.example.com", "--bearer-token", "t", "--type", "helm", "--name", "c"},
       20,
       "--bearer-token is only supported for Git repositories"},
  };
  for (const auto& c : cases) {
    // The trace reads the first two arguments, so a row needs at least two; a shorter one would
    // index past the end of the vector.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto run = Spec(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    // A refused command prints nothing on stdout, so a pipe into `kubectl apply` never receives
    // part of a manifest.
    EXPECT_EQ(run.out, "");
  }
  // A missing URL is handled apart from the table: the help goes to stdout and the status is 1.
  auto none = Spec({});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.out, HasSubstr("generate-spec REPOURL [flags]"));
}

// Runs without `--password`, so it covers the prompt as well as the layout of the secret.
TEST_F(RepoSpecTest, JSONIsOneSecretWithItsValuesAsText) {
  auto run = Spec({"https://git.example.com/repos/repo", "--username", "git", "-o", "json"},
                  "s3cret\n");  // the password prompt reads it
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_THAT(run.out, ::testing::StartsWith("Password: "));
  // The prompt shares stdout with the manifest. "Password: " is 10 characters long, so the JSON
  // starts at offset 10; the assertion above makes sure that the prefix is there.
  json secret = json::parse(run.out.substr(10));
  ASSERT_TRUE(secret.is_object()) << run.out;
  // The whole document is compared, so a leftover server field or a namespace would fail the test.
  // The name is derived from the URL, and a change in that derivation shows up here. The type is
  // "git" although no `--type` was given.
  EXPECT_EQ(secret, json::parse(R"({
    "apiVersion": "v1",
    "kind": "Secret",
    "metadata": {
      "annotations": {"managed-by": "zuzure.redodire.re"},
      "labels": {"zuzure.redodire.re/secret-type": "repository"},
      "name": "repo-1190906960"
    },
    "stringData": {
      "password": "s3cret",
      "type": "git",
      "url": "https://git.example.com/repos/repo",
      "username": "git"
    },
    "type": "Opaque"
  })"));
}

// Three runs are needed because the SSH and TLS flags exclude each other by URL scheme, and the
// OCI flags go with their own repository type.
TEST_F(RepoSpecTest, EveryFlagIsCarriedIntoTheSecret) {
  auto ssh = Spec({"ssh://git@git.example.com:2222/repos/repo", "--ssh-private-key-path",
                   File("id_rsa", "-----BEGIN KEY-----\nabc\n"), "--insecure-ignore-host-key",
                   "--proxy", "socks5://proxy:1080", "--no-proxy", "internal.example.com",
                   "--project", "team-a", "--depth", "5", "--enable-lfs", "-o", "json"});
  ASSERT_EQ(ssh.status, 0) << ssh.err;
  // Comparing all of `stringData` also shows that flags left unset add no key: there is no
  // username or password here. Numbers and booleans are stored as text, so `--depth 5` becomes
  // "5".
  EXPECT_EQ(json::parse(ssh.out)["stringData"], json::parse(R"({
    "depth": "5",
    "enableLfs": "true",
    "insecureIgnoreHostKey": "true",
    "noProxy": "internal.example.com",
    "project": "team-a",
    "proxy": "socks5://proxy:1080",
    "sshPrivateKey": "-----BEGIN KEY-----\nabc\n",
    "type": "git",
    "url": "ssh://git@git.example.com:2222/repos/repo"
  })")) << ssh.out;

  // GitHub App, Google Cloud and TLS client credentials are given together. The command does not
  // treat them as exclusive, so a single run can cover them all.
  auto https = Spec({"https://ghe.example.com/repos/repo", "--github-app-id", "1",
                     "--github-app-installation-id", "2", "--github-app-private-key-path",
                     File("app.pem", "APP KEY"), "--github-app-enterprise-base-url",
                     "https://ghe.example.com/api/v3", "--gcp-service-account-key-path",
                     File("sa.json", "{\"type\":\"service_account\"}"), "--tls-client-cert-path",
                     File("c.crt", "CERT"), "--tls-client-cert-key-path", File("c.key", "CKEY"),
                     "--force-http-basic-auth", "--insecure-skip-server-verification",
                     "--use-azure-workload-identity", "-o", "json"});
  ASSERT_EQ(https.status, 0) << https.err;
  // File contents are carried over unchanged; the service account JSON stays one string with its
  // quotes escaped and is not nested as an object.
  EXPECT_EQ(json::parse(https.out)["stringData"], json::parse(R"({
    "forceHttpBasicAuth": "true",
    "gcpServiceAccountKey": "{\"type\":\"service_account\"}",
    "githubAppEnterpriseBaseUrl": "https://ghe.example.com/api/v3",
    "githubAppID": "1",
    "githubAppInstallationID": "2",
    "githubAppPrivateKey": "APP KEY",
    "insecure": "true",
    "tlsClientCertData": "CERT",
    "tlsClientCertKey": "CKEY",
    "type": "git",
    "url": "https://ghe.example.com/repos/repo",
    "useAzureWorkloadIdentity": "true"
  })")) << https.out;

  auto oci = Spec({"oci://registry.example.com/charts", "--type", "oci", "--name", "stable",
                   "--enable-oci", "--insecure-oci-force-http", "-o", "json"});
  ASSERT_EQ(oci.status, 0) << oci.err;
  // Only the keys that the other two runs do not cover are looked at, so other fields of an OCI
  // secret may change without failing here.
  auto data = json::parse(oci.out)["stringData"];
  EXPECT_EQ(data["insecureOCIForceHttp"], "true");
  EXPECT_EQ(data["enableOCI"], "true");
  EXPECT_EQ(data["name"], "stable");
}

TEST_F(RepoSpecTest, KubectlAcceptsTheYAML) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  // The password is given as a flag, so no prompt text gets into the output and it can be piped as
  // it is. Without `-o` the format is YAML.
  auto run = Spec({"https://charts.example.com/stable", "--type", "helm", "--name", "stable",
                   "--username", "u", "--password", "p"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Name and password follow `stringData` directly and in plain text, not base64.
  EXPECT_THAT(run.out, HasSubstr("stringData:\n  name: stable\n  password: p\n"));
  // The manifest goes in on stdin through `-f -`. A client-side dry run has kubectl parse it
  // without storing anything, and `-n` supplies the namespace that the manifest leaves out.
  auto applied = fakekube::RunKubectl(Cluster().kube(),
                                      "apply --dry-run=client -n vorncd -o name -f -", run.out);
  EXPECT_EQ(applied.code, 0) << applied.output;
  // The rest of the name is derived from the URL, so only the prefix is checked.
  EXPECT_THAT(applied.output, HasSubstr("secret/repo-"));
}

}  // namespace
}  // namespace vuvedu::commands::admin
