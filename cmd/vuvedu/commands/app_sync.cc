/*
 * Builds the `app sync` command, which starts syncs and by default waits for them. Arguments are
 * checked first, then application names are gathered from the arguments, the label selector and
 * the projects. The names are handled one after another: resolve the resource selectors, read the
 * application, render local manifests if asked, preview, send the request and wait. A fatal error
 * ends the process at once, so the names after it are not synced, while those before it already
 * have been.
 */
#include "cmd/vuvedu/commands/app_sync.h"

#include <cstdlib>
#include <iostream>

#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/app_diff.h"
#include "cmd/vuvedu/commands/app_resources.h"
#include "cmd/vuvedu/commands/app_wait.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "cmd/vuvedu/commands/project.h"
#include "pkg/apiclient/project/project.h"
#include "pkg/apiclient/settings/settings.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/text/label/label.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {
namespace {

// The `request` part goes to BuildSyncRequest as it is, and the other fields steer the command
// itself. The values are shared between the flag definitions and the run lambda.
struct SyncFlags {
  SyncRequestFlags request;
  std::vector<std::string> resources;
  std::string selector;
  std::vector<std::string> labels;
  unsigned timeout = 0;
  bool async = false;
  std::string local;
  std::string local_repo_root;
  std::vector<std::string> infos;
  bool assume_yes = false;
  bool preview_changes = false;
  std::vector<std::string> projects;
  std::string output;
  std::string app_namespace;
  pcli::Duration jq_timeout{};
  std::vector<int64_t> source_positions;
  std::vector<std::string> source_names;
  int concurrency = -1;
  int max_batch_kb = 250;
};

// The text goes through "%s" so that a percent sign in a message, such as one returned by the
// server, is not read as a format. Being noreturn, it lets callers use a value right after the
// check that guards it.
[[noreturn]] void Fail(std::string_view message) { log::Fatalf("%s", message); }

// Checks made before any connection.
void CheckSyncArgs(pcli::Command& c, const SyncFlags& f, const pcli::Args& args) {
  // Without a name, a selector or a project there is nothing to sync, so the help is shown and the
  // process ends with status 1.
  if (args.empty() && f.selector.empty() && f.projects.empty()) {
    c.Help();
    process::Exit(1);
  }
  if (args.size() > 1 && !f.selector.empty()) {
    Fail("Cannot use selector option when application name(s) passed as argument(s)");
  }
  const bool revisions = !f.request.revisions.empty();
  // Revisions and source positions belong to the sources of one application, so exactly one name
  // argument is needed. Names found through a selector or project do not count, as they are not
  // known yet.
  if (args.size() != 1 && (revisions || !f.source_positions.empty())) {
    Fail(
        "Cannot use --revisions and --source-positions options when 0 or more than 1 "
        "application names are passed as argument(s)");
  }
  if (args.size() != 1 && (revisions || !f.source_names.empty())) {
    Fail(
        "Cannot use --revisions and --source-names options when 0 or more than 1 application "
        "names are passed as argument(s)");
  }
  if (!f.source_names.empty() && !f.source_positions.empty()) {
    Fail("Only one of source-positions and source-names can be specified.");
  }
  // Positions and revisions are paired by index, so the lists must be equally long: positions 1
  // and 2 go with revisions 0.0.1 and 0.0.2. Revisions on their own fail this check only if
  // positions are given too.
  if (!f.source_positions.empty() && f.source_positions.size() != f.request.revisions.size()) {
    Fail(
        "While using --revisions and --source-positions, length of values for both flags "
        "should be same.");
  }
  if (!f.source_names.empty() && f.source_names.size() != f.request.revisions.size()) {
    Fail(
        "While using --revisions and --source-names, length of values for both flags should "
        "be same.");
  }
  for (int64_t p : f.source_positions) {
    if (p <= 0) Fail("source-position cannot be less than or equal to 0, Counting starts at 1");
  }
}

// Adds the namespace only to a name that has none. With namespace "team", "my-app" becomes
// "team/my-app" while "other/my-app" stays as it is, so a namespace written in the name wins over
// the flag.
std::string Qualify(const std::string& name, const std::string& app_namespace) {
  if (!app_namespace.empty() && name.find('/') == std::string::npos) {
    return app_namespace + "/" + name;
  }
  return name;
}

std::vector<v1alpha1::Info> GetInfos(const std::vector<std::string>& texts) {
  auto parsed = label::Parse(texts);
  cli::CheckError(parsed);
  std::vector<v1alpha1::Info> out;
  // The outer result carries a parse error and the inner optional tells whether there is a map at
  // all, so both are tested before the loop.
  if (*parsed) {
    for (const auto& [k, v] : **parsed) out.push_back({k, v});
  }
  return out;
}

std::string JoinComma(const std::vector<std::string>& texts) {
  std::string out;
  // The separator depends on whether anything has been written yet, so "a" and "b" give "a, b"
  // with no comma at either end.
  for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
  return out;
}

}  // namespace

std::unique_ptr<pcli::Command> NewApplicationSyncCommand(ClientOptionsPtr opts) {
  // Flags are bound to addresses inside this object and the run lambda reads them after this
  // function has returned, so both need the same shared copy.
  auto f = std::make_shared<SyncFlags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "sync [APPNAME... | -l selector | --project project-name]";
  cmd->short_description = "Sync an application to its target state";
  cmd->example = cli::Examples(R"(
  # Sync an app
  vuvedu app sync my-app

  # Sync multiples apps
  vuvedu app sync my-app other-app

  # Sync apps by label, in this example we sync apps that are children of another app (aka app-of-apps)
  vuvedu app sync -l app.kubernetes.io/instance=my-app
  vuvedu app sync -l app.kubernetes.io/instance!=my-app
  vuvedu app sync -l app.kubernetes.io/instance
  vuvedu app sync -l '!app.kubernetes.io/instance'
  vuvedu app sync -l 'app.kubernetes.io/instance notin (my-app,other-app)'

  # Sync a multi-source application for specific revision of specific sources
  vuvedu app sync my-app --revisions 0.0.1 --source-positions 1 --revisions 0.0.2 --source-positions 2
  vuvedu app sync my-app --revisions 0.0.1 --source-names my-chart --revisions 0.0.2 --source-names my-values

  # Sync a specific resource
  # Resource should be formatted as GROUP:KIND:NAME. If no GROUP is specified then :KIND:NAME
  vuvedu app sync my-app --resource :Service:my-service
  vuvedu app sync my-app --resource dovivudu.re:Rollout:my-rollout
  vuvedu app sync my-app --resource '!apps:Deployment:my-service'
  vuvedu app sync my-app --resource apps:Deployment:my-service --resource :Service:my-service
  vuvedu app sync my-app --resource '!*:Service:*'
  # Specify namespace if the application has resources with the same name in different namespaces
  vuvedu app sync my-app --resource dovivudu.re:Rollout:my-namespace/my-rollout)");
  auto& fl = cmd->Flags();
  // A reference and not a copy, so that the flags below write into the object the run lambda
  // holds.
  SyncRequestFlags& r = f->request;
  fl.BoolVar(&r.dry_run, "dry-run", false, "Preview apply without affecting cluster");
  fl.BoolVar(&r.prune, "prune", false, "Allow deleting unexpected resources");
  fl.StringVar(&r.revision, "revision", "",
               "Sync to a specific revision. Preserves parameter overrides");
  fl.StringArrayVar(&f->resources, "resource", {}, kResourceFlagHelp);
  fl.StringVarP(&f->selector, "selector", "l", "",
                "Sync apps that match this label. Supports '=', '==', '!=', in, notin, exists & "
                "not exists. Matching apps must satisfy all of the specified label constraints.");
  fl.StringArrayVar(&f->labels, "label", {},
                    "Sync only specific resources with a label. This option may be specified "
                    "repeatedly.");
  fl.UintVar(&f->timeout, "timeout", 0, "Time out after this many seconds");
  fl.Int64Var(&r.retry_limit, "retry-limit", 0, "Max number of allowed sync retries");
  fl.BoolVar(&r.retry_refresh, "retry-refresh", false,
             "Indicates if the latest revision should be used on retry instead of the initial one");
  fl.DurationVar(&r.retry_backoff_duration, "retry-backoff-duration", std::chrono::seconds(5),
                 "Retry backoff base duration. Input needs to be a duration (e.g. 2m, 1h)");
  fl.DurationVar(&r.retry_backoff_max_duration, "retry-backoff-max-duration",
                 std::chrono::minutes(3),
                 "Max retry backoff duration. Input needs to be a duration (e.g. 2m, 1h)");
  fl.Int64Var(&r.retry_backoff_factor, "retry-backoff-factor", 2,
              "Factor multiplies the base duration after each failed retry");
  fl.StringVar(&r.strategy, "strategy", "", "Sync strategy (one of: apply|hook)");
  fl.BoolVar(&r.force, "force", false, "Use a force apply");
  fl.BoolVar(&r.replace, "replace", false, "Use a kubectl create/replace instead apply");
  fl.BoolVar(&r.server_side, "server-side", false,
             "Use server-side apply while syncing the application");
  fl.BoolVar(&r.apply_out_of_sync_only, "apply-out-of-sync-only", false,
             "Sync only out-of-sync resources");
  fl.BoolVar(&f->async, "async", false, "Do not wait for application to sync before continuing");
  fl.StringVar(&f->local, "local", "",
               "Path to a local directory. When this flag is present no git queries will be made");
  fl.StringVar(&f->local_repo_root, "local-repo-root", "/",
               "Path to the repository root. Used together with --local allows setting the "
               "repository root");
  fl.StringArrayVar(&f->infos, "info", {},
                    "A list of key-value pairs during sync process. These infos will be persisted "
                    "in app.");
  fl.BoolVar(&f->assume_yes, "assumeYes", false,
             "Assume yes as answer for all user queries or prompts");
  fl.BoolVar(&f->preview_changes, "preview-changes", false,
             "Preview difference against the target and live state before syncing app and wait "
             "for user confirmation");
  fl.StringArrayVar(&f->projects, "project", {},
                    "Sync apps that belong to the specified projects. This option may be "
                    "specified repeatedly.");
  fl.StringVarP(&f->output, "output", "o", "wide",
                "Output format. One of: json|yaml|wide|tree|tree=detailed");
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "",
                "Only sync an application in namespace");
  fl.DurationVar(&f->jq_timeout, "ignore-normalizer-jq-execution-timeout", std::chrono::seconds(1),
                 "Set ignore normalizer JQ execution timeout");
  fl.StringArrayVar(&r.revisions, "revisions", {},
                    "Show manifests at specific revisions for source position in source-positions");
  fl.Int64SliceVar(&f->source_positions, "source-positions", {},
                   "List of source positions. Default is empty array. Counting start at 1.");
  fl.StringArrayVar(&f->source_names, "source-names", {},
                    "List of source names. Default is an empty array.");
  AddServerSideDiffPerfFlags(*cmd, &f->concurrency, &f->max_batch_kb);

  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    CheckSyncArgs(c, *f, args);
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    // Stays without a value when no --label was given, which is how the loop tells whether
    // manifests have to be fetched to find resources.
    std::optional<std::map<std::string, std::string>> labels;
    if (!f->labels.empty()) {
      auto parsed = label::Parse(f->labels);
      cli::CheckError(parsed);
      labels = std::move(**parsed);
    }
    std::vector<int64_t> positions = f->source_positions;
    // A copy, because matches from a selector or project are appended to it below.
    std::vector<std::string> names = args;
    // Names can be resolved only against the application's own list of sources, which costs an
    // extra read. CheckSyncArgs has already refused source names unless there is exactly one name
    // argument.
    if (names.size() == 1 && !f->source_names.empty()) {
      auto [name, ns] = vorn::ParseFromQualifiedName(Qualify(names[0], f->app_namespace), "");
      auto app =
          apps.Call(ctx, appsvc::kGet, appsvc::ApplicationQuery{.name = name, .app_namespace = ns});
      cli::CheckError(app);
      auto by_name = GetSourceNameToPositionMap(*app);
      // Positions are appended in the order of the flags, which keeps them paired with the
      // revisions. If my-chart is source 2 and my-values source 1, naming them in that order gives
      // positions 2 and 1.
      for (const auto& source_name : f->source_names) {
        auto it = by_name.find(source_name);
        if (it == by_name.end()) log::Fatalf("Unknown source name '%s'", source_name);
        positions.push_back(it->second);
      }
    }
    // Selector and projects go into one query, and its matches are added to any name given as an
    // argument.
    if (!f->selector.empty() || !f->projects.empty()) {
      auto list = apps.Call(
          ctx, appsvc::kList,
          appsvc::ApplicationQuery{
              .projects = f->projects, .selector = f->selector, .app_namespace = f->app_namespace});
      cli::CheckError(list);
      // A filter that matches nothing is an error. Otherwise the loop would have no names and the
      // command would end as if it had synced something.
      if (list->items.empty()) {
        std::string message = "No matching apps found for filter:";
        if (!f->selector.empty()) message += " selector " + f->selector;
        if (!f->projects.empty()) message += gofmt::Sprintf(" projects %v", f->projects);
        Fail(message);
      }
      for (const auto& a : list->items) names.push_back(a.QualifiedName());
    }
    // Parsed once before the loop, so a malformed --info stops the command before the first
    // application is touched.
    const std::vector<v1alpha1::Info> infos = GetInfos(f->infos);
    // Starts empty and lives outside the loop, so it is the same object that each PreviewSync call
    // receives.
    std::optional<apiclient::ServiceClient> settings_client;

    for (const auto& raw : names) {
      const std::string qualified = Qualify(raw, f->app_namespace);
      // The fallback namespace is empty because Qualify has already applied the flag.
      auto [name, ns] = vorn::ParseFromQualifiedName(qualified, "");
      // Selectors found through labels belong to this application alone.
      std::vector<std::string> selector_texts = f->resources;
      // Labels are looked up in the application's manifests and turned into ordinary selectors.
      // The query carries the same revision, revisions and positions as the sync request, so the
      // labels are read from what is about to be synced.
      if (labels) {
        auto manifests =
            apps.Call(ctx, appsvc::kGetManifests,
                      appsvc::ApplicationManifestQuery{.name = name,
                                                       .revision = f->request.revision,
                                                       .app_namespace = ns,
                                                       .source_positions = positions,
                                                       .revisions = f->request.revisions});
        if (!manifests) Fail(manifests.error().message());
        std::cout << "The name of the app is  " << name << "\n";
        auto found = SelectorsFromLabels(manifests->manifests, *labels);
        cli::CheckError(found);
        // Label matches are added to the --resource selectors and do not replace them.
        selector_texts.insert(selector_texts.end(), found->begin(), found->end());
        // Must stop here, because an empty selector list means no restriction and the later filter
        // check is skipped for it. A label that matches nothing would then sync the whole
        // application. If --resource gave a selector, a label without matches is let through.
        if (selector_texts.empty()) {
          std::vector<std::string> pairs;
          for (const auto& l : f->labels) pairs.push_back(l);
          Fail(gofmt::Sprintf("No matching resources found for labels: %v", pairs));
        }
      }
      // Parsed inside the loop because the labels can give each application different selectors.
      auto selectors = ParseSelectedResources(selector_texts);
      cli::CheckError(selectors);
      auto app =
          apps.Call(ctx, appsvc::kGet, appsvc::ApplicationQuery{.name = name, .app_namespace = ns});
      cli::CheckError(app);
      // One revision or one local folder cannot say which of several sources it is meant for, so
      // both are refused for such applications.
      if (app->spec.HasMultipleSources()) {
        if (!f->request.revision.empty()) {
          Fail(
              "vuvedu cli does not work on multi-source app with --revision flag. Use "
              "--revisions and --source-position instead.");
        }
        if (!f->local.empty())
          Fail("vuvedu cli does not work on multi-source app with --local flag");
      }
      // Patterns and exclusions are resolved here against the resources in the status, so the
      // request names plain resources. For instance "!*:Service:*" becomes the list of everything
      // that is not a Service.
      std::vector<v1alpha1::SyncOperationResource> chosen = FilterAppResources(*app, *selectors);
      // A run without selectors also has an empty `chosen`, so a filter that matched nothing has
      // to be stopped before the request is built or the two could not be told apart.
      if (!selector_texts.empty() && chosen.empty()) {
        Fail(gofmt::Sprintf("No matching app resources found for resource filter: %v",
                            JoinComma(selector_texts)));
      }
      // With a local folder the manifests are rendered here and sent with the request.
      DiffTargetOpts local_target;
      std::vector<std::string> local_manifests;
      if (!f->local.empty()) {
        // Local manifests are refused while automatic sync is enabled. A dry run is exempt because
        // it leaves the cluster unaffected.
        if (app->spec.sync_policy && app->spec.sync_policy->IsAutomatedSyncEnabled() &&
            !f->request.dry_run) {
          Fail("Cannot use local sync when Automatic Sync Policy is enabled except with --dry-run");
        }
        // Declared outside the block so that the settings outlive the client that fetched them,
        // which is released before the rendering starts.
        std::optional<settingssvc::Settings> settings;
        {
          auto local_settings_client = client->NewSettingsClientOrDie();
          auto got =
              local_settings_client.Call(ctx, settingssvc::kGet, settingssvc::SettingsQuery{});
          cli::CheckError(got);
          settings = std::move(*got);
        }
        v1alpha1::Cluster cluster = GetDestinationClusterOrDie(ctx, *client, *app);
        // The project may be missing from the answer, in which case rendering goes on with an
        // empty one.
        auto project = GetProject(ctx, c, *opts, app->spec.project);
        // Rendering gets the version and API list of the destination cluster, as manifests can
        // depend on what that cluster supports.
        local_manifests = GetLocalObjectsString(
            ctx, *app, project.project.value_or(v1alpha1::AppProject{}), f->local,
            f->local_repo_root, settings->kustomize_options, settings->app_label_key,
            cluster.info.server_version, cluster.info.api_versions, settings->tracking_method);
        local_target.local_path = f->local;
        local_target.local_repo_root = f->local_repo_root;
        // Moved only now, since the rendering call above still reads the cluster. The preview
        // takes it from here.
        local_target.cluster = std::move(cluster);
      }
      // Gets the qualified name, so the namespace travels with the request. A request that cannot
      // be built ends the command before the preview and before anything is sent.
      auto request = BuildSyncRequest(qualified, f->request, chosen, infos, positions);
      if (!request) Fail(request.error().message());
      // Empty unless --local was given, as only that branch fills the list.
      request->manifests = std::move(local_manifests);

      // The preview runs only when asked for, thanks to the short circuit. When it answers false
      // this application is skipped and the loop goes on with the next name.
      if (f->preview_changes &&
          !PreviewSync(ctx, c, *opts, *client, apps, settings_client, *app, qualified, local_target,
                       SyncPreviewOptions{.assume_yes = f->assume_yes,
                                          .concurrency = f->concurrency,
                                          .max_batch_kb = f->max_batch_kb,
                                          .jq_timeout = f->jq_timeout})) {
        continue;
      }

      cli::CheckError(apps.Call(ctx, appsvc::kSync, *request));
      // Nothing after the request is examined in this mode, so a sync that fails later does not
      // change the exit status.
      if (f->async) continue;
      // Only the end of the operation is awaited, not health or sync status, so the command can
      // finish while the application is still progressing.
      WatchOpts watch{.operation = true};
      auto result =
          WaitOnApplicationStatus(ctx, client, qualified, f->timeout, watch, *selectors, f->output);
      if (result.error) cli::CheckError(*result.error);
      // A dry run ends here, before the checks of the operation's outcome and of pruning.
      if (f->request.dry_run) continue;
      // Has to come before the state is read below, as the pruning check is meant for an operation
      // that succeeded.
      CheckOperationSucceeded(result);
      const auto& state = *result.operation_state;
      // Considered only for a sync without selectors, because a partial sync may well leave the
      // application out of sync. If two resources still wait to be deleted, the operation itself
      // succeeded but the command fails with "2 resources require pruning".
      if (selectors->empty() && result.app && result.app->status.sync.status != "Synced" &&
          state.sync_result) {
        int pruning = state.sync_result->resources.PruningRequired();
        if (pruning > 0) Fail(gofmt::Sprintf("%d resources require pruning", pruning));
      }
    }
    // Reached once the loop is through, as failures inside it end the process on the spot.
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
