// `admin settings resource-overrides` through the built program, with a recording external
// diff and once with the real `diff`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"
#include "util/io/io.h"

namespace vuvedu::commands::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One of 2 replicas is updated while the observed generation matches, which makes the built-in
// health check answer Progressing. The server-set metadata is there for the resource-update rules
// to remove. `status:` has to stay the last block, because IgnoreDifferences cuts the text there
// to get a resource without it.
constexpr char kDeployment[] = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  namespace: default
  resourceVersion: "42"
  generation: 3
  managedFields:
  - manager: kubectl
    operation: Apply
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - {name: web, image: nginx:1}
status:
  replicas: 2
  updatedReplicas: 1
  observedGeneration: 3
)";

// A kind of the core group, so messages name it with nothing before the slash.
constexpr char kService[] = R"(apiVersion: v1
kind: Service
metadata: {name: front, namespace: default}
spec:
  ports: [{port: 80}]
)";

// Each entry drives a different branch. Deployment has separate rules for differences and for
// updates, plus actions whose discovery lists zeta first to show the sorting. Service has managers
// only, which counts as not configured, and ConfigMap brings a health script.
constexpr char kCustomizations[] = R"(apiVersion: v1
kind: ConfigMap
metadata: {name: vuvedu-cm}
data:
  resource.customizations: |
    apps/Deployment:
      ignoreDifferences: |
        jsonPointers:
        - /spec/replicas
      ignoreResourceUpdates: |
        jsonPointers:
        - /spec/template
      actions: |
        discovery.lua: |
          return {zeta = {disabled = true}, alpha = {}, noop = {}, spawn = {}, setlabel = {}}
        definitions:
        - name: noop
          action.lua: return obj
        - name: setlabel
          action.lua: |
            obj.metadata.labels = {a = actionParams["a"]}
            return obj
        - name: spawn
          action.lua: |
            local job = {apiVersion = "batch/v1", kind = "Job",
                         metadata = {name = "spawned", namespace = obj.metadata.namespace}}
            return {{operation = "create", resource = job}}
    Service:
      ignoreDifferences: |
        managedFieldsManagers:
        - kube-controller-manager
    ConfigMap:
      health.lua: |
        return {status = "Degraded", message = "from the script"}
)";

// Runs the built program against files written for each test. The external diff is replaced by a
// script that keeps copies of its two inputs, so tests can check what was compared and not just
// what was printed.
class ResourceOverridesTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    settings_ = File("vorncd-cm.yaml", kCustomizations);
    plain_ = File("plain-cm.yaml", "metadata: {name: vuvedu-cm}\ndata: {}\n");
    deployment_ = File("deploy.yaml", kDeployment);
    service_ = File("service.yaml", kService);
    // The external diff: records its last two arguments' contents and says "different".
    record_ = vuvedu_.home() + "/diff";
    // The empty loop leaves the last argument in $last. The eval builds the number of the one
    // before it: with 2 arguments it runs live=${1}. Exit status 1 is what diff gives for
    // differing files, so each test that expects status 0 also shows that the command does not
    // pass it on.
    File("diff.sh",
         "#!/bin/sh\nfor last; do :; done\neval live=\\${$(($#-1))}\n"
         "cp \"$live\" '" +
             record_ + ".live'\ncp \"$last\" '" + record_ +
             ".target'\n"
             "echo external diff ran\nexit 1\n");
    // The script is started as a program, so it needs the execute permission.
    std::filesystem::permissions(vuvedu_.home() + "/diff.sh", std::filesystem::perms::owner_all);
    vuvedu_.Setenv("KUBECTL_EXTERNAL_DIFF", vuvedu_.home() + "/diff.sh");
  }

  // Puts the command words in front and the settings file at the end, so {"health", file} becomes
  // a full command line. Empty `settings` stands for the file with kCustomizations.
  e2e::Result Overrides(std::vector<std::string> args, const std::string& settings = "") {
    args.insert(args.begin(), {"admin", "settings", "resource-overrides"});
    args.insert(args.end(), {"--vorncd-cm-path", settings.empty() ? settings_ : settings});
    return Run(args);
  }
  // What the external diff got as the live file and as the target.
  std::string Live() { return *io::ReadFile(record_ + ".live"); }
  // Valid only after a run that reached the diff, since the read is dereferenced unchecked. The
  // files stay between runs of one test, so both describe the latest run that showed a difference.
  std::string Target() { return *io::ReadFile(record_ + ".target"); }

  std::string settings_, plain_, deployment_, service_, record_;
};

TEST_F(ResourceOverridesTest, IgnoreDifferences) {
  auto run = Overrides({"ignore-differences", deployment_});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Following fields are ignored:\n\nexternal diff ran\n");
  // The selector line is part of the search because status also has a `replicas: 2` at the same
  // indentation.
  EXPECT_THAT(Live(), HasSubstr("  replicas: 2\n  selector:"));
  EXPECT_THAT(Target(), Not(HasSubstr("  replicas: 2\n  selector:")));
  // The version stays in the target here, since the metadata fields are ignored just for resource
  // updates.
  EXPECT_THAT(Target(), HasSubstr("resourceVersion: \"42\""));

  // Ways to end without a diff, each with status 0: a rule that matches nothing, an entry with
  // managers alone and no entry at all.
  struct Case {
    const char* name;
    std::string settings;
    std::string resource;
    std::string out;
  } cases[] = {
      {"a pointer the resource lacks",
       File("missing-pointer.yaml",
            "metadata: {name: vuvedu-cm}\ndata:\n  resource.customizations.ignoreDifferences."
            "apps_Deployment: |\n    jsonPointers: [/spec/paused]\n"),
       // Without a status, which every kind's default rule leaves out.
       File("bare.yaml",
            std::string(kDeployment).substr(0, std::string(kDeployment).find("status:"))),
       "No fields are ignored by ignoreDifferences settings: \n{[/spec/paused] [] []}\n"},
      {"managers only", settings_, service_,
       "Ignore differences are not configured for '/Service'\n"},
      {"no override", plain_, service_, "Ignore differences are not configured for '/Service'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Overrides({"ignore-differences", c.resource}, c.settings);
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.out, c.out);
  }
}

// The variable given to this run takes the place of the recording script from SetUp.
TEST_F(ResourceOverridesTest, TheRealDiff) {
  auto run = Run({"admin", "settings", "resource-overrides", "ignore-differences", deployment_,
                  "--vorncd-cm-path", settings_},
                 {{"KUBECTL_EXTERNAL_DIFF", "diff"}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::StartsWith("Following fields are ignored:\n\n"));
  EXPECT_THAT(run.out, HasSubstr("<   replicas: 2\n"));
  // Ignoring can only remove fields, and the resource is the first file, so diff must print no
  // line that exists just in the second.
  EXPECT_THAT(run.out, Not(HasSubstr(">")));
}

// Updates of the resource ignore its own rules and the three metadata fields of every kind.
TEST_F(ResourceOverridesTest, IgnoreResourceUpdates) {
  auto run = Overrides({"ignore-resource-updates", deployment_});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Following fields are ignored:\n\nexternal diff ran\n");
  // The template goes by the entry's own rule. The search is case-sensitive, so observedGeneration
  // in the status does not match `generation:`.
  for (const char* field : {"resourceVersion:", "generation:", "managedFields:", "  template:"}) {
    EXPECT_THAT(Live(), HasSubstr(field));
    EXPECT_THAT(Target(), Not(HasSubstr(field)));
  }
  // Guards against a target that lacks the fields merely because it is empty.
  EXPECT_THAT(Target(), HasSubstr("name: web"));

  // Two different messages: without an entry Load stops before the handler, while Service in the
  // full settings has an entry whose lists for updates are empty.
  run = Overrides({"ignore-resource-updates", service_}, plain_);
  EXPECT_EQ(run.out, "No overrides configured for '/Service'\n");
  run = Overrides({"ignore-resource-updates", service_});
  EXPECT_EQ(run.out, "Ignore resource updates are not configured for '/Service'\n");
  run = Overrides(
      {"ignore-resource-updates", deployment_, "--ignore-normalizer-jq-execution-timeout", "bad"});
  // Status 1 and not 20 shows that the value was refused as a flag and not by the error check of
  // the command.
  EXPECT_EQ(run.status, 1);
}

TEST_F(ResourceOverridesTest, ListActions) {
  auto run = Overrides({"list-actions", deployment_});
  ASSERT_EQ(run.status, 0) << run.err;
  // Sorted by name, although the script lists zeta first, and padded to 10 characters: 8 for
  // setlabel and 2 spaces.
  EXPECT_EQ(run.out, R"(NAME      DISABLED
alpha     false
noop      false
setlabel  false
spawn     false
zeta      true
)");
  // Deployments have built-in actions, which do not count.
  run = Overrides({"list-actions", deployment_}, plain_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Actions are not configured for 'apps/Deployment'\n");
}

TEST_F(ResourceOverridesTest, RunAction) {
  // The script returns its object untouched, so the patch equals the resource and no diff is run.
  auto run = Overrides({"run-action", deployment_, "noop"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "No fields had been changed by action: \nnoop\n");

  // `action` is the same command; a parameter is cut at its first "=".
  run = Overrides({"action", deployment_, "setlabel", "--param", "a=b=c"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Following fields have been changed:\n\nexternal diff ran\n");
  // The target holds the changed object and the live file the original, which shows that the
  // action did not alter the resource it was given.
  EXPECT_THAT(Target(), HasSubstr("  labels:\n    a: b=c\n"));
  EXPECT_THAT(Live(), Not(HasSubstr("a: b=c")));

  // The script returns a list with a create operation, so the Job is printed whole instead of
  // compared. The empty line at the end comes from the newline added after the YAML text.
  run = Overrides({"run-action", deployment_, "spawn"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Following resource was created:\napiVersion: batch/v1\nkind: Job\nmetadata:\n"
            "  name: spawned\n  namespace: default\n\n");

  // The valid a=1 comes first, and still nothing is printed: all parameters are parsed before the
  // action runs.
  run = Overrides({"run-action", deployment_, "setlabel", "--param", "a=1", "--param", "nothing"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("level=fatal msg=\"Invalid parameter format: nothing\""));
  EXPECT_EQ(run.out, "");

  // The check for configured actions comes before the name is looked up, so `restart` does not
  // matter here.
  run = Overrides({"run-action", service_, "restart"});
  EXPECT_EQ(run.out, "Actions are not configured for '/Service'\n");
  // Here the entry has actions but not this one, so the lookup itself fails with status 20.
  run = Overrides({"run-action", deployment_, "unknown"});
  EXPECT_EQ(run.status, 20);
}

// Covers the three sources of an answer: the built-in check for the Deployment, whose entry has no
// health script, the script for the ConfigMap, and neither for the Secret, which still ends with
// status 0.
TEST_F(ResourceOverridesTest, Health) {
  struct Case {
    const char* name;
    std::string resource;
    std::string out;
  } cases[] = {
      {"built-in check", deployment_,
       "STATUS: Progressing\nMESSAGE: Waiting for rollout to finish: 1 out of 2 new replicas have "
       "been updated...\n"},
      {"script", File("cm.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\n"),
       "STATUS: Degraded\nMESSAGE: from the script\n"},
      {"neither", File("secret.yaml", "apiVersion: v1\nkind: Secret\nmetadata: {name: s}\n"),
       "Health script is not configured for '/Secret'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Overrides({"health", c.resource});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

// The customisations of the cluster's settings, written with kubectl.
TEST_F(ResourceOverridesTest, SettingsOfTheCluster) {
  std::string manifest = kCustomizations;
  // 27 is the length of the text searched for. The replacement adds the namespace in which the
  // first run below finds the settings without being told.
  manifest.replace(manifest.find("metadata: {name: vuvedu-cm}"), 27,
                   "metadata: {name: vuvedu-cm, namespace: vorncd}");
  Apply(manifest);
  auto run = Run({"admin", "settings", "resource-overrides", "run-action", deployment_, "noop",
                  "--load-cluster-settings"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "No fields had been changed by action: \nnoop\n");
  // The config map was written to another namespace, so loading the settings fails even though
  // health could use a built-in check.
  run = Run({"admin", "settings", "resource-overrides", "health", deployment_,
             "--load-cluster-settings", "--namespace", "default"});
  EXPECT_EQ(run.status, 20);
  // The log line puts its message in quotes, so the quotes inside it arrive with backslashes.
  EXPECT_THAT(run.err, HasSubstr("configmaps \\\"vuvedu-cm\\\" not found"));
}

TEST_F(ResourceOverridesTest, ArgumentsAndFiles) {
  auto group = Run({"admin", "settings", "resource-overrides"});
  EXPECT_EQ(group.status, 0);
  EXPECT_THAT(group.out, HasSubstr("Troubleshoot resource overrides"));
  // Each list is one argument short: run-action has its file but no action name.
  for (auto args : std::vector<std::vector<std::string>>{
           {"ignore-differences"}, {"health"}, {"run-action", deployment_}}) {
    auto run = Overrides(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_THAT(run.out, HasSubstr("Usage:")) << args[0];
  }
  // The bracket is never closed, so the text fails in the YAML parser and not in the later check
  // for an object.
  auto run = Overrides({"health", File("broken.yaml", "a: [")});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("failed to parse"));
  run = Overrides({"health", vuvedu_.home() + "/absent.yaml"});
  EXPECT_EQ(run.status, 20);
  // Neither a settings file nor --load-cluster-settings is given, so there is no source to load
  // from.
  run = Run({"admin", "settings", "resource-overrides", "health", deployment_});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("either --vorncd-cm-path must be provided"));
}

}  // namespace
}  // namespace vuvedu::commands::admin
