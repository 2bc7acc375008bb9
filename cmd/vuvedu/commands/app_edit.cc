// Commands that change an application's definition or steer its running operation: `edit`,
// `patch`, `add-source`, `remove-source`, `confirm-deletion` and `terminate-op`.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/util/app.h"
#include "cmd/util/app_construct.h"
#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/app_change.h"
#include "cmd/vuvedu/commands/args.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "common/common.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/codec/codec.h"
#include "util/cli/edit.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/vorn/names.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace cmdutil = ::vuvedu::cmd::util;

constexpr std::string_view kSourceNamespaceHelp =
    "Namespace of the target application where the source will be appended";

// Reads the application that a command will work on. The result is dereferenced right after
// CheckError, so this depends on CheckError not returning when the call failed; callers therefore
// get a loaded application and need no check of their own.
v1alpha1::Application GetApp(const context::Context& ctx, const apiclient::ServiceClient& apps,
                             const std::string& name, const std::string& ns) {
  auto app =
      apps.Call(ctx, appsvc::kGet, appsvc::ApplicationQuery{.name = name, .app_namespace = ns});
  cli::CheckError(app);
  return std::move(*app);
}

}  // namespace

// Offers the spec alone for editing, as YAML, and sends the difference from the version read.
// Metadata and status are not part of the text, so they cannot be changed here.
std::unique_ptr<pcli::Command> NewApplicationEditCommand(ClientOptionsPtr opts) {
  // The flag set keeps a raw pointer to this string and the run function reads it long after this
  // function has returned. Capturing the shared pointer by value in run keeps the storage alive
  // for as long as the command.
  auto app_namespace = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "edit APPNAME";
  cmd->short_description = "Edit application";
  cmd->Flags().StringVarP(app_namespace.get(), "app-namespace", "N", "",
                          "Only edit application in namespace");
  cmd->run = [opts, app_namespace](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireOneArg(c, args);
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], *app_namespace);
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto app = GetApp(ctx, apps, name, ns);
    // Goes through the codec's JSON first, so the field names in the editor are the ones the
    // callback below can decode again.
    std::string yaml_text = yaml::ToYAML(nlohmann::json::parse(codec::ToJSON(app.spec)));
    cli::InteractiveEdit(
        app.metadata.name + "-*-edit.yaml", yaml_text,
        [&](const std::string& edited) -> errors::Status {
          // Failures in this callback are returned to InteractiveEdit rather than passed to
          // CheckError, which would end the command and lose the text being edited. The three
          // steps wrap their errors differently, so the user can tell bad YAML, a spec that does
          // not decode and a refused update apart.
          auto json = yaml::ParseYAML(edited);
          if (!json) {
            return errors::Fail(gofmt::Errorf("error converting YAML to JSON: %w", json.error()));
          }
          auto spec = codec::FromJSONValue<v1alpha1::ApplicationSpec>(*json);
          if (!spec) {
            return errors::Fail(
                gofmt::Errorf("error unmarshaling input into application spec: %w", spec.error()));
          }
          // The edit was made on the version read: a refused patch is shown in the editor
          // rather than made again on a newer version.
          auto updated = SendSpecChange(ctx, apps, app, *spec, /*validate=*/false, ns);
          if (!updated) {
            return errors::Fail(
                gofmt::Errorf("failed to update application spec: %w", updated.error()));
          }
          return {};
        });
    return {};
  };
  return cmd;
}

// Sends the patch as given and leaves applying it to the server. Unlike edit, it does not read the
// application first, so there is no local copy to compare with.
std::unique_ptr<pcli::Command> NewApplicationPatchCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string app_namespace;
    std::string patch;
    std::string type;
  };
  // Shared with the run function for the same reason as in edit: the flags write into this struct
  // after the constructor function has returned.
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "patch APPNAME";
  cmd->short_description = "Patch application";
  cmd->example = cli::Examples(R"(
  # Update an application's source path using json patch
  vuvedu app patch myapplication --patch='[{"op": "replace", "path": "/spec/source/path", "value": "newPath"}]' --type json

  # Update an application's repository target revision using merge patch
  vuvedu app patch myapplication --patch '{"spec": { "source": { "targetRevision": "master" } }}' --type merge)");
  auto& fl = cmd->Flags();
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "", "Only patch application in namespace");
  fl.StringVar(&f->patch, "patch", "", "Patch body");
  // The type defaults to json, a list of operations, so a merge patch body needs --type merge as
  // well. The value is passed on without being checked here.
  fl.StringVar(&f->type, "type", "json", "The type of patch being provided; one of [json merge]");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireOneArg(c, args);
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], f->app_namespace);
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto patched =
        apps.Call(c.Context(), appsvc::kPatch,
                  appsvc::ApplicationPatchRequest{
                      .name = name, .patch = f->patch, .patch_type = f->type, .app_namespace = ns});
    cli::CheckError(patched);
    // Prints the application returned by the call, so the output shows the result of the patch and
    // not the request.
    std::cout << yaml::ToYAML(nlohmann::json::parse(codec::ToJSON(*patched))) << "\n";
    return {};
  };
  return cmd;
}

// Appends one source built from the flags. The edit is written as a function on an application,
// run once on a local copy and also handed to SendSpecChange, so the same edit can be repeated on
// a newer version.
std::unique_ptr<pcli::Command> NewApplicationAddSourceCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string app_namespace;
    cmdutil::AppOptions app_opts;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "add-source APPNAME";
  cmd->short_description = "Adds a source to the list of sources in the application";
  cmd->example = cli::Examples(R"(
  # Append a source to the list of sources in the application
  vuvedu app add-source guestbook --repo https://github.com/org/repo.git --path guestbook --source-name guestbook)");
  cmdutil::AddAppFlags(*cmd, f->app_opts);
  cmd->Flags().StringVarP(&f->app_namespace, "app-namespace", "N", "", kSourceNamespaceHelp);
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireOneArg(c, args);
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], f->app_namespace);
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto app = GetApp(ctx, apps, name, ns);
    // Must work from its argument and the flags alone. Reading the outer app here would tie the
    // edit to the version first read.
    auto change = [&](v1alpha1::Application& a) {
      // An application that uses the single spec.source field has an empty list here and is
      // refused too; this command does not convert it to a list. The process ends with exit code
      // 20.
      if (a.spec.sources.empty()) {
        cli::Fatal(
            20, gofmt::Sprintf(
                    "Cannot add source: application %s does not have spec.sources defined", name));
      }
      v1alpha1::ApplicationSource source;
      cmdutil::ConstructSource(source, f->app_opts, c.Flags());
      a.spec.sources.push_back(std::move(source));
      // Positions count from 1, so after the push the size is the position of the new source: with
      // two sources before, the parameters go to position 3. Calling this before push_back would
      // aim them at the previous last source.
      cmdutil::SetParameterOverridesByPosition(a, f->app_opts.parameters,
                                               static_cast<int>(a.spec.sources.size()));
      return true;
    };
    // The edit is made on a copy because app has to stay as it was read: SendSpecChange takes it
    // as the base against which the new spec is set.
    v1alpha1::Application changed = app;
    change(changed);
    cli::CheckError(SendSpecChange(ctx, apps, app, changed.spec, f->app_opts.validate, ns, change));
    std::cout << gofmt::Sprintf("Application '%s' updated successfully\n", app.metadata.name);
    return {};
  };
  return cmd;
}

// Removes one source, chosen by position or by name. As in add-source, the edit is a function that
// can be run on another version of the application; here it also holds the checks, so they are
// repeated whenever the edit is.
std::unique_ptr<pcli::Command> NewApplicationRemoveSourceCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string app_namespace;
    // -1 marks the position as not given, which the later check for using both flags relies on.
    int source_position = -1;
    std::string source_name;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "remove-source APPNAME";
  cmd->short_description = "Remove a source from multiple sources application.";
  cmd->example = cli::Examples(R"(
  # Remove the source at position 1 from application's sources. Counting starts at 1.
  vuvedu app remove-source myapplication --source-position 1

  # Remove the source named "test" from application's sources.
  vuvedu app remove-source myapplication --source-name test)");
  auto& fl = cmd->Flags();
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "", kSourceNamespaceHelp);
  fl.IntVar(&f->source_position, "source-position", -1,
            "Position of the source from the list of sources of the app. Counting starts at 1.");
  fl.StringVar(&f->source_name, "source-name", "",
               "Name of the source from the list of sources of the app.");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireOneArg(c, args);
    // Refuses a missing, zero or negative position before contacting the server, unless a name was
    // given. With a name, -1 is expected, and a position of 0 is caught later by the check that
    // both flags were not used.
    if (f->source_name.empty() && f->source_position <= 0) {
      cli::CheckError(errors::New("Value of source-position must be greater than 0"));
    }
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], f->app_namespace);
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto app = GetApp(ctx, apps, name, ns);
    auto change = [&](v1alpha1::Application& a) {
      int position = f->source_position;
      if (!f->source_name.empty()) {
        if (position != -1) {
          cli::CheckError(
              errors::New("Only one of source-position and source-name can be specified."));
        }
        // The name is looked up in the application passed in, not in the one first read, so it
        // resolves to the right position even if the list has since been reordered. The map's
        // positions count from 1, like the flag.
        auto by_name = GetSourceNameToPositionMap(a);
        auto it = by_name.find(f->source_name);
        // The iterator is used on the next step, so this relies on Fatalf not returning.
        if (it == by_name.end()) log::Fatalf("Unknown source name '%s'", f->source_name);
        position = it->second;
      }
      if (!a.spec.HasMultipleSources()) {
        cli::CheckError(errors::New("Application does not have multiple sources configured"));
      }
      // One remaining source cannot be removed, since that would leave the application with
      // nothing to deploy from.
      if (a.spec.GetSources().size() == 1) {
        cli::CheckError(errors::New("Cannot remove the only source remaining in the app"));
      }
      // A position from the flag is at least 1 by now, so the cast to an unsigned type cannot
      // wrap. With three sources, 3 passes and 4 is refused.
      if (static_cast<size_t>(position) > a.spec.sources.size()) {
        cli::CheckError(gofmt::Errorf("Application does not have source at %d\n", position));
      }
      // Converts the position counted from 1 to an index counted from 0: position 2 of three
      // sources erases index 1, and the third moves up to position 2.
      a.spec.sources.erase(a.spec.sources.begin() + (position - 1));
      return true;
    };
    v1alpha1::Application changed = app;
    // Runs before the prompt, so an unknown name or a position out of range is reported without
    // first asking for confirmation.
    change(changed);
    // Nothing has been sent at this point; declining leaves the application as it was and still
    // counts as success.
    if (!cli::NewPrompt(opts->prompts_enabled)
             .Confirm("Are you sure you want to delete the source? [y/n]")) {
      std::cout << "The command to delete the source was cancelled\n";
      return {};
    }
    // This command has no validate flag, so it passes no choice, unlike add-source, which passes
    // its own.
    cli::CheckError(SendSpecChange(ctx, apps, app, changed.spec, std::nullopt, ns, change));
    std::cout << gofmt::Sprintf("Application '%s' updated successfully\n", app.metadata.name);
    return {};
  };
  return cmd;
}

// Records the approval as an annotation on the application. The annotation lies in the metadata,
// outside what SendSpecChange takes, so the whole application is read, changed and sent back with
// an update call.
std::unique_ptr<pcli::Command> NewApplicationConfirmDeletionCommand(ClientOptionsPtr opts) {
  auto app_namespace = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "confirm-deletion APPNAME";
  cmd->short_description = "Confirms deletion/pruning of an application resources";
  cmd->Flags().StringVarP(app_namespace.get(), "app-namespace", "N", "", kSourceNamespaceHelp);
  cmd->run = [opts, app_namespace](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireOneArg(c, args);
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], *app_namespace);
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto app = GetApp(ctx, apps, name, ns);
    // The value is the current time in RFC 3339 form in the local zone. Confirming again replaces
    // the earlier time.
    app.metadata.annotations[std::string(common::kAnnotationDeletionApproved)] =
        duration::FormatLayout(std::chrono::system_clock::now(), duration::kRFC3339,
                               duration::Zone::kLocal);
    std::string project = app.spec.project;
    // The spec goes back as it was read, and validation is turned off for this update.
    cli::CheckError(apps.Call(ctx, appsvc::kUpdate,
                              appsvc::ApplicationUpdateRequest{
                                  .application = app, .validate = false, .project = project}));
    std::cout << gofmt::Sprintf("Application '%s' updated successfully\n", app.metadata.name);
    return {};
  };
  return cmd;
}

// Asks the server to stop the running operation. It needs just the name and namespace, so the
// application is not read first.
std::unique_ptr<pcli::Command> NewApplicationTerminateOpCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "terminate-op APPNAME";
  cmd->short_description = "Terminate running operation of an application";
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireOneArg(c, args);
    // There is no namespace flag on this command, so a namespace can come only from the argument
    // itself.
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], "");
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    cli::CheckError(
        apps.Call(c.Context(), appsvc::kTerminateOperation,
                  appsvc::OperationTerminateRequest{.name = name, .app_namespace = ns}));
    // Reports that the request was accepted; the command does not wait for the operation to end.
    // The name printed is the parsed one, since no application was loaded.
    std::cout << gofmt::Sprintf("Application '%s' operation terminating\n", name);
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
