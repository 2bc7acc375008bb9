/*
 * Brings the cluster in line with a backup read from a file or standard input. runImport first has
 * the importer index the live objects a backup covers, then applies the stream's objects one by
 * one, and last deals with the index entries that no object claimed. The steps depend on that
 * order: apply decides between update and create by the index and takes out each entry it finds,
 * so pruneRest sees just the leftovers. Writes are made one at a time with no rollback, so an
 * error that ends the command leaves the earlier changes in place.
 */
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "cmd/vuvedu/commands/admin/backup.h"
#include "cmd/vuvedu/commands/admin/backup_internal.h"
#include "engine/pkg/utils/kube/kube.h"
#include "engine/pkg/utils/kube/resource_key.h"
#include "fmt/format.h"
#include "platform/cli/flag.h"
#include "platform/kube/retry.h"
#include "platform/kube/status.h"
#include "util/cli/fatal.h"
#include "util/cli/kubectl_flags.h"
#include "util/cli/prompt.h"
#include "util/duration/duration.h"
#include "util/duration/rfc3339.h"
#include "util/io/io.h"
#include "util/jsonread/jsonread.h"
#include "util/localconfig/localconfig.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/security/security.h"

namespace vuvedu::commands::admin {

using nlohmann::json;
namespace ekube = ::vuvedu::engine::kube;

namespace {

// Part of the index keys, so it must equal the group in the apiVersion of the stream's objects.
// Otherwise apply would miss the live object and try to create it again.
constexpr char kGroup[] = "dovivudu.re";

// The retries of an update that lost a race, under `override-on-conflict`: five attempts about
// 10 ms apart.
constexpr kube::Backoff kConflictBackoff{std::chrono::milliseconds(10), 1.0, 0.1, 5};

struct importOpts {
  std::shared_ptr<cli::DeferredClientConfig> clientConfig;
  // Suppresses creates, updates and deletions, while the messages still appear with a "(dry run)"
  // suffix.
  bool dryRun = false;
  bool prune = false;
  bool ignoreTracking = false;
  bool overrideOnConflict = false;
  bool verbose = false;
  // Reaches both the check whether an object can be left alone and the building of the update
  // itself.
  bool stopOperation = false;
  std::string skipResourcesWithLabel;
  std::vector<std::string> applicationNamespaces;
  std::vector<std::string> applicationsetNamespaces;
  bool promptsEnabled = false;
};

using liveIndex = std::unordered_map<ekube::ResourceKey, json, ekube::ResourceKeyHash>;

void print(std::string_view text) { std::cout << text; }

// Forbidden and not-found answers of single writes are warnings after which the command goes on
// with the next object; anything else ends the command.
void warnOrExit(const errors::Error& err, std::string_view group, std::string_view kind,
                std::string_view name) {
  // CheckError does not return on an error, so the warning below is reached just for forbidden and
  // not-found answers.
  if (!kube::IsForbidden(err) && !kube::IsNotFound(err)) cli::CheckError(err);
  log::Warn(fmt::format("{}/{} {}: {}", group, kind, name, err.message()));
}

// Carries one import through fillIndex, apply for each object and pruneRest, each phase working on
// the same index_. The context and the options are held by reference and must outlive it.
class importer {
 public:
  importer(const context::Context& ctx, importOpts& opts, std::string ns, vuveDUClientsets clients)
      : ctx_(ctx), opts_(opts), ns_(std::move(ns)), clients_(std::move(clients)) {}

  void fillIndex();
  void apply(json& object);
  void pruneRest();

 private:
  std::string_view suffix() const { return opts_.dryRun ? " (dry run)" : ""; }

  // Takes over the contents of `object`. Group and kind come from the caller, so an entry does not
  // depend on the list item naming them itself.
  void addToIndex(std::string_view group, std::string_view kind, json& object) {
    auto key =
        ekube::NewResourceKey(group, kind, jsonread::StringView(object, {"metadata", "namespace"}),
                              jsonread::StringView(object, {"metadata", "name"}));
    // The key is complete before the object is moved away, as the views it was built from point
    // into that object.
    index_.insert_or_assign(std::move(key), std::move(object));
  }

  // A list's items; a failure ends the command.
  json list(const kube::ResourceClient& client) {
    auto listed = client.List(ctx_);
    cli::CheckError(listed);
    // On a list without "items" the subscript adds a null member, which the next line turns into
    // an empty array.
    json items = std::move((*listed)["items"]);
    return items.is_array() ? std::move(items) : json::array();
  }

  // The globs in opts_ must be settled before this is called; runImport does so before it creates
  // the importer.
  bool applicationsEnabled(std::string_view ns) const {
    return security::IsNamespaceEnabled(ns, ns_, opts_.applicationNamespaces);
  }
  bool applicationSetsEnabled(std::string_view ns) const {
    return security::IsNamespaceEnabled(ns, ns_, opts_.applicationsetNamespaces);
  }

  // Sends the update of `live` from `object`; false when a warning was logged instead.
  bool update(const kube::ResourceClient& client, const ekube::ResourceKey& key, const json& object,
              const json& live);

  const context::Context& ctx_;
  importOpts& opts_;
  const std::string ns_;
  vuveDUClientsets clients_;
  // The live objects not yet named by the stream. After the last apply these are the candidates
  // for pruning.
  liveIndex index_;
};

// Secrets, applications and ApplicationSets pass the same tests as in the export. An object that a
// backup would leave out for its namespace therefore does not show up as one to prune.
void importer::fillIndex() {
  // The list is a temporary that lives until the loop ends, so its items can be moved into the
  // index without a copy.
  for (json& cm : list(clients_.configMaps)) {
    if (isVuveDUConfigMap(jsonread::StringView(cm, {"metadata", "name"}))) {
      addToIndex("", "ConfigMap", cm);
    }
  }
  for (json& secret : list(clients_.secrets)) {
    if (isVuveDUSecret(secret)) addToIndex("", "Secret", secret);
  }
  for (json& app : list(clients_.applications)) {
    if (applicationsEnabled(jsonread::StringView(app, {"metadata", "namespace"}))) {
      addToIndex(kGroup, "Application", app);
    }
  }
  for (json& project : list(clients_.projects)) addToIndex(kGroup, "AppProject", project);
  auto sets = clients_.applicationSets.List(ctx_);
  // When the list is forbidden or not found, no set enters the index: apply then treats the
  // stream's sets as new, and pruneRest has none to remove.
  if (!sets) {
    if (!kube::IsForbidden(sets.error()) && !kube::IsNotFound(sets.error())) {
      cli::CheckError(sets);
    }
    log::Warn(fmt::format("{}/ApplicationSet: {}", kGroup, sets.error().message()));
    return;
  }
  json& items = (*sets)["items"];
  if (!items.is_array()) return;
  for (json& set : items) {
    if (applicationSetsEnabled(jsonread::StringView(set, {"metadata", "namespace"}))) {
      addToIndex(kGroup, "ApplicationSet", set);
    }
  }
}

// Returns true once the cluster has accepted the change. A conflict is printed in either mode, but
// sent again just under `override-on-conflict`.
bool importer::update(const kube::ResourceClient& client, const ekube::ResourceKey& key,
                      const json& object, const json& live) {
  json change = updateLive(object, live, opts_.stopOperation);
  auto updated = client.Update(ctx_, change);
  if (updated) return true;
  errors::Error err = updated.error();
  // The API server refuses an update whose resourceVersion is no longer the current one, meaning
  // that someone else wrote the object since fillIndex listed it.
  if (kube::IsConflict(err)) {
    print(fmt::format("Failed to update {}/{} {} in namespace {}: {}\n", key.group, key.kind,
                      key.name, key.namespace_, err.message()));
    if (opts_.overrideOnConflict) {
      auto retried = kube::RetryOnConflict(ctx_, kConflictBackoff, [&]() -> errors::Status {
        print(fmt::format(
            "Resource conflict: retrying update for Group: {}, Kind: {}, Name: {}, Namespace: "
            "{}\n",
            key.group, key.kind, key.name, key.namespace_));
        auto current = client.Get(ctx_, key.name);
        // A failed read ends the command from inside the retry, even when the object has been
        // deleted meanwhile.
        cli::CheckError(current);
        // Just the version is refreshed; the content stays that of the backup and overwrites the
        // other writer's change. If the object was listed at version 41 and is now at 42, the same
        // content is sent again with 42.
        change["metadata"]["resourceVersion"] =
            jsonread::Member(*current, {"metadata", "resourceVersion"});
        auto again = client.Update(ctx_, change);
        // Handing the error back lets RetryOnConflict decide: another conflict leads to the next
        // attempt, a different error stops the retries.
        if (!again) return std::unexpected(again.error());
        return {};
      });
      if (retried) return true;
      err = retried.error();
    }
  }
  // A conflict that is still unresolved is neither forbidden nor not found, so it ends the command
  // here.
  warnOrExit(err, key.group, key.kind, key.name);
  return false;
}

// Handles one object of the stream and changes it in place: the namespace may be filled in and the
// tracking data adjusted.
void importer::apply(json& object) {
  json& metadata = object["metadata"];
  // Must come before the key is made. Live objects are indexed under their real namespace, so a
  // key with an empty one would not match.
  if (jsonread::StringView(metadata, "namespace").empty()) metadata["namespace"] = ns_;
  const ekube::ResourceKey key = ekube::GetResourceKey(object);

  // Named by the stream, the object is never pruned, whatever happens to it below.
  std::optional<json> live;
  // The entry is used up by the first match. A second object with the same key in the stream finds
  // nothing and takes the create path.
  if (auto it = index_.find(key); it != index_.end()) {
    live = std::move(it->second);
    index_.erase(it);
  }

  if (isSkipLabelMatches(object, opts_.skipResourcesWithLabel)) {
    print(fmt::format("Skipping {}/{} {} in namespace {}\n", key.group, key.kind, key.name,
                      key.namespace_));
    return;
  }

  // Stays empty for other kinds, which get past this chain just in a dry run. That is why both
  // writes below are guarded by dryRun before the client is used.
  std::optional<kube::ResourceClient> client;
  if (key.kind == "Secret") {
    client = clients_.secrets.Namespace(key.namespace_);
  } else if (key.kind == "ConfigMap") {
    client = clients_.configMaps.Namespace(key.namespace_);
  } else if (key.kind == "AppProject") {
    client = clients_.projects.Namespace(key.namespace_);
  } else if (key.kind == "Application") {
    // Leaves without a message when the application's namespace is not enabled; its index entry,
    // if there was one, is already gone.
    if (!applicationsEnabled(key.namespace_)) return;
    client = clients_.applications.Namespace(key.namespace_);
  } else if (key.kind == "ApplicationSet") {
    if (!applicationSetsEnabled(key.namespace_)) return;
    client = clients_.applicationSets.Namespace(key.namespace_);
  } else if (!opts_.dryRun) {
    print(fmt::format("Skipping {}/{} {}: objects of this kind are not imported\n", key.group,
                      key.kind, key.name));
    return;
  }

  // Has to precede the comparison, so that the adjusted tracking data is what gets compared and
  // sent.
  if (opts_.ignoreTracking && live) updateTracking(object, *live);

  if (live) {
    // Equal content alone is not enough: with `stop-operation` set, an application that still has
    // an operation to stop goes on to the update.
    if (specsEqual(object, *live) && appNeedsNoOperationStop(*live, opts_.stopOperation)) {
      if (opts_.verbose) {
        print(fmt::format("{}/{} {} unchanged{}\n", key.group, key.kind, key.name, suffix()));
      }
      return;
    }
    // A dry run skips the call and still prints the line below. When update returns false the
    // warning is already out, so no success is reported.
    if (!opts_.dryRun && !update(*client, key, object, *live)) return;
    print(fmt::format("{}/{} {} in namespace {} updated{}\n", key.group, key.kind, key.name,
                      key.namespace_, suffix()));
    return;
  }
  if (!opts_.dryRun) {
    auto created = client->Create(ctx_, object);
    if (!created) {
      // Returns just for a forbidden or not-found answer; the object is then passed over without a
      // "created" line.
      warnOrExit(created.error(), key.group, key.kind, key.name);
      return;
    }
  }
  print(fmt::format("{}/{} {} in namespace {} created{}\n", key.group, key.kind, key.name,
                    key.namespace_, suffix()));
}

// Must run after the whole stream has been applied, since before that the index still holds
// objects the backup contains. Without `prune` it changes nothing and lists what is left over.
void importer::pruneRest() {
  const cli::Prompt prompt = cli::NewPrompt(opts_.promptsEnabled);
  for (auto& [key, live] : index_) {
    std::string_view live_ns = jsonread::StringView(live, {"metadata", "namespace"});
    // Tests the label on the live object, as there is no object in the stream to look at; apply
    // tests the stream's copy.
    if (isSkipLabelMatches(live, opts_.skipResourcesWithLabel)) {
      print(fmt::format("Skipping pruning of {}/{} {} in namespace {}\n", key.group, key.kind,
                        jsonread::StringView(live, {"metadata", "name"}), live_ns));
      continue;
    }
    // The settings config maps are never pruned: a backup without them says nothing about
    // whether the installation still needs them.
    if (!opts_.prune || key.kind == "ConfigMap") {
      print(fmt::format("{}/{} {} needs pruning\n", key.group, key.kind, key.name));
      continue;
    }
    const kube::ResourceClient* of_kind = nullptr;
    if (key.kind == "Secret") {
      of_kind = &clients_.secrets;
    } else if (key.kind == "AppProject") {
      of_kind = &clients_.projects;
    } else if (key.kind == "Application") {
      of_kind = &clients_.applications;
    } else if (key.kind == "ApplicationSet") {
      of_kind = &clients_.applicationSets;
    } else {
      // Fatal ends the process, so of_kind points to a client on each path that goes on.
      cli::Fatal(1, fmt::format("Unexpected kind '{}' in prune list", key.kind));
    }
    // Leftovers may lie in several namespaces, so the client is bound to the one of this object.
    const kube::ResourceClient client = of_kind->Namespace(std::string(live_ns));
    // A dry run asks no question either and goes straight to the "pruned" message.
    if (!opts_.dryRun) {
      if (!prompt.Confirm(fmt::format("Are you sure you want to prune {}/{} {} ? [y/n]", key.group,
                                      key.kind, key.name))) {
        print(fmt::format("The command to prune {}/{} {} was cancelled.\n", key.group, key.kind,
                          key.name));
        continue;
      }
      // Only once the deletion is confirmed: an application without finalizers no longer
      // takes its resources with it when it is deleted later.
      const json& finalizers = jsonread::Member(live, {"metadata", "finalizers"});
      if (key.kind == "Application" && finalizers.is_array() && !finalizers.empty()) {
        // Kubernetes keeps a deleted object until its finalizers are gone, and their controllers
        // do their cleanup in that time. Sending the application without them first makes the
        // deletion take just the application.
        json cleared = live;
        cleared["metadata"]["finalizers"] = json::array();
        auto updated = client.Update(ctx_, cleared);
        // An application that has vanished is tolerated here, and the deletion below then logs it
        // as not found. A forbidden answer ends the command, unlike at the deletion, where it is a
        // warning.
        if (!updated && !kube::IsNotFound(updated.error())) cli::CheckError(updated);
      }
      if (auto st = client.Delete(ctx_, key.name); !st) {
        warnOrExit(st.error(), key.group, key.kind, key.name);
        continue;
      }
    }
    print(fmt::format("{}/{} {} pruned{}\n", key.group, key.kind, key.name, suffix()));
  }
}

// Connects, reads the whole input and drives the importer. Failures end the process, so reaching
// the completion message means that none was fatal, though single objects may have been passed
// over with a warning.
void runImport(const context::Context& ctx, importOpts& opts, const pcli::FlagSet& flags,
               const std::string& source) {
  auto config = opts.clientConfig->ClientConfig();
  cli::CheckError(config);
  // One request per object: the default limit would make a large import crawl.
  config->qps = 100;
  config->burst = 50;
  auto ns = opts.clientConfig->Namespace();
  cli::CheckError(ns);
  auto clients = newVuveDUClientsets(*config, *ns);

  print(fmt::format("import process started {}\n", *ns));
  // The steady clock measures the duration, so that a change of the system time during the import
  // does not distort it. The system clock supplies just the printed time of day.
  const auto started = std::chrono::steady_clock::now();
  auto input = source == "-" ? io::ReadStdin() : io::ReadFile(source);
  cli::CheckError(input);

  // The importer filters by these lists from fillIndex on, so they have to be settled first.
  useAdditionalNamespaces(ctx, clients, flags, opts.applicationNamespaces,
                          opts.applicationsetNamespaces);
  // The clients are moved in and not used here again, while the namespace is copied because the
  // closing message still needs it.
  importer run(ctx, opts, *ns, std::move(clients));
  // Records the state before the first write, so an object created by this import is not taken for
  // a leftover.
  run.fillIndex();

  auto split = ekube::SplitYAML(*input);
  // The whole input is parsed before anything is applied: a malformed document at its end stops
  // the import with the cluster unchanged.
  if (split.error) cli::CheckError(*split.error);
  // The parsed objects own their data, so the text, which may be large, can go before the requests
  // start.
  input->clear();
  for (json& object : split.objects) run.apply(object);
  run.pruneRest();

  print(fmt::format("Import process completed successfully in namespace {} at {}, duration: {}\n",
                    *ns,
                    duration::FormatLayout(std::chrono::system_clock::now(), duration::kRFC3339,
                                           duration::Zone::kLocal),
                    duration::FormatDuration(std::chrono::steady_clock::now() - started)));
  std::cout.flush();
}

}  // namespace

std::unique_ptr<pcli::Command> NewImportCommand() {
  // Shared with the run function below, because the flags keep pointers into it after this
  // function returns.
  auto opts = std::make_shared<importOpts>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "import SOURCE";
  cmd->short_description = "Import Vorn CD data from stdin (specify `-') or a file";
  opts->clientConfig = cli::AddKubectlFlagsToCmd(*cmd);
  auto& f = cmd->Flags();
  f.BoolVar(&opts->dryRun, "dry-run", false, "Print what will be performed");
  f.BoolVar(&opts->prune, "prune", false,
            "Prune secrets, applications and projects which do not appear in the backup");
  f.BoolVar(&opts->ignoreTracking, "ignore-tracking", false,
            "Do not update the tracking annotation if the resource is already tracked");
  f.BoolVar(&opts->overrideOnConflict, "override-on-conflict", false,
            "Override the resource on conflict when updating resources");
  f.BoolVar(&opts->verbose, "verbose", false, "Verbose output (versus only changed output)");
  f.BoolVar(&opts->stopOperation, "stop-operation", false, "Stop any existing operations");
  f.StringVar(&opts->skipResourcesWithLabel, "skip-resources-with-label", "",
              "Skip importing resources based on the label e.g. '--skip-resources-with-label "
              "my-label/example.io=true'");
  f.StringSliceVar(
      &opts->applicationNamespaces, kApplicationNamespacesFlag, {},
      fmt::format("Comma separated list of namespace globs to which import of applications is "
                  "allowed. If not provided, value from '{}' in {} will be used. If it's not "
                  "defined, only applications without an explicit namespace will be imported to "
                  "the Vorn CD namespace",
                  kApplicationNamespacesKey, kCmdParamsConfigMapName));
  f.StringSliceVar(
      &opts->applicationsetNamespaces, kApplicationSetNamespacesFlag, {},
      fmt::format("Comma separated list of namespace globs which import of applicationsets is "
                  "allowed. If not provided, value from '{}' in {} will be used. If it's not "
                  "defined, only applicationsets without an explicit namespace will be imported "
                  "to the Vorn CD namespace",
                  kApplicationSetNamespacesKey, kCmdParamsConfigMapName));
  // The default is read from the local configuration while the command is being built, so a flag
  // on the command line takes precedence over it.
  cmd->PersistentFlags().BoolVar(
      &opts->promptsEnabled, "prompts-enabled", localconfig::GetPromptsEnabled(true),
      "Force optional interactive prompts to be enabled or disabled, overriding local "
      "configuration. If not specified, the local configuration value will be used, which is "
      "false by default.");
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // Exactly one source is accepted. Otherwise the help is shown and the process ends with status
    // 1 before the cluster is contacted.
    if (args.size() != 1) {
      c.Help();
      process::Exit(1);
    }
    runImport(c.Context(), *opts, c.Flags(), args[0]);
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands::admin
