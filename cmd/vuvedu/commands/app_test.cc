// The application commands run as a child process against a loopback API server with scripted
// answers: what they print and how they end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/vuvedu/commands/testdata/app_commands_fixture.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using ::testing::HasSubstr;
using ::testing::Not;

// Each case compares the whole output with a golden file, so any change to spacing, column order
// or wording shows up here. The JSON run at the end is checked by content instead.
TEST_F(AppCommandsTest, GetPrintsEveryOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  };
  const Case cases[] = {
      {{"app", "get", "vorn/guestbook", "--show-operation"}, "get_wide.golden"},
      {{"app", "get", "vorn/guestbook", "-o", "tree"}, "get_tree.golden"},
      {{"app", "get", "vorn/guestbook", "-o", "tree=detailed"}, "get_tree_detailed.golden"},
      {{"app", "get", "vorn/guestbook", "-o", "yaml"}, "get_yaml.golden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto run = Run(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    ExpectGolden(c.golden, run.out);
  }
  // JSON keeps the record's own key order and round-trips.
  auto run = Run({"app", "get", "guestbook", "-N", "vorn", "-o", "json"});
  // ASSERT rather than EXPECT, because parsing below throws when a failed run left no JSON in the
  // output.
  ASSERT_EQ(run.status, 0) << run.err;
  // ordered_json keeps the keys in the order they were printed, which is what makes the check of
  // the first key meaningful; plain json would sort them.
  auto json = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(json.begin().key(), "metadata");
  EXPECT_EQ(codec::FromJSON<v1alpha1::Application>(run.out).value(), app_);
  // The last recorded request belongs to the JSON run. It shows that a bare name with -N reaches
  // the server as separate name and namespace, and that no refresh is asked for unless a refresh
  // flag is given.
  std::lock_guard lock(mu_);
  EXPECT_EQ(gets_.back().name, "guestbook");
  EXPECT_EQ(gets_.back().app_namespace, "vorn");
  EXPECT_FALSE(gets_.back().refresh.has_value());
}

// Formats are case sensitive, so "Wide" is refused. The recorded requests show that the refusal
// comes only after the application and its project were read, and that --hard-refresh wins when
// both refresh flags are given.
TEST_F(AppCommandsTest, GetRejectsUnknownOutputAfterTheFetches) {
  auto run = Run({"app", "get", "guestbook", "-o", "Wide", "--hard-refresh", "--refresh"});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("unknown output format: Wide"));
  EXPECT_EQ(project_gets_, 1);
  std::lock_guard lock(mu_);
  EXPECT_EQ(gets_.front().refresh, "hard");
}

// The scripted server holds any query that asks for a refresh, so only the one-second limit of the
// command can end it. The second query comes without a refresh and is answered, and the notice
// must stand before the normal summary.
TEST_F(AppCommandsTest, GetFallsBackWithoutRefreshWhenTheFetchTimesOut) {
  // The handler keeps its own copy of the application, so its answer does not depend on later
  // changes to the fixture's member.
  get_ = [app = app_](grpc::ServerCall& call,
                      const appsvc::ApplicationQuery& q) -> errors::Result<v1alpha1::Application> {
    if (q.refresh) {
      call.context().Wait();
      return std::unexpected(errors::Error(errors::Code::kCanceled, "cancelled"));
    }
    return app;
  };
  auto run = Run({"app", "get", "vorn/guestbook", "--refresh", "--timeout", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::StartsWith("Timeout function: cancelling context manually\n"
                                             "Name:               vorn/guestbook\n"));
}

TEST_F(AppCommandsTest, GetTimeLimitDoesNotCutTheCallsAfterAQuickFetch) {
  // The project answer takes 1.5 s against a limit of 1 s, so the run passes only if the limit
  // covers the application fetch and not the calls that follow it.
  project_delay_ = std::chrono::milliseconds(1500);
  auto run = Run({"app", "get", "vorn/guestbook", "--timeout", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("Timeout function")));
  EXPECT_THAT(run.out, HasSubstr("Health Status:      Healthy"));
}

// The cases cover a missing position, one past the end, both selectors at once and a name that
// matches no source. The unknown name ends with status 1, the other three with 20.
TEST_F(AppCommandsTest, GetChecksSourcePositions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  app_ = AppFromFile("multisource.json");
  const Case cases[] = {
      {{"--show-params"}, 20, "must be greater than 0 for applications with multiple sources"},
      {{"--show-params", "--source-position", "3"}, 20, "should be less than the number"},
      {{"--source-name", "x", "--source-position", "1"}, 20, "Only one of source-position"},
      {{"--source-name", "nope"}, 1, "Unknown source name 'nope'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"app", "get", "vorn/api"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    // The message identifies the failing case, since the checks below are shared by the whole
    // table.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  auto run = Run({"app", "get", "vorn/api", "--show-params", "--source-name", "chart"});
  EXPECT_EQ(run.status, 0) << run.err;
  // A long parameter value is cut to 80 characters: 77 of its own plus the three dots.
  EXPECT_THAT(run.out, HasSubstr("\n\n\nNAME        VALUE\nimage.tag   v2\nlong.value  " +
                                 std::string(77, 'x') + "...\n"));
}

TEST_F(AppCommandsTest, ListPrintsBothWidthsAndFilters) {
  list_ = {AppFromFile("guestbook.json"), AppFromFile("multisource.json"),
           AppFromFile("billing.json")};
  auto wide = Run({"app", "list", "-l", "team=web", "-N", "vorn"});
  EXPECT_EQ(wide.status, 0) << wide.err;
  ExpectGolden("list_wide.golden", wide.out);
  auto narrow = Run({"app", "list", "-o", ""});
  EXPECT_EQ(narrow.status, 0) << narrow.err;
  ExpectGolden("list_narrow.golden", narrow.out);
  {
    // The selector and the namespace travel in the list request itself, so they are checked on
    // what the server received and not only on the printed table.
    std::lock_guard lock(mu_);
    EXPECT_EQ(lists_.front().selector, "team=web");
    EXPECT_EQ(lists_.front().app_namespace, "vorn");
  }

  struct Case {
    std::vector<std::string> args;
    std::string names;
  };
  // Repeated -p values widen the search, so "payments" or "other" finds billing, while different
  // flags narrow it together, as -r with -P does. A cluster is matched by its name or by its
  // server address, and a filter that matches nothing prints nothing and still succeeds.
  const Case cases[] = {
      {{"-p", "default"}, "vorn/guestbook\nvorn/api\n"},
      {{"-p", "payments", "-p", "other"}, "billing\n"},
      {{"-c", "in-cluster"}, "billing\n"},
      {{"-c", "https://kubernetes.default.svc"}, "vorn/guestbook\nvorn/api\n"},
      {{"-r", "https://git.example.com/apps.git", "-P", "guestbook"}, "vorn/guestbook\n"},
      {{"-P", "nowhere"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"app", "list", "-o", "name"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // args[4] is the first flag of the case, because the four fixed arguments take indexes 0 to 3.
    SCOPED_TRACE(args[4]);
    auto run = Run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.names);
  }
  auto bad = Run({"app", "list", "-o", "Wide"});
  EXPECT_EQ(bad.status, 20);
  EXPECT_THAT(bad.err, HasSubstr("unknown output format: Wide"));
}

// Builds a watch event from its own copy of the application. The application needs at least two
// resources, and the second, the Deployment in the guestbook data, must already carry a health
// value, because it is dereferenced without a check.
v1alpha1::ApplicationWatchEvent Event(v1alpha1::Application app, std::string_view health) {
  app.status.resources[1].health->status = std::string(health);
  return {"MODIFIED", std::move(app)};
}

// The first read already meets the conditions, so the progress table must not appear: its header
// is written to a buffered writer that is not flushed on this path.
TEST_F(AppCommandsTest, WaitReturnsAtOnceWhenReady) {
  auto run = Run({"app", "wait", "vorn/guestbook"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("TIMESTAMP")));
  EXPECT_THAT(run.out, HasSubstr("\nName:               vorn/guestbook\n"));
  EXPECT_THAT(run.out, HasSubstr("Phase:              Succeeded\n"));
}

// The first read must not be ready, or the command would return before it opens the watch. The
// first two events change only the Deployment's health while the application stays out of sync;
// the third carries the ready application and ends the wait well inside the 20 seconds.
TEST_F(AppCommandsTest, WaitFollowsTheWatchUntilReady) {
  v1alpha1::Application progressing = app_;
  progressing.status.sync.status = "OutOfSync";
  progressing.status.health.status = "Progressing";
  app_ = progressing;
  events_ = {Event(progressing, "Progressing"), Event(progressing, "Healthy"),
             Event(AppFromFile("guestbook.json"), "Healthy")};
  auto run = Run({"app", "wait", "vorn/guestbook", "--timeout", "20"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::StartsWith("TIMESTAMP                  GROUP        KIND   "
                                             "NAMESPACE                  NAME    STATUS   HEALTH"));
  // The time of a row differs from run to run, so only the tail of its timestamp, the UTC offset,
  // is matched.
  EXPECT_THAT(run.out, ::testing::ContainsRegex(
                           "\\+00:00   apps  Deployment         web          guestbook-ui    "
                           "Synced  Progressing"));
  EXPECT_THAT(run.out, HasSubstr("Sync Status:        Synced to main (0123456)"));
}

// The first event sets the known health of the Deployment to Progressing, and the second turns it
// to Degraded, which ends the wait with an error. One event alone would not do, as a row seen for
// the first time has nothing to be compared with.
TEST_F(AppCommandsTest, WaitFailsWhenHealthTurnsDegraded) {
  v1alpha1::Application progressing = app_;
  progressing.status.health.status = "Progressing";
  app_ = progressing;
  events_ = {Event(progressing, "Progressing"), Event(progressing, "Degraded")};
  auto run = Run({"app", "wait", "guestbook", "-N", "vorn", "--health", "--timeout", "20"});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("application 'vorn/guestbook' health state has transitioned "
                                 "from Progressing to Degraded"));
}

// No event is scripted, so the one-second timer is what ends the wait. The quotes around the name
// are expected with backslashes because the message is quoted again when it is logged.
TEST_F(AppCommandsTest, WaitTimesOut) {
  app_.status.sync.status = "OutOfSync";
  auto run = Run({"app", "wait", "vorn/guestbook", "--sync", "--timeout", "1"});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.out, HasSubstr("This is the state of the app after wait timed out:"));
  EXPECT_THAT(run.out, HasSubstr("The command timed out waiting for the conditions to be met."));
  EXPECT_THAT(
      run.err,
      HasSubstr(R"(timed out (1s) waiting for app \"vorn/guestbook\" match desired state)"));
  // JSON output prints the application alone.
  auto json = Run({"app", "wait", "vorn/guestbook", "--sync", "--timeout", "1", "-o", "json"});
  EXPECT_EQ(json.status, 20);
  // The output must parse as one application, so any summary or time-out line printed along with
  // it would break this check.
  EXPECT_EQ(codec::FromJSON<v1alpha1::Application>(json.out).value(), app_);
}

TEST_F(AppCommandsTest, WaitOnSelectedResources) {
  // Only the Service is waited on; the Deployment's health does not matter.
  app_.status.resources[1].health->status = "Progressing";
  // The application's own health is made unready too, which shows that with --resource only the
  // selected rows count.
  app_.status.health.status = "Progressing";
  auto run = Run({"app", "wait", "vorn/guestbook", "--resource", ":Service:*", "--health"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto bad = Run({"app", "wait", "vorn/guestbook", "--resource", "apps:Deployment:a/b/c"});
  EXPECT_EQ(bad.status, 20);
  EXPECT_THAT(bad.err, HasSubstr("resource with namespace should have GROUP:KIND:NAMESPACE/NAME, "
                                 "but instead got: apps:Deployment:a/b/c"));
  {
    // The server's data is replaced between two runs, under the lock. The selector finds the
    // application through the list and the wait then reads it by name, so both must hold the same
    // record.
    std::lock_guard lock(mu_);
    list_ = {AppFromFile("guestbook.json")};
    app_ = list_.front();
  }
  auto by_label = Run({"app", "wait", "-l", "team=web"});
  EXPECT_EQ(by_label.status, 0) << by_label.err;
  EXPECT_THAT(by_label.out, HasSubstr("Name:               vorn/guestbook"));
}

TEST_F(AppCommandsTest, LogsReconnectWhenFollowing) {
  LogScript one_then_gone = [](grpc::ServerWriter<appsvc::LogEntry>& out) -> errors::Status {
    (void)out.Send({.content = "one"});
    return std::unexpected(errors::Error(errors::Code::kUnavailable, "server going away"));
  };
  LogScript gone = [](grpc::ServerWriter<appsvc::LogEntry>&) -> errors::Status {
    return std::unexpected(errors::Error(errors::Code::kUnavailable, "server going away"));
  };
  // The connection layer reopens a broken stream twice by itself; the third break reaches the
  // command.
  log_scripts_ = {one_then_gone, gone, gone,
                  [](grpc::ServerWriter<appsvc::LogEntry>& out) -> errors::Status {
                    (void)out.Send({.content = "two"});
                    (void)out.Send({.content = "hidden", .last = true});
                    (void)out.Send({.content = "never"});
                    return {};
                  }};
  auto run = Run({"app", "logs", "team-a/web", "-f", "--since-seconds", "3600", "--tail", "5"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "one\ntwo\n");
  {
    std::lock_guard lock(mu_);
    // ASSERT protects the front and back accesses below from an empty list.
    ASSERT_EQ(log_queries_.size(), 4u);
    EXPECT_EQ(log_queries_.front().since_seconds, 3600);
    // After a break the command asks only for the last second instead of the original 3600, so
    // lines already printed are not fetched again; name, namespace and tail stay as given.
    EXPECT_EQ(log_queries_.back().since_seconds, 1);
    EXPECT_EQ(log_queries_.back().name, "web");
    EXPECT_EQ(log_queries_.back().app_namespace, "team-a");
    EXPECT_EQ(log_queries_.back().tail_lines, 5);
    // Three breaks again reach the command, but this run does not follow, so it fails after
    // printing what had arrived.
    log_scripts_ = {one_then_gone, gone, gone};
  }
  // Without --follow a broken stream ends the command.
  auto once = Run({"app", "logs", "web"});
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.out, "one\n");
  EXPECT_THAT(once.err, HasSubstr("stream read failed: "));
}

TEST_F(AppCommandsTest, AppAloneAndGetWithoutNamePrintHelp) {
  // The first element spells out its type so that the second pair of braces can convert to it.
  for (auto args : {std::vector<std::string>{"app"}, {"app", "get"}}) {
    auto run = Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("Usage:"));
  }
}

}  // namespace
}  // namespace vuvedu::commands
