// `app actions list` and `app actions run`: the named operations the server offers for an
// application's resources (the application itself included), and running one of them.
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/util/app_construct.h"
#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/app_live.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apis/application/v1alpha1/register.h"
#include "pkg/codec/codec.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/tabwriter/tabwriter.h"
#include "util/vorn/names.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace cmdutil = ::vuvedu::cmd::util;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using nlohmann::json;

// Group of the application's own entry in the resource list, so a --group filter can select or
// exclude it like that of a managed resource.
constexpr std::string_view kAppGroup = "dovivudu.re";

// One instance is shared by the flag set, which writes to the fields while parsing, and by the run
// closure, which reads them afterwards. `output` is bound only by `list` and `all` only by `run`;
// in the other command they keep their defaults.
struct ActionFlags {
  std::string resource_name;
  std::string kind;
  std::string group;
  std::string namespace_;
  std::string output;
  bool all = false;
};

// The managed resources and, last, the application itself as a resource.
errors::Result<std::vector<v1alpha1::ResourceDiff>> GetActionableResourcesForApplication(
    const context::Context& ctx, const apiclient::ServiceClient& apps, const std::string& ns,
    const std::string& name) {
  // Both reads must succeed: an error in either is returned as it is, and no partial list is
  // handed out.
  auto resources = apps.Call(ctx, appsvc::kManagedResources,
                             appsvc::ResourcesQuery{.application_name = name, .app_namespace = ns});
  if (!resources) return std::unexpected(resources.error());
  auto app = apps.Call(ctx, appsvc::kGet, appsvc::ApplicationQuery{.name = name, .app_namespace = ns});
  if (!app) return std::unexpected(app.error());
  // Kind and API version are filled in before the application is serialized into live_state below,
  // because the callers address a resource by what its object says about itself.
  app->kind = "Application";
  app->api_version = v1alpha1::kAPIVersion;
  // The items are moved out of the local answer, which is not read again after this.
  std::vector<v1alpha1::ResourceDiff> out = std::move(resources->items);
  // The namespace comes from the application as the server returned it, not from `ns`, so the
  // entry carries the stored namespace even when the caller passed an empty one.
  out.push_back(v1alpha1::ResourceDiff{.group = std::string(kAppGroup),
                                       .kind = "Application",
                                       .namespace_ = app->metadata.namespace_,
                                       .name = name,
                                       .live_state = codec::ToJSON(*app)});
  return out;
}

// Binds the filter flags to the fields of `f`, which must therefore outlive the flag set; both
// callers ensure this by keeping `f` in a shared_ptr that their run closure holds. `run` picks the
// help wording and the place where --namespace is registered, while names and defaults are the
// same for both commands.
void AddFilterFlags(pcli::FlagSet& fl, ActionFlags& f, bool run) {
  auto help = [run](std::string_view list, std::string_view run_help) {
    return std::string(run ? run_help : list);
  };
  fl.StringVar(&f.resource_name, "resource-name", "",
               help("Name of resource", "Name of resource on which the action should be run"));
  if (run) {
    fl.StringVar(&f.namespace_, "namespace", "",
                 "Namespace of the resource on which the action should be run");
  }
  fl.StringVar(&f.kind, "kind", "", help("Kind", "Kind of the resource on which the action should be run"));
  fl.StringVar(&f.group, "group", "",
               help("Group", "Group of the resource on which the action should be run"));
  if (!run) fl.StringVar(&f.namespace_, "namespace", "", "Namespace");
}

// Narrows the resources to the objects that the flags match. Whether --group was given is passed
// apart from its value, so that an explicit empty group (the core group, as for a Service) can be
// told from no group filter at all. An error ends the process here, so callers use the result
// without checking it.
std::vector<json> Select(pcli::Command& c, const std::vector<v1alpha1::ResourceDiff>& resources,
                         const ActionFlags& f, bool all) {
  auto objects = cmdutil::FilterResources(c.Flags().Changed("group"), resources, f.group, f.kind,
                                          f.namespace_, f.resource_name, all);
  cli::CheckError(objects);
  return std::move(*objects);
}

}  // namespace

// Asks the server once per selected object and gathers the answers in two forms, records for json
// and yaml and text rows for the table. Printing waits until the last call has succeeded, so a
// failure midway leaves no partial listing on standard output.
std::unique_ptr<pcli::Command> NewApplicationResourceActionsListCommand(ClientOptionsPtr opts) {
  auto f = std::make_shared<ActionFlags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "list APPNAME";
  cmd->short_description = "Lists available actions on a resource";
  AddFilterFlags(cmd->Flags(), *f, false);
  cmd->Flags().StringVarP(&f->output, "out", "o", "", "Output format. One of: yaml, json");
  // `opts` and `f` are captured by value, so the shared flags live as long as the command that
  // reads them.
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.size() != 1) {
      c.Help();
      process::Exit(1);
    }
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], "");
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto resources = GetActionableResourcesForApplication(ctx, apps, ns, name);
    cli::CheckError(resources);
    // Starts as null, which the first push_back turns into an array. When no object has an action,
    // json output is therefore `null` and not `[]`.
    nlohmann::ordered_json actions = nullptr;
    std::vector<std::array<std::string, 5>> rows;
    // `all` is fixed to true because several matches are normal for a listing, and this command
    // has no --all flag.
    for (const auto& object : Select(c, *resources, *f, true)) {
      ObjectRef t = ObjectRefOf(object);
      // Two names and two namespaces travel in the request: `name` and `app_namespace` identify
      // the application, `resource_name` and `namespace_` the object within it.
      auto listed = apps.Call(ctx, appsvc::kListResourceActions,
                              appsvc::ApplicationResourceRequest{.name = name,
                                                                 .namespace_ = t.namespace_,
                                                                 .resource_name = t.name,
                                                                 .version = t.version,
                                                                 .group = t.group,
                                                                 .kind = t.kind,
                                                                 .app_namespace = ns});
      cli::CheckError(listed);
      for (const auto& action : listed->actions) {
        // Keys in field order, as the records print.
        actions.push_back(nlohmann::ordered_json{{"Group", t.group},
                                                 {"Kind", t.kind},
                                                 {"Name", t.name},
                                                 {"Action", action.name},
                                                 {"Disabled", action.disabled}});
        rows.push_back({t.group, t.kind, t.name, action.name, action.disabled ? "true" : "false"});
      }
    }
    if (f->output.empty()) {
      // Cells are padded with spaces, at least two between columns. Widths depend on the longest
      // cell, so the text is complete only after Flush.
      tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
      w.Write("GROUP\tKIND\tNAME\tACTION\tDISABLED\n");
      for (const auto& r : rows) w.Printf("%s\t%s\t%s\t%s\t%s\n", r[0], r[1], r[2], r[3], r[4]);
      w.Flush();
    } else if (f->output == "json") {
      std::cout << actions.dump(2) << "\n";
    } else if (f->output == "yaml") {
      // The detour through text turns the ordered records into plain json, which holds object keys
      // sorted by name. Yaml therefore starts from Action, Disabled, Group, Kind, Name, while json
      // output keeps the order of insertion.
      std::cout << yaml::ToYAML(json::parse(actions.dump())) << "\n";
    }
    return {};
  };
  return cmd;
}

// Resolves and checks every target before the first action is sent, then runs the action on one
// target after another. Nothing is rolled back: if the third of four calls fails, the first two
// actions have been run and the fourth is not tried.
std::unique_ptr<pcli::Command> NewApplicationResourceActionsRunCommand(ClientOptionsPtr opts) {
  auto f = std::make_shared<ActionFlags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "run APPNAME ACTION";
  cmd->short_description =
      "Runs an available action on resource(s) matching the specified filters.";
  cmd->long_description =
      "All filters except --kind are optional. Use --all to run the action on all matching "
      "resources if more than one resource matches the filters. Actions may only be run on "
      "resources that are represented in git and cannot be run on child resources.";
  cmd->example = cli::Examples(R"(
  # Run an available action for a deployment
  vuvedu app actions run my-app restart --kind Deployment --resource-name my-deployment --namespace my-namespace --group apps)");
  AddFilterFlags(cmd->Flags(), *f, true);
  (void)cmd->MarkFlagRequired("kind");
  cmd->Flags().BoolVar(&f->all, "all", false,
                       "Indicates whether to run the action on multiple matching resources");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.size() != 2) {
      c.Help();
      process::Exit(1);
    }
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], "");
    const std::string& action = args[1];
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto resources = GetActionableResourcesForApplication(ctx, apps, ns, name);
    cli::CheckError(resources);
    // Here the user's --all decides, unlike in `list`, since running an action changes something
    // on each match.
    auto objects = Select(c, *resources, *f, f->all);
    std::vector<ObjectRef> targets;
    for (const auto& object : objects) targets.push_back(ObjectRefOf(object));
    // Each target is compared with the first one. With groups apps, apps, batch the third ends the
    // command before any action has run. With no targets the loop body is not entered, so front()
    // is not called on an empty vector.
    for (const auto& t : targets) {
      if (t.group != targets.front().group) {
        log::Fatal("Ambiguous resource group. Use flag --group to specify resource group "
                   "explicitly.");
      }
    }
    for (const auto& t : targets) {
      auto ran = apps.Call(ctx, appsvc::kRunResourceActionV2,
                           appsvc::ResourceActionRunRequestV2{.name = name,
                                                              .namespace_ = t.namespace_,
                                                              .resource_name = t.name,
                                                              .version = t.version,
                                                              .group = t.group,
                                                              .kind = t.kind,
                                                              .action = action,
                                                              .app_namespace = ns});
      if (ran) continue;
      // Only Unimplemented leads on to the older call; any other error ends the process here, so
      // an action that the server refused is not sent a second time.
      if (ran.error().code() != errors::Code::kUnimplemented) cli::CheckError(ran);
      std::cout << "RunResourceActionV2 is not supported by the server, falling back to "
                   "RunResourceAction.\n";
      // Carries the same fields in the older request type. The fallback is decided per target, so
      // with three targets on an older server the newer call is tried, and the message printed,
      // three times.
      cli::CheckError(apps.Call(ctx, appsvc::kRunResourceAction,
                                appsvc::ResourceActionRunRequest{.name = name,
                                                                 .namespace_ = t.namespace_,
                                                                 .resource_name = t.name,
                                                                 .version = t.version,
                                                                 .group = t.group,
                                                                 .kind = t.kind,
                                                                 .action = action,
                                                                 .app_namespace = ns}));
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewApplicationResourceActionsCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "actions";
  cmd->short_description = "Manage Resource actions";
  cmd->example = cli::Examples(R"(
  # List all the available actions for an application
  vuvedu app actions list APPNAME

  # Run an available action for an application
  vuvedu app actions run APPNAME ACTION --kind KIND [--resource-name RESOURCE] [--namespace NAMESPACE] [--group GROUP])");
  // Reached when `actions` is called without a subcommand: it shows the help and exits with status
  // 1, so a script notices the incomplete call. The lambda needs no return because Exit ends the
  // process.
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    process::Exit(1);
  };
  cmd->AddCommand(NewApplicationResourceActionsListCommand(opts));
  cmd->AddCommand(NewApplicationResourceActionsRunCommand(opts));
  return cmd;
}

}  // namespace vuvedu::commands
