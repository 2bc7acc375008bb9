// What the user reads when the input or the settings are wrong, end to end in core mode against
// a fake cluster: input that no later command could use is refused before anything is stored,
// a patch that does not apply says what it could not do where, and a malformed setting names
// its key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test/controlplane/controlplane.h"
#include "test/e2e/core_cluster.h"
#include "test/e2e/program.h"
#include "util/base64/base64.h"

namespace vuvedu::e2e {
namespace input_errors {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kInCluster[] = "https://kubernetes.default.svc";

class CoreInputErrorsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.AddApplication("guestbook");
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    // The gRPC library's name resolver keeps allocations until the process ends.
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  Result Run(std::vector<std::string> args) {
    args.push_back("--core");
    return vuvedu_.Run(args);
  }

  // Everything the commands could have stored, as kubectl reads it, once core mode has set up
  // what it sets up on its first start.
  json Stored() {
    if (!started_) {
      EXPECT_EQ(Run({"app", "list"}).status, 0);
      started_ = true;
    }
    return KubectlJSON(cp_, {"get",
                             "applications.dovivudu.re,appprojects.dovivudu.re,secrets,"
                             "configmaps",
                             "-n", cp_.ns()})["items"];
  }

  testcp::ControlPlane cp_;
  Program vuvedu_;
  bool started_ = false;
};

// `command` (`app create`, `admin app generate-spec`) of an application named `name`.
std::vector<std::string> AppArgs(std::vector<std::string> command, const std::string& name) {
  command.insert(command.end(), {name, "--repo", "https://example.com/r.git", "--path", "web",
                                 "--dest-server", kInCluster, "--dest-namespace", "default"});
  return command;
}
std::vector<std::string> CreateArgs(const std::string& name) {
  return AppArgs({"app", "create"}, name);
}

std::vector<std::string> With(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Each of these would store what no later command can use: it ends with an error that names
// the flag or argument and the values it takes, and the cluster is as it was.
TEST_F(CoreInputErrorsE2E, InputThatCannotBeUsedIsRefusedBeforeItIsStored) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::string too_long(254, 'a');
  const Case cases[] = {
      {"an empty source repository",
       {"proj", "add-source", "default", ""},
       1,
       "Source repository URL is empty: give a repository URL, or '*' for every repository"},
      {"a repository of an unknown type",
       {"repo", "add", "https://example.com/r.git", "--type", "bogus"},
       20,
       R"(--type \"bogus\" is not supported: use git, helm or oci)"},
      {"a credential template of an unknown type",
       {"repocreds", "add", "https://example.com/", "--type", "bogus"},
       20,
       R"(--type \"bogus\" is not supported: use git, helm or oci)"},
      {"an unknown sync option", With(CreateArgs("web"), {"--sync-option", "Bogus=1"}), 1,
       R"(Invalid --sync-option \"Bogus=1\": not an option the sync knows (ApplyOutOfSyncOnly, )"
       "ClientSideApplyMigration, CreateNamespace, Delete, FailOnSharedResource, Force, Prune, "
       "PruneLast, PrunePropagationPolicy, Replace, RespectIgnoreDifferences, ServerSideApply, "
       "SkipDryRunOnMissingResource, Validate)"},
      {"a known sync option with a value it does not take",
       With(CreateArgs("web"), {"--sync-option", "Prune=maybe"}), 1,
       R"(Invalid --sync-option \"Prune=maybe\": Prune takes true, false or confirm)"},
      {"app set of an unknown sync option",
       {"app", "set", "guestbook", "--sync-option", "CreateNamespace"},
       1,
       R"(Invalid --sync-option \"CreateNamespace\": CreateNamespace takes true or false)"},
      {"a name longer than the cluster takes", CreateArgs(too_long), 20,
       R"(invalid application name \")" + too_long +
           R"(\" (254 characters): an application name is a lowercase RFC 1123 subdomain)"},
      {"a name the cluster does not take", CreateArgs("Web_1"), 20,
       R"(invalid application name \"Web_1\": an application name is a lowercase RFC 1123 )"
       "subdomain: at most 253 characters of a-z, 0-9, '-' and '.', starting and ending with a "
       "letter or digit"},
      {"a generated spec with both a cluster name and a server",
       With(AppArgs({"admin", "app", "generate-spec"}, "web"), {"--dest-name", "in-cluster"}), 20,
       "application destination can't have both name and server defined: in-cluster " +
           std::string(kInCluster)},
  };
  const json before = Stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Run(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Stored(), before);
  }
  // The names the cluster takes still pass: the longest there is.
  auto longest = Run(With(CreateArgs(std::string(253, 'a')), {"--validate=false"}));
  EXPECT_EQ(longest.status, 0) << longest.err;
}

// A generated application written back into its file (--inline) leaves the file as it was when
// the application is refused.
TEST_F(CoreInputErrorsE2E, ARefusedSpecLeavesItsFileAlone) {
  const std::string file = vuvedu_.home() + "/web.yaml";
  const std::string text =
      "apiVersion: dovivudu.re/v1alpha1\nkind: Application\nmetadata:\n  name: web\nspec:\n"
      "  destination:\n    server: https://kubernetes.default.svc\n    namespace: default\n"
      "  source:\n    repoURL: https://example.com/r.git\n    path: web\n";
  std::ofstream(file) << text;
  auto run = Run({"admin", "app", "generate-spec", "-f", file, "-i", "--dest-name", "in-cluster"});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("application destination can't have both name and server "
                                 "defined: in-cluster https://kubernetes.default.svc"));
  std::ifstream in(file);
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), text);
}

// A patch that does not apply, or is not JSON, says what went wrong where, in the command's own
// words; nothing of the JSON library's texts reaches the user, and the application is as it was.
TEST_F(CoreInputErrorsE2E, PatchErrorsSayWhatAndWhere) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  const Case cases[] = {
      {{"--patch", R"([{"op":"remove","path":"/spec/nope"}])"},
       R"(error applying patch: operation 1: cannot remove \"/spec/nope\": it does not exist)"},
      {{"--patch", R"([{"op":"add","path":"/spec/source/path/x","value":1}])"},
       R"(error applying patch: operation 1: cannot add \"/spec/source/path/x\": )"
       R"(\"/spec/source/path\" is a string, not an object or an array)"},
      {{"--patch", R"([{"op":"test","path":"/spec/project","value":"other"}])"},
       R"(error applying patch: operation 1: test of \"/spec/project\" failed: the value there )"
       "is not the one given"},
      {{"--patch", R"([{"op":"frob","path":"/spec"}])"},
       R"(error decoding json patch: operation 1: unknown op \"frob\" (one of add, remove, )"
       "replace, move, copy, test)"},
      {{"--patch", "{no"},
       "error decoding json patch: invalid JSON at line 1, column 3: expected a quoted key, "
       "found 'no'"},
      {{"--type", "merge", "--patch", "{\"spec\":\n  {\"project\": }}"},
       "error calculating merge patch: invalid JSON at line 2, column 15: expected a value, "
       "found '}'"},
  };
  const json before = Stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto run = Run(With({"app", "patch", "guestbook"}, c.flags));
    EXPECT_EQ(run.status, 20) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_THAT(run.err, Not(HasSubstr("json.exception")));
    EXPECT_THAT(run.err, Not(HasSubstr("literal")));
  }
  EXPECT_EQ(Stored(), before);
}

// A setting that does not read fails the commands that need it, with the key and the config map
// or secret that holds it.
TEST(CoreSettingsErrorsE2E, AMalformedSettingNamesItself) {
  struct Case {
    std::string kind;  // of the object holding the key
    std::string key, value;
    std::vector<std::string> command;
    std::string error;
  };
  const Case cases[] = {
      {"ConfigMap",
       "resource.customizations",
       "apps/Deployment:\n  health.lua: |\n    x\n  {",
       {"app", "get", "guestbook"},
       R"(config map \"vuvedu-cm\", key \"resource.customizations\": yaml: )"},
      {"ConfigMap",
       "accounts.alice.enabled",
       "perhaps",
       {"app", "list"},
       R"(config map \"vuvedu-cm\", key \"accounts.alice.enabled\": \"perhaps\" is neither true )"
       "nor false"},
      {"Secret",
       "admin.tokens",
       "[{\"id\": x}]",
       {"account", "list"},
       R"(secret \"vuvedu-secret\", key \"admin.tokens\": invalid JSON at line 1, column 9: )"
       "expected a value, found 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    testcp::ControlPlane cp;
    cp.AddApplication("guestbook");
    Program vuvedu;
    vuvedu.Setenv("KUBECONFIG", cp.KubeconfigPath());
    vuvedu.Setenv("ASAN_OPTIONS", "detect_leaks=0");
    const bool secret = c.kind == "Secret";
    json object = cp.api().Get("v1", c.kind, cp.ns(), secret ? "vuvedu-secret" : "vuvedu-cm");
    object["data"][c.key] = secret ? base64::Encode(c.value) : c.value;
    ASSERT_TRUE(cp.api().Update(object).is_object());
    std::vector<std::string> args = c.command;
    args.push_back("--core");
    auto run = vuvedu.Run(args);
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_THAT(run.err, Not(HasSubstr("strconv")));
  }
}

}  // namespace
}  // namespace input_errors
}  // namespace vuvedu::e2e
