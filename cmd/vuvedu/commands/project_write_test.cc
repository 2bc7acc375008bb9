// The project commands that change one list of a project (permissions, resources, roles and
// sync windows), run as a child process against the loopback project server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vuvedu/commands/testdata/project_fixture.h"

namespace vuvedu::commands {
namespace {

using ::testing::HasSubstr;

// One run of a command on a stored project: the status, a piece of the output (standard output
// and error together), and the project spec written, or none when nothing may be written.
struct WriteCase {
  std::string name;
  std::string spec;  // the stored project "p"
  std::vector<std::string> args;
  int status;
  // Matched as a substring, so an empty string fits whatever was printed and leaves the output
  // unchecked.
  std::string output;
  // Spec JSON; nullopt asserts that no update was sent, while R"({})" expects an update with an
  // empty spec.
  std::optional<std::string> written;
  // Standard input for the child, such as "n\n" to decline a prompt; cases without a prompt leave
  // it out.
  std::string input = "";
};

// Runs tables of commands and compares what they send with what is expected. Check takes each case
// through the same steps: forget earlier updates, store p, run the command, then look at the exit
// status, the output and the recorded update. Tests that need several commands on one stored
// project call Store and Run themselves.
class ProjectWriteTest : public ProjectTest {
 protected:
  // Cases are independent, since each stores p anew before its command runs. A failed ASSERT
  // returns from Check, so the later cases of the table are skipped, though the calling test goes
  // on.
  void Check(const std::vector<WriteCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      {
        // updates_ is guarded by mu_; the inner block releases the mutex before the command runs.
        std::lock_guard lock(mu_);
        updates_.clear();
      }
      Store(Project("p", c.spec));
      auto run = Run(c.args, c.input);
      EXPECT_EQ(run.status, c.status) << run.err;
      EXPECT_THAT(run.out + run.err, HasSubstr(c.output));
      auto updates = Updates();
      if (!c.written) {
        EXPECT_TRUE(updates.empty()) << "the project was written";
        continue;
      }
      // ASSERT and not EXPECT, because updates[0] is read below and must exist.
      ASSERT_EQ(updates.size(), 1u);
      // Parsing the expected JSON and writing it out again removes differences in spacing and key
      // order, so the raw strings may be wrapped over lines.
      auto want = codec::FromJSON<v1alpha1::AppProjectSpec>(*c.written);
      ASSERT_TRUE(want) << *c.written;
      EXPECT_EQ(SpecJSON(updates[0]), codec::ToJSON(*want));
    }
  }
};

// These are the last sixteen characters of kKey40, so the two act as the short and the long form
// of one key ID.
const std::string kKey16 = "0123456789ABCDEF";
const std::string kKey40 = "FFFFFFFFFFFFFFFFFFFFFFFF0123456789ABCDEF";

// Covers signature keys, destinations, sources, source namespaces, orphaned ignores and
// destination service accounts. Repeats are treated differently: adding a key, a destination or an
// orphaned ignore twice fails with status 1, while a source or namespace already there gives
// status 0 without an update. Cases aimed at project nosuch, which Check does not store, show that
// the key and wildcard checks come before the project lookup.
TEST_F(ProjectWriteTest, PermissionCommands) {
  // One entry is set by server and one by name, so the cases can tell the fields apart: removing c
  // in m fails, since c is a name and the argument is compared with the server, while an empty
  // server in m finds the second entry.
  const std::string dests =
      R"({"destinations":[{"server":"s","namespace":"n"},{"name":"c","namespace":"m"}]})";
  // Keys are compared as typed, so the short form is added beside the long one, while source URLs
  // match despite another letter case in the host or a missing .git. The wildcard source can be
  // removed, the wildcard namespace cannot. Removing orphaned kind K without a name takes the
  // nameless entry and leaves a*. Service accounts are stored as namespace:account, so deployer
  // alone does not match team:deployer, and one removal takes both of two identical entries.
  Check({
      {"key added as typed",
       "{}",
       {"proj", "add-signature-key", "p", kKey40},
       0,
       "",
       R"({"signatureKeys":[{"keyID":")" + kKey40 + R"("}]})"},
      {"short form of a long key is another key",
       R"({"signatureKeys":[{"keyID":")" + kKey40 + R"("}]})",
       {"proj", "add-signature-key", "p", kKey16},
       0,
       "",
       R"({"signatureKeys":[{"keyID":")" + kKey40 + R"("},{"keyID":")" + kKey16 + R"("}]})"},
      {"same key again",
       R"({"signatureKeys":[{"keyID":")" + kKey16 + R"("}]})",
       {"proj", "add-signature-key", "p", kKey16},
       1,
       "Specified signature key is already defined in project",
       std::nullopt},
      {"bad key checked before connecting",
       "{}",
       {"proj", "add-signature-key", "nosuch", "abc"},
       1,
       "abc is not a valid GnuPG key ID",
       std::nullopt},
      {"absent key",
       "{}",
       {"proj", "remove-signature-key", "p", kKey16},
       1,
       "Specified signature key is not configured for project",
       std::nullopt},
      {"destination by name beside one by server",
       dests,
       {"proj", "add-destination", "p", "s", "n", "--name"},
       0,
       "",
       R"({"destinations":[{"server":"s","namespace":"n"},{"name":"c","namespace":"m"},{"name":"s","namespace":"n"}]})"},
      {"duplicate destination",
       dests,
       {"proj", "add-destination", "p", "s", "n"},
       1,
       "Specified destination is already defined in project",
       std::nullopt},
      {"same server, other namespace",
       dests,
       {"proj", "add-destination", "p", "s", "x"},
       0,
       "",
       R"({"destinations":[{"server":"s","namespace":"n"},{"name":"c","namespace":"m"},{"server":"s","namespace":"x"}]})"},
      {"destination with a name only is removed by an empty server",
       dests,
       {"proj", "remove-destination", "p", "", "m"},
       0,
       "",
       R"({"destinations":[{"server":"s","namespace":"n"}]})"},
      {"absent destination",
       dests,
       {"proj", "remove-destination", "p", "c", "m"},
       1,
       "Specified destination does not exist in project",
       std::nullopt},
      {"wildcard source answers every add",
       R"({"sourceRepos":["*"]})",
       {"proj", "add-source", "p", "https://x"},
       0,
       "Source repository '*' already allowed in project\n",
       std::nullopt},
      {"same URL spelled differently names the stored entry",
       R"({"sourceRepos":["https://GitHub.com/org/repo.git"]})",
       {"proj", "add-source", "p", "https://github.com/org/repo"},
       0,
       "Source repository 'https://GitHub.com/org/repo.git' already allowed in project\n",
       std::nullopt},
      {"remove the wildcard source",
       R"({"sourceRepos":["a","*"]})",
       {"proj", "remove-source", "p", "*"},
       0,
       "",
       R"({"sourceRepos":["a"]})"},
      {"remove an absent source",
       R"({"sourceRepos":["a"]})",
       {"proj", "remove-source", "p", "b"},
       0,
       "Source repository 'b' does not exist in project\n",
       std::nullopt},
      {"namespace under a wildcard",
       R"({"sourceNamespaces":["*"]})",
       {"proj", "add-source-namespace", "p", "x"},
       0,
       "Source namespace '*' already allowed in project\n",
       std::nullopt},
      {"namespace already there",
       R"({"sourceNamespaces":["x"]})",
       {"proj", "add-source-namespace", "p", "x"},
       0,
       "",
       std::nullopt},
      {"wildcard namespace cannot be removed",
       R"({"sourceNamespaces":["*"]})",
       {"proj", "remove-source-namespace", "p", "*"},
       0,
       "Source namespace '*' does not exist in project or cannot be removed\n",
       std::nullopt},
      {"orphaned ignore creates the settings",
       "{}",
       {"proj", "add-orphaned-ignore", "p", "", "ConfigMap", "--name", "x-*"},
       0,
       "",
       R"({"orphanedResources":{"ignore":[{"group":"","kind":"ConfigMap","name":"x-*"}]}})"},
      {"orphaned ignore duplicate",
       R"({"orphanedResources":{"ignore":[{"kind":"K"}]}})",
       {"proj", "add-orphaned-ignore", "p", "", "K"},
       1,
       "Specified resource is already defined in the orphaned ignore list of project",
       std::nullopt},
      {"remove without name keeps patterns",
       R"({"orphanedResources":{"ignore":[{"kind":"K","name":"a*"},{"kind":"K"}]}})",
       {"proj", "remove-orphaned-ignore", "p", "", "K"},
       0,
       "",
       R"({"orphanedResources":{"ignore":[{"kind":"K","name":"a*"}]}})"},
      {"remove with no settings",
       "{}",
       {"proj", "remove-orphaned-ignore", "p", "", "K"},
       1,
       "Specified resource does not exist in the orphaned ignore list of project",
       std::nullopt},
      {"remove an absent key",
       R"({"orphanedResources":{}})",
       {"proj", "remove-orphaned-ignore", "p", "", "K"},
       1,
       "Specified resource does not exist in the orphaned ignore of project",
       std::nullopt},
      {"service account with its namespace",
       "{}",
       {"proj", "add-destination-service-account", "p", "*", "n", "deployer",
        "--service-account-namespace", "team"},
       0,
       "",
       R"({"destinationServiceAccounts":[{"server":"*","namespace":"n","defaultServiceAccount":"team:deployer"}]})"},
      {"wildcard service account namespace",
       "{}",
       {"proj", "add-destination-service-account", "nosuch", "s", "n", "sa",
        "--service-account-namespace", "t*"},
       1,
       "service-account-namespace for DestinationServiceAccount must not contain wildcards",
       std::nullopt},
      {"wildcard service account",
       "{}",
       {"proj", "add-destination-service-account", "nosuch", "s", "n", "sa*"},
       1,
       "ServiceAccount for DestinationServiceAccount must not contain wildcards",
       std::nullopt},
      {"remove by the account alone misses the combined form",
       R"({"destinationServiceAccounts":[{"server":"s","namespace":"n","defaultServiceAccount":"team:deployer"}]})",
       {"proj", "remove-destination-service-account", "p", "s", "n", "deployer"},
       1,
       "Specified destination service account does not exist in project",
       std::nullopt},
      {"identical accounts go together",
       R"({"destinationServiceAccounts":[{"server":"s","namespace":"n","defaultServiceAccount":"a"},{"server":"s","namespace":"n","defaultServiceAccount":"a"}]})",
       {"proj", "remove-destination-service-account", "p", "s", "n", "a"},
       0,
       "",
       R"({})"},
      {"wrong argument count", "{}", {"proj", "add-source", "p"}, 1, "Usage:", std::nullopt},
  });
}

// Covers allowing and denying cluster and namespaced resources. Their default lists differ: the
// cluster commands work on the allow list, so denying g, K, n takes that entry out of it, while
// the namespaced allow command works on the deny list and has nothing to do on an empty project.
TEST_F(ProjectWriteTest, ResourceCommands) {
  // The list option is case-sensitive: white selects the allow list, but Allow with a capital ends
  // up at the deny list, so a, B is removed from there. Cluster entries carry a name pattern, and
  // team-* is stored beside the entry without a name; the namespaced command takes no name, hence
  // its fourth argument is refused with the usage text.
  Check({
      {"allow a core cluster resource",
       "{}",
       {"proj", "allow-cluster-resource", "p", "", "Namespace"},
       0,
       "Group '', kind 'Namespace', and name '' is added to allowed cluster resources\n",
       R"({"clusterResourceWhitelist":[{"group":"","kind":"Namespace"}]})"},
      {"other name pattern is another entry",
       R"({"clusterResourceWhitelist":[{"group":"","kind":"Namespace"}]})",
       {"proj", "allow-cluster-resource", "p", "", "Namespace", "team-*"},
       0,
       "added",
       R"({"clusterResourceWhitelist":[{"group":"","kind":"Namespace"},{"group":"","kind":"Namespace","name":"team-*"}]})"},
      {"deny by default removes from the allow list",
       R"({"clusterResourceWhitelist":[{"group":"g","kind":"K","name":"n"}]})",
       {"proj", "deny-cluster-resource", "p", "g", "K", "n"},
       0,
       "Group 'g', kind 'K', and name 'n' is removed from allowed cluster resources",
       R"({})"},
      {"deny into the deny list",
       "{}",
       {"proj", "deny-cluster-resource", "p", "g", "K", "-l", "deny"},
       0,
       "is added to denied cluster resources",
       R"({"clusterResourceBlacklist":[{"group":"g","kind":"K"}]})"},
      {"white means allow",
       "{}",
       {"proj", "allow-namespace-resource", "p", "apps", "Deployment", "--list", "white"},
       0,
       "Group 'apps' and kind 'Deployment' is added to allowed namespaced resources",
       R"({"namespaceResourceWhitelist":[{"group":"apps","kind":"Deployment"}]})"},
      {"Allow with a capital is deny",
       R"({"namespaceResourceBlacklist":[{"group":"a","kind":"B"}]})",
       {"proj", "allow-namespace-resource", "p", "a", "B", "-l", "Allow"},
       0,
       "is removed from denied namespaced resources",
       R"({})"},
      {"absent entry changes nothing",
       "{}",
       {"proj", "allow-namespace-resource", "p", "a", "B"},
       0,
       "",
       std::nullopt},
      {"namespaced takes exactly three arguments",
       "{}",
       {"proj", "allow-namespace-resource", "p", "a", "B", "c"},
       1,
       "Usage:",
       std::nullopt},
  });
}

// Covers policies, groups, and the creation and deletion of roles. Status 0 does not imply a
// write: an existing role, a group already present, an absent group or policy and a declined
// prompt all end with 0 and no update. A missing role ends with 20, a resource outside the
// accepted ones with 1 and the usage text.
TEST_F(ProjectWriteTest, RoleCommands) {
  // The role to be deleted stands first of three, which makes the reordering visible: c, the last,
  // takes the place of a, and the list becomes c, ci. The policy and tokens on ci show that the
  // remaining roles keep their contents.
  const std::string roles =
      R"({"roles":[{"name":"a"},{"name":"ci","policies":["p, proj:p:ci, applications, get, p/*, allow"],
      "jwtTokens":[{"iat":1700000000,"id":"t1"},{"iat":1700000100,"exp":1700003700,"id":"t2"}]},{"name":"c"}]})";
  Check({
      {"add a policy",
       R"({"roles":[{"name":"ci"}]})",
       {"proj", "role", "add-policy", "p", "ci", "-a", "sync", "-o", "*"},
       0,
       "",
       R"({"roles":[{"name":"ci","policies":["p, proj:p:ci, applications, sync, p/*, allow"]}]})"},
      {"resource outside the project scope",
       R"({"roles":[{"name":"ci"}]})",
       {"proj", "role", "add-policy", "p", "ci", "-r", "deployments"},
       1,
       "Usage:",
       std::nullopt},
      {"remove an absent policy",
       R"({"roles":[{"name":"ci"}]})",
       {"proj", "role", "remove-policy", "p", "ci", "-a", "get"},
       0,
       "",
       std::nullopt},
      {"missing role",
       "{}",
       {"proj", "role", "add-policy", "p", "x"},
       20,
       "role 'x' does not exist in project 'p'",
       std::nullopt},
      {"delete moves the last role in place",
       roles,
       {"proj", "role", "delete", "p", "a"},
       0,
       "Role 'a' deleted\n",
       R"({"roles":[{"name":"c"},{"name":"ci","policies":["p, proj:p:ci, applications, get, p/*, allow"],
      "jwtTokens":[{"iat":1700000000,"id":"t1"},{"iat":1700000100,"exp":1700003700,"id":"t2"}]}]})"},
      {"create an existing role",
       roles,
       {"proj", "role", "create", "p", "ci"},
       0,
       "Role 'ci' already exists\n",
       std::nullopt},
      {"create a role",
       "{}",
       {"proj", "role", "create", "p", "r", "--description", "d"},
       0,
       "Role 'r' created\n",
       R"({"roles":[{"name":"r","description":"d"}]})"},
      {"group added",
       R"({"roles":[{"name":"ci"}]})",
       {"proj", "role", "add-group", "p", "ci", "devs"},
       0,
       "Group 'devs' added to role 'ci'\n",
       R"({"roles":[{"name":"ci","groups":["devs"]}]})"},
      {"group already there",
       R"({"roles":[{"name":"ci","groups":["devs"]}]})",
       {"proj", "role", "add-group", "p", "ci", "devs"},
       0,
       "Group 'devs' already present in role 'ci'\n",
       std::nullopt},
      {"group removal declined",
       R"({"roles":[{"name":"ci","groups":["devs"]}]})",
       {"proj", "role", "remove-group", "p", "ci", "devs", "--prompts-enabled"},
       0,
       "The command to remove group 'devs' from role 'ci' was cancelled.\n",
       std::nullopt,
       "n\n"},
      {"absent group",
       R"({"roles":[{"name":"ci"}]})",
       {"proj", "role", "remove-group", "p", "ci", "devs"},
       0,
       "Group 'devs' not present in role 'ci'\n",
       std::nullopt},
  });
}

const std::string kToken =
    "eyJhbGciOiJub25lIn0.eyJzdWIiOiJwcm9qOndlYjpjaSIsImlhdCI6MTcwMDAwMDAwMCwianRpIjoidG9rLTEifQ."
    "c2ln";

// Takes one stored project through the token commands and the role views. The order matters: the
// count of token_creates_ checked early is checked again at the end, to show that the refused
// commands in between sent nothing.
TEST_F(ProjectWriteTest, RoleTokensAndViews) {
  auto proj = Project("p", R"({"roles":[{"name":"ci","groups":["devs"],
      "jwtTokens":[{"iat":1700000000,"id":"t1"},{"iat":1700000100,"exp":1700003700,"id":"t2"}]},
      {"name":"other","policies":["p, proj:p:other, logs, get, p/*, allow"]}]})");
  // The status lists t1 alone while the spec holds t1 and t2; list-tokens is still expected to
  // print both.
  proj.status.jwt_tokens_by_role["ci"].items.push_back({.issued_at = 1700000000, .id = "t1"});
  Store(proj);

  // The printed subject names project web though the command names p, and the expiry reads Never
  // though 7d was asked for, so this text cannot be built from the arguments.
  auto created = Run({"proj", "role", "create-token", "p", "ci", "-e", "7d", "-i", "tok-1"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out,
            "Create token succeeded for proj:web:ci.\n"
            "  ID: tok-1\n  Issued At: 2023-11-14T22:13:20Z\n  Expires At: Never\n"
            "  Token: " +
                kToken + "\n");
  // token-create is accepted as another name of create-token, and -t reduces the output to the
  // token and a line break.
  auto only = Run({"proj", "role", "token-create", "p", "ci", "-t"});
  EXPECT_EQ(only.out, kToken + "\n");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(token_creates_.size(), 2u);
    // The duration is sent in seconds: 7 * 86400 = 604800. The second run has no -e and sends 0.
    EXPECT_EQ(token_creates_[0].expires_in, 604800);
    EXPECT_EQ(token_creates_[0].id, "tok-1");
    EXPECT_EQ(token_creates_[1].expires_in, 0);
  }

  // With -u the times are plain Unix seconds, and a token without exp shows 0.
  auto tokens = Run({"proj", "role", "list-tokens", "p", "ci", "-u"});
  EXPECT_EQ(tokens.out,
            "ID    ISSUED AT     EXPIRES AT\n"
            "t1    1700000000    0\n"
            "t2    1700000100    1700003700\n");
  EXPECT_EQ(Run({"proj", "role", "list-tokens", "p", "other"}).out, "No tokens for p.other\n");

  auto get = Run({"proj", "role", "get", "p", "ci"});
  EXPECT_EQ(get.status, 0) << get.err;
  // The policies shown are not those of ci alone. Both roles get a projects, get line that the
  // stored spec does not contain, the group of ci appears as a g line, and the logs policy of
  // other is printed as well.
  EXPECT_THAT(get.out, HasSubstr("Role Name:     ci\nDescription:   \nPolicies:\n"
                                 "p, proj:p:ci, projects, get, p, allow\ng, devs, proj:p:ci\n"
                                 "p, proj:p:other, projects, get, p, allow\n"
                                 "p, proj:p:other, logs, get, p/*, allow\n"
                                 "Groups:\n  - devs\nJWT Tokens:\n"
                                 "ID          ISSUED-AT"));
  // 1700000000 seconds is 2023-11-14T22:13:20Z. The match stops at the parenthesis, so the rest of
  // that line is not checked.
  EXPECT_THAT(get.out, HasSubstr("1700000000  2023-11-14T22:13:20Z ("));
  EXPECT_EQ(Run({"proj", "role", "list", "p", "-o", "name"}).out, "ci\nother\n");

  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // A duration is one number with one unit: 1h30m has two parts and 7D a capital unit, so both end
  // with 20. The overlong number passes the format check and fails on its range with 1. The last
  // two rows refuse an issued-at value that is no number and an unknown output format.
  const Refusal refusals[] = {
      {{"proj", "role", "create-token", "p", "ci", "-e", "1h30m"},
       20,
       "invalid since format '1h30m', expected format <duration><unit> (e.g. 3h)"},
      {{"proj", "role", "create-token", "p", "ci", "-e", "7D"}, 20, "invalid since format"},
      {{"proj", "role", "create-token", "p", "ci", "-e", "99999999999999999999s"}, 1, "range"},
      {{"proj", "role", "delete-token", "p", "ci", "abc"}, 20, "abc"},
      {{"proj", "role", "list", "p", "-o", "table"}, 20, "unknown output format: table"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    auto run = Run(r.args);
    EXPECT_EQ(run.status, r.status);
    EXPECT_THAT(run.err, HasSubstr(r.message));
  }
  // remove-token is another name of delete-token; its argument is the issued-at time of t1, not
  // the token ID.
  EXPECT_EQ(Run({"proj", "role", "remove-token", "p", "ci", "1700000000"}).status, 0);
  std::lock_guard lock(mu_);
  EXPECT_EQ(token_creates_.size(), 2u);
  // A count of one also shows that the earlier delete-token with abc was not sent.
  ASSERT_EQ(token_deletes_.size(), 1u);
  EXPECT_EQ(token_deletes_[0].iat, 1700000000);
  EXPECT_EQ(token_deletes_[0].role, "ci");
}

// Covers adding, deleting, updating, switching and listing sync windows. An unknown ID ends with
// 20 from delete, which reports the error of DeleteWindow, and with 1 from enable-manual-sync and
// update, which go through WindowOrDie.
TEST_F(ProjectWriteTest, WindowCommands) {
  // The schedules name day 30 of month 2, a date that does not exist, so these windows never open
  // and the listing shows Inactive whenever the test runs. The middle window alone has a time
  // zone, which the update and list checks rely on.
  const std::string three = R"({"syncWindows":[
      {"kind":"allow","schedule":"0 1 30 2 *","duration":"1h","applications":["a"]},
      {"kind":"deny","schedule":"0 2 30 2 *","duration":"2h","namespaces":["b"],"timeZone":"Europe/Berlin"},
      {"kind":"allow","schedule":"0 3 30 2 *","duration":"3h","clusters":["c"]}]})";
  // Exactly the longest description allowed; one more x makes 256 characters and is refused.
  const std::string desc255(255, 'x');
  // Deleting 0 leaves the former windows 1 and 2 as 0 and 1. The update gives just a duration, yet
  // the zone goes from Europe/Berlin to UTC, the default of the flag; a time zone alone does not
  // count as a change and is refused. The ID +2 is read as 2, and x is reported before the absent
  // project nosuch is looked up.
  Check({
      {"add appends",
       "{}",
       {"proj", "windows", "add", "p", "-k", "allow", "--schedule", "0 22 * * *", "--duration",
        "1h", "--applications", "a,b", "--manual-sync", "--description", desc255},
       0,
       "",
       R"({"syncWindows":[{"kind":"allow","schedule":"0 22 * * *","duration":"1h","applications":["a","b"],"manualSync":true,"timeZone":"UTC","description":")" +
           desc255 + R"("}]})"},
      {"add needs something to apply to",
       "{}",
       {"proj", "windows", "add", "p", "-k", "allow", "--schedule", "0 22 * * *", "--duration",
        "1h"},
       20,
       "cannot create window: require kind, schedule, duration and one or more of applications, "
       "namespaces and clusters",
       std::nullopt},
      {"kind is case-sensitive",
       "{}",
       {"proj", "windows", "add", "p", "-k", "Allow", "--schedule", "0 22 * * *", "--duration",
        "1h", "--clusters", "c"},
       20,
       "kind 'Allow' mismatch: can only be allow or deny",
       std::nullopt},
      {"description too long",
       "{}",
       {"proj", "windows", "add", "p", "-k", "deny", "--schedule", "0 22 * * *", "--duration", "1h",
        "--clusters", "c", "--description", desc255 + "x"},
       20,
       "description must not exceed 255 characters",
       std::nullopt},
      {"delete shifts later windows",
       three,
       {"proj", "windows", "delete", "p", "0"},
       0,
       "",
       R"({"syncWindows":[
      {"kind":"deny","schedule":"0 2 30 2 *","duration":"2h","namespaces":["b"],"timeZone":"Europe/Berlin"},
      {"kind":"allow","schedule":"0 3 30 2 *","duration":"3h","clusters":["c"]}]})"},
      {"delete declined",
       three,
       {"proj", "windows", "delete", "p", "1", "--prompts-enabled"},
       0,
       "The command to delete the sync window was cancelled\n",
       std::nullopt,
       "n\n"},
      {"delete unknown",
       three,
       {"proj", "windows", "delete", "p", "3"},
       20,
       "window with id '3' not found",
       std::nullopt},
      {"update resets the time zone",
       three,
       {"proj", "windows", "update", "p", "1", "--duration", "30m"},
       0,
       "",
       R"({"syncWindows":[
      {"kind":"allow","schedule":"0 1 30 2 *","duration":"1h","applications":["a"]},
      {"kind":"deny","schedule":"0 2 30 2 *","duration":"30m","namespaces":["b"],"timeZone":"UTC"},
      {"kind":"allow","schedule":"0 3 30 2 *","duration":"3h","clusters":["c"]}]})"},
      {"update needs a change",
       three,
       {"proj", "windows", "update", "p", "1", "--time-zone", "UTC"},
       20,
       "cannot update: require one or more of schedule, duration, application, namespace, "
       "cluster or description",
       std::nullopt},
      {"manual sync of an unknown window",
       three,
       {"proj", "windows", "enable-manual-sync", "p", "7"},
       1,
       "window with id '7' not found",
       std::nullopt},
      {"update of an unknown window",
       three,
       {"proj", "windows", "update", "p", "12", "--duration", "1m"},
       1,
       "window with id '12' not found",
       std::nullopt},
      {"ID that is no number",
       three,
       {"proj", "windows", "disable-manual-sync", "nosuch", "x"},
       20,
       "invalid syntax",
       std::nullopt},
      {"manual sync switched",
       three,
       {"proj", "windows", "enable-manual-sync", "p", "+2"},
       0,
       "",
       R"({"syncWindows":[
      {"kind":"allow","schedule":"0 1 30 2 *","duration":"1h","applications":["a"]},
      {"kind":"deny","schedule":"0 2 30 2 *","duration":"2h","namespaces":["b"],"timeZone":"Europe/Berlin"},
      {"kind":"allow","schedule":"0 3 30 2 *","duration":"3h","clusters":["c"],"manualSync":true}]})"},
  });
  // Stored anew so that the table does not depend on what the last case above left behind.
  Store(Project("p", three));
  auto list = Run({"proj", "windows", "list", "p"});
  EXPECT_EQ(list.status, 0) << list.err;
  // Compared in full, trailing blanks included: a column is as wide as its longest cell plus two,
  // so STATUS takes 10 for the 8 letters of Inactive. Empty lists show a dash, but a missing time
  // zone stays blank.
  EXPECT_EQ(list.out,
            "ID  STATUS    KIND   SCHEDULE    DURATION  APPLICATIONS  NAMESPACES  CLUSTERS  "
            "MANUALSYNC  TIMEZONE       USEANDOPERATOR  \n"
            "0   Inactive  allow  0 1 30 2 *  1h        a             -           -         "
            "Disabled                   Disabled        \n"
            "1   Inactive  deny   0 2 30 2 *  2h        -             b           -         "
            "Disabled    Europe/Berlin  Disabled        \n"
            "2   Inactive  allow  0 3 30 2 *  3h        -             -           c         "
            "Disabled                   Disabled        \n");
}

}  // namespace
}  // namespace vuvedu::commands
