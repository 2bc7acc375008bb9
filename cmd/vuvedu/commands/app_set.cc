/*
 * Builds the `app set` command, which reads an application, applies the given flags to a copy of
 * its spec and sends the difference. The edit is a lambda that runs once on the copy read here and
 * is then handed to SendSpecChange, which can run it again on a newer version if the patch is
 * refused. It must therefore work from the application it is given and not from the first one
 * read.
 */
#include <cstdlib>

#include "cmd/util/app.h"
#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/app_source.h"
#include "cmd/vuvedu/commands/app_change.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/application/application.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace cmdutil = ::vuvedu::cmd::util;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Holds the flag values. It is shared with the run lambda because the flags are filled in and read
// after the builder function has returned. A source position of -1 means that none was given.
struct SetFlags {
  std::string app_namespace;
  int source_position = -1;
  cmdutil::AppOptions app_opts;
};

}  // namespace

std::unique_ptr<pcli::Command> NewApplicationSetCommand(ClientOptionsPtr opts) {
  auto f = std::make_shared<SetFlags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "set APPNAME";
  cmd->short_description = "Set application parameters";
  cmd->example = cli::Examples(R"(
  # Set application parameters for an application
  vuvedu app set my-app --parameter key1=value1 --parameter key2=value2

  # Set and validate application parameters for an application
  vuvedu app set my-app --parameter key1=value1 --parameter key2=value2 --validate

  # Set and override application parameters for a source at position 1 under spec.sources of app my-app. source-position starts at 1.
  vuvedu app set my-app --source-position 1 --repo https://github.com/vorncd/vorncd-example-apps.git

  # Set and override application parameters for a source named "test" under spec.sources of app my-app.
  vuvedu app set my-app --source-name test --repo https://github.com/vorncd/vorncd-example-apps.git

  # Set application parameters and specify the namespace
  vuvedu app set my-app --parameter key1=value1 --parameter key2=value2 -N my-namespace)");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    auto ctx = c.Context();
    if (args.size() != 1) {
      c.Help();
      process::Exit(1);
    }
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], f->app_namespace);
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto app =
        apps.Call(ctx, appsvc::kGet, appsvc::ApplicationQuery{.name = name, .app_namespace = ns});
    // Ends the command on a failed read, so the dereferences of `app` below have a value.
    cli::CheckError(app);
    auto change = [&](v1alpha1::Application& a) {
      // The position is worked out anew for each application passed in, because a named source may
      // have moved between two reads. With a single source the -1 passes through unchanged.
      int position = SelectSourcePosition(a, f->app_opts.source_name, f->source_position);
      // Only the command's own flags are options to update; connection flags given on the
      // command line do not count.
      int visited = cmdutil::SetAppSpecOptions(c.LocalFlags(), a.spec, f->app_opts, position);
      if (visited == 0) {
        log::Error("Please set at least one option to update");
        c.Help();
        process::Exit(1);
      }
      // Uses the same position as the spec options and comes after them, so the overrides go onto
      // the source as those options left it.
      cmdutil::SetParameterOverridesByPosition(a, f->app_opts.parameters, position);
      return true;
    };
    // The edit works on a copy because SendSpecChange compares the untouched application with the
    // changed spec. Editing `app` itself would leave no difference to send.
    v1alpha1::Application changed = *app;
    change(changed);
    // The lambda captures locals by reference, which holds because the call finishes before this
    // function returns.
    cli::CheckError(
        SendSpecChange(ctx, apps, *app, changed.spec, f->app_opts.validate, ns, change));
    return {};
  };
  auto& fl = cmd->Flags();
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "",
                "Set application parameters in namespace");
  fl.IntVar(&f->source_position, "source-position", -1,
            "Position of the source from the list of sources of the app. Counting starts at 1.");
  cmdutil::AddAppFlags(*cmd, f->app_opts);
  return cmd;
}

}  // namespace vuvedu::commands
