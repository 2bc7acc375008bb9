/*
 * Builds the command group that inspects and edits the clusters a control plane has stored,
 * working on its Kubernetes objects through a dynamic client and the database layer. The report
 * commands connect, list clusters and applications, work out shards, join in cached cluster info
 * and print a table. The namespace commands share one routine that maps each cluster's server to
 * the namespaces in use there and hands that map to an action, which prints it or updates the
 * clusters. Manifest generation stores the cluster in an in-memory API and reads the resulting
 * Secret back. Inner helpers return errors as values, and the code run by a command turns them
 * into a process exit.
 */
#include "cmd/vuvedu/commands/admin/cluster.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "cmd/util/cluster.h"
#include "cmd/vuvedu/commands/admin/admin.h"
#include "cmd/vuvedu/commands/admin/repo.h"
#include "cmd/vuvedu/commands/admin/resource_print.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "controller/sharding/sharding.h"
#include "engine/pkg/utils/kube/kube.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/codec/codec.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/memory_api.h"
#include "platform/redis/client.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/redis.h"
#include "util/cli/fatal.h"
#include "util/cli/kubectl_flags.h"
#include "util/cli/print.h"
#include "util/clusterauth/clusterauth.h"
#include "util/db/db.h"
#include "util/glob/glob.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/settings/settings.h"
#include "util/tabwriter/tabwriter.h"
#include "util/text/label/label.h"
#include "util/vorn/destination.h"

namespace vuvedu::commands::admin {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace cmdutil = ::vuvedu::cmd::util;
using nlohmann::json;

namespace {

constexpr int kRedisPort = 6379;
// Upper bound on the clusters handed to one RunAllAsync call in loadClusters; 23 clusters are
// taken as batches of 10, 10 and 3.
constexpr int kClusterBatchSize = 10;
const kube::GroupVersionResource kAppsResource{"dovivudu.re", "v1alpha1", "applications"};

// What every command of the group reaches the control plane with.
struct ControlPlane {
  context::Context ctx;
  std::shared_ptr<kube::DynamicClient> client;
  std::string ns;
  // Declared before db, which is built from *settings, so that db is destroyed first. Being on the
  // heap, the manager also keeps its address when the struct is moved out of ConnectOrDie.
  std::unique_ptr<settings::SettingsManager> settings;
  std::unique_ptr<db::VornDB> db;
};

// Ends the command (status 20, or `wrap` around the cause) when the connection cannot be made.
ControlPlane ConnectOrDie(const context::Context& ctx, const cli::DeferredClientConfig& config,
                          std::string_view config_error = "", std::string_view ns_error = "") {
  auto rest = config.ClientConfig();
  // A caller that supplies a wrap text gets the wrapped error and the command ends here. The plain
  // check below is what ends it for callers that left the text empty, and it is what makes *rest
  // valid further down. The namespace is treated in the same two steps.
  if (!rest && !config_error.empty()) {
    cli::CheckError(errors::Error::Wrap(std::string(config_error), rest.error()));
  }
  cli::CheckError(rest);
  auto ns = config.Namespace();
  if (!ns && !ns_error.empty()) {
    cli::CheckError(errors::Error::Wrap(std::string(ns_error), ns.error()));
  }
  cli::CheckError(ns);
  auto client = kube::DynamicClient::New(*rest);
  cli::CheckError(client);
  ControlPlane cp{.ctx = ctx, .client = *client, .ns = *ns};
  // The order matters: the settings manager needs the client and namespace already in cp, and the
  // database needs the settings manager.
  cp.settings = std::make_unique<settings::SettingsManager>(ctx, cp.client, cp.ns);
  cp.db = std::make_unique<db::VornDB>(cp.ns, *cp.settings, cp.client);
  return cp;
}

// Decodes the applications of one namespace. A reply without an "items" array gives an empty
// vector rather than an error, while a single item that cannot be decoded fails the whole call, so
// callers never work on a partial list.
errors::Result<std::vector<v1alpha1::Application>> ListApps(const context::Context& ctx,
                                                            kube::DynamicClient& client,
                                                            const std::string& ns,
                                                            const std::string& selector = "") {
  auto list = client.Resource(kAppsResource).Namespace(ns).List(ctx, {.label_selector = selector});
  if (!list) return std::unexpected(list.error());
  std::vector<v1alpha1::Application> apps;
  if (auto items = list->find("items"); items != list->end() && items->is_array()) {
    apps.reserve(items->size());
    for (const auto& item : *items) {
      auto app = codec::FromJSONValue<v1alpha1::Application>(item);
      if (!app) return std::unexpected(app.error());
      apps.push_back(std::move(*app));
    }
  }
  return apps;
}

// Counts the pods whose name label equals the controller's name. A reply without an items array
// counts as 0; an error is returned just when the list call itself fails.
errors::Result<int> getControllerReplicas(const context::Context& ctx, kube::DynamicClient& client,
                                          const std::string& ns,
                                          const std::string& controller_name) {
  auto pods = client.Resource(kube::kPods)
                  .Namespace(ns)
                  .List(ctx, {.label_selector = "app.kubernetes.io/name=" + controller_name});
  if (!pods) return std::unexpected(pods.error());
  auto items = pods->find("items");
  return items != pods->end() && items->is_array() ? static_cast<int>(items->size()) : 0;
}

// Each application's destination server, resolved once for all clusters; a resolution that
// fails is kept and reported by the first cluster that needs it, as resolving per cluster would.
class ResolvedDestinations {
 public:
  ResolvedDestinations(const context::Context& ctx, const std::vector<v1alpha1::Application>& apps,
                       db::ClusterGetter& clusters) {
    servers_.reserve(apps.size());
    for (const auto& app : apps) {
      auto cluster = vorn::GetDestinationCluster(ctx, app.spec.destination, clusters);
      if (cluster) {
        servers_.emplace_back(std::move(cluster->server));
      } else {
        // The error takes the slot of its application, which keeps servers_[i] lined up with
        // apps[i]. Skipping it would shift each later application onto the wrong server.
        servers_.emplace_back(std::unexpected(cluster.error()));
      }
    }
  }

  // The destination namespaces of the applications on `server`.
  errors::Result<std::vector<std::string>> NamespacesOn(
      const std::string& server, const std::vector<v1alpha1::Application>& apps) const {
    // The set drops duplicates and sorts: applications deploying to "web", "api" and "web" on this
    // server give {"api", "web"}.
    std::set<std::string> namespaces;
    for (size_t i = 0; i < apps.size(); ++i) {
      // Checked before the server is compared, because a failed resolution has no server to
      // compare. One application with a bad destination therefore fails the query for whichever
      // server is asked about. The apps passed in must be the same vector, in the same order, as
      // the constructor saw.
      if (!servers_[i]) {
        return std::unexpected(
            errors::Error::Wrap("error validating application destination", servers_[i].error()));
      }
      if (*servers_[i] == server) namespaces.insert(apps[i].spec.destination.namespace_);
    }
    return std::vector<std::string>(namespaces.begin(), namespaces.end());
  }

 private:
  // Parallel to the constructor's apps vector: entry i is the server of application i, or the
  // error from resolving it.
  std::vector<errors::Result<std::string>> servers_;
};

// What the reports read the cluster info from, with the command's flags.
struct ReportCacheOptions {
  bool port_forward_redis = true;
  cache::appstate::CacheFactory cache_factory;
  std::shared_ptr<cli::DeferredClientConfig> client_config;
  // Borrowed, not owned. It must be set and stay alive while ReportCache runs with
  // port_forward_redis on; with forwarding off it is not read.
  const apiclient::ClientOptions* client_options = nullptr;
};

// The app-state cache behind the reports: the service's Redis through a forward opened with the
// command's connection, or what the cache flags name.
errors::Result<std::shared_ptr<cache::appstate::Cache>> ReportCache(const context::Context& ctx,
                                                                    const ControlPlane& cp,
                                                                    const ReportCacheOptions& o) {
  // Without forwarding, the cache flags alone decide the connection, and neither client_options
  // nor client_config is touched.
  if (!o.port_forward_redis) return o.cache_factory();
  const auto& opts = *o.client_options;
  // ConfigPortForward returns a function, which is called at once with the Redis port, the
  // namespace and two label selectors, the HA proxy's ahead of plain Redis. The result is the
  // local port that the address below is built from.
  auto port = headless::ConfigPortForward(o.client_config)(
      kRedisPort, cp.ns, "",
      {"app.kubernetes.io/name=" + opts.redis_ha_proxy_name,
       "app.kubernetes.io/name=" + opts.redis_name});
  if (!port) return std::unexpected(port.error());
  platform::redis::Options redis_options;
  redis_options.addr = gofmt::Sprintf("localhost:%d", *port);
  // A failure here is logged and the client is still built, so a Redis that asks for no password
  // stays usable. If one was needed, the trouble shows up later, when the cache is read.
  if (auto st =
          headless::SetOptionalRedisPasswordFromKubeConfig(ctx, *cp.client, cp.ns, redis_options);
      !st) {
    log::Warnf("Failed to fetch & set redis password for namespace %s: %v", cp.ns,
               st.error().message());
  }
  auto compression = cache::CompressionTypeFromString(opts.redis_compression);
  if (!compression) return std::unexpected(compression.error());
  auto client = cache::NewRedisCache(std::make_shared<platform::redis::Client>(redis_options),
                                     std::chrono::hours(1), *compression);
  return cache::appstate::NewCache(cache::NewCache(client), std::chrono::hours(1));
}

// The flags `shards` and `stats` share, and the run of both.
struct ReportFlags {
  // -1 means no filter, which leaves 0 free to name the first shard.
  int shard = -1;
  // 0 means that RunReport counts the controller pods itself, so passing --replicas=0 is the same
  // as leaving the flag out.
  int replicas = 0;
  std::string sharding_method;
  bool port_forward_redis = true;
  cache::appstate::CacheFactory cache_factory;
  std::shared_ptr<cli::DeferredClientConfig> client_config;
};

// The flag set keeps raw pointers into the returned struct. The command's run closure must capture
// the shared_ptr, as both callers do, or parsing would write to freed memory.
std::shared_ptr<ReportFlags> AddReportFlags(pcli::Command& cmd) {
  auto f = std::make_shared<ReportFlags>();
  auto& fl = cmd.Flags();
  fl.IntVar(&f->shard, "shard", -1, "Cluster shard filter");
  fl.IntVar(&f->replicas, "replicas", 0,
            "Application controller replicas count. Inferred from number of running controller "
            "pods if not specified");
  fl.StringVar(&f->sharding_method, "sharding-method", "legacy",
               "Sharding method. Defaults: legacy. Supported sharding methods are : [legacy, "
               "round-robin, consistent-hashing] ");
  fl.BoolVar(&f->port_forward_redis, "port-forward-redis", true,
             "Automatically port-forward ha proxy redis from current namespace?");
  f->client_config = cli::AddKubectlFlagsToCmd(cmd);
  f->cache_factory = cache::appstate::AddCacheFlagsToCmd(cmd);
  return f;
}

// Loads the clusters for a report; nullopt when `shards` has no replicas to report on.
std::optional<std::vector<ClusterWithInfo>> RunReport(const context::Context& ctx,
                                                      const ReportFlags& f,
                                                      const apiclient::ClientOptions& opts,
                                                      bool need_replicas) {
  log::SetLevel(log::Level::kWarn);
  auto cp = ConnectOrDie(ctx, *f.client_config);
  int replicas = f.replicas;
  // A replica count given on the command line skips the pod query altogether.
  if (replicas == 0) {
    auto counted = getControllerReplicas(ctx, *cp.client, cp.ns, opts.app_controller_name);
    cli::CheckError(counted);
    replicas = *counted;
  }
  // The two reports part here. `shards` stops before any cluster is loaded, whereas `stats` goes
  // on with 0 replicas and loadClusters then assigns no shards.
  if (need_replicas && replicas == 0) return std::nullopt;
  const ReportCacheOptions cache_options{.port_forward_redis = f.port_forward_redis,
                                         .cache_factory = f.cache_factory,
                                         .client_config = f.client_config,
                                         .client_options = &opts};
  // The cache is passed as a callback so that loadClusters decides when to open it. The closure
  // refers to cp and cache_options on this stack frame, which is sound because loadClusters calls
  // it before returning and does not keep it.
  auto clusters = loadClusters(
      ctx, *cp.db, *cp.client, cp.ns,
      {.replicas = replicas, .sharding_method = f.sharding_method, .shard = f.shard, .cache = [&] {
         return ReportCache(ctx, cp, cache_options);
       }});
  cli::CheckError(clusters);
  return std::move(*clusters);
}

// Server URL -> the namespaces applications use there.
using NamespaceMap = std::map<std::string, std::vector<std::string>>;
using NamespacesAction =
    std::function<errors::Status(ControlPlane& cp, const NamespaceMap& namespaces)>;

// Builds the complete server-to-namespaces map before the action runs, so a failure to list or to
// resolve leaves the action uncalled and no cluster changed. Errors are returned, except for those
// of the connection, which end the process inside ConnectOrDie.
errors::Status runClusterNamespacesCommand(const context::Context& ctx,
                                           const cli::DeferredClientConfig& config,
                                           const NamespacesAction& action) {
  auto cp = ConnectOrDie(ctx, config, "error while creating client config",
                         "error while getting namespace from client config");
  auto clusters = cp.db->ListClusters(ctx);
  if (!clusters)
    return errors::Fail(errors::Error::Wrap("error listing clusters", clusters.error()));
  auto apps = ListApps(ctx, *cp.client, cp.ns);
  if (!apps) return errors::Fail(errors::Error::Wrap("error listing application", apps.error()));
  NamespaceMap map;
  for (const auto& cluster : clusters->items) {
    std::set<std::string> namespaces;
    for (const auto& app : *apps) {
      auto dest = vorn::GetDestinationCluster(ctx, app.spec.destination, *cp.db);
      // One unresolvable destination fails the whole command, even when the application has
      // nothing to do with the cluster at hand: until it resolves, there is no telling where it
      // belongs.
      if (!dest) {
        return errors::Fail(
            errors::Error::Wrap("error validating application destination", dest.error()));
      }
      if (dest->server != cluster.server) continue;
      // The namespaces of the resources actually tracked take precedence over the declared
      // destination. An application aimed at "web" whose status lists resources in "a" and "b"
      // adds "a" and "b" but not "web"; with no resources listed yet, it adds "web".
      if (app.status.resources.empty()) {
        namespaces.insert(app.spec.destination.namespace_);
      } else {
        for (const auto& res : app.status.resources) {
          // Cluster-scoped resources carry no namespace and would otherwise add an empty name to
          // the list.
          if (!res.namespace_.empty()) namespaces.insert(res.namespace_);
        }
      }
    }
    // Every listed cluster gets an entry, even one no application uses, whose list is then empty.
    // Actions have to expect that: the namespaces table prints such a cluster, and enabling
    // namespaced mode skips it.
    map[cluster.server] = std::vector<std::string>(namespaces.begin(), namespaces.end());
  }
  return action(cp, map);
}

// Renders a list as "[a b c]", separated by spaces, and an empty one as "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? " " : "") + items[i];
  return text + "]";
}

// Shared frame of the enable and disable commands. It takes the pattern from the first argument,
// connects, builds the namespace map and runs the action that make_action returns. Since
// make_action is called inside run, after parsing, its actions see the final flag values.
std::unique_ptr<pcli::Command> NamespacedModeCommand(
    const std::string& use, const std::string& short_description,
    std::function<void(pcli::FlagSet&)> add_flags,
    std::function<NamespacesAction(const std::string& pattern)> make_action) {
  // A pointer to a pointer, because the run closure is created before AddKubectlFlagsToCmd yields
  // the config. The closure copies the outer pointer, and the inner one is filled in below;
  // capturing the inner pointer directly would freeze it at null.
  auto client_config = std::make_shared<std::shared_ptr<cli::DeferredClientConfig>>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = use;
  cmd->short_description = short_description;
  cmd->run = [client_config, make_action](pcli::Command& c,
                                          const pcli::Args& args) -> errors::Status {
    if (args.empty()) {
      c.Help();
      process::Exit(1);
    }
    log::SetLevel(log::Level::kWarn);
    // An error from the map or the action ends the process here, so the success return below is
    // reached just when everything went through.
    cli::CheckError(
        runClusterNamespacesCommand(c.Context(), **client_config, make_action(args[0])));
    return {};
  };
  add_flags(cmd->Flags());
  *client_config = cli::AddKubectlFlagsToCmd(*cmd);
  return cmd;
}

// Stands where the user fills in the token of a cluster whose manifest was generated without one.
constexpr char kPlaceholderBearerToken[] = "REPLACE-WITH-THE-CLUSTER-BEARER-TOKEN";
// The settings manager needs a server key; the offline API never signs anything with it.
constexpr char kPlaceholderServerKey[] = "offline-spec-generation";

// An in-memory API holding only what the settings manager needs: the settings config map and
// secret, both labelled as the manager selects them.
std::shared_ptr<kube::MemoryApi> OfflineApi() {
  auto api = kube::MemoryApi::New();
  // The JSON library reads a list made up of string-keyed pairs as an object, so this is {label:
  // value} and not a nested array.
  const json labels = {{settings::kPartOfLabel, settings::kPartOfValue}};
  api->Create({{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata",
                {{"name", settings::kConfigMapName},
                 {"namespace", kOfflineNamespace},
                 {"labels", labels}}}});
  api->Create({{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"metadata",
                {{"name", "vuvedu-secret"}, {"namespace", kOfflineNamespace}, {"labels", labels}}},
               {"stringData", {{"server.secretkey", kPlaceholderServerKey}}}});
  return api;
}

std::optional<std::map<std::string, std::string>> ParseLabelsOrDie(
    const pcli::Command& cmd, std::string_view flag, const std::vector<std::string>& values) {
  std::optional<std::vector<std::string>> given;
  // Whether the flag was given decides, not whether the list is empty: an absent flag reaches the
  // parser as nullopt, a given one as its values. This lets the parser tell "no labels asked for"
  // from "labels asked for".
  if (cmd.Flags().Changed(flag)) given = values;
  auto parsed = label::Parse(given);
  cli::CheckError(parsed);
  return *parsed;
}

}  // namespace

// Joins four sources into one record per cluster: the stored clusters, the applications, the shard
// distribution and the cached cluster info. The result keeps the order of ListClusters, minus the
// clusters the shard filter leaves out. The first error ends the call and no partial result is
// returned.
errors::Result<std::vector<ClusterWithInfo>> loadClusters(const context::Context& ctx,
                                                          db::VornDB& db,
                                                          kube::DynamicClient& client,
                                                          const std::string& ns,
                                                          const LoadClustersOptions& o) {
  auto clusters = db.ListClusters(ctx);
  if (!clusters) return std::unexpected(clusters.error());
  auto apps = ListApps(ctx, client, ns);
  if (!apps) return std::unexpected(apps.error());

  auto sharding =
      controller::sharding::NewClusterSharding(&db, o.shard, o.replicas, o.sharding_method);
  // Init has to come before GetDistribution, since it supplies the clusters and applications that
  // the distribution is worked out from.
  sharding->Init(clusters->items, *apps);
  const auto distribution = sharding->GetDistribution();

  // Opened after the listings have succeeded, so a failed listing does not first set up a Redis
  // port-forward.
  auto state = o.cache();
  if (!state) return std::unexpected(state.error());

  // Resolved once, ahead of the batches; the tasks below then just read it.
  const ResolvedDestinations destinations(ctx, *apps, db);
  const auto& items = clusters->items;
  // One slot per cluster, indexed as items is. A task writes its own slot and no other, so tasks
  // need no lock between them and the order does not depend on which finishes first. A slot left
  // empty marks a cluster the filter dropped.
  std::vector<std::optional<ClusterWithInfo>> slots(items.size());
  for (size_t start = 0; start < items.size(); start += kClusterBatchSize) {
    // The last batch may be short: with 23 clusters, start = 20 gives min(3, 10) = 3. Without the
    // cap, start + k would run past the end of items.
    const int count = static_cast<int>(std::min(items.size() - start, size_t{kClusterBatchSize}));
    auto st = engine::kubectl::RunAllAsync(count, [&](int k) -> errors::Status {
      const size_t i = start + k;
      ClusterWithInfo entry{.cluster = items[i]};
      // With 0 replicas there is no distribution to consult, and entry.shard keeps its initial
      // value. Otherwise a server missing from the distribution is reported under shard 0.
      if (o.replicas > 0) {
        auto it = distribution.find(entry.cluster.server);
        entry.shard = it == distribution.end() ? 0 : it->second;
        // Replaces the shard stored with the cluster by the computed one, in this copy alone;
        // nothing is written back.
        entry.cluster.shard = entry.shard;
        log::Infof("Cluster with uid: %s will be processed by shard %d", entry.cluster.id,
                   entry.shard);
      }
      // Has to follow the shard assignment it tests. Leaving before the namespace and cache
      // lookups spares that work for filtered clusters, and a bad application destination is not
      // reported if no cluster gets past this line.
      if (o.shard != -1 && o.shard != entry.shard) return {};
      auto namespaces = destinations.NamespacesOn(entry.cluster.server, *apps);
      if (!namespaces) return std::unexpected(namespaces.error());
      entry.namespaces = std::move(*namespaces);
      // What the controller cached, or nothing: the local cluster's record carries a
      // "Successful" of its own making, which says nothing of the cluster's state.
      v1alpha1::ClusterInfo info;
      // A failed lookup resets the whole record, so whatever may have been filled in before the
      // failure is dropped and the report shows default values.
      if (!(*state)->GetClusterInfo(entry.cluster.server, &info)) info = {};
      entry.cluster.info = std::move(info);
      slots[i] = std::move(entry);
      return {};
    });
    // Stops at the first failing batch; later batches are not started.
    if (!st) return std::unexpected(st.error());
  }
  std::vector<ClusterWithInfo> result;
  for (auto& slot : slots) {
    if (slot) result.push_back(std::move(*slot));
  }
  return result;
}

// Adds up the resource counts per shard and prints each as a share of the average shard, not of
// the total. Shards with 30 and 10 resources average 20 and print as 150% and 50%, so 100% means
// an evenly loaded shard. A shard with no cluster in the input has no row and does not enter the
// average.
void printStatsSummary(const std::vector<ClusterWithInfo>& clusters, std::ostream& out) {
  std::map<int, int64_t> per_shard;
  int64_t total = 0;
  for (const auto& c : clusters) {
    per_shard[c.shard] += c.cluster.info.cache_info.resources_count;
    total += c.cluster.info.cache_info.resources_count;
  }
  // Whole-number division: 7 resources on 2 shards average 3, so counts of 4 and 3 print as 133%
  // and 100%. The empty case is split off to avoid dividing by zero.
  const int64_t avg = per_shard.empty() ? 0 : total / static_cast<int64_t>(per_shard.size());
  // Fewer resources than shards make the whole-number average 0: the shares are then taken of
  // the exact average, and with nothing counted at all every shard holds 0%, not NaN.
  const double base = avg > 0 ? static_cast<double>(avg)
                      : per_shard.empty()
                          ? 0
                          : static_cast<double>(total) / static_cast<double>(per_shard.size());
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  w.Printf("SHARD\tRESOURCES COUNT\n");
  for (const auto& [shard, count] : per_shard) {
    const double percent = base > 0 ? static_cast<double>(count) / base * 100 : 0;
    w.Printf("%d\t%s\n", shard, gofmt::Sprintf("%d (%.0f%%)", count, percent));
  }
  w.Flush();
}

// Takes its argument by value because it sorts it. Shortest names come first and the stable sort
// keeps names of equal length in the caller's order. Up to four names are printed in full;
// "default", "a", "kube-system", "bb" and "monitoring" become "a,bb,default,monitoring (total 5)".
std::string FormatClusterNamespaces(std::vector<std::string> namespaces) {
  std::stable_sort(namespaces.begin(), namespaces.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  // Joins the first n names; n must not exceed the number of namespaces, which both calls below
  // ensure.
  auto join = [&](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + namespaces[i];
    return text;
  };
  if (namespaces.size() <= 4) return join(namespaces.size());
  return gofmt::Sprintf("%s (total %d)", join(4), namespaces.size());
}

std::unique_ptr<pcli::Command> NewClusterShardsCommand(
    std::shared_ptr<apiclient::ClientOptions> opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "shards";
  cmd->short_description =
      "Print information about each controller shard and the estimated portion of Kubernetes "
      "resources it is responsible for.";
  auto f = AddReportFlags(*cmd);
  cmd->run = [f, opts](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto clusters = RunReport(c.Context(), *f, *opts, /*need_replicas=*/true);
    // No replicas and no clusters after filtering are treated alike: nothing is printed, not even
    // the header, and the command succeeds.
    if (clusters && !clusters->empty()) printStatsSummary(*clusters, std::cout);
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewClusterStatsCommand(
    std::shared_ptr<apiclient::ClientOptions> opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "stats";
  cmd->short_description = "Prints information cluster statistics and inferred shard number";
  cmd->example = cli::Examples(R"(
  #Display stats and shards for clusters
  vuvedu admin cluster stats

  #Display Cluster Statistics for a Specific Shard
  vuvedu admin cluster stats --shard=1)");
  auto f = AddReportFlags(*cmd);
  cmd->run = [f, opts](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto clusters = RunReport(c.Context(), *f, *opts, /*need_replicas=*/false);
    tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
    w.Printf("SERVER\tSHARD\tCONNECTION\tNAMESPACES COUNT\tAPPS COUNT\tRESOURCES COUNT\n");
    // Dereferencing is sound because RunReport returns nullopt just when need_replicas is true,
    // and this command passes false. With no clusters, the header still appears on its own.
    for (const auto& e : *clusters) {
      const auto& info = e.cluster.info;
      w.Printf("%s\t%d\t%s\t%d\t%d\t%d\n", e.cluster.server, e.shard, info.connection_state.status,
               e.namespaces.size(), info.applications_count, info.cache_info.resources_count);
    }
    w.Flush();
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewClusterNamespacesCommand() {
  auto client_config = std::make_shared<std::shared_ptr<cli::DeferredClientConfig>>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "namespaces";
  cmd->short_description = "Print information namespaces which Vorn CD manages in each cluster.";
  cmd->run = [client_config](pcli::Command& c, const pcli::Args&) -> errors::Status {
    log::SetLevel(log::Level::kWarn);
    cli::CheckError(runClusterNamespacesCommand(
        c.Context(), **client_config, [](ControlPlane&, const NamespaceMap& map) -> errors::Status {
          tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
          w.Printf("CLUSTER\tNAMESPACES\n");
          // The map is ordered by server URL, so the rows come out sorted whatever order the
          // clusters were listed in.
          for (const auto& [server, namespaces] : map) {
            w.Printf("%s\t%s\n", server, FormatClusterNamespaces(namespaces));
          }
          w.Flush();
          return {};
        }));
    return {};
  };
  *client_config = cli::AddKubectlFlagsToCmd(*cmd);
  // Both subcommands register kubectl flags and hold a client config of their own, separate from
  // the one this command uses.
  cmd->AddCommand(NewClusterEnableNamespacedMode());
  cmd->AddCommand(NewClusterDisableNamespacedMode());
  return cmd;
}

std::unique_ptr<pcli::Command> NewClusterEnableNamespacedMode() {
  struct Flags {
    // On unless switched off: a plain run prints the planned changes and writes nothing.
    bool dry_run = true;
    bool cluster_resources = false;
    // Acts as an upper limit, so the default of 0 selects no cluster at all: a non-empty list
    // always exceeds it. With 5, a cluster using 5 namespaces is changed and one using 6 is
    // skipped.
    int max_namespace_count = 0;
  };
  auto f = std::make_shared<Flags>();
  return NamespacedModeCommand(
      "enable-namespaced-mode PATTERN",
      "Enable namespaced mode for clusters which name matches to the specified pattern.",
      [f](pcli::FlagSet& fl) {
        fl.BoolVar(&f->dry_run, "dry-run", true, "Print what will be performed");
        fl.BoolVar(&f->cluster_resources, "cluster-resources", false,
                   "Indicates if cluster level resources should be managed.");
        fl.IntVar(&f->max_namespace_count, "max-namespace-count", 0,
                  "Max number of namespaces that cluster should managed managed namespaces is "
                  "less or equal to specified count");
      },
      [f](const std::string& pattern) -> NamespacesAction {
        return [f, pattern](ControlPlane& cp, const NamespaceMap& map) -> errors::Status {
          const auto& ctx = cp.ctx;
          for (const auto& [server, namespaces] : map) {
            // The three tests are alternatives for skipping. An empty list must not get through,
            // since storing it would leave the cluster without namespace restriction, the state
            // the disable command produces. The pattern is matched against the server URL, which
            // is the map's key, not against a display name.
            if (namespaces.empty() ||
                static_cast<int>(namespaces.size()) > f->max_namespace_count ||
                !glob::Match(pattern, server)) {
              continue;
            }
            auto cluster = cp.db->GetCluster(ctx, server);
            if (!cluster) {
              return errors::Fail(
                  errors::Error::Wrap("error getting cluster from server", cluster.error()));
            }
            // Replaces the stored list instead of merging with it, so namespaces that no
            // application uses any more drop out. Until UpdateCluster runs, the change exists in
            // this copy alone.
            cluster->namespaces = namespaces;
            cluster->cluster_resources = f->cluster_resources;
            std::cout << gofmt::Sprintf("Setting cluster %s namespaces to %s...", server,
                                        ListText(namespaces));
            if (f->dry_run) {
              std::cout << "done (dry run)\n";
              continue;
            }
            // Clusters are updated one by one with no rollback: if the third fails, the first two
            // stay changed and the rest are untouched. The progress line of the failing one then
            // lacks its "done".
            if (auto updated = cp.db->UpdateCluster(ctx, *cluster); !updated) {
              return errors::Fail(errors::Error::Wrap("error updating cluster", updated.error()));
            }
            std::cout << "done\n";
          }
          return {};
        };
      });
}

// Counterpart of the enabling command: it clears the namespace list of matching clusters and
// leaves their cluster_resources setting as it is. There is no limit on the namespace count, and
// the map is used for its server URLs alone.
std::unique_ptr<pcli::Command> NewClusterDisableNamespacedMode() {
  auto dry_run = std::make_shared<bool>(true);
  return NamespacedModeCommand(
      "disable-namespaced-mode PATTERN",
      "Disable namespaced mode for clusters which name matches to the specified pattern.",
      [dry_run](pcli::FlagSet& fl) {
        fl.BoolVar(dry_run.get(), "dry-run", true, "Print what will be performed");
      },
      [dry_run](const std::string& pattern) -> NamespacesAction {
        return [dry_run, pattern](ControlPlane& cp, const NamespaceMap& map) -> errors::Status {
          const auto& ctx = cp.ctx;
          for (const auto& [server, namespaces] : map) {
            if (!glob::Match(pattern, server)) continue;
            auto cluster = cp.db->GetCluster(ctx, server);
            if (!cluster) {
              return errors::Fail(
                  errors::Error::Wrap("error getting cluster from server", cluster.error()));
            }
            // A cluster with no namespace list is not in namespaced mode, so it is passed over
            // without a message or a write.
            if (cluster->namespaces.empty()) continue;
            cluster->namespaces.clear();
            std::cout << gofmt::Sprintf("Disabling namespaced mode for cluster %s...", server);
            if (*dry_run) {
              std::cout << "done (dry run)\n";
              continue;
            }
            if (auto updated = cp.db->UpdateCluster(ctx, *cluster); !updated) {
              return errors::Fail(errors::Error::Wrap("error updating cluster", updated.error()));
            }
            std::cout << "done\n";
          }
          return {};
        };
      });
}

std::unique_ptr<pcli::Command> NewClusterConfig() {
  auto client_config = std::make_shared<std::shared_ptr<cli::DeferredClientConfig>>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "kubeconfig CLUSTER_URL OUTPUT_PATH";
  cmd->short_description = "Generates kubeconfig for the specified cluster";
  cmd->disable_auto_gen_tag = true;
  cmd->example = cli::Examples(R"(
  # Write a kubeconfig that reaches the stored cluster of this server URL
  vuvedu admin cluster kubeconfig https://cluster.example.com:6443 ./cluster.kubeconfig

  # The same for the cluster the service runs in, reading the control plane of another context
  vuvedu admin cluster kubeconfig https://kubernetes.default.svc ./in-cluster.kubeconfig --context admin)");
  cmd->run = [client_config](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // Both arguments are required and extras are refused, before any connection is made.
    if (args.size() != 2) {
      c.Help();
      process::Exit(1);
    }
    auto cp = ConnectOrDie(c.Context(), **client_config);
    auto cluster = cp.db->GetCluster(c.Context(), args[0]);
    cli::CheckError(cluster);
    // The stored cluster is turned into connection settings in two steps, each checked before its
    // result is used, so the output file is not written from a config that failed to convert. The
    // control plane's namespace is passed along to the writer.
    auto raw = cluster->RawRestConfig();
    cli::CheckError(raw);
    auto rest = v1alpha1::KubeRestConfig(*raw);
    cli::CheckError(rest);
    cli::CheckError(engine::kube::WriteKubeConfig(*rest, cp.ns, args[1]));
    return {};
  };
  *client_config = cli::AddKubectlFlagsToCmd(*cmd);
  return cmd;
}

std::unique_ptr<pcli::Command> NewGenClusterConfigCommand(
    std::shared_ptr<kube::LoadingRules> rules) {
  struct Flags {
    cmdutil::ClusterOptions cluster;
    std::string bearer_token;
    bool generate_token = false;
    std::string output;
    std::vector<std::string> labels;
    std::vector<std::string> annotations;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "generate-spec CONTEXT";
  cmd->short_description = "Generate declarative config for a cluster";
  cmd->run = [f, rules](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    log::SetLevel(log::Level::kWarn);
    auto& o = f->cluster;
    if (args.empty()) {
      log::Error("Choose a context name from:");
      cmdutil::PrintKubeContexts(*rules);
      process::Exit(1);
    }
    auto raw = kube::ClientConfig(*rules, {}).RawConfig();
    cli::CheckError(raw);
    const std::string& context_name = args[0];
    // Tested by hand so that the user gets a message with the context's name and not an error from
    // building the connection.
    if (!raw->contexts.contains(context_name)) {
      cli::Fatal(1, gofmt::Sprintf("Context %s does not exist in kubeconfig", context_name));
    }
    if (o.in_cluster && !o.cluster_endpoint.empty()) {
      cli::Fatal(1, "Can only use one of --in-cluster or --cluster-endpoint");
    }
    kube::ConfigOverrides overrides;
    // Without this override the settings would come from the kubeconfig's own current context and
    // not from the one named on the command line.
    overrides.current_context = context_name;
    auto rest = kube::RestConfigFromKubeConfig(*raw, overrides);
    cli::CheckError(rest);

    auto api = OfflineApi();
    std::string bearer_token;
    std::optional<v1alpha1::AWSAuthConfig> aws;
    std::optional<v1alpha1::ExecProviderConfig> exec;
    // One way of authenticating is chosen, in this order: AWS, exec provider, generated token,
    // given token. With the first two, bearer_token stays empty and the token flags have no
    // effect. With none of the four, the placeholder is written for the user to replace.
    if (!o.aws_cluster_name.empty()) {
      aws = v1alpha1::AWSAuthConfig{
          .cluster_name = o.aws_cluster_name, .role_arn = o.aws_role_arn, .profile = o.aws_profile};
    } else if (!o.exec_provider_command.empty()) {
      exec = v1alpha1::ExecProviderConfig{.command = o.exec_provider_command,
                                          .args = o.exec_provider_args,
                                          .env = o.exec_provider_env,
                                          .api_version = o.exec_provider_api_version,
                                          .install_hint = o.exec_provider_install_hint};
    } else if (f->generate_token) {
      // The one branch that builds a client for the real cluster, since the token has to be
      // fetched from there; the in-memory API serves the rest of the command.
      auto client = kube::DynamicClient::New(*rest);
      cli::CheckError(client);
      auto token = clusterauth::GetServiceAccountBearerToken(
          **client, o.system_namespace, o.service_account, std::chrono::seconds(30));
      cli::CheckError(token);
      bearer_token = *token;
    } else {
      bearer_token = f->bearer_token.empty() ? kPlaceholderBearerToken : f->bearer_token;
    }
    auto labels = ParseLabelsOrDie(c, "label", f->labels);
    auto annotations = ParseLabelsOrDie(c, "annotation", f->annotations);

    auto cluster = cmdutil::NewCluster(o.name.empty() ? context_name : o.name, o.namespaces,
                                       o.cluster_resources, *rest, bearer_token, aws, exec, labels,
                                       annotations);
    // Must happen before the cluster is stored, because the Secret's name is derived from
    // cluster.server further down.
    if (o.InClusterEndpoint()) {
      cluster.server = std::string(v1alpha1::kKubernetesInternalAPIServerAddr);
    }
    if (o.cluster_endpoint == "kube-public") {
      log::Warn(
          "kube-public cluster endpoints are not supported. Falling back to the endpoint listed "
          "in the kubconfig context.");
    }
    // 0 is a valid shard, so a negative value is what stands for "not given" and leaves the field
    // unset by this line.
    if (o.shard >= 0) cluster.shard = o.shard;
    // Applied as `cluster add` applies them, so that the stored record holds what the flags say.
    if (!o.project.empty()) cluster.project = o.project;
    if (o.disable_compression) cluster.config.disable_compression = true;

    auto client = api->Client();
    settings::SettingsManager manager(c.Context(), client, kOfflineNamespace);
    db::VornDB storage(kOfflineNamespace, manager, client);
    // Storing the cluster and reading it back lets the database layer itself encode the Secret, so
    // the printed manifest has the form the control plane stores.
    cli::CheckError(storage.CreateCluster(c.Context(), cluster));
    // Computed from the same server URL the cluster was just stored with; changing cluster.server
    // between the two calls would make the lookup miss.
    auto name = db::URIToSecretName("cluster", cluster.server);
    cli::CheckError(name);
    auto secret =
        client->Resource(kube::kSecrets).Namespace(kOfflineNamespace).Get(c.Context(), *name);
    cli::CheckError(secret);
    removeServerMetadata(*secret);
    cli::CheckError(PrintResources(f->output, std::cout, {std::move(*secret)}));
    return {};
  };
  // The current path doubles as the default, so registering the flag does not wipe one set
  // earlier. The run closure shares the rules object and reads it after parsing, which is how the
  // flag takes effect.
  cmd->PersistentFlags().StringVar(&rules->explicit_path, "kubeconfig", rules->explicit_path,
                                   "use a particular kubeconfig file");
  auto& fl = cmd->Flags();
  fl.StringVar(&f->bearer_token, "bearer-token", "",
               "Authentication token that should be used to access K8S API server");
  fl.BoolVar(&f->generate_token, "generate-bearer-token", false,
             "Generate authentication token that should be used to access K8S API server");
  fl.StringVar(&f->cluster.service_account, "service-account",
               std::string(clusterauth::kManagerServiceAccount),
               gofmt::Sprintf("System namespace service account to use for kubernetes resource "
                              "management. If not set then default %q SA will be used",
                              clusterauth::kManagerServiceAccount));
  fl.StringVar(&f->cluster.system_namespace, "system-namespace",
               std::string(clusterauth::kDefaultSystemNamespace), "Use different system namespace");
  fl.StringVarP(&f->output, "output", "o", "yaml", "Output format. One of: json|yaml");
  fl.StringArrayVar(&f->labels, "label", {}, "Set metadata labels (e.g. --label key=value)");
  fl.StringArrayVar(&f->annotations, "annotation", {},
                    "Set metadata annotations (e.g. --annotation key=value)");
  // Binds the remaining cluster flags to f->cluster, which lives as long as the run closure that
  // holds f.
  cmdutil::AddClusterFlags(*cmd, f->cluster);
  return cmd;
}

std::unique_ptr<pcli::Command> NewClusterCommand(std::shared_ptr<apiclient::ClientOptions> opts,
                                                 std::shared_ptr<kube::LoadingRules> rules) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "cluster";
  cmd->short_description = "Manage clusters configuration";
  cmd->example = cli::Examples(R"(
  #Generate declarative config for a cluster
  vuvedu admin cluster generate-spec my-cluster -o yaml

  #Write a kubeconfig for the stored cluster of a server URL
  vuvedu admin cluster kubeconfig https://my-cluster.example.com ./my-cluster.kubeconfig

  #Print information namespaces which Vorn CD manages in each cluster
  vuvedu admin cluster namespaces)");
  cmd->run = RunGroup;
  cmd->AddCommand(NewClusterConfig());
  // The rules are moved because this is their last use here, while opts is copied into both report
  // commands.
  cmd->AddCommand(NewGenClusterConfigCommand(std::move(rules)));
  cmd->AddCommand(NewClusterStatsCommand(opts));
  cmd->AddCommand(NewClusterShardsCommand(opts));
  cmd->AddCommand(NewClusterNamespacesCommand());
  return cmd;
}

}  // namespace vuvedu::commands::admin
