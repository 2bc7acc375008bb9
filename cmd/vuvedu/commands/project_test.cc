// The project commands, run as a child process against a loopback API server that keeps
// projects in memory and records what it receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "cmd/vuvedu/commands/testdata/project_fixture.h"

namespace vuvedu::commands {
namespace {

using ::testing::HasSubstr;

// Has 40 hexadecimal digits in mixed case. Its last 16, '89abcdef01234567', are the key ID
// expected below.
const std::string kLongKey = "0123456789ABCDEF0123456789abcdef01234567";

// Runs 'proj create' once per case and compares the spec that reached the server, or the error
// text when the flags must be refused.
TEST_F(ProjectTest, CreateParsesTheProjectFlags) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string want;  // the created spec as JSON, or a message on failure
  };
  const Case cases[] = {
      {{"-d", "https://k:8443,default"},
       0,
       R"({"destinations":[{"server":"https://k:8443","namespace":"default"}]})"},
      {{"-d", "a,x", "--dest", "b,y"},
       0,
       R"({"destinations":[{"server":"a","namespace":"x"},{"server":"b","namespace":"y"}]})"},
      {{"-d", "a,x,b,y"},
       1,
       "Expected destination of the form: server,namespace. Received: a,x,b,y"},
      {{"-d", "nocomma"}, 1, "Received: nocomma"},
      {{"--dest-service-accounts", "s,ns,sa"},
       0,
       R"({"destinationServiceAccounts":[{"server":"s","namespace":"ns","defaultServiceAccount":"sa"}]})"},
      {{"--dest-service-accounts", "s,ns"},
       1,
       "Expected destination service account of the form: server,namespace, "
       "defaultServiceAccount. Received: s,ns"},
      {{"--signature-keys", "0123456789abcdef," + kLongKey},
       0,
       R"({"signatureKeys":[{"keyID":"0123456789abcdef"},{"keyID":"89abcdef01234567"}]})"},
      {{"--signature-keys", "0123456789abcde"}, 1, "'0123456789abcde' is not a valid GnuPG key ID"},
      {{"--signature-keys", "0123456789abcdeg"}, 1, "is not a valid GnuPG key ID"},
      {{"--allow-cluster-resource", "ClusterRole", "--allow-cluster-resource",
        "apiextensions.k8s.io/CustomResourceDefinition", "--allow-cluster-resource",
        "/Namespace/team1-*", "--allow-cluster-resource", "a/b/c/d"},
       0,
       R"({"clusterResourceWhitelist":[{"group":"","kind":"ClusterRole"},)"
       R"({"group":"apiextensions.k8s.io","kind":"CustomResourceDefinition"},)"
       R"({"group":"","kind":"Namespace","name":"team1-*"}]})"},
      {{"--deny-namespaced-resource", "apps/Deployment", "--deny-namespaced-resource", "a/b/c",
        "--deny-namespaced-resource", ""},
       0,
       R"({"namespaceResourceBlacklist":[{"group":"apps","kind":"Deployment"},{"group":"","kind":""}]})"},
      {{"--orphaned-resources"}, 0, R"({"orphanedResources":{}})"},
      {{"--orphaned-resources-warn"}, 0, R"({"orphanedResources":{"warn":true}})"},
      {{"--orphaned-resources-warn=false"}, 0, R"({"orphanedResources":{"warn":false}})"},
      {{"--orphaned-resources=false"}, 0, R"({})"},
      {{"--source-namespaces", "a,b", "-s", "https://x,y"},
       0,
       R"({"sourceRepos":["https://x,y"],"sourceNamespaces":["a","b"]})"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all the cases share the same assertions.
    SCOPED_TRACE(c.want);
    {
      // The inner block releases the lock before the child starts, because the server records into
      // creates_ while the child runs.
      std::lock_guard lock(mu_);
      creates_.clear();
    }
    std::vector<std::string> args = {"proj", "create", "web"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    std::lock_guard lock(mu_);
    if (c.status != 0) {
      EXPECT_THAT(run.err, HasSubstr(c.want));
      // The flags must be refused before anything is sent, so a failing case may leave no request
      // behind.
      EXPECT_TRUE(creates_.empty()) << "a request was sent";
      continue;
    }
    // Stops the test when the count is wrong, since creates_[0] would otherwise be read from an
    // empty vector.
    ASSERT_EQ(creates_.size(), 1u);
    // The expected text is parsed and written again by the codec, so its spacing and key order do
    // not affect the comparison.
    auto want = codec::FromJSON<v1alpha1::AppProjectSpec>(c.want);
    ASSERT_TRUE(want);
    EXPECT_EQ(SpecJSON(*creates_[0].project), codec::ToJSON(*want));
  }
}

// Covers a project read from a file or from standard input, and how its name and fields combine
// with arguments and flags.
TEST_F(ProjectTest, CreateFromFileAndStandardInput) {
  const std::string file = program_->home() + "/proj.yaml";
  {
    // The block closes the stream, which puts the whole file on disk before the child reads it.
    std::ofstream out(file);
    out << "metadata:\n  name: from-file\nspec:\n  description: filed\n  sourceRepos: [a]\n";
  }
  // One name argument must agree with the name in the file. The mismatch ends with status 20, not
  // with the usage status 1.
  auto mismatch = Run({"proj", "create", "other", "-f", file});
  EXPECT_EQ(mismatch.status, 20);
  EXPECT_THAT(mismatch.err, HasSubstr("project name 'other' does not match project spec "
                                      "metadata.name 'from-file'"));
  // With two name arguments the comparison does not take place, and the name in the file is used.
  auto two_args =
      Run({"proj", "create", "x", "y", "-f", file, "--description", "flagged", "--upsert"});
  EXPECT_EQ(two_args.status, 0) << two_args.err;
  // For '-' the name in the input also wins, although 'ignored' differs from 'piped'.
  auto stdin_run = Run({"proj", "create", "ignored", "-f", "-"},
                       R"({"metadata":{"name":"piped"},"spec":{"sourceRepos":["b"]}})");
  EXPECT_EQ(stdin_run.status, 0) << stdin_run.err;
  auto no_name = Run({"proj", "create"});
  EXPECT_EQ(no_name.status, 1);
  EXPECT_THAT(no_name.out, HasSubstr("Usage:"));

  std::lock_guard lock(mu_);
  // Only the two accepted runs may have sent a request, so the mismatch and the run without a name
  // must not appear here.
  ASSERT_EQ(creates_.size(), 2u);
  EXPECT_EQ(creates_[0].project->metadata.name, "from-file");
  EXPECT_EQ(creates_[0].project->spec.description, "flagged");  // the flag wins
  EXPECT_EQ(creates_[0].project->spec.source_repos, std::vector<std::string>{"a"});
  EXPECT_TRUE(creates_[0].upsert);
  EXPECT_EQ(creates_[1].project->metadata.name, "piped");
}

// Guards against an update that loses data: the stored project has roles, sync windows and token
// status that the command does not mention, and they must come back unchanged.
TEST_F(ProjectTest, SetReplacesOnlyGivenFieldsAndNeedsOne) {
  auto stored = Project("web", R"({"description":"old","sourceRepos":["a"],
      "roles":[{"name":"ci","policies":["p, proj:web:ci, applications, get, web/*, allow"]}],
      "syncWindows":[{"kind":"allow","schedule":"* * * * *","duration":"1h","applications":["*"]}],
      "orphanedResources":{"warn":true,"ignore":[{"kind":"ConfigMap"}]}})");
  stored.status.jwt_tokens_by_role["ci"].items.push_back({.issued_at = 5, .id = "t"});
  Store(stored);

  auto run = Run({"proj", "set", "web", "--description", "new", "--orphaned-resources"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto updates = Updates();
  ASSERT_EQ(updates.size(), 1u);
  // The expectation is the stored project with just the two named fields changed, so a loss
  // anywhere else shows up in the comparison.
  auto want = stored;
  want.spec.description = "new";
  want.spec.orphaned_resources = v1alpha1::OrphanedResourcesMonitorSettings{};  // ignore dropped
  EXPECT_EQ(codec::ToJSON(updates[0]), codec::ToJSON(want));

  // Global flags name nothing to change, with or without them nothing is written.
  for (const auto& none :
       {Run({"proj", "set", "web"}), RunWithoutGlobalFlags({"proj", "set", "web"})}) {
    EXPECT_EQ(none.status, 1);
    // Options such as the server address do not count as changes, and the run must fail whether
    // they are given or not.
    EXPECT_THAT(none.err, HasSubstr("Please set at least one option to update"));
  }
  // The count is still 1, so neither refused run wrote anything.
  EXPECT_EQ(Updates().size(), 1u);
}

// Compares the table and detail output character by character, so a change in padding or wording
// fails here.
TEST_F(ProjectTest, GetAndListPrinters) {
  Store(Project("web", R"({"description":"the web","sourceRepos":["https://a","https://b"],
      "destinations":[{"name":"in-cluster","namespace":"web"}],
      "clusterResourceWhitelist":[{"group":"","kind":"Namespace","name":"x-*"}],
      "namespaceResourceBlacklist":[{"group":"apps","kind":"Deployment"}],
      "signatureKeys":[{"keyID":"AAAAAAAAAAAAAAAA"},{"keyID":"BBBBBBBBBBBBBBBB"}],
      "orphanedResources":{"ignore":[{"kind":"A"},{"kind":"B"}]},
      "destinationServiceAccounts":[{"server":"s","namespace":"n","defaultServiceAccount":"sa"}]})"));
  Store(Project("empty", "{}"));

  auto get = Run({"proj", "get", "web"});
  EXPECT_EQ(get.status, 0) << get.err;
  // The destination has a name but no server, so its line starts with the comma. The two scoped
  // lines show values that are not part of the project stored above.
  EXPECT_EQ(get.out,
            "Name:                        web\n"
            "Description:                 the web\n"
            "Destinations:                ,web\n"
            "Repositories:                https://a\n"
            "                             https://b\n"
            "Source Namespaces:           <none>\n"
            "Scoped Repositories:         https://scoped/repo\n"
            "Allowed Cluster Resources:   /Namespace\n"
            "Scoped Clusters:             https://scoped-cluster\n"
            "Denied Namespaced Resources: apps/Deployment\n"
            "Signature keys:              AAAAAAAAAAAAAAAA, BBBBBBBBBBBBBBBB\n"
            "Orphaned Resources:          enabled (warn=false, ignored 2)\n");
  // An empty format must give the same text as leaving the flag out.
  EXPECT_EQ(Run({"proj", "get", "web", "-o", ""}).out, get.out);

  auto list = Run({"proj", "list", "extra", "args"});
  EXPECT_EQ(list.status, 0) << list.err;
  // 'empty' comes first although it was stored second. Its row shows the text for each unset
  // field, while 'web' shows the short forms, such as '2 repos' for two sources and a single value
  // written out.
  EXPECT_EQ(list.out,
            "NAME   DESCRIPTION  DESTINATIONS  SOURCES  CLUSTER-RESOURCE-WHITELIST  "
            "NAMESPACE-RESOURCE-BLACKLIST  SIGNATURE-KEYS  ORPHANED-RESOURCES               "
            "DESTINATION-SERVICE-ACCOUNTS\n"
            "empty               <none>        <none>   <none>                      <none>        "
            "                <none>          disabled                         <none>\n"
            "web    the web      ,web          2 repos  /Namespace                  1 resources   "
            "                2 key(s)        enabled (warn=false, ignored 2)  s,n,sa\n");
  EXPECT_EQ(Run({"proj", "list", "-o", "name"}).out, "empty\nweb\n");
  EXPECT_THAT(Run({"proj", "get", "web", "-o", "json"}).out, HasSubstr("\"name\": \"web\""));

  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Wrong argument counts end with status 1 and the usage text. Unknown formats and missing
  // projects end with status 20.
  const Refusal refusals[] = {
      {{"proj", "get", "web", "-o", "table"}, 20, "unknown output format: table"},
      {{"proj", "list", "-o", "wider"}, 20, "unknown output format: wider"},
      {{"proj", "get", "missing"}, 20, "not found"},
      {{"proj", "get"}, 1, "Usage:"},
      {{"proj", "edit", "a", "b"}, 1, "Usage:"},
      {{"proj"}, 1, "Usage:"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    auto run = Run(r.args);
    EXPECT_EQ(run.status, r.status);
    // Both streams are joined because the usage text goes to standard output and errors go to
    // standard error.
    EXPECT_THAT(run.out + run.err, HasSubstr(r.message));
  }
}

TEST_F(ProjectTest, DeleteAsksPerProject) {
  // The two input lines answer one question each: 'n' keeps a and 'y' deletes b. A refusal does
  // not stop the loop or change the exit status.
  auto declined = Run({"proj", "delete", "a", "b", "--prompts-enabled"}, "n\ny\n");
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_THAT(declined.out, HasSubstr("The command to delete a was cancelled.\n"));
  // The failure on 'locked' ends the run, so c must not be deleted.
  auto failed = Run({"proj", "delete", "locked", "c"});
  EXPECT_EQ(failed.status, 20);
  std::lock_guard lock(mu_);
  // Covers both runs together: a was declined, 'locked' failed and c was never reached, which
  // leaves b alone.
  EXPECT_EQ(deletes_, (std::vector<std::string>{"b"}));
}

// Replaces the interactive editor with a script, so the whole path from fetching to editing to
// updating runs without a terminal.
TEST_F(ProjectTest, EditWritesTheEditedSpec) {
  Store(Project("web", R"({"description":"d","destinations":[{"server":"s","namespace":"n"}]})"));
  const std::string editor = program_->home() + "/editor.sh";
  {
    std::ofstream out(editor);
    // The first expression deletes from the line with 'destinations' through the next line with
    // 'server'. This needs the namespace to be written before the server, as a later namespace
    // line would be left behind. The second changes the description from d to e.
    out << "#!/bin/sh\nsed -i -e '/destinations/,/server/d' -e 's/description: d/description: e/' "
           "\"$1\"\n";
  }
  ::chmod(editor.c_str(), 0755);
  // Calls the program directly because the editor is passed through the environment, so the server
  // flags have to be given here by hand.
  auto run = program_->Run({"proj", "edit", "web", "--server", harness_.address(), "--plaintext"},
                           {{"EDITOR", editor}});
  EXPECT_EQ(run.status, 0) << run.err;
  auto updates = Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].spec.description, "e");
  // Deleting the section in the editor must clear the list in the update, not keep the old value.
  EXPECT_TRUE(updates[0].spec.destinations.empty());
}

}  // namespace
}  // namespace vuvedu::commands
