// `app manifests`: an application's manifests as YAML documents, from the server's rendering of
// Git (at the tracked revision or at given revisions), from the live objects, or rendered here
// from a local folder.
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/util/app_construct.h"
#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/app_diff.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "cmd/vuvedu/commands/project.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/project/project.h"
#include "pkg/apiclient/settings/settings.h"
#include "pkg/apis/application/v1alpha1/tree.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/vorn/names.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace cmdutil = ::vuvedu::cmd::util;
using nlohmann::json;
using Objects = std::vector<std::optional<json>>;

// Turns each manifest text into an object, keeping the order. The first text that can't be parsed
// ends the process, so a caller gets either all the objects or none.
Objects DecodeManifests(const std::vector<std::string>& manifests) {
  Objects out;
  for (const auto& text : manifests) {
    auto obj = v1alpha1::UnmarshalToUnstructured(text);
    cli::CheckError(obj);
    out.push_back(std::move(*obj));
  }
  return out;
}

}  // namespace

std::unique_ptr<pcli::Command> NewApplicationManifestsCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string source;
    std::string revision;
    std::vector<std::string> revisions;
    std::vector<int64_t> source_positions;
    std::vector<std::string> source_names;
    std::string local;
    std::string local_repo_root;
  };
  // The flag values must outlive this function, since parsing writes them and the run closure
  // reads them later, so both hold the same shared object.
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "manifests APPNAME";
  cmd->short_description = "Print manifests of an application";
  cmd->example = cli::Examples(R"(
  # Get manifests for an application
  vuvedu app manifests my-app

  # Get manifests for an application at a specific revision
  vuvedu app manifests my-app --revision 0.0.1

  # Get manifests for a multi-source application at specific revisions for specific sources
  vuvedu app manifests my-app --revisions 0.0.1 --source-names src-base --revisions 0.0.2 --source-names src-values

  # Get manifests for a multi-source application at specific revisions for specific sources
  vuvedu app manifests my-app --revisions 0.0.1 --source-positions 1 --revisions 0.0.2 --source-positions 2)");
  auto& fl = cmd->Flags();
  fl.StringVar(&f->source, "source", "git", "Source of manifests. One of: live|git");
  fl.StringVar(&f->revision, "revision", "", "Show manifests at a specific revision");
  fl.StringArrayVar(&f->revisions, "revisions", {},
                    "Show manifests at specific revisions for the source at position in "
                    "source-positions");
  fl.Int64SliceVar(&f->source_positions, "source-positions", {},
                   "List of source positions. Default is empty array. Counting start at 1.");
  fl.StringArrayVar(&f->source_names, "source-names", {},
                    "List of source names. Default is an empty array.");
  fl.StringVar(&f->local, "local", "",
               "If set, show locally-generated manifests. Value is the absolute path to app "
               "manifests within the manifest repo. Example: '/home/username/apps/env/app-1'.");
  fl.StringVar(&f->local_repo_root, "local-repo-root", ".",
               "Path to the local repository root. Used together with --local allows setting the "
               "repository root. Example: '/home/username/apps'.");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.size() != 1) {
      c.Help();
      process::Exit(1);
    }
    // The flag checks come before the first request, so a wrong combination fails without reaching
    // the server. Names and positions exclude each other because both end up in the one list of
    // positions below.
    if (!f->source_names.empty() && !f->source_positions.empty()) {
      cli::Fatal(20, "Only one of source-positions and source-names can be specified.");
    }
    // The lists are matched by index: the first revision belongs to the first position, and so on.
    // Unequal lengths would leave a revision without a source.
    if (!f->source_positions.empty() && f->source_positions.size() != f->revisions.size()) {
      cli::Fatal(20,
                 "While using --revisions and --source-positions, length of values for both "
                 "flags should be same.");
    }
    if (!f->source_names.empty() && f->source_names.size() != f->revisions.size()) {
      cli::Fatal(20,
                 "While using --revisions and --source-names, length of values for both flags "
                 "should be same.");
    }
    for (int64_t p : f->source_positions) {
      if (p <= 0)
        log::Fatal("source-position cannot be less than or equal to 0, Counting starts at 1");
    }
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], "");
    context::Context ctx = context::Background();
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    // The application is needed beyond its existence: it supplies the source names, the
    // destination cluster and the project.
    auto app =
        apps.Call(ctx, appsvc::kGet, appsvc::ApplicationQuery{.name = name, .app_namespace = ns});
    cli::CheckError(app);
    // When names are given this starts out empty, because the two flags exclude each other. Each
    // name then adds one position in the order given, which keeps the list parallel to the
    // revisions: with --source-names src-base and src-values, the position of src-base goes with
    // the first revision.
    std::vector<int64_t> positions = f->source_positions;
    if (!f->source_names.empty()) {
      auto by_name = GetSourceNameToPositionMap(*app);
      for (const auto& source_name : f->source_names) {
        auto it = by_name.find(source_name);
        // Skipping an unknown name would shift the later positions against their revisions, so it
        // is fatal.
        if (it == by_name.end()) log::Fatalf("Unknown source name '%s'", source_name);
        positions.push_back(it->second);
      }
    }
    // Fetched whatever the source, although only the live objects and the default git case read
    // it. An error here therefore ends a --local run too.
    auto resources =
        apps.Call(ctx, appsvc::kManagedResources,
                  appsvc::ResourcesQuery{.application_name = name, .app_namespace = ns});
    cli::CheckError(resources);

    Objects objects;
    // The first branch that fits wins: a local folder, then revisions paired with positions, then
    // a single revision, and last the target state the server already holds.
    if (f->source == "git") {
      if (!f->local.empty()) {
        auto settings_client = client->NewSettingsClientOrDie();
        auto settings = settings_client.Call(context::Background(), settingssvc::kGet,
                                             settingssvc::SettingsQuery{});
        cli::CheckError(settings);
        // The cluster's server version and API versions go into the local rendering, so that it is
        // done for the cluster the application deploys to.
        v1alpha1::Cluster cluster =
            GetDestinationClusterOrDie(context::Background(), *client, *app);
        auto project = GetProject(context::Background(), c, *opts, app->spec.project);
        // A project that was not found is replaced by an empty one. The label key and the tracking
        // method come from the server's settings, so the local objects are marked as the server
        // would mark its own.
        for (auto& obj : GetLocalObjects(context::Background(), *app,
                                         project.project.value_or(v1alpha1::AppProject{}), f->local,
                                         f->local_repo_root, settings->kustomize_options,
                                         settings->app_label_key, cluster.info.server_version,
                                         cluster.info.api_versions, settings->tracking_method)) {
          objects.push_back(std::move(obj));
        }
      } else if (!f->revisions.empty() && !positions.empty()) {
        // Positions and revisions are sent as parallel lists, and the single revision goes along
        // with them.
        auto m = apps.Call(ctx, appsvc::kGetManifests,
                           appsvc::ApplicationManifestQuery{.name = name,
                                                            .revision = f->revision,
                                                            .app_namespace = ns,
                                                            .source_positions = positions,
                                                            .revisions = f->revisions});
        cli::CheckError(m);
        objects = DecodeManifests(m->manifests);
      } else if (!f->revision.empty()) {
        auto m = apps.Call(ctx, appsvc::kGetManifests,
                           appsvc::ApplicationManifestQuery{
                               .name = name, .revision = f->revision, .app_namespace = ns});
        cli::CheckError(m);
        objects = DecodeManifests(m->manifests);
      } else {
        // No further request is needed, as the managed resources already carry their target state.
        // A target may be absent, and it then stays in the list as an empty entry.
        for (const auto& res : resources->items) {
          auto target = res.TargetObject();
          cli::CheckError(target);
          objects.push_back(std::move(*target));
        }
      }
    } else if (f->source == "live") {
      // These come from the same response as the default case, read from the live side. The local
      // folder and the revision flags play no part here.
      auto live = cmdutil::LiveObjects(resources->items);
      cli::CheckError(live);
      objects = std::move(*live);
    } else {
      // The source is checked only by falling through to this point, so a wrong value is reported
      // after the requests above have succeeded.
      log::Fatalf("Unknown source type '%s'", f->source);
    }
    // An empty entry is printed as a YAML null, so there is one document for each object in the
    // list. Printing starts only after every object has been decoded, so an error on the way
    // leaves stdout empty.
    for (const auto& object : objects) {
      std::cout << "---\n" << yaml::ToYAML(object ? *object : json(nullptr)) << "\n";
    }
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
