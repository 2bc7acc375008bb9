// `admin settings rbac can` and `validate` through the built program, and their name tables.
#include "cmd/vuvedu/commands/admin/rbac.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"

namespace vuvedu::commands::admin {
namespace {

using ::testing::HasSubstr;

// Pins the alias and action tables by value, so a change to either has to be repeated here.
// Resolving comes before validating: the command takes short names such as "apps", while the
// validator is given resolved names.
TEST(RBACNames, AliasesAndStrictActions) {
  const std::map<std::string, std::string> aliases = {{"account", "accounts"},
                                                      {"app", "applications"},
                                                      {"apps", "applications"},
                                                      {"application", "applications"},
                                                      {"applicationsets", "applicationsets"},
                                                      {"cert", "certificates"},
                                                      {"certs", "certificates"},
                                                      {"certificate", "certificates"},
                                                      {"cluster", "clusters"},
                                                      {"extension", "extensions"},
                                                      {"gpgkey", "gpgkeys"},
                                                      {"key", "gpgkeys"},
                                                      {"log", "logs"},
                                                      {"logs", "logs"},
                                                      {"exec", "exec"},
                                                      {"proj", "projects"},
                                                      {"projs", "projects"},
                                                      {"project", "projects"},
                                                      {"repo", "repositories"},
                                                      {"repos", "repositories"},
                                                      {"repository", "repositories"}};
  // The map above also holds 21 entries. The loop alone would miss an alias that was added to the
  // table but not here, and the count catches it.
  EXPECT_EQ(rbacResourceAliases().size(), 21u);
  for (const auto& [typed, resource] : aliases) {
    EXPECT_EQ(resolveRBACResourceName(typed), resource) << typed;
  }
  // A name without an alias comes back unchanged instead of failing, so the singular
  // "applicationset" reaches the validator as typed and is refused there, as the last row below
  // shows.
  EXPECT_EQ(resolveRBACResourceName("applicationset"), "applicationset");
  EXPECT_EQ(rbacResourceActions().size(), 11u);

  // The rows show that a path after the action is taken for update, delete and action on
  // applications but not for get: "delete/x" passes and "get/x" fails. An action also belongs to
  // its resource: "invoke" is valid for extensions and refused for applications.
  struct Case {
    const char* resource;
    const char* action;
    const char* error;  // "" when valid
  } cases[] = {
      {"applications", "update/apps/Deployment/default/web", ""},
      {"applications", "delete/x", ""},
      {"applications", "action/apps/Deployment/restart", ""},
      {"applications", "sync", ""},
      {"applications", "get/x", "'get/x' is not a valid action for applications"},
      {"applications", "invoke", "'invoke' is not a valid action for applications"},
      {"extensions", "invoke", ""},
      {"extensions", "get", "'get' is not a valid action for extensions"},
      {"accounts", "update", ""},
      {"exec", "create", ""},
      {"logs", "get", ""},
      {"write-repositories", "get", "'write-repositories' is not a valid resource name"},
      {"applicationset", "get", "'applicationset' is not a valid resource name"},
  };
  for (const auto& c : cases) {
    auto st = validateRBACResourceAction(c.resource, c.action);
    // Success is turned into "" so that one comparison serves both outcomes. The whole message is
    // compared, not a part of it, so a change of wording fails here.
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.resource << " " << c.action;
  }
}

// Covers how the keys of a config map are sorted into the policy text, the default role and the
// match mode.
TEST(RBACPolicy, FromConfigMapData) {
  auto policy = getPolicyFromConfigMap({{"policy.csv", "p, a, b, c, d, allow"},
                                        {"policy.z.csv", "g, z, a"},
                                        {"policy.b.csv", "g, b, a"},
                                        {"policy.other", "ignored"},
                                        {"policy.default", "role:readonly"},
                                        {"policy.matchMode", "regex"},
                                        {"scopes", "[groups]"}});
  // `policy.csv` comes first, then the other `policy.*.csv` values in key order, joined by a
  // newline: b stands before z although z is given first. `policy.other` does not end in `.csv`,
  // so its text is left out.
  EXPECT_EQ(policy.userPolicy, "p, a, b, c, d, allow\ng, b, a\ng, z, a");
  EXPECT_EQ(policy.defaultRole, "role:readonly");
  EXPECT_EQ(policy.matchMode, "regex");
  // A config map without data is an empty policy, not an error.
  EXPECT_EQ(getPolicyFromConfigMap({}).userPolicy, "");
}

// A role that only this file grants anything to. A Yes for role:other therefore shows that the
// file was read, while the answers for role:admin and role:readonly come from the built-in policy.
constexpr char kOtherRoleCSV[] = "p, role:other, applications, get, */*, allow\n";

// Runs the built program against a policy file. SetUp runs before each test, so each one gets its
// own kubeconfig and a newly written CSV.
class RBACTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    UnreachableKubeconfig();
    csv_ = File("policy.csv", kOtherRoleCSV);
  }
  // Puts the four command words in front, so a test lists just the subject, action, resource,
  // optional object and flags. The arguments are taken by value, and the caller's vector stays as
  // it was.
  e2e::Result Can(std::vector<std::string> args) {
    args.insert(args.begin(), {"admin", "settings", "rbac", "can"});
    return Run(args);
  }
  // Path of the file holding kOtherRoleCSV, for tests that need some valid policy source.
  std::string csv_;
};

// Status 1 stands for both a "No" and a request that failed, so the status alone cannot tell them
// apart. The rows therefore check the output as well.
TEST_F(RBACTest, CanAnswersThroughTheExitStatus) {
  // Two rows need a second look. "invoke" on "extension" is a valid request, but role:admin is not
  // granted it, so the answer is a plain No without an error. With `--strict=false` the names are
  // not checked, so "write-repositories" goes on to the policy and role:admin gets a Yes.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of the fatal line, when the request fails
  } cases[] = {
      {{"role:admin", "delete", "applications", "default/app"}, 0},
      {{"role:readonly", "delete", "applications", "default/app"}, 1},
      // "apps" is applications, whose empty object means "*/*"; the user admin has role:admin.
      {{"admin", "get", "apps"}, 0},
      {{"admin", "get", "apps", "*"}, 0},
      {{"role:other", "get", "app", "default/app"}, 0},
      {{"role:admin", "delete", "applications", "default/app", "--use-builtin-policy=false"}, 1},
      {{"role:readonly", "get", "applications", "default/app", "--use-builtin-policy=false"}, 1},
      {{"role:admin", "update/apps/Deployment/default/web", "applications", "default/app"}, 0},
      {{"role:admin", "get/x", "applications"},
       1,
       "error in RBAC request: 'get/x' is not a valid action for applications"},
      {{"role:admin", "create", "write-repositories"},
       1,
       "error in RBAC request: 'write-repositories' is not a valid resource name"},
      {{"role:admin", "create", "write-repositories", "--strict=false"}, 0},
      {{"role:admin", "get", "applicationset"}, 1, "'applicationset' is not a valid resource name"},
      {{"role:admin", "invoke", "extension"}, 1},
      {{"role:admin", "get", "extensions"}, 1, "'get' is not a valid action for extensions"},
      // A default role answers for everybody before the subject does.
      {{"nobody", "get", "projects", "x"}, 1},
      {{"nobody", "get", "projects", "x", "--default-role", "role:readonly"}, 0},
  };
  for (const auto& c : cases) {
    // The rows differ only in their arguments, so these are printed with a failure to show which
    // row it was.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto args = c.args;
    // Each row needs a policy source, or the command would refuse it before looking at the
    // request.
    args.insert(args.end(), {"--policy-file", csv_});
    auto run = Can(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // An answered request prints exactly one word on stdout. A failed one leaves stdout empty and
    // explains itself on stderr, so a script that reads stdout never takes an error for an answer.
    if (c.err.empty()) {
      EXPECT_EQ(run.out, c.status == 0 ? "Yes\n" : "No\n");
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_THAT(run.err, HasSubstr(c.err));
    }
  }
  // With `-q` or `--quiet` the exit status is the whole answer: the same grant and refusal as in
  // the table give 0 and 1 with nothing printed.
  auto quiet = Can({"role:admin", "delete", "applications", "-q", "--policy-file", csv_});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  quiet = Can({"role:readonly", "delete", "applications", "--quiet", "--policy-file", csv_});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
}

// The same flag takes a config map manifest or plain CSV. The manifest can also set a default role
// and a match mode, which plain CSV cannot.
TEST_F(RBACTest, PolicyFiles) {
  std::string cm = File("rbac-cm.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata: {name: vuvedu-rbac-cm}
data:
  policy.csv: |
    p, role:deployer, applications, sync, team/*, allow
  policy.extra.csv: |
    g, alice, role:deployer
  policy.default: role:readonly
  policy.matchMode: glob
)");
  // The last two rows show that the flag's role is not added to the one in the file: bob loses
  // get, which came from role:readonly, and gains sync, which comes from role:deployer.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"alice", "sync", "applications", "team/web"}, "Yes\n"},
      {{"alice", "sync", "applications", "other/web"}, "No\n"},
      // policy.default lets everybody read; a flag's role replaces it.
      {{"bob", "get", "applications", "team/web"}, "Yes\n"},
      {{"bob", "get", "applications", "team/web", "--default-role", "role:deployer"}, "No\n"},
      {{"bob", "sync", "applications", "team/web", "--default-role", "role:deployer"}, "Yes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto args = c.args;
    // The flag goes last, after any `--default-role` of the row; flags and positional arguments
    // may be mixed.
    args.insert(args.end(), {"--policy-file", cm});
    EXPECT_EQ(Can(args).out, c.out);
  }
  // The same text as plain CSV is all user policy, without a default role.
  std::string csv = File("deployer.csv",
                         "p, role:deployer, applications, sync, team/*, allow\n"
                         "g, alice, role:deployer\n");
  EXPECT_EQ(Can({"alice", "sync", "applications", "team/web", "--policy-file", csv}).out, "Yes\n");
  // Bob has no rule or group in the file, there is no default role, and the built-in policy is
  // off, so nothing can grant the request.
  EXPECT_EQ(Can({"bob", "get", "applications", "team/web", "--policy-file", csv,
                 "--use-builtin-policy=false"})
                .out,
            "No\n");
  // An empty file is the empty policy.
  std::string empty = File("empty.csv", "");
  // The Yes comes from the built-in policy, which gives admin role:admin. `can` accepts an empty
  // file, whereas `validate` reports one as an error.
  EXPECT_EQ(Can({"admin", "get", "projects", "--policy-file", empty}).out, "Yes\n");
  // A malformed line stops the command with an error. It is not skipped, and the question gets no
  // answer from the rest of the policy.
  auto bad = Can({"alice", "get", "projects", "--policy-file", File("bad.csv", "x, y\n")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("invalid user policy: policy syntax error"));
  // Nothing creates this path, so opening it fails. A missing file is an error, unlike an empty
  // one.
  auto missing = Can({"alice", "get", "projects", "--policy-file", vuvedu_.home() + "/nothing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("error opening policy file: "));
}

// Covers the argument counts and the choice of policy source for both `can` and `validate`.
TEST_F(RBACTest, ArgumentsAndSources) {
  // Two and five positional arguments lie just outside the accepted three or four. A policy file
  // is passed as well, so the count is the only thing wrong.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"role:admin", "get"}, {"a", "b", "c", "d", "e"}}) {
    args.insert(args.end(), {"--policy-file", csv_});
    auto run = Can(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("Usage:"));
  }
  const char* kExactlyOne = "please provide exactly one of --policy-file or --namespace";
  // One row names no source and the other names both; each is refused with the same text.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"a", "get", "projects"},
        {"a", "get", "projects", "--policy-file", csv_, "--namespace", "vorncd"}}) {
    auto run = Can(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("Usage:"));
    EXPECT_THAT(run.err, HasSubstr(kExactlyOne));
  }
  // The counterpart of Can for `validate`, which takes flags but no positional arguments.
  auto validate = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"admin", "settings", "rbac", "validate"});
    return Run(args);
  };
  auto run = validate({"--policy-file", csv_});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Policy is valid.\n");
  // A policy that was read but does not parse is the result of the check, so it is printed on
  // stdout. Failures to get a policy at all, as in the next case, go to stderr. The status is 1
  // either way.
  run = validate({"--policy-file", File("bad.csv", "x, y\n")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, ::testing::StartsWith("Policy is invalid: policy syntax error"));
  run = validate({"--policy-file", File("empty.csv", "")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Policy is empty or could not be loaded."));
  run = validate({"extra", "--policy-file", csv_});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("too many arguments"));
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--policy-file", csv_, "--namespace", "vorncd"}}) {
    run = validate(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(kExactlyOne));
  }
  // The bare group prints its help and succeeds, unlike a subcommand called with the wrong
  // arguments, which prints its usage and exits with 1.
  auto group = Run({"admin", "settings", "rbac"});
  EXPECT_EQ(group.status, 0);
  EXPECT_THAT(group.out, HasSubstr("Validate and test RBAC configuration"));
}

// The RBAC config map of a namespace of the cluster, written with kubectl.
TEST_F(RBACTest, PolicyFromTheCluster) {
  // The map only makes carol a member of role:admin; what that role may do still comes from the
  // built-in policy.
  Apply(R"(apiVersion: v1
kind: ConfigMap
metadata: {name: vuvedu-rbac-cm, namespace: vorncd}
data:
  policy.csv: |
    g, carol, role:admin
)");
  // Carol is named nowhere but in the cluster's config map, so the Yes proves that it was fetched.
  // No object is given, which asks about all of them.
  auto run = Can({"carol", "delete", "clusters", "--namespace", "vorncd"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Yes\n");
  // The context's namespace does not count as a choice of source.
  run = Can({"carol", "delete", "clusters", "--context", "fake"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("please provide exactly one of --policy-file or --namespace"));
  // A namespace without the config map is an error; it is not treated as an empty policy that
  // would answer No.
  run = Can({"carol", "delete", "clusters", "--namespace", "elsewhere"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("could not get configmap: "));

  auto validate = Run({"admin", "settings", "rbac", "validate", "--namespace", "vorncd"});
  EXPECT_EQ(validate.status, 0) << validate.err;
  EXPECT_EQ(validate.out, "Policy is valid.\n");
}

}  // namespace
}  // namespace vuvedu::commands::admin
