/*
 * Builds the `app` group with three subcommands: one writes an application manifest from
 * arguments, flags or a file, one saves a reconciliation summary, and one prints the differences
 * between two saved summaries. A summary either copies the status stored in the cluster or, with
 * `--refresh`, is computed anew in this process against a repository server. Both ways yield a
 * list of appReconcileResult, which reconcileReportText turns into the text that the diff command
 * can read back. The flags of the first two live in a shared struct captured by the run handler,
 * so they outlast the function that builds the command.
 */
#include "cmd/vuvedu/commands/admin/app.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/util/app.h"
#include "cmd/util/app_construct.h"
#include "cmd/vuvedu/commands/admin/admin.h"
#include "cmd/vuvedu/commands/admin/resource_print.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "controller/cache/cache.h"
#include "controller/metrics/metrics.h"
#include "controller/sharding/sharding.h"
#include "controller/state.h"
#include "engine/pkg/cache/cluster.h"
#include "pkg/codec/codec.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/informer.h"
#include "platform/kube/labels.h"
#include "reposerver/apiclient/clientset.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/inmemory.h"
#include "util/cli/edit.h"
#include "util/cli/fatal.h"
#include "util/cli/kubectl_flags.h"
#include "util/cli/print.h"
#include "util/config/reader.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/kube/kubectl.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/settings/settings.h"
#include "util/vorn/destination.h"
#include "util/vorn/tracking.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands::admin {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace cmdutil = ::vuvedu::cmd::util;
using nlohmann::json;

namespace {

const kube::GroupVersionResource kAppsGVR{"dovivudu.re", "v1alpha1", "applications"};
// The dynamic client addresses resources by their plural names. The group and plural of this entry
// are repeated where the project lister is made in reconcileApplications, so the two must change
// together.
const kube::GroupVersionResource kProjectsGVR{"dovivudu.re", "v1alpha1", "appprojects"};
constexpr int kRepoServerPort = 8081;

// An answer without an `items` array gives an empty list, not an error. One item that cannot be
// decoded fails the whole call, so a caller never works on a partial list. An empty selector
// selects every application of the namespace.
errors::Result<std::vector<v1alpha1::Application>> ListNamespacedApps(const context::Context& ctx,
                                                                      kube::DynamicClient& client,
                                                                      const std::string& ns,
                                                                      const std::string& selector) {
  auto list = client.Resource(kAppsGVR).Namespace(ns).List(ctx, {.label_selector = selector});
  if (!list)
    return std::unexpected(errors::Error::Wrap("error listing namespaced apps", list.error()));
  std::vector<v1alpha1::Application> apps;
  if (auto items = list->find("items"); items != list->end() && items->is_array()) {
    for (const auto& item : *items) {
      auto app = codec::FromJSONValue<v1alpha1::Application>(item);
      if (!app) {
        return std::unexpected(errors::Error::Wrap("error listing namespaced apps", app.error()));
      }
      apps.push_back(std::move(*app));
    }
  }
  return apps;
}

// Copies the status already stored on each application and compares nothing, so the results are
// only as recent as that stored status. Order and number of the entries follow the input.
std::vector<appReconcileResult> getReconcileResults(
    const std::vector<v1alpha1::Application>& apps) {
  std::vector<appReconcileResult> results;
  for (const auto& app : apps) {
    results.push_back({.name = app.metadata.name,
                       .health = app.status.health.status,
                       .sync = app.status.sync,
                       .conditions = app.status.conditions});
  }
  return results;
}

// The applications of the live-state cache's metrics, read from the application informer.
class InformerAppLister : public controller::metrics::ApplicationLister {
 public:
  explicit InformerAppLister(std::shared_ptr<kube::SharedIndexInformer> informer)
      : informer_(std::move(informer)) {}
  // Each call decodes the informer's current objects again, so the result is a snapshot that later
  // updates do not change. The selector is tested on the raw object first, which spares decoding
  // those that do not match; one that matches but cannot be decoded fails the call.
  errors::Result<std::vector<std::shared_ptr<const v1alpha1::Application>>> List(
      const kube::Selector& selector) const override {
    std::vector<std::shared_ptr<const v1alpha1::Application>> apps;
    for (const auto& obj : informer_->GetIndexer()->List()) {
      if (!selector.MatchesObject(*obj)) continue;
      auto app = codec::FromJSONValue<v1alpha1::Application>(*obj);
      if (!app) return std::unexpected(app.error());
      apps.push_back(std::make_shared<const v1alpha1::Application>(std::move(*app)));
    }
    return apps;
  }

 private:
  std::shared_ptr<kube::SharedIndexInformer> informer_;
};

// The values of a refresh that come from flags. The zero timeout is only a starting value: the
// command overwrites it from its own flag, which defaults to one second.
struct ReconcileOptions {
  std::string selector;
  bool server_side_diff = false;
  std::chrono::nanoseconds jq_timeout{0};
};

// Compares every application of `ns` with what the repository server renders for it, in this
// process, grouped by destination server.
errors::Result<std::vector<appReconcileResult>> reconcileApplications(
    const context::Context& ctx, std::shared_ptr<kube::DynamicClient> client, const std::string& ns,
    reposerver::apiclient::Clientset& repo_clientset, const ReconcileOptions& o) {
  // Objects created further down receive raw pointers to the settings manager and the database, so
  // these two are declared first and destroyed after them.
  settings::SettingsManager settings_mgr(ctx, client, ns);
  db::VornDB db(ns, settings_mgr, client);

  auto app_informer = std::make_shared<kube::SharedIndexInformer>(
      kube::NewListWatch(client->Resource(kAppsGVR).Namespace(ns)), std::chrono::hours(1),
      kube::Indexers{{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  auto project_informer = std::make_shared<kube::SharedIndexInformer>(
      kube::NewListWatch(client->Resource(kProjectsGVR).Namespace(ns)), std::chrono::hours(1),
      kube::Indexers{{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  // The informers run until the process ends, as the port forward does.
  for (const auto& informer : {app_informer, project_informer}) {
    // The thread's function holds its own copies of the informer pointer and the context, so both
    // stay valid after this function returns, including on an early error.
    std::thread([informer, ctx] { informer->Run(ctx); }).detach();
  }
  // Nothing may read the informers before their first listing has arrived: a project not yet
  // loaded would look missing below and end the run with an error.
  if (!kube::WaitForCacheSync(ctx, {app_informer.get(), project_informer.get()})) {
    return errors::Fail("failed to sync cache");
  }

  // The metrics server gets this lister as a raw pointer, so the local shared_ptr has to stay in
  // scope for as long as the server is used.
  auto lister = std::make_shared<InformerAppLister>(app_informer);
  // The live-state cache and the state manager both take a pointer to a metrics server, so one is
  // created even for this single run. Its filter accepts every application.
  auto metrics_server = controller::metrics::NewMetricsServer(
      {.address = "",
       .apps = lister.get(),
       .app_filter = [](const v1alpha1::Application&) { return true; },
       .db = &db});
  if (!metrics_server) {
    return std::unexpected(
        errors::Error::Wrap("error starting new metrics server", metrics_server.error()));
  }
  controller::sharding::ClusterSharding sharding;
  // The callback does nothing: the applications are gone through once below, and no later change
  // has to trigger another comparison.
  auto live = controller::cache::NewLiveStateCache(
      &db, app_informer, &settings_mgr, metrics_server->get(),
      [](const std::map<std::string, bool>&, const engine::cache::ObjectRef&) {}, &sharding,
      vorn::NewResourceTracking());
  if (auto st = live->Init(); !st) {
    return std::unexpected(errors::Error::Wrap("error initializing state cache", st.error()));
  }
  // Held in this process's memory, so comparison results cached during the run are gone when the
  // command ends.
  auto state_cache = cache::appstate::NewCache(
      cache::NewCache(std::make_shared<cache::InMemoryCache>(std::chrono::minutes(1))),
      std::chrono::minutes(1));
  std::shared_ptr<const engine::kubectl::Kubectl> kubectl = util::kube::NewKubectl();
  // The manager ties together everything made above and works through raw pointers to much of it,
  // so it must not be kept beyond this function. The callback hands back a cleanup that does
  // nothing.
  auto manager = controller::NewAppStateManager(
      &db, client, &repo_clientset, ns, kubectl,
      [](const std::string&) -> errors::Result<engine::kubectl::CleanupFunc> { return [] {}; },
      &settings_mgr, live.get(), metrics_server->get(), state_cache, std::chrono::seconds(1),
      vorn::NewResourceTracking(), false, std::chrono::nanoseconds(0), o.server_side_diff,
      {.jq_execution_timeout = o.jq_timeout});

  // Listed directly from the API server and not taken from the informer, so that the label
  // selector narrows the list there. The informer still watches all applications of the namespace.
  auto apps = ListNamespacedApps(ctx, *client, ns, o.selector);
  if (!apps) return std::unexpected(apps.error());
  // Puts applications with the same destination server next to each other, so the loop changes
  // cluster once for each. Servers B, A, B become A, B, B: two headings instead of three. The sort
  // is stable, so within a server the listing order stays.
  std::stable_sort(apps->begin(), apps->end(), [](const auto& a, const auto& b) {
    return a.spec.destination.server < b.spec.destination.server;
  });
  auto projects = project_informer->MakeLister({"dovivudu.re", "appprojects"});

  std::vector<appReconcileResult> results;
  std::string current_server;
  for (size_t i = 0; i < apps->size(); ++i) {
    auto& app = (*apps)[i];
    // The cluster is looked up for each application, because the grouping below goes by the server
    // of the resolved cluster and not by the text in the spec. A failure here, as at any later
    // step of the loop, drops the results gathered so far and ends the run.
    auto cluster = vorn::GetDestinationCluster(ctx, app.spec.destination, db);
    if (!cluster) {
      return std::unexpected(
          errors::Error::Wrap("error getting destination cluster", cluster.error()));
    }
    // The test for the first round is needed because `current_server` starts empty: a first
    // cluster whose server was also empty would otherwise get no heading.
    if (i == 0 || cluster->server != current_server) {
      // The previous server's objects are not needed any more: start this one afresh.
      if (i > 0) {
        if (auto cc = live->GetClusterCache(*cluster)) (*cc)->Invalidate();
      }
      current_server = cluster->server;
      std::cout << gofmt::Sprintf("Reconciling apps of %s\n", current_server);
    }
    // Flushed so that the name is visible while its comparison, which can take a while, is still
    // running.
    std::cout << app.metadata.name << "\n" << std::flush;
    auto project_obj = projects.Namespace(ns).Get(app.spec.GetProject());
    if (!project_obj) {
      return std::unexpected(
          errors::Error::Wrap("error getting namespaced project", project_obj.error()));
    }
    auto project = codec::FromJSONValue<v1alpha1::AppProject>(**project_obj);
    if (!project) {
      return std::unexpected(
          errors::Error::Wrap("error getting namespaced project", project.error()));
    }
    // Every source of a multi-source application is compared, each at its own revision: its
    // first source alone would leave the others' resources counted as extra.
    const bool multiple = app.spec.HasMultipleSources();
    // A single source is wrapped in a list of one, so the code below handles both kinds of
    // application in the same way.
    v1alpha1::ApplicationSources sources =
        multiple ? app.spec.GetSources() : v1alpha1::ApplicationSources{app.spec.GetSource()};
    std::vector<std::string> revisions;
    // Keeps `revisions` parallel to `sources`: entry i is the revision of source i. Two sources
    // targeting "main" and "v1.2" give {"main", "v1.2"}, so neither list may be filtered or
    // reordered alone.
    for (const auto& source : sources) revisions.push_back(source.target_revision);
    auto compared =
        manager->CompareAppState(app, *project, revisions, sources, false, false, {}, multiple);
    if (!compared) {
      return std::unexpected(errors::Error::Wrap("error comparing app states", compared.error()));
    }
    // Health and sync are freshly computed, but the conditions are still those stored on the
    // application in the cluster.
    results.push_back({.name = app.metadata.name,
                       .health = (*compared)->health_status,
                       .sync = (*compared)->sync_status,
                       .conditions = app.status.conditions});
  }
  return results;
}

// The repository server of the cluster the connection flags name, through a port forward.
errors::Result<std::string> ForwardRepoServer(const context::Context& ctx,
                                              std::shared_ptr<cli::DeferredClientConfig> config,
                                              kube::DynamicClient& client, const std::string& ns,
                                              const std::string& default_name) {
  std::string name = default_name;
  // The server may be installed under another name, so the service is found by its component label
  // and the name label is read from it. The default name stays when there is no such service or
  // when its label is absent, empty or not a string. A failed listing is an error and does not
  // fall back to the default.
  auto services = client.Resource(kube::kServices)
                      .Namespace(ns)
                      .List(ctx, {.label_selector = "app.kubernetes.io/component=repo-server"});
  if (!services) return std::unexpected(services.error());
  if (auto items = services->find("items");
      items != services->end() && items->is_array() && !items->empty()) {
    // `value` returns a temporary object, whose life the const reference extends to the end of
    // this block; `it` points into it.
    const auto& labels = (*items)[0]["metadata"].value("labels", json::object());
    if (auto it = labels.find("app.kubernetes.io/name");
        it != labels.end() && it->is_string() && !it->get<std::string>().empty()) {
      name = it->get<std::string>();
    }
  }
  // ConfigPortForward gives back a function, called at once with the server's port and a label
  // selector. A name label of "my-repo" selects "app.kubernetes.io/name=my-repo". What returns is
  // the local port, so 40123 becomes "localhost:40123".
  auto port = headless::ConfigPortForward(std::move(config))(kRepoServerPort, ns, "",
                                                             {"app.kubernetes.io/name=" + name});
  if (!port) return std::unexpected(port.error());
  return gofmt::Sprintf("localhost:%d", *port);
}

// Missing sync and an empty list of conditions both become null, never an empty value, which
// matches the hand-written JSON form. The object does not keep the order in which its keys are
// written here; the YAML writer therefore picks them out by name.
json EntryJSON(const appReconcileResult& r) {
  json conditions = nullptr;
  if (!r.conditions.empty()) {
    conditions = json::array();
    for (const auto& c : r.conditions) conditions.push_back(codec::ToJSONValue(c));
  }
  return {{"name", r.name},
          {"health", r.health},
          {"sync", r.sync ? codec::ToJSONValue(*r.sync) : json(nullptr)},
          {"conditions", conditions}};
}

}  // namespace

// Both formats give `applications` the value null for an empty list, which the diff command reads
// back as no applications. Any format other than "json" or "yaml" is an error, and the comparison
// is exact, so "JSON" is refused too.
errors::Result<std::string> reconcileReportText(const std::vector<appReconcileResult>& results,
                                                std::string_view format) {
  if (format == "json") {
    // Written by hand for the fixed key order; nested values are the records' own JSON.
    std::string text = "{\"applications\":";
    if (results.empty()) {
      text += "null";
    } else {
      text += "[";
      for (size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        if (i) text += ",";
        // Strings go through the JSON encoder, which adds the quotes and escapes. An application
        // "guestbook" with health "Healthy", no sync and no conditions gives
        // {"name":"guestbook","health":"Healthy","sync":null,"conditions":null}.
        text += "{\"name\":" + json(r.name).dump() + ",\"health\":" + json(r.health).dump() +
                ",\"sync\":" + (r.sync ? codec::ToJSON(*r.sync) : std::string("null")) +
                ",\"conditions\":";
        if (r.conditions.empty()) {
          text += "null";
        } else {
          text += "[";
          for (size_t k = 0; k < r.conditions.size(); ++k) {
            text += (k ? "," : "") + codec::ToJSON(r.conditions[k]);
          }
          text += "]";
        }
        text += "}";
      }
      text += "]";
    }
    return text + "}";
  }
  if (format == "yaml") {
    // The keys in the order of the JSON form; nested values are written by the YAML encoder.
    if (results.empty()) return std::string("applications: null\n");
    // Returns what follows "key:". A scalar or an empty container stays on the key's line after
    // one space; this relies on the encoder ending its text with a line break, since the next key
    // is appended directly. A filled object or array starts on a new line.
    auto value = [](const json& v) {
      std::string text = yaml::ToYAML(v);
      if (!v.is_structured() || v.empty()) return " " + text;
      std::string out = "\n";
      size_t start = 0;
      // Indents each line by four spaces. For "a: 1\nb: 2\n" the line ends are found at 4 and 9,
      // and `start` then equals the size of 10, so no blank line is added. A last line without a
      // line break is still written, with one added.
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out += "    " + text.substr(start, end - start) + "\n";
        start = end + 1;
      }
      return out;
    };
    std::string text = "applications:\n";
    for (const auto& r : results) {
      json entry = EntryJSON(r);
      // Only the first key carries the dash. The other three are indented by two spaces to line up
      // with it, and nested values sit at four, so the indents here and in `value` must change
      // together.
      text += "- name:" + value(entry["name"]) + "  health:" + value(entry["health"]) +
              "  sync:" + value(entry["sync"]) + "  conditions:" + value(entry["conditions"]);
    }
    return text;
  }
  return errors::Fail(errors::Error(gofmt::Sprintf("format %s is not supported", format)));
}

std::unique_ptr<pcli::Command> NewGenAppSpecCommand() {
  struct Flags {
    cmdutil::AppOptions app_opts;
    std::string app_name;
    std::string file;
    std::vector<std::string> labels;
    std::vector<std::string> annotations;
    std::string output;
    bool inline_ = false;
    bool set_finalizer = false;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "generate-spec APPNAME";
  cmd->short_description = "Generate declarative config for an application";
  cmd->example = cli::Examples(R"(
  # Generate declarative config for a directory app
  vuvedu admin app generate-spec guestbook --repo https://github.com/vorncd/vorncd-example-apps.git --path guestbook --dest-namespace default --dest-server https://kubernetes.default.svc --directory-recurse

  # Generate declarative config for a Jsonnet app
  vuvedu admin app generate-spec jsonnet-guestbook --repo https://github.com/vorncd/vorncd-example-apps.git --path jsonnet-guestbook --dest-namespace default --dest-server https://kubernetes.default.svc --jsonnet-ext-var-str replicas=2

  # Generate declarative config for a Helm app
  vuvedu admin app generate-spec helm-guestbook --repo https://github.com/vorncd/vorncd-example-apps.git --path helm-guestbook --dest-namespace default --dest-server https://kubernetes.default.svc --helm-set replicaCount=2

  # Generate declarative config for a Helm app from a Helm repo
  vuvedu admin app generate-spec nginx-ingress --repo https://charts.helm.sh/stable --helm-chart nginx-ingress --revision 1.24.3 --dest-namespace default --dest-server https://kubernetes.default.svc

  # Generate declarative config for a Kustomize app
  vuvedu admin app generate-spec kustomize-guestbook --repo https://github.com/vorncd/vorncd-example-apps.git --path kustomize-guestbook --dest-namespace default --dest-server https://kubernetes.default.svc --kustomize-image quay.io/vorncd/guestbook:v1.0

  # Generate declarative config for a app using a custom tool:
  vuvedu admin app generate-spec kasane --repo https://github.com/vorncd/vorncd-example-apps.git --path plugins/kasane --dest-namespace default --dest-server https://kubernetes.default.svc --config-management-plugin kasane)");
  // Runs after parsing, when the flags have filled `f`. The code uses each result right after its
  // CheckError without testing it again, relying on that call not to return when there is an
  // error.
  cmd->run = [f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    auto apps = cmdutil::ConstructApps(f->file, f->app_name, f->labels, f->annotations, args,
                                       f->app_opts, c.Flags());
    cli::CheckError(apps);
    // Exactly one named application gets past these two tests: several are an error, while none,
    // or one without a name, prints the help and exits with status 1. The emptiness test has to
    // come before `front()`.
    if (apps->size() > 1) {
      cli::CheckError(
          errors::Error("failed to generate spec, more than one application is not supported"));
    }
    if (apps->empty() || apps->front().metadata.name.empty()) {
      c.Help();
      process::Exit(1);
    }
    auto& app = apps->front();
    // `app create` would refuse it: nothing is written that cannot be created.
    cli::CheckError(vorn::ValidateNameOrServer(app.spec.destination));
    if (f->set_finalizer) app.metadata.finalizers.emplace_back(v1alpha1::kResourcesFinalizerName);
    // The output is requested only after every check on the application, so a refused one does not
    // get as far as the file named for `--inline`.
    auto out = getOutWriter(f->inline_, f->file);
    cli::CheckError(out);
    cli::CheckError(PrintResources(f->output, out->writer(), {codec::ToJSONValue(app)}));
    // Checked as well, because a failure to finish the output would otherwise end as success.
    cli::CheckError(out->Close());
    return {};
  };
  auto& fl = cmd->Flags();
  fl.StringVar(&f->app_name, "name", "",
               "A name for the app, ignored if a file is set (DEPRECATED)");
  fl.StringVarP(&f->file, "file", "f", "", "Filename or URL to Kubernetes manifests for the app");
  fl.StringArrayVarP(&f->labels, "label", "l", {}, "Labels to apply to the app");
  fl.StringArrayVar(&f->annotations, "annotations", {},
                    "Set metadata annotations (e.g. example=value)");
  fl.StringVarP(&f->output, "output", "o", "yaml", "Output format. One of: json|yaml");
  fl.BoolVarP(&f->inline_, "inline", "i", false,
              "If set then generated resource is written back to the file specified in --file "
              "flag");
  fl.BoolVar(&f->set_finalizer, "set-finalizer", false,
             "Sets deletion finalizer on the application, application resources will be cascaded "
             "on deletion");
  // The flag exists: setting its annotation cannot fail.
  (void)fl.SetAnnotation("file", pcli::kBashCompFilenameExt, {"json", "yaml", "yml"});
  // These flags fill `app_opts`, which the run handler passes to ConstructApps; the struct must
  // therefore live as long as the command.
  cmdutil::AddAppFlags(*cmd, f->app_opts);
  return cmd;
}

std::unique_ptr<pcli::Command> NewReconcileCommand(std::shared_ptr<apiclient::ClientOptions> opts) {
  struct Flags {
    std::string repo_server;
    std::string selector;
    std::string output;
    bool refresh = false;
    bool server_side_diff = false;
    std::chrono::nanoseconds jq_timeout{0};
    std::shared_ptr<cli::DeferredClientConfig> client_config;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "get-reconcile-results PATH";
  cmd->short_description =
      "Reconcile all applications and stores reconciliation summary in the specified file.";
  cmd->run = [f, opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // The Kubernetes client here logs nothing of its own, so there is no handler to silence.
    if (args.size() != 1) {
      c.Help();
      process::Exit(1);
    }
    ::setenv("VUVEDU_FAKE_IN_CLUSTER", "true", 1);
    auto rest = f->client_config->ClientConfig();
    cli::CheckError(rest);
    auto ns = f->client_config->Namespace();
    cli::CheckError(ns);
    auto client = kube::DynamicClient::New(*rest);
    cli::CheckError(client);
    std::vector<appReconcileResult> results;
    // Without `--refresh` the stored status is only read, and no repository server is contacted.
    if (!f->refresh) {
      auto apps = ListNamespacedApps(c.Context(), **client, *ns, f->selector);
      cli::CheckError(apps);
      results = getReconcileResults(*apps);
    } else {
      std::string address = f->repo_server;
      // An address given with `--repo-server` is used as it is. The port forward is only tried
      // when there is none, and then needs a reachable repository server in the cluster.
      if (address.empty()) {
        std::cout << "Repo server is not provided, trying to port-forward to vorncd-repo-server "
                     "pod.\n";
        auto forwarded =
            ForwardRepoServer(c.Context(), f->client_config, **client, *ns, opts->repo_server_name);
        cli::CheckError(forwarded);
        address = *forwarded;
      }
      auto repo_clientset = reposerver::apiclient::NewRepoServerClientset(
          address, 60, {.disable_tls = false, .strict_validation = false});
      auto reconciled = reconcileApplications(c.Context(), *client, *ns, *repo_clientset,
                                              {.selector = f->selector,
                                               .server_side_diff = f->server_side_diff,
                                               .jq_timeout = f->jq_timeout});
      cli::CheckError(reconciled);
      results = std::move(*reconciled);
    }
    // The whole text is made before the file is written, so an unsupported format leaves an
    // existing file as it was. The format is looked at only here, after the results have been
    // gathered.
    auto text = reconcileReportText(results, f->output);
    cli::CheckError(text);
    cli::CheckError(config::WriteFileAtomically(args[0], *text, 0644));
    return {};
  };
  auto& fl = cmd->Flags();
  fl.StringVar(&f->repo_server, "repo-server", "", "Repo server address.");
  // The one-letter names `l` and `o` are the flags' full names here: StringVar, unlike the
  // StringVarP used for generate-spec, takes no separate shorthand.
  fl.StringVar(&f->selector, "l", "", "Label selector");
  fl.StringVar(&f->output, "o", "yaml", "Output format (yaml|json)");
  // The repository server address, the server-side diff and the jq timeout are read only when this
  // flag is set; selector and output format count in both cases.
  fl.BoolVar(&f->refresh, "refresh", false, "If set to true then recalculates apps reconciliation");
  fl.BoolVar(&f->server_side_diff, "server-side-diff", false,
             "If set to \"true\" will use server-side diff while comparing resources. Default "
             "(\"false\")");
  fl.DurationVar(&f->jq_timeout, "ignore-normalizer-jq-execution-timeout", std::chrono::seconds(1),
                 "Set ignore normalizer JQ execution timeout");
  // Set after the run handler was created. This works because the handler shares the struct
  // through its pointer and reads the field only when the command runs; a handler holding a copy
  // of the struct would see null.
  f->client_config = cli::AddKubectlFlagsToCmd(*cmd);
  return cmd;
}

// Pairs the entries of two saved summaries by application name and prints one diff for each name
// found in either. Differences do not change the exit status, which is 0 once both files have been
// read.
std::unique_ptr<pcli::Command> NewDiffReconcileResults() {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "diff-reconcile-results PATH1 PATH2";
  cmd->short_description = "Compare results of two reconciliations and print diff.";
  cmd->run = [](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.size() != 2) {
      c.Help();
      process::Exit(1);
    }
    // Turns one summary into a map from application name to entry. A file whose `applications` is
    // absent or null gives an empty map, so everything in the other file shows up as present on
    // one side only.
    auto index = [](const std::string& path) {
      auto doc = config::UnmarshalLocalFile(path);
      cli::CheckError(doc);
      std::map<std::string, json> by_name;
      if (auto apps = doc->find("applications"); apps != doc->end() && apps->is_array()) {
        for (const auto& entry : *apps) {
          // A later entry with the same name replaces the earlier one. Entries that are not
          // objects, or have no name, are all filed under the empty name.
          by_name[entry.is_object() ? entry.value("name", "") : ""] = entry;
        }
      }
      return by_name;
    };
    auto first = index(args[0]);
    auto second = index(args[1]);
    // An empty side means that the summary has no such application; it is handed to the diff as a
    // null pointer.
    struct Pair {
      std::optional<json> first, second;
    };
    std::map<std::string, Pair> pairs;  // sorted by name, byte order
    // Matched names are removed from `second`, leaving there only those the first summary lacks.
    // With a and b in the first and b and c in the second, this loop fills a and b, and the next
    // one adds c with only its second side.
    for (auto& [name, entry] : first) {
      Pair& p = pairs[name];
      p.first = std::move(entry);
      if (auto it = second.find(name); it != second.end()) {
        p.second = std::move(it->second);
        second.erase(it);
      }
    }
    for (auto& [name, entry] : second) pairs[name].second = std::move(entry);
    for (const auto& [name, p] : pairs) {
      // Flushed so that the name is out before anything the diff writes.
      std::cout << name << "\n" << std::flush;
      // The outcome of each diff is only what it prints.
      (void)cli::PrintDiff(name, p.first ? &*p.first : nullptr, p.second ? &*p.second : nullptr);
    }
    return {};
  };
  return cmd;
}

// Only the reconcile command needs the client options: it takes from them the default name of the
// repository server for the port forward.
std::unique_ptr<pcli::Command> NewAppCommand(std::shared_ptr<apiclient::ClientOptions> opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "app";
  cmd->short_description = "Manage applications configuration";
  cmd->example = cli::Examples(R"(
  # Compare results of two reconciliations and print diff
  vuvedu admin app diff-reconcile-results APPNAME [flags]

  # Generate declarative config for an application
  vuvedu admin app generate-spec APPNAME

  # Reconcile all applications and store reconciliation summary in the specified file
  vuvedu admin app get-reconcile-results APPNAME)");
  cmd->run = RunGroup;
  cmd->AddCommand(NewGenAppSpecCommand());
  cmd->AddCommand(NewReconcileCommand(std::move(opts)));
  cmd->AddCommand(NewDiffReconcileResults());
  return cmd;
}

}  // namespace vuvedu::commands::admin
