// History, rollback and the printed result of an operation.
#include "cmd/vuvedu/commands/app_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/testdata/app_ops_fixture.h"

namespace vuvedu::commands {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Ids 1 and 2 have a single `source` with one `revision`; ids 3 and 4 have `sources` with
// `revisions`, paired by position. So id 3 ties b.git to 1111111aaaa and a.git to 2222222bbbb. Id
// 4 has one source but two revisions, and "extra", having no partner, must not show up in the
// table.
const json kHistory = {
    {"status",
     {{"history",
       {{{"id", 1},
         {"deployedAt", "2024-05-01T10:00:00Z"},
         {"revision", "abcdef0123"},
         {"source", {{"repoURL", "https://git.example.com/a.git"}, {"targetRevision", "main"}}}},
        {{"id", 2},
         {"deployedAt", "2024-05-01T11:00:00Z"},
         {"revision", "abc123"},
         {"source", {{"repoURL", "https://git.example.com/a.git"}, {"targetRevision", "v2"}}}},
        {{"id", 3},
         {"deployedAt", "2024-05-01T12:00:00.5Z"},
         {"sources",
          {{{"repoURL", "https://git.example.com/b.git"}, {"targetRevision", "1.0"}},
           {{"repoURL", "https://git.example.com/a.git"}, {"targetRevision", "main"}}}},
         {"revisions", {"1111111aaaa", "2222222bbbb"}}},
        {{"id", 4},
         {"deployedAt", "2024-05-01T13:00:00Z"},
         {"sources", {{{"repoURL", "https://git.example.com/b.git"}, {"targetRevision", "2.0"}}}},
         {"revisions", {"3333333", "extra"}}}}}}}};

TEST_F(AppOpsTest, HistoryGroupsRowsBySourceWithShortRevisions) {
  ServeApp(kHistory);
  auto table = Run({"app", "history", "vorn/guestbook"});
  ASSERT_EQ(table.status, 0) << table.err;
  // Id 3 was deployed from both repositories, so it has a row in both groups. The revision is cut
  // to seven characters and put in brackets if it is longer than that: abcdef0123 becomes
  // (abcdef0), while abc123 and the exactly seven characters of 3333333 add nothing after the
  // target.
  EXPECT_EQ(table.out,
            "SOURCE  https://git.example.com/a.git\n"
            "ID      DATE                             REVISION\n"
            "1       2024-05-01 10:00:00 +0000 UTC    main (abcdef0)\n"
            "2       2024-05-01 11:00:00 +0000 UTC    v2\n"
            "3       2024-05-01 12:00:00.5 +0000 UTC  main (2222222)\n"
            "\n"
            "SOURCE  https://git.example.com/b.git\n"
            "ID      DATE                             REVISION\n"
            "3       2024-05-01 12:00:00.5 +0000 UTC  1.0 (1111111)\n"
            "4       2024-05-01 13:00:00 +0000 UTC    2.0\n");
  // Ids are listed once per history entry, so id 3 is not repeated although it fills two table
  // rows.
  auto ids = Run({"app", "history", "vorn/guestbook", "-o", "id"});
  EXPECT_EQ(ids.out, "1\n2\n3\n4\n");

  // A null history must give no output at all, not even a table header.
  ServeApp({{"status", {{"history", nullptr}}}});
  EXPECT_EQ(Run({"app", "history", "guestbook"}).out, "");
  EXPECT_EQ(Run({"app", "history", "guestbook", "-o", "id"}).out, "");
}

TEST_F(AppOpsTest, RollbackFindsTheEntryAndWaitsForTheOperation) {
  ServeApp(kHistory);
  // Without an id the rollback goes to the entry before the newest one: the history ends at 4, so
  // 3 is expected below.
  auto previous = Run({"app", "rollback", "vorn/guestbook", "--prune", "-o", "json"});
  ASSERT_EQ(previous.status, 0) << previous.err;
  // An argument after the id is accepted and has no effect on the entry chosen.
  auto by_id = Run({"app", "rollback", "vorn/guestbook", "2", "extra"});
  ASSERT_EQ(by_id.status, 0) << by_id.err;
  EXPECT_THAT(by_id.out, HasSubstr("Phase:              Succeeded"));
  ASSERT_EQ(rollbacks_.size(), 2u);
  EXPECT_EQ(rollbacks_[0].id, 3);
  EXPECT_TRUE(rollbacks_[0].prune);
  EXPECT_EQ(rollbacks_[0].app_namespace, "vorn");
  EXPECT_EQ(rollbacks_[1].id, 2);
  // `--prune` from the first run must not carry over into the second.
  EXPECT_FALSE(rollbacks_[1].prune);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"7"}, "application 'guestbook' does not have deployment id '7' in history"},
           {{"x"}, "is not a whole number"}}) {
    std::vector<std::string> args = {"app", "rollback", "guestbook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    // Errors found while working on the application exit with 20; the missing application name at
    // the end of this test is a usage error and exits with 1.
    EXPECT_EQ(run.status, 20);
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  // One entry leaves nothing earlier to return to, so the default choice has to fail.
  ServeApp({{"status", {{"history", {kHistory["status"]["history"][0]}}}}});
  auto single = Run({"app", "rollback", "guestbook"});
  EXPECT_EQ(single.status, 20);
  EXPECT_THAT(single.err,
              HasSubstr("application 'guestbook' should have at least two successful deployments"));
  // Still two: the failing runs above ended before a rollback was sent.
  EXPECT_EQ(rollbacks_.size(), 2u);
  EXPECT_EQ(Run({"app", "rollback"}).status, 1);
}

TEST(PrintOperationResultTest, RevisionsOnlyForMultiSourceAndRunningDuration) {
  // Two revisions but no sources: the single `revision` must be printed, as the choice depends on
  // the sources and not on how many revisions there are.
  auto state = codec::FromJSON<v1alpha1::OperationState>(R"({
    "phase": "Running", "startedAt": "2024-05-01T12:00:00Z",
    "syncResult": {"revision": "abc", "revisions": ["r1", "r2"]}})");
  ASSERT_TRUE(state);
  std::ostringstream running;
  PrintOperationResult(*state, running);
  EXPECT_THAT(running.str(), HasSubstr("Sync Revision:      abc\n"));
  EXPECT_THAT(running.str(), HasSubstr("Finished:           <nil>\n"));
  // The operation has no finish time, so its exact duration depends on when the test runs; the
  // test can only rule out zero.
  EXPECT_THAT(running.str(), Not(HasSubstr("Duration:           0s")));

  // Default-constructed sources are enough here, since their number is what switches the output to
  // the revision list.
  state->sync_result->sources.resize(2);
  // Counting from the parsed start makes the duration exact: 90 seconds print as 1m30s.
  state->finished_at = state->started_at + std::chrono::seconds(90);
  std::ostringstream finished;
  PrintOperationResult(*state, finished);
  EXPECT_THAT(finished.str(), HasSubstr("Sync Revision:      r1, r2\n"));
  EXPECT_THAT(finished.str(), HasSubstr("Duration:           1m30s\n"));
  EXPECT_THAT(finished.str(), Not(HasSubstr("Message:")));
}

}  // namespace
}  // namespace vuvedu::commands
