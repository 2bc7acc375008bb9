// `admin settings validate` through the built program: from files and from the fake cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"
#include "util/base64/base64.h"

namespace vuvedu::commands::admin {
namespace {

using ::testing::HasSubstr;

// Captured log lines carry the time; goldens do not.
std::string WithoutTimes(const std::string& text) {
  // `[^"]*` stops at the closing quote, so the level and the message stay in the text and are
  // still compared.
  return std::regex_replace(text, std::regex(R"(time="[^"]*")"), R"(time="T")");
}

std::string ConfigMapFile(const std::string& data, const std::string& labels = "") {
  // `labels` lands inside `metadata` and `data` under the `data:` key, so callers pass whole
  // lines, indented by two blanks and ended by a line break.
  return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: vuvedu-cm\n" + labels + "data:\n" +
         data;
}

// Shared by the file and the cluster tests. The malformed tokens are only logged, and the verdict
// stays a success. The count is 2 because one account exists even when the config map names none.
// The blank line at the end comes only after log lines: the same group without a log ends right
// after its summary.
constexpr char kAliceTokenLogged[] = R"(✅ accounts
2 accounts
time="T" level=error msg="Account 'alice' has invalid token in secret 'vuvedu-secret'"

)";

class ValidateTest : public testing::AdminTest {
 protected:
  // Writes the config map file anew for each call. `extra` goes last, so tests can add `--group`
  // flags to the fixed arguments.
  e2e::Result Validate(const std::string& cm_data, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"admin", "settings", "validate", "--vorncd-cm-path",
                                     File("vorncd-cm.yaml", ConfigMapFile(cm_data))};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
};

TEST_F(ValidateTest, EveryGroupOfAFileWithoutSSO) {
  // Without `--group` all four groups run, in the order of their names. Only resource-overrides
  // logs something here, and its line follows its own summary.
  auto run = Validate("  url: https://cd.example.com\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(WithoutTimes(run.out), R"(✅ accounts
1 accounts

✅ general
SSO is not configured

✅ kustomize
default options

✅ resource-overrides
1 resource overrides
time="T" level=info msg="Ignore status for all objects"

)");
}

TEST_F(ValidateTest, SSOVerdicts) {
  struct Case {
    const char* name;
    std::string data;
    // The complete standard output, not a part of it, so a stray log line would fail the row too.
    std::string out;
  } cases[] = {
      {"malformed dex.config",
       "  url: https://cd.example.com\n  dex.config: \"connectors: [unclosed\"\n",
       "❌ general\ninvalid dex.config: yaml: line 1, column 1: end of sequence flow not found\n"},
      {"dex.config that is not a map", "  url: https://x\n  dex.config: \"- a\"\n",
       "❌ general\ninvalid dex.config: dex config must be a map, not array\n"},
      {"OIDC without url",
       "  oidc.config: |\n    name: Okta\n    issuer: https://idp.example.com\n    clientID: x\n",
       "✅ general\nOIDC is configured ('url' field is missing)\n"},
      {"malformed oidc.config", "  url: https://x\n  oidc.config: \"[bad\"\n",
       "❌ general\ninvalid oidc.config: yaml: line 1, column 1: end of sequence flow not found\n"},
      {"Dex wins over a malformed OIDC configuration",
       "  url: https://x\n  oidc.config: \"[bad\"\n  dex.config: |\n    connectors: []\n",
       "✅ general\nDex is configured\n"},
      {"Dex without url", "  dex.config: |\n    connectors: []\n",
       "✅ general\nDex is configured ('url' field is missing)\n"},
  };
  // `--group general` limits the run to the SSO check. In the row where Dex wins, the broken
  // `oidc.config` is not reported at all, while the same text without a `dex.config` is an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Validate(c.data, {"--group", "general"});
    // A failed verdict is a result, not a failure of the command, so even the rows with a cross
    // expect status 0.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

TEST_F(ValidateTest, GroupsInTheOrderGivenAndUnknownOnes) {
  // The groups are given out of alphabetical order with an unknown one in the middle. The output
  // must follow the command line, and the unknown name must not stop the group after it. The one
  // `kustomize.version.v5` key gives the "1 versions".
  auto run = Validate("  kustomize.buildOptions: --enable-helm\n  kustomize.version.v5: /k5\n",
                      {"--group", "kustomize", "--group", "nonsense", "--group", "accounts"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"(✅ kustomize
--enable-helm (1 versions)

❌ nonsense
unknown settings group 'nonsense' (one of: accounts, general, kustomize, resource-overrides)

✅ accounts
1 accounts
)");
}

// The settings manager reads the config maps labelled as the service's: a file's object is
// the service's whatever its own labels say.
TEST_F(ValidateTest, FilesLabelledOtherwiseOrNotAtAll) {
  // The same data runs with no label, with the label set to "vuvedu" and with a foreign value, and
  // the output has to be the same each time.
  for (std::string labels : {"", "  labels:\n    app.kubernetes.io/part-of: vuvedu\n",
                             "  labels:\n    app.kubernetes.io/part-of: something-else\n"}) {
    SCOPED_TRACE(labels);
    std::string file =
        File("labelled.yaml", ConfigMapFile("  kustomize.buildOptions: --x\n", labels));
    auto run = Run({"admin", "settings", "validate", "--vorncd-cm-path", file, "--group",
                    "kustomize", "--group", "general"});
    EXPECT_EQ(run.status, 0) << run.err;
    // "--x" can only come from the file's data, so it proves that the manager found the object.
    EXPECT_EQ(run.out, "✅ kustomize\n--x\n\n✅ general\nSSO is not configured\n");
  }
}

// These failures happen before any group runs. They end the command with status 20 and a message
// on standard error, unlike a failed verdict, which leaves the status at 0.
TEST_F(ValidateTest, SourcesThatCannotBeRead) {
  auto neither = Run({"admin", "settings", "validate"});
  EXPECT_EQ(neither.status, 20);
  EXPECT_THAT(neither.err, HasSubstr("level=fatal msg=\"either --vorncd-cm-path must be provided "
                                     "or --load-cluster-settings must be set to true\""));
  EXPECT_EQ(neither.out, "");

  // An empty file can be read but parses to null. The "null" document further down takes the same
  // path.
  std::string empty = File("empty.yaml", "");
  auto run = Run({"admin", "settings", "validate", "--vorncd-cm-path", empty});
  EXPECT_EQ(run.status, 20);
  // The path is quoted in the error text, and the log line quotes the whole message again, so
  // standard error shows a backslash before each inner quote.
  EXPECT_THAT(run.err, HasSubstr("settings file \\\"" + empty + "\\\" holds no object"));

  std::string null_doc = File("null.yaml", "null\n");
  run = Run({"admin", "settings", "validate", "--vorncd-cm-path", null_doc});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("holds no object"));

  run = Run({"admin", "settings", "validate", "--vorncd-cm-path", vuvedu_.home() + "/missing"});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("no such file or directory"));

  // "%%" is a text, so it passes the type check and fails only at the base64 check. The file has
  // no `kind`: the check applies because the file was given as the secret.
  std::string secret = File("secret.yaml", "metadata: {name: vuvedu-secret}\ndata: {k: \"%%\"}\n");
  // The config map is a valid one, so the error can only come from the secret file.
  run = Run({"admin", "settings", "validate", "--vorncd-cm-path",
             File("cm.yaml", ConfigMapFile("  a: b\n")), "--vorncd-secret-path", secret});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("is not base64"));
}

// A secret file's accounts are read with the config map file's; what the settings manager logs
// while a group runs comes after that group's verdict.
TEST_F(ValidateTest, SecretFromAFile) {
  std::string cm = File("cm.yaml", ConfigMapFile("  accounts.alice: apiKey\n"));
  // The tokens are valid base64 and so pass the check made when the file is read. They decode to
  // "{", which is unfinished JSON, so the trouble shows up only when the accounts group runs.
  std::string secret =
      File("secret.yaml",
           "apiVersion: v1\nkind: Secret\nmetadata:\n  name: vuvedu-secret\ndata:\n"
           "  server.secretkey: " +
               base64::Encode("key") + "\n  accounts.alice.tokens: " + base64::Encode("{") + "\n");
  // The control run: without a secret file the placeholder is used, which has no tokens for alice,
  // so the two accounts are counted and nothing is logged.
  auto run = Run({"admin", "settings", "validate", "--vorncd-cm-path", cm, "--group", "accounts"});
  EXPECT_EQ(run.out, "✅ accounts\n2 accounts\n");
  run = Run({"admin", "settings", "validate", "--vorncd-cm-path", cm, "--vorncd-secret-path",
             secret, "--group", "accounts"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(WithoutTimes(run.out), kAliceTokenLogged);
}

class ValidateClusterTest : public testing::AdminTest {
 protected:
  // Two namespaces hold objects of the same names but different content: "vorncd" has its own
  // build options and alice with malformed tokens, "other" has other options and no accounts. The
  // output therefore tells which one was read. The objects in "other" carry no label, which is
  // added after reading.
  void SetUp() override {
    Apply(R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: vuvedu-cm
  namespace: vorncd
  labels: {app.kubernetes.io/part-of: vorncd}
data:
  kustomize.buildOptions: --from-vorncd
  accounts.alice: apiKey
---
apiVersion: v1
kind: Secret
metadata:
  name: vuvedu-secret
  namespace: vorncd
  labels: {app.kubernetes.io/part-of: vorncd}
data:
  server.secretkey: a2V5
  accounts.alice.tokens: ew==
---
apiVersion: v1
kind: Namespace
metadata: {name: other}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: vuvedu-cm
  namespace: other
data:
  kustomize.buildOptions: --from-other
---
apiVersion: v1
kind: Secret
metadata:
  name: vuvedu-secret
  namespace: other
data:
  server.secretkey: a2V5
)");
  }
  e2e::Result Validate(std::vector<std::string> extra) {
    // kustomize comes before accounts so that the alice text, with its log line, is the end of the
    // expected output.
    std::vector<std::string> args = {"admin",     "settings", "validate", "--group",
                                     "kustomize", "--group",  "accounts"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
};

TEST_F(ValidateClusterTest, SettingsOfTheConnectionsNamespace) {
  // No namespace is given here, so the one of the connection applies; the output shows that it is
  // "vorncd".
  auto run = Validate({"--load-cluster-settings"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(WithoutTimes(run.out),
            std::string("✅ kustomize\n--from-vorncd\n\n") + kAliceTokenLogged);

  // The flag overrides the connection's namespace for both reads: the options and the account
  // count change together.
  run = Validate({"--load-cluster-settings", "--namespace", "other"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "✅ kustomize\n--from-other\n\n✅ accounts\n1 accounts\n");

  // A context of its own whose namespace is "other".
  auto config = nlohmann::json::parse(Cluster().kube().KubeconfigText());
  // The new context is added but not made the current one, so the run has to choose it with
  // `--context`. It uses the same cluster and user and differs only in its namespace.
  config["contexts"].push_back(
      {{"name", "second"},
       {"context", {{"cluster", "fake"}, {"user", "fake"}, {"namespace", "other"}}}});
  // The file is written as JSON, which a YAML reader accepts as well.
  std::string kubeconfig = File("two-contexts.kubeconfig", config.dump());
  run = Validate({"--load-cluster-settings", "--kubeconfig", kubeconfig, "--context", "second"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "✅ kustomize\n--from-other\n\n✅ accounts\n1 accounts\n");
}

// A config map file with the cluster's secret: the account of the file's config map meets the
// cluster's malformed tokens; without --load-cluster-settings the placeholder secret is used.
TEST_F(ValidateClusterTest, FileConfigMapWithTheClustersSecret) {
  std::string cm = File("cm.yaml", ConfigMapFile("  accounts.alice: apiKey\n"));
  // "default options" shows that the cluster's config map was not used, since that one sets
  // `--from-vorncd`. The logged line shows that the cluster's secret was.
  auto run = Validate({"--vorncd-cm-path", cm, "--load-cluster-settings"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(WithoutTimes(run.out),
            std::string("✅ kustomize\ndefault options\n\n") + kAliceTokenLogged);
  // The same file without the cluster: still two accounts, but the placeholder has no tokens to
  // complain about.
  run = Validate({"--vorncd-cm-path", cm});
  EXPECT_EQ(run.out, "✅ kustomize\ndefault options\n\n✅ accounts\n2 accounts\n");

  // A failed cluster read does not fall back to the placeholder or to defaults. The config map is
  // read before the secret, so it is the one the error names.
  run = Validate({"--load-cluster-settings", "--namespace", "missing"});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("configmaps \\\"vuvedu-cm\\\" not found"));
}

}  // namespace
}  // namespace vuvedu::commands::admin
