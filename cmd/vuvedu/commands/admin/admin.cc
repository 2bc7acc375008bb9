/*
 * Assembles the `admin` command tree: a parent that prints its own help and a fixed list of
 * subcommands built at once, of which cluster, app and dashboard share one set of client options.
 * The two log flags are tied to process-wide settings through LogSettingValue, so parsing a flag
 * writes straight into the setting. Building the tree must leave those settings as the root set
 * them.
 */
#include "cmd/vuvedu/commands/admin/admin.h"

#include "cmd/vuvedu/commands/admin/app.h"
#include "cmd/vuvedu/commands/admin/backup.h"
#include "cmd/vuvedu/commands/admin/cluster.h"
#include "cmd/vuvedu/commands/admin/dashboard.h"
#include "cmd/vuvedu/commands/admin/initial_password.h"
#include "cmd/vuvedu/commands/admin/notifications.h"
#include "cmd/vuvedu/commands/admin/project.h"
#include "cmd/vuvedu/commands/admin/repo.h"
#include "cmd/vuvedu/commands/admin/settings.h"
#include "platform/cli/flag.h"
#include "util/cli/print.h"
#include "util/config/flags.h"

namespace vuvedu::commands::admin {

namespace {

// A flag that writes one of the process-wide log settings, and only when it is given: `admin`
// is built after the root has declared (and defaulted) the same settings, so declaring the flag
// must not overwrite them.
class LogSettingValue : public pcli::Value {
 public:
  // `shown` is only the text reported by String() until a flag is given; the constructor leaves
  // `*setting` alone. The pointer is kept, so the setting must outlive the flag.
  LogSettingValue(std::string* setting, std::string shown)
      : setting_(setting), shown_(std::move(shown)) {}
  std::string String() const override { return shown_; }
  // Any text is accepted and stored; rejecting an unknown format or level is left to the code that
  // reads the setting.
  errors::Status Set(std::string_view text) override {
    shown_ = std::string(text);
    *setting_ = shown_;
    return {};
  }
  std::string Type() const override { return "string"; }

 private:
  std::string* setting_;
  std::string shown_;
};

}  // namespace

errors::Status RunGroup(pcli::Command& cmd, const pcli::Args&) {
  cmd.Help();
  return {};
}

std::unique_ptr<pcli::Command> NewAdminCommand(std::shared_ptr<apiclient::ClientOptions> opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->run = RunGroup;
  cmd->use = "admin";
  cmd->short_description = kAdminShortDescription;
  cmd->disable_auto_gen_tag = true;
  cmd->example = cli::Examples(R"(
# Start the Vorn CD web UI locally
vuvedu admin dashboard)");
  cmd->AddCommand(
      NewClusterCommand(opts, std::make_shared<kube::LoadingRules>(kube::DefaultLoadingRules())));
  cmd->AddCommand(NewProjectsCommand());
  cmd->AddCommand(NewSettingsCommand());
  cmd->AddCommand(NewAppCommand(opts));
  cmd->AddCommand(NewRepoCommand());
  cmd->AddCommand(NewImportCommand());
  cmd->AddCommand(NewExportCommand());
  cmd->AddCommand(NewDashboardCommand(opts));
  cmd->AddCommand(NewNotificationsCommand());
  cmd->AddCommand(NewInitialPasswordCommand());
  cmd->AddCommand(NewRedisInitialPasswordCommand());
  auto& flags = cmd->Flags();
  // "json" and "info" are defaults for display. The setting itself may hold something else at this
  // point, such as "text" from the root.
  flags.Var(std::make_unique<LogSettingValue>(&config::LogFormat(), "json"), "logformat", "",
            "Set the logging format. One of: json|text");
  flags.Var(std::make_unique<LogSettingValue>(&config::LogLevel(), "info"), "loglevel", "",
            "Set the logging level. One of: debug|info|warn|error");
  return cmd;
}

}  // namespace vuvedu::commands::admin
