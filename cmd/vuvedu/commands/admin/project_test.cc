// `admin proj`: the name patterns and the role rewriting as tables, and every command through
// the built program against the fake cluster, read back with kubectl.
#include "cmd/vuvedu/commands/admin/project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"
#include "util/io/io.h"

namespace vuvedu::commands::admin {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// A lone "*" takes the name "a/b" while "a*" does not, so a star stops at "/" unless it is the
// whole pattern. Malformed patterns (an unclosed "[", an empty "[]", a trailing backslash, a range
// without its end) count as no match rather than as an error, even against a name equal to the
// pattern.
TEST(GlobMatchTest, FileNamePatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "anything", true},
      {"*", "", true},
      {"*deployer*", "ci-deployer", true},
      {"*deployer*", "reader", false},
      {"team-?", "team-a", true},
      {"team-?", "team-ab", false},
      {"team-[ab]", "team-b", true},
      {"team-[a-c]", "team-d", false},
      {"team-[^a]", "team-b", true},
      {"team-[!a]", "team-a", false},
      {"te\\am", "team", true},
      {"*", "a/b", true},
      {"a*", "a/b", false},
      {"[", "[", false},
      {"team-[", "team-[", false},
      {"team-[]", "team-]", false},
      {"trailing\\", "trailing\\", false},
      {"[a-]", "a", false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the expectation alone would print just two
    // booleans.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(globMatch(c.pattern, c.name), c.match);
  }
}

TEST(GetModificationTest, SetNeedsScopeAndPermission) {
  auto set = getModification("set", "applications", "*", "allow");
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)("proj", "action/*"), "applications, action/*, proj/*, allow");
  // The resource may be empty, unlike scope and permission; the line then starts with an empty
  // field.
  auto no_resource = getModification("set", "", "*", "allow");
  ASSERT_TRUE(no_resource);
  EXPECT_EQ((*no_resource)("p", "get"), ", get, p/*, allow");
  // For "remove" the function returns an empty text whatever it is given, and scope and permission
  // may be left out.
  auto remove = getModification("remove", "", "", "");
  ASSERT_TRUE(remove);
  EXPECT_EQ((*remove)("p", "get"), "");
  EXPECT_EQ(getModification("set", "applications", "", "allow").error().message(),
            "flag --scope cannot be empty if permission should be set in role");
  EXPECT_EQ(getModification("set", "applications", "*", "").error().message(),
            "flag --permission cannot be empty if permission should be set in role");
  EXPECT_EQ(getModification("replace", "", "", "").error().message(),
            "modification replace is not supported");
}

// A line is the action's when it has six fields and its fourth, trimmed, equals the action;
// resource, object and effect are not compared. At most one line changes per call, so a second
// line for the same action survives both "set" and "remove".
TEST(UpdateProjectRolesTest, SetReplaceAndRemoveTheFirstLineOfTheAction) {
  const std::string kNew = "p, proj:web:ci-deployer, applications, action/*, web/*, allow";
  // Differs from kNew in object and effect but shares the action, so "set" must overwrite it in
  // place instead of appending.
  const std::string kOld = "p, proj:web:ci-deployer, applications, action/*, web/x, deny";
  // One field short and, below, one too many: both carry the action, yet neither may be replaced
  // or removed.
  const std::string kFive = "p, proj:web:ci-deployer, applications, action/*, web/*";
  const std::string kSeven = "p, proj:web:ci-deployer, applications, action/*, web/*, allow, x";
  const std::string kOther = "p, proj:web:ci-deployer, applications, get, web/*, allow";
  struct Case {
    std::string name;
    std::string modification;
    std::vector<std::string> policies;
    bool changed;
    std::vector<std::string> want;
  } cases[] = {
      {"set appends", "set", {kOther}, true, {kOther, kNew}},
      {"set replaces", "set", {kOld, kOther}, true, {kNew, kOther}},
      {"set replaces the first of two", "set", {kOther, kOld, kOld}, true, {kOther, kNew, kOld}},
      {"five and seven fields are other lines",
       "set",
       {kFive, kSeven},
       true,
       {kFive, kSeven, kNew}},
      {"the action compared trimmed",
       "set",
       {"p,proj:web:ci-deployer,a,  action/*  ,web/x,deny"},
       true,
       {kNew}},
      {"remove", "remove", {kOld, kOther}, true, {kOther}},
      {"remove the first of two", "remove", {kOld, kOther, kOld}, true, {kOther, kOld}},
      {"remove with nothing to remove", "remove", {kOther, kFive}, false, {kOther, kFive}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row because updateProjectRoles edits the document in place. The reader
    // role holds kOld too, so a change that ignored the role pattern would show up there.
    json project = {{"metadata", {{"name", "web"}}},
                    {"spec",
                     {{"roles",
                       {{{"name", "ci-deployer"}, {"policies", c.policies}},
                        {{"name", "reader"}, {"policies", {kOld}}}}}}}};
    auto maker = getModification(c.modification, "applications", "*", "allow");
    ASSERT_TRUE(maker);
    // The result tells whether a line was changed. It is false when "remove" finds no line of the
    // action, and the policies must then stay as they were.
    EXPECT_EQ(updateProjectRoles(project, "*deployer*", "action/*", *maker), c.changed);
    EXPECT_EQ(project["spec"]["roles"][0]["policies"], json(c.want));
    // Roles the pattern does not match keep their lines.
    EXPECT_EQ(project["spec"]["roles"][1]["policies"], json({kOld}));
  }
  // A role without policies gets its first line; nothing is added where nothing changes.
  json bare = {{"metadata", {{"name", "web"}}},
               {"spec", {{"roles", {{{"name", "ci-deployer"}}, {{"name", "reader"}}}}}}};
  // The "policies" key is absent here rather than empty: the matching role must gain it, and the
  // other role must not gain even an empty list.
  auto set = getModification("set", "applications", "*", "allow");
  EXPECT_TRUE(updateProjectRoles(bare, "*deployer*", "action/*", *set));
  EXPECT_EQ(bare["spec"]["roles"][0]["policies"], json({kNew}));
  EXPECT_FALSE(bare["spec"]["roles"][1].contains("policies"));
}

// Runs commands against the fake cluster and reads the outcome through kubectl, so what is checked
// is the stored object and not the command's own report.
class ProjTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so without kubectl no
    // cluster is asked for.
    if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
    Cluster();
  }
  // A failed kubectl is recorded without stopping the test; the output is returned either way, and
  // the exit code's expectation prints it.
  std::string Kubectl(const std::string& args) {
    auto run = fakekube::RunKubectl(Cluster().kube(), args);
    EXPECT_EQ(run.code, 0) << run.output;
    return run.output;
  }
  // Returns the project's whole "roles" array, not one role's policies: callers pick the role by
  // position and then its "policies", as in Policies("web")[0]["policies"].
  json Policies(const std::string& project) {
    return json::parse(
        Kubectl("get appproject " + project + " -n vorncd -o json"))["spec"]["roles"];
  }
};

constexpr char kProjects[] = R"(apiVersion: dovivudu.re/v1alpha1
kind: AppProject
metadata: {name: web, namespace: vorncd}
spec:
  roles:
  - name: ci-deployer
    policies: ["p, proj:web:ci-deployer, applications, get, web/*, allow"]
  - name: reader
    policies: ["p, proj:web:reader, applications, get, web/*, allow"]
---
apiVersion: dovivudu.re/v1alpha1
kind: AppProject
metadata: {name: billing, namespace: vorncd}
spec:
  roles:
  - name: deployer
    policies: ["p, proj:billing:deployer, applications, action/*, billing/*, allow"]
)";

TEST_F(ProjTest, UpdateRolePolicyShowsDiffsAndWritesOnlyWhenAsked) {
  Apply(kProjects);
  // A fatal assertion inside a helper leaves just that helper, so the test has to stop itself when
  // the projects could not be applied.
  if (HasFatalFailure()) return;
  const std::vector<std::string> set = {
      "admin",      "proj",       "update-role-policy", "*",       "set", "action/*",     "--role",
      "*deployer*", "--resource", "applications",       "--scope", "*",   "--permission", "allow"};
  // No --dry-run flag is given, and the run must show the diff without writing: dry running is the
  // default.
  auto dry = Run(set);
  ASSERT_EQ(dry.status, 0) << dry.err;
  // Billing's deployer has the line already: it is written anew, the same, and the real diff
  // program finds no difference; web's gets it.
  EXPECT_EQ(dry.out,
            "===== billing ======\n"
            "===== web ======\n"
            "17a18\n"
            ">     - p, proj:web:ci-deployer, applications, action/*, web/*, allow\n");
  // Read back from the cluster: web still has its one "get" line after the dry run.
  EXPECT_EQ(Policies("web")[0]["policies"].size(), 1u);

  auto written = set;
  written.push_back("--dry-run=false");
  auto wet = Run(written);
  ASSERT_EQ(wet.status, 0) << wet.err;
  // The new line comes after the existing "get" line, which stays because its action differs.
  EXPECT_EQ(Policies("web")[0]["policies"],
            json({"p, proj:web:ci-deployer, applications, get, web/*, allow",
                  "p, proj:web:ci-deployer, applications, action/*, web/*, allow"}));
  // The reader role is outside "*deployer*", so the writing run leaves it with its single line.
  EXPECT_EQ(Policies("web")[1]["policies"].size(), 1u);

  // Remove from billing alone; a pattern that is no pattern matches nothing.
  auto removed = Run(
      {"admin", "proj", "update-role-policy", "bill*", "remove", "action/*", "--dry-run=false"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("===== billing ======\n"));
  // The emptied list may be stored as an empty array or dropped altogether; both pass. No --role
  // was given, so the default pattern must have matched the role "deployer".
  EXPECT_FALSE(Policies("billing")[0].contains("policies") &&
               !Policies("billing")[0]["policies"].empty());
  // An unclosed "[" selects no project: status 0, no output, nothing written. The reader of web
  // holds a "get" line that such a removal could have taken, which is why it is counted
  // afterwards.
  auto invalid =
      Run({"admin", "proj", "update-role-policy", "[", "remove", "get", "--dry-run=false"});
  EXPECT_EQ(invalid.status, 0) << invalid.err;
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(Policies("web")[1]["policies"].size(), 1u);

  // Errors found while the command works end with status 20; the call further down with the action
  // argument missing ends with 1.
  auto unsupported = Run({"admin", "proj", "update-role-policy", "*", "replace", "get"});
  EXPECT_EQ(unsupported.status, 20);
  EXPECT_THAT(unsupported.err, HasSubstr("modification replace is not supported"));
  auto no_scope =
      Run({"admin", "proj", "update-role-policy", "*", "set", "get", "--permission", "allow"});
  EXPECT_EQ(no_scope.status, 20);
  EXPECT_EQ(Run({"admin", "proj", "update-role-policy", "*", "set"}).status, 1);
}

// generate-spec takes its project from flags, a file or standard input. Flags win over the file's
// values, and the name may come from either, but the two must agree when both are given.
TEST_F(ProjTest, GenerateSpecFromFlagsFileAndStandardInput) {
  auto flags = Run({"admin", "proj", "generate-spec", "myproject", "--description", "team a",
                    "--src", "https://git.example.com/*", "--dest",
                    "https://kubernetes.default.svc,team-a", "-o", "json"});
  ASSERT_EQ(flags.status, 0) << flags.err;
  // Compared as parsed JSON, so key order and spacing do not matter. --dest is split at the comma
  // into server and namespace, and no metadata beyond the name may appear.
  EXPECT_EQ(json::parse(flags.out), json::parse(R"({
    "apiVersion": "dovivudu.re/v1alpha1",
    "kind": "AppProject",
    "metadata": {"name": "myproject"},
    "spec": {
      "description": "team a",
      "destinations": [{"namespace": "team-a", "server": "https://kubernetes.default.svc"}],
      "sourceRepos": ["https://git.example.com/*"]
    }
  })"));
  // Feeds the default output to kubectl's standard input to show that it is accepted as a
  // manifest. The namespace comes from -n, since the generated metadata has none.
  auto applied = fakekube::RunKubectl(Cluster().kube(), "apply --dry-run=client -n vorncd -f -",
                                      Run({"admin", "proj", "generate-spec", "myproject"}).out);
  EXPECT_EQ(applied.code, 0) << applied.output;
  EXPECT_THAT(applied.output, HasSubstr("appproject.dovivudu.re/myproject created (dry run)"));

  const std::string spec =
      "apiVersion: dovivudu.re/v1alpha1\nkind: AppProject\nmetadata:\n  name: myproject\n  "
      "namespace: vorncd\nspec:\n  description: from file\n";
  const std::string file = File("myproject.yaml", spec);
  // No PROJECT argument: the name is the file's. The description is the flag's, and the file's
  // namespace does not reach the output.
  auto from_file = Run({"admin", "proj", "generate-spec", "-f", file, "--description", "flag"});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out,
            "apiVersion: dovivudu.re/v1alpha1\nkind: AppProject\nmetadata:\n  name: myproject\n"
            "spec:\n  description: flag\n");
  auto mismatch = Run({"admin", "proj", "generate-spec", "other", "-f", file});
  EXPECT_EQ(mismatch.status, 20);
  EXPECT_THAT(mismatch.err,
              HasSubstr("project name 'other' does not match project spec metadata.name "
                        "'myproject'"));
  // "-" as the file name reads standard input, which the last argument of this Run supplies.
  auto from_stdin = vuvedu_.Run({"admin", "proj", "generate-spec", "-f", "-"}, {}, spec);
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_THAT(from_stdin.out, HasSubstr("description: from file\n"));

  // With neither a name nor a file the command prints its usage to standard output and ends with
  // 1, unlike the status 20 of the failures around it.
  auto none = Run({"admin", "proj", "generate-spec"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.out, HasSubstr("generate-spec PROJECT [flags]"));
  auto text = Run({"admin", "proj", "generate-spec", "p", "-o", "text"});
  EXPECT_EQ(text.status, 20);
  EXPECT_THAT(text.err, HasSubstr("unknown output format: text"));
}

// With -i the result replaces the file and nothing is printed. The earlier text is kept byte for
// byte beside it under the added suffix ".back".
TEST_F(ProjTest, GenerateSpecInlineWritesBackToTheFile) {
  const std::string file = File("inline.yaml", "metadata: {name: p}\nspec: {description: old}\n");
  auto run = Run({"admin", "proj", "generate-spec", "-f", file, "-i", "--description", "new"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(*io::ReadFile(file), HasSubstr("description: new\n"));
  EXPECT_EQ(*io::ReadFile(file + ".back"), "metadata: {name: p}\nspec: {description: old}\n");

  // A project name does not stand in for the file here: --inline needs a path to write back to.
  auto no_file = Run({"admin", "proj", "generate-spec", "p", "--inline"});
  EXPECT_EQ(no_file.status, 20);
  EXPECT_THAT(no_file.err, HasSubstr("the file path must be specified using flag '--file'"));
}

// 5 is the index of the word being completed, counted from "vuvedu" as 0, so it is the empty value
// after --file. Names ending in json, yaml and yml are offered; d.txt is not.
TEST_F(ProjTest, GenerateSpecFileFlagCompletesManifestsInBash) {
  EXPECT_EQ(CompleteInBash("vuvedu admin proj generate-spec --file \"\"", 5,
                           {"a.json", "b.yaml", "c.yml", "d.txt"}),
            "a.json b.yaml c.yml\n");
}

// The rules vary what decides an entry: "create" in other letter cases, a resource listed twice, a
// rule without "create", wildcards, and a rule with no apiGroups.
constexpr char kClusterRole[] = R"(apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: team}
rules:
- {apiGroups: ["apps"], resources: ["deployments", "deployments"], verbs: ["CREATE"]}
- {apiGroups: ["", "apps"], resources: ["configmaps", "deployments"], verbs: ["get", "Create"]}
- {apiGroups: ["batch"], resources: ["jobs"], verbs: ["get", "list"]}
- {apiGroups: ["*"], resources: ["*"], verbs: ["*"]}
- {apiGroups: ["batch"], resources: ["*"], verbs: ["create"]}
- {resources: ["pods"], verbs: ["create"]}
)";

TEST_F(ProjTest, GenerateAllowListFromDiscovery) {
  const std::string role = File("clusterrole.yaml", kClusterRole);
  // Deployment appears twice because repeated resources are not merged. ConfigMap can come from
  // the second rule alone, whose verb is "Create", so verbs are compared without regard to case.
  // Kinds are looked up in discovery, as the role names just resources.
  const std::string kWant = R"(apiVersion: dovivudu.re/v1alpha1
kind: AppProject
metadata:
  creationTimestamp: null
  name: my-project
spec:
  namespaceResourceWhitelist:
  - group: apps
    kind: Deployment
  - group: apps
    kind: Deployment
  - group: ""
    kind: ConfigMap
)";
  auto run = Run({"admin", "proj", "generate-allow-list", role, "my-project"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr(kWant));

  // The output file exists before the run, so the checks below cover replacing a file: same bytes
  // as on standard output, and mode 0644 afterwards.
  const std::string out = File("allow-list.yaml", "");
  auto to_file = Run({"admin", "proj", "generate-allow-list", role, "my-project", "-o", out});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(*io::ReadFile(out), run.out);
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(Run({"admin", "proj", "generate-allow-list", role}).status, 1);
}

// A failing run leaves what the output file held.
TEST_F(ProjTest, GenerateAllowListKeepsTheEarlierOutputWhenItFails) {
  // Three runs share this file and fail at successive stages: reading the role, converting it, and
  // asking the cluster. The single check at the end covers them all, since a write by any of them
  // would have replaced the text.
  const std::string out = File("kept.yaml", "earlier allow list\n");
  auto missing =
      Run({"admin", "proj", "generate-allow-list", vuvedu_.home() + "/none.yaml", "p", "-o", out});
  EXPECT_EQ(missing.status, 20);
  EXPECT_THAT(missing.err, HasSubstr("error reading cluster role file: "));
  // Valid YAML whose "rules" is a map instead of a list, so reading succeeds and the conversion
  // fails.
  const std::string role = File("bad.yaml", "rules: {not: a list}\n");
  auto bad = Run({"admin", "proj", "generate-allow-list", role, "p", "-o", out});
  EXPECT_EQ(bad.status, 20);
  EXPECT_THAT(bad.err, HasSubstr("error converting cluster role yaml into ClusterRole struct: "));
  // Has to come after the earlier cases, as it cuts off the cluster for what follows. The role
  // used next is a good one, so the run gets as far as discovery, and the short timeout bounds the
  // wait.
  UnreachableKubeconfig();
  auto offline = Run({"admin", "proj", "generate-allow-list", File("r.yaml", kClusterRole), "p",
                      "-o", out, "--request-timeout", "5s"});
  EXPECT_EQ(offline.status, 20);
  EXPECT_THAT(offline.err, HasSubstr("error while getting server resources: "));
  EXPECT_EQ(*io::ReadFile(out), "earlier allow list\n");
}

}  // namespace
}  // namespace vuvedu::commands::admin
