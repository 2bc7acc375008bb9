// The `admin` tree through the built program (the plugin root): groups, the subcommands still to
// come, and the two log flags.
#include "cmd/vuvedu/commands/admin/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"

namespace vuvedu::commands::admin {
namespace {

using ::testing::HasSubstr;

class AdminTreeTest : public testing::AdminTest {};

TEST_F(AdminTreeTest, GroupsPrintTheirHelp) {
  // With no subcommand the group handler runs, so help goes to standard output with status 0, the
  // same as an explicit request for it.
  auto admin = Run({"admin"});
  ASSERT_EQ(admin.status, 0) << admin.err;
  EXPECT_THAT(admin.out, ::testing::StartsWith(std::string(kAdminShortDescription) + "\n"));
  EXPECT_THAT(admin.out, HasSubstr("vuvedu admin dashboard"));
  for (const char* sub : {"app", "cluster", "dashboard", "export", "import", "initial-password",
                          "notifications", "proj", "redis-initial-password", "repo", "settings"}) {
    // The line break and two spaces tie the match to the start of a row in the command list.
    // Without them "initial-password" would also be found inside "redis-initial-password".
    EXPECT_THAT(admin.out, HasSubstr("\n  " + std::string(sub) + " ")) << sub;
  }
  // The default shown here is LogSettingValue's display text; the LogFlags test shows that the
  // same program really logs text.
  EXPECT_THAT(admin.out, HasSubstr("--logformat string   Set the logging format. One of: json|text "
                                   "(default \"json\")"));
  auto settings = Run({"admin", "settings"});
  EXPECT_EQ(settings.status, 0);
  EXPECT_THAT(settings.out, HasSubstr("--vorncd-cm-path string"));
  EXPECT_THAT(settings.out, HasSubstr("--load-cluster-settings"));
  for (const char* group : {"proj", "repo", "cluster", "app"}) {
    auto run = Run({"admin", group});
    EXPECT_EQ(run.status, 0) << group;
    EXPECT_THAT(run.out, HasSubstr("generate-spec")) << group;
  }
  auto notifications = Run({"admin", "notifications", "--help"});
  EXPECT_EQ(notifications.status, 0);
  for (const char* flag : {"--vorncd-repo-server string", "--vorncd-repo-server-plaintext",
                           "--vorncd-repo-server-strict-tls", "--kubeconfig string"}) {
    EXPECT_THAT(notifications.out, HasSubstr(flag));
  }
  auto dashboard = Run({"admin", "dashboard", "--help"});
  EXPECT_THAT(dashboard.out, HasSubstr("--port int"));
  EXPECT_THAT(dashboard.out, HasSubstr("Listen on given address (default \"localhost\")"));
  EXPECT_THAT(dashboard.out, HasSubstr("vuvedu admin dashboard --redis-compress gzip"));
}

// `admin` is built after the root's flags, whose defaults stay in force unless admin's own
// flags are given: the plugin root logs text, VUVEDU_OPTS can say otherwise.
TEST_F(AdminTreeTest, LogFlags) {
  // Run without any path, `validate` ends in a fatal log line, whose form reveals which log format
  // is in force.
  const std::vector<std::string> validate = {"admin", "settings", "validate"};
  const char* kText = "level=fatal msg=\"either --vorncd-cm-path must be provided";
  const char* kJSON = "{\"level\":\"fatal\",\"msg\":\"either --vorncd-cm-path must be provided";
  auto run = Run(validate);
  EXPECT_EQ(run.status, 20);
  // Text output here shows that building `admin` did not write its displayed default, "json", into
  // the setting.
  EXPECT_THAT(run.err, HasSubstr(kText));
  run = vuvedu_.Run(validate, {{"VUVEDU_OPTS", "--logformat json"}});
  EXPECT_THAT(run.err, HasSubstr(kJSON));
  auto given = validate;
  // Placed after `validate`, the flag is the root's, since admin's own flags are not inherited by
  // subcommands.
  given.insert(given.end(), {"--logformat", "json"});
  EXPECT_THAT(Run(given).err, HasSubstr(kJSON));

  // admin's own flags apply when given.
  run = Run({"admin", "--logformat", "nonsense"});
  // The two bad values end differently: an unknown format with status 1, an unknown level with
  // status 20.
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Unknown log format 'nonsense'"));
  run = Run({"admin", "--loglevel", "nonsense"});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("nonsense"));
  // A valid value leaves the group's normal result, help with status 0, unchanged.
  run = Run({"admin", "--logformat", "json"});
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace vuvedu::commands::admin
