// The `appset` commands run as a child process against a loopback API server that keeps
// application sets the way the service does (unchanged, refused or updated on create).
#include "cmd/vuvedu/commands/appset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "cmd/util/applicationset.h"
#include "cmd/vuvedu/commands/testdata/appset_fixture.h"
#include "pkg/codec/codec.h"

namespace vuvedu::commands {
namespace {

namespace setsvc = ::vuvedu::apiclient::applicationset;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The two sets take opposite branches of the printers: guestbook has a project, a server and one
// source, while billing has a namespace, a named destination, two sources, pruning and no project.
// The doubled separator adds an empty document that must not count as a set.
constexpr std::string_view kTwoSets = R"(apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: guestbook
  labels: {team: a}
spec:
  template:
    spec:
      project: web
      destination: {server: "https://kubernetes.default.svc", namespace: gb}
      source: {repoURL: "https://git.example.com/apps.git", path: guestbook, targetRevision: main}
---
---
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: billing
  namespace: team-a
spec:
  syncPolicy: {preserveResourcesOnDeletion: true, applicationsSync: create-only}
  template:
    spec:
      destination: {name: in-cluster, namespace: bill}
      sources:
      - {repoURL: "https://git.example.com/a.git", targetRevision: "1.0"}
      - {repoURL: "https://git.example.com/b.git", targetRevision: "2.0", path: p}
      syncPolicy: {automated: {prune: true}}
)";


TEST_F(AppSetTest, CreateReportsCreatedUnchangedUpdatedAndRefusals) {
  std::string file = WriteFile("sets.yaml", kTwoSets);
  // The second path does not exist, yet the run must succeed and report just the two sets of the
  // first file.
  auto first = Run({"appset", "create", file, "/no/such/second/file"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Progress messages go to standard error and the sets to standard output, which keeps the latter
  // parseable with -o json.
  EXPECT_EQ(first.err,
            "ApplicationSet 'guestbook' created\nApplicationSet 'billing' created\n");
  // An assertion rather than an expectation, because the next line indexes the second request.
  ASSERT_EQ(creates_.size(), 2u);
  EXPECT_EQ(creates_[1].applicationset->metadata.namespace_, "team-a");
  EXPECT_THAT(first.out, HasSubstr("Name:               team-a/billing\n"
                                   "Project:            default\n"
                                   "Server:             in-cluster\n"
                                   "Namespace:          bill\n"
                                   "Health Status:      \n"
                                   "Sources:\n"
                                   "- Repo:             https://git.example.com/a.git\n"));
  EXPECT_THAT(first.out, HasSubstr("SyncPolicy:         Automated (Prune)\n"));
  EXPECT_THAT(first.out, HasSubstr("Source:\n- Repo:             https://git.example.com/apps.git"));
  EXPECT_THAT(first.out, HasSubstr("SyncPolicy:         <none>\n"));

  // The server still holds the sets from the first run, so sending the same file again changes
  // nothing, even with --upsert.
  auto again = Run({"appset", "create", file, "--upsert"});
  EXPECT_THAT(again.err, HasSubstr("ApplicationSet 'guestbook' unchanged\n"));

  std::string changed(kTwoSets);
  // The first "team: a" is guestbook's label, and the replacement has the same 7 characters. The
  // spec stays equal, so the label alone must count as a difference.
  changed.replace(changed.find("team: a"), 7, "team: b");
  std::string changed_file = WriteFile("changed.yaml", changed);
  // Without --upsert the server refuses the differing set and the command ends with status 20; the
  // same file then goes through with the flag.
  auto refused = Run({"appset", "create", changed_file});
  EXPECT_EQ(refused.status, 20);
  EXPECT_THAT(refused.err, HasSubstr("existing ApplicationSet spec is different"));
  auto updated = Run({"appset", "create", changed_file, "--upsert", "-o", "json"});
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_THAT(updated.err, HasSubstr("ApplicationSet 'guestbook' updated\n"));
  EXPECT_THAT(updated.out, HasSubstr("\"name\": \"guestbook\""));

  // The file holds JSON, which the YAML reader accepts too. A dry run must not wait, so --wait
  // opens no watch here.
  auto dry = Run({"appset", "create", WriteFile("new.yaml", R"({"metadata": {"name": "fresh"}})"),
                  "--dry-run", "--wait"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.err, "ApplicationSet 'fresh' created (dry-run)\n");
  EXPECT_TRUE(watches_.empty());

  // Input that parses but holds no set ends with status 1 and a message on standard output, while
  // the failures below end with status 20 and write to standard error.
  auto empty = Run({"appset", "create", WriteFile("empty.yaml", "---\n")});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "No ApplicationSets found while parsing the input file");
  auto nameless = Run({"appset", "create", WriteFile("nameless.yaml", "spec: {}\n")});
  EXPECT_EQ(nameless.status, 20);
  EXPECT_THAT(nameless.err, HasSubstr("ApplicationSet does not have Name field set"));
  auto missing = Run({"appset", "create", dir_ + "/absent.yaml"});
  EXPECT_EQ(missing.status, 20);
  EXPECT_THAT(missing.err, HasSubstr("error reading applicationset from file"));
  EXPECT_EQ(Run({"appset", "create"}).status, 1);
}

TEST_F(AppSetTest, CreateWaitEndsOnUpToDateOrDeletion) {
  v1alpha1::ApplicationSet set;
  set.metadata.name = "fresh";
  // A true ErrorOccurred placed first shows that the wait looks at the condition's type and not
  // just at any "True".
  set.status.conditions = {{.type = "ErrorOccurred", .status = "True"},
                           {.type = "ResourcesUpToDate", .status = "False"}};
  v1alpha1::ApplicationSet done = set;
  done.status.conditions[1].status = "True";
  // The empty event is skipped, the first MODIFIED has ResourcesUpToDate at "False" and keeps the
  // wait going, and the second has it at "True" and ends it.
  events_ = {{}, {.type = "MODIFIED", .application_set = set},
             {.type = "MODIFIED", .application_set = done}};
  std::string file = WriteFile("fresh.yaml", R"({"metadata": {"name": "fresh"}})");
  auto ready = Run({"appset", "create", file, "--wait"});
  ASSERT_EQ(ready.status, 0) << ready.err;
  EXPECT_THAT(ready.err, HasSubstr("ApplicationSet 'fresh' resources are up to date\n"));
  ASSERT_EQ(watches_.size(), 1u);
  EXPECT_EQ(watches_[0].name, "fresh");

  // The first event is not up to date, so the loop goes on to DELETED, which turns the wait into
  // an error.
  events_ = {{.type = "MODIFIED", .application_set = set}, {.type = "DELETED", .application_set = set}};
  auto deleted = Run({"appset", "create", file, "--wait"});
  EXPECT_EQ(deleted.status, 20);
  EXPECT_THAT(deleted.err, HasSubstr("was deleted before reaching ResourcesUpToDate"));
}

TEST_F(AppSetTest, GenerateTypesAndTrimsTheApplications) {
  std::string file = WriteFile("one.yaml", R"({"metadata": {"name": "gen"}})");
  // Nothing is generated yet, and an empty result prints as null, not as an empty array.
  auto none = Run({"appset", "generate", file, "-o", "json"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "null\n");

  v1alpha1::Application app;
  app.metadata.name = "gen-a";
  // The namespace and the sync status are filled in so that their absence from the output proves
  // they were trimmed. Kind and API version are left unset, so the values checked below must come
  // from the printing step.
  app.metadata.namespace_ = "vorn";
  app.spec.project = "web";
  app.status.sync.status = "Synced";
  generated_ = {app};
  auto one = Run({"appset", "generate", file, "-o", "json"});
  ASSERT_EQ(one.status, 0) << one.err;
  json object = json::parse(one.out);
  ASSERT_TRUE(object.is_object()) << one.out;
  EXPECT_EQ(object["kind"], "Application");
  EXPECT_EQ(object["apiVersion"], "dovivudu.re/v1alpha1");
  EXPECT_FALSE(object.contains("status"));
  EXPECT_FALSE(object["metadata"].contains("namespace"));
  EXPECT_EQ(object["metadata"]["name"], "gen-a");

  // A second application, even an identical one, turns the output from a single object into an
  // array.
  generated_.push_back(app);
  EXPECT_TRUE(json::parse(Run({"appset", "generate", file, "-o", "json"}).out).is_array());
  // Without -o the command prints a table, recognised here by its NAME heading.
  EXPECT_THAT(Run({"appset", "generate", file}).out, HasSubstr("NAME"));

  // Generation takes exactly one set, so the file that create accepts is turned down with status
  // 1.
  auto two = Run({"appset", "generate", WriteFile("two.yaml", kTwoSets)});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.out, "Input file must contain one ApplicationSet");
  auto nameless = Run({"appset", "generate", WriteFile("nameless.yaml", "spec: {}\n")});
  EXPECT_EQ(nameless.status, 20);
  EXPECT_THAT(nameless.err, HasSubstr("Error generating apps for ApplicationSet"));
}

TEST_F(AppSetTest, ListGetAndDelete) {
  std::string file = WriteFile("sets.yaml", kTwoSets);
  // One condition is true and dated, the other false and undated: the list must show only the
  // first, while get shows both and prints "<nil>" for the missing time.
  conditions_ = {{.type = "ResourcesUpToDate",
                  .message = "All applications have been generated successfully",
                  .last_transition_time = codec::Time(std::chrono::sys_days(
                      std::chrono::year(2024) / 5 / 1)),
                  .status = "True",
                  .reason = "ApplicationSetUpToDate"},
                 {.type = "ErrorOccurred", .status = "False"}};
  ASSERT_EQ(Run({"appset", "create", file}).status, 0);

  // The comma does not split a project value: "a,b" stays one entry and the second -p adds
  // another. Both sets come back in spite of the filters, so the checks below look at the request
  // that was sent, not at filtered results.
  auto names = Run({"appset", "list", "-o", "name", "-p", "a,b", "-p", "c", "-l", "team=a",
                    "-N", "team-a"});
  EXPECT_EQ(names.out, "team-a/billing\nguestbook\n");
  ASSERT_EQ(lists_.size(), 1u);
  EXPECT_EQ(lists_[0].projects, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(lists_[0].selector, "team=a");
  EXPECT_EQ(lists_[0].appset_namespace, "team-a");

  // No format is given, yet the source columns checked below appear, so list prints the wide table
  // by default.
  auto wide = Run({"appset", "list"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_THAT(wide.out,
              HasSubstr("&ApplicationSetSyncPolicy{PreserveResourcesOnDeletion:true,"
                        "ApplicationsSync:*create-only,}"));
  // The longest name, "team-a/billing", has 14 characters, so with 2 of padding the column is 16
  // wide and "guestbook" gets 7 spaces. PROJECT makes the next one 9 wide, leaving 6 after "web".
  EXPECT_THAT(wide.out, HasSubstr("guestbook       web      nil"));
  // Times print in the local zone, so this text holds only when the command runs in UTC.
  EXPECT_THAT(wide.out,
              HasSubstr("[{ResourcesUpToDate All applications have been generated successfully "
                        "2024-05-01 00:00:00 +0000 UTC True ApplicationSetUpToDate}]"));
  EXPECT_THAT(wide.out, HasSubstr("https://git.example.com/apps.git  guestbook  main"));
  EXPECT_EQ(Run({"appset", "list", "-o", "xml"}).status, 20);

  auto get = Run({"appset", "get", "guestbook"});
  ASSERT_EQ(get.status, 0) << get.err;
  // The 49-character message makes its column 51 wide, so the MESSAGE heading is followed by 44
  // spaces.
  EXPECT_THAT(get.out,
              HasSubstr("SyncPolicy:         <none>\n\n"
                        "CONDITION          STATUS  MESSAGE                                            "
                        "LAST TRANSITION\n"));
  EXPECT_THAT(get.out, HasSubstr("ErrorOccurred      False                                                      <nil>\n\n"));
  EXPECT_EQ(Run({"appset", "get", "absent"}).status, 20);

  // Standard output is not a terminal: no question is asked.
  events_ = {{.type = "DELETED"}};
  // Each name gets its own delete request and its own watch, and the DELETED event ends each wait.
  auto deleted = Run({"appset", "delete", "guestbook", "team-a/billing", "--wait"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out,
            "applicationset 'guestbook' deleted\napplicationset 'team-a/billing' deleted\n");
  ASSERT_EQ(deletes_.size(), 2u);
  // The qualified name is split at the slash, the namespace before it and the name after it.
  EXPECT_EQ(deletes_[1].appset_namespace, "team-a");
  EXPECT_EQ(deletes_[1].name, "billing");
  ASSERT_EQ(watches_.size(), 2u);
  EXPECT_EQ(watches_[1].app_set_namespace, "team-a");
}

TEST(AppSetRoutinesTest, ChangeDecisionAndUpToDate) {
  v1alpha1::ApplicationSet a;
  a.metadata.name = "x";
  v1alpha1::ApplicationSet b = a;
  EXPECT_FALSE(HasAppSetChanged(a, b, true));
  // Finalizers alone make a change, but only with upsert; without it the same pair counts as
  // unchanged.
  b.metadata.finalizers = {"f"};
  EXPECT_TRUE(HasAppSetChanged(a, b, true));
  EXPECT_FALSE(HasAppSetChanged(a, b, false));
  // Resetting to a copy drops the finalizer, so the next result rests on the spec alone.
  b = a;
  b.spec.go_template = true;
  EXPECT_TRUE(HasAppSetChanged(a, b, true));

  EXPECT_FALSE(IsApplicationSetResourcesUpToDate(a));
  // With duplicate types the first one decides: "False" then "True" is not up to date, and
  // swapping them makes it so.
  a.status.conditions = {{.type = "ResourcesUpToDate", .status = "False"},
                         {.type = "ResourcesUpToDate", .status = "True"}};
  EXPECT_FALSE(IsApplicationSetResourcesUpToDate(a));
  std::swap(a.status.conditions[0], a.status.conditions[1]);
  EXPECT_TRUE(IsApplicationSetResourcesUpToDate(a));

  EXPECT_EQ(FormatAppSetSyncPolicy(std::nullopt), "nil");
  // A present but default policy must stay distinguishable from an absent one, which prints just
  // "nil".
  EXPECT_EQ(FormatAppSetSyncPolicy(v1alpha1::ApplicationSetSyncPolicy{}),
            "&ApplicationSetSyncPolicy{PreserveResourcesOnDeletion:false,ApplicationsSync:nil,}");
  EXPECT_EQ(FormatAppSetConditions(v1alpha1::ApplicationSet{}), "[]");
}

}  // namespace
}  // namespace vuvedu::commands
