/*
 * Turns applications and clusters into gauge samples when the metrics are scraped. The application
 * collector lists its store on each scrape and derives the label values on the spot. The cluster
 * collector instead has a background thread that joins cache information with the stored clusters
 * by server address and swaps the result in under a lock, while a scrape only copies that
 * snapshot. Optional descriptors exist only when names were configured, and their presence decides
 * whether the matching samples are made. Label values are given by position, so they must follow
 * the order of the descriptor's names.
 */
#include "controller/metrics/collectors.h"

#include <map>
#include <mutex>

#include "util/git/url.h"
#include "util/log/log.h"
#include "util/metrics/metrics.h"
#include "util/vorn/destination.h"

namespace vuvedu::controller::metrics {

namespace {

namespace pm = vuvedu::metrics;

// Collect pushes namespace, name and project first and in this order; a change here has to be made
// there too.
const std::vector<std::string> kDefaultAppLabels = {"namespace", "name", "project"};

// The first list is taken by value, so the shared default labels are copied and stay unchanged.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// --- Applications ------------------------------------------------------------------------------

AppCollector::AppCollector(const ApplicationLister* store,
                           std::function<bool(const v1alpha1::Application&)> app_filter,
                           std::vector<std::string> app_labels,
                           std::vector<std::string> app_conditions, db::ClusterGetter* db)
    : store_(store),
      app_filter_(std::move(app_filter)),
      app_labels_(std::move(app_labels)),
      app_conditions_(std::move(app_conditions)),
      db_(db),
      info_("vuvedu_app_info", "Information about application.",
            Concat(kDefaultAppLabels, {"autosync_enabled", "repo", "dest_server", "dest_namespace",
                                       "sync_status", "health_status", "operation"})) {
  // Tests the member, not the parameter, which has already been moved from. Collect walks
  // app_labels_ in the same order, so the normalised names must line up with it one to one.
  if (!app_labels_.empty()) {
    labels_.emplace(
        "vuvedu_app_labels", "Vorn Application labels converted to Prometheus labels",
        Concat(kDefaultAppLabels, util::metrics::NormalizeLabels("label", app_labels_)));
  }
  if (!app_conditions_.empty()) {
    conditions_.emplace("vuvedu_app_condition", "Report application conditions.",
                        Concat(kDefaultAppLabels, {"condition"}));
  }
}

// Returns a reference, hence the static empty value for the case without configured labels. Only
// this descriptor is checked because the others have fixed label names.
const std::optional<errors::Error>& AppCollector::err() const {
  static const std::optional<errors::Error> kNone;
  return labels_ ? labels_->err() : kNone;
}

// Hands out pointers to members, which are valid only as long as the collector lives.
void AppCollector::Describe(std::vector<const pm::Desc*>& out) const {
  if (labels_) out.push_back(&*labels_);
  if (conditions_) out.push_back(&*conditions_);
  out.push_back(&info_);
}

void AppCollector::Collect(std::vector<pm::Sample>& out) const {
  // A failed listing adds no application samples but leaves whatever is already in the output
  // untouched.
  auto apps = store_->List(kube::Selector());
  if (!apps) {
    log::Warnf("Failed to collect applications: %v", apps.error().message());
    return;
  }
  context::Context ctx;
  // An estimate, not a limit: 100 applications with labels and conditions reserve 300 places, yet
  // one with two condition types adds a sample more, and filtered ones add none.
  out.reserve(out.size() + apps->size() * (1 + (labels_ ? 1 : 0) + (conditions_ ? 1 : 0)));
  // Many applications share a destination: each is resolved once per scrape.
  std::map<std::pair<std::string, std::string>, errors::Result<std::string>> destinations;
  for (const auto& app_ptr : *apps) {
    const v1alpha1::Application& app = *app_ptr;
    if (app_filter_ && !app_filter_(app)) continue;
    std::string dest_server;
    if (db_) {
      const auto& dest = app.spec.destination;
      // The key is the destination as the application writes it. Failures are stored as well, so a
      // broken destination is looked up once, though the warning below is logged for each
      // application that uses it.
      auto [it, fresh] = destinations.try_emplace({dest.server, dest.name}, "");
      if (fresh) {
        auto cluster = vorn::GetDestinationCluster(ctx, dest, *db_);
        if (cluster) {
          it->second = std::move(cluster->server);
        } else {
          it->second = std::unexpected(cluster.error());
        }
      }
      // An unresolved destination does not drop the application: its sample is still made, with an
      // empty dest_server, as it is when there is no db.
      if (!it->second) {
        log::Warnf("Failed to get destination cluster for application %s: %v", app.metadata.name,
                   it->second.error().message());
      } else {
        dest_server = *it->second;
      }
    }
    std::string project = app.spec.GetProject();
    bool autosync = app.spec.sync_policy && app.spec.sync_policy->IsAutomatedSyncEnabled();
    std::string operation;
    // Deletion takes precedence: an application being deleted with a sync pending reports
    // "delete". With neither, the label is empty.
    if (app.metadata.deletion_timestamp) {
      operation = "delete";
    } else if (app.operation && app.operation->sync) {
      operation = "sync";
    }
    const std::string& sync_status = app.status.sync.status;
    const std::string& health_status = app.status.health.status;
    // Ten values in the order of the names given to info_ in the constructor. The gauge's value is
    // a constant 1; the information is in the labels.
    std::vector<std::string> info;
    info.reserve(10);
    info.push_back(app.metadata.namespace_);
    info.push_back(app.metadata.name);
    info.push_back(project);
    info.push_back(autosync ? "true" : "false");
    info.push_back(git::NormalizeGitURL(app.spec.GetSource().repo_url));
    info.push_back(std::move(dest_server));
    info.push_back(app.spec.destination.namespace_);
    info.push_back(sync_status.empty() ? "Unknown" : sync_status);
    info.push_back(health_status.empty() ? "Unknown" : health_status);
    info.push_back(std::move(operation));
    out.push_back(pm::Sample::Gauge(info_, 1, std::move(info)));

    if (labels_) {
      std::vector<std::string> values;
      values.reserve(3 + app_labels_.size());
      values.push_back(app.metadata.namespace_);
      values.push_back(app.metadata.name);
      values.push_back(project);
      for (const auto& name : app_labels_) {
        auto it = app.metadata.labels.find(name);
        // A label the application lacks becomes an empty value, which keeps the number of values
        // equal to the number of names.
        values.push_back(it == app.metadata.labels.end() ? "" : it->second);
      }
      out.push_back(pm::Sample::Gauge(*labels_, 1, std::move(values)));
    }
    if (conditions_) {
      // Counting by type first gives one sample per type: two conditions of the same configured
      // type become one sample of value 2. Types that do not occur get no sample, not a zero.
      std::map<std::string, int> counts;
      for (const auto& condition : app.status.conditions) {
        if (std::find(app_conditions_.begin(), app_conditions_.end(), condition.type) !=
            app_conditions_.end()) {
          ++counts[condition.type];
        }
      }
      for (const auto& [type, count] : counts) {
        out.push_back(pm::Sample::Gauge(
            *conditions_, count, {app.metadata.namespace_, app.metadata.name, project, type}));
      }
    }
  }
}

// --- Clusters ----------------------------------------------------------------------------------

ClusterCollector::ClusterCollector(const context::Context& ctx, HasClustersInfo* source,
                                   ClusterLister lister, std::vector<std::string> cluster_labels)
    : info_source_(source),
      cluster_labels_(std::move(cluster_labels)),
      cluster_lister_(std::move(lister)),
      info_("vuvedu_cluster_info", "Information about cluster.", {"server", "k8s_version", "name"}),
      objects_("vuvedu_cluster_api_resource_objects",
               "Number of k8s resource objects in the cache.", {"server"}),
      apis_("vuvedu_cluster_api_resources", "Number of monitored kubernetes API resources.",
            {"server"}),
      cache_age_("vuvedu_cluster_cache_age_seconds", "Cluster cache age in seconds.", {"server"}),
      connection_("vuvedu_cluster_connection_status", "The k8s cluster current connection status.",
                  {"server", "k8s_version"}) {
  if (!cluster_labels_.empty()) {
    labels_.emplace(
        "vuvedu_cluster_labels", "Vorn Cluster labels converted to Prometheus labels",
        Concat({"server", "name"}, util::metrics::NormalizeLabels("label", cluster_labels_)));
  }
  // A child context lets the destructor end the refresh thread without cancelling the caller's
  // context.
  auto [child, cancel] = context::WithCancel(ctx);
  stop_ = cancel;
  // The first fill runs before the thread starts, so a scrape right after construction can already
  // find data. The thread uses `this`, so it is started last, when the members are ready.
  SetClusterData(child);
  refresh_ = std::jthread([this, child] {
    while (child.WaitFor(std::chrono::seconds(30))) SetClusterData(child);
  });
}

// The context must be cancelled before the join: the loop watches only that context, not the
// jthread's stop token, so the join could otherwise wait without end.
ClusterCollector::~ClusterCollector() {
  stop_();
  if (refresh_.joinable()) refresh_.join();
}

// Does the slow work without the lock and takes it only to swap in the finished list, so scrapes
// are not held up by a listing.
void ClusterCollector::SetClusterData(const context::Context& ctx) {
  auto infos = info_source_->GetClustersInfo();
  auto [limited, cancel] = context::WithTimeout(ctx, std::chrono::seconds(10));
  auto clusters = cluster_lister_(limited);
  cancel();
  if (!clusters) {
    log::Warnf("error collecting cluster metrics: %v", clusters.error().message());
    return;
  }
  // Points into clusters->items, which stays unmodified until the function returns. If two items
  // share a server, the later one wins.
  std::map<std::string, const v1alpha1::Cluster*> by_server;
  for (const auto& c : clusters->items) by_server[c.server] = &c;
  std::vector<ClusterData> data;
  data.reserve(infos.size());
  // Cache information without a stored cluster is skipped with a warning; a stored cluster without
  // cache information yields no entry.
  for (auto& info : infos) {
    auto it = by_server.find(info.server);
    if (it == by_server.end()) {
      log::WithField("server", info.server).Warn("could find cluster for metrics collection");
      continue;
    }
    data.push_back(ClusterData{std::move(info), *it->second});
  }
  std::unique_lock lock(lock_);
  latest_info_ = std::move(data);
}

void ClusterCollector::Describe(std::vector<const pm::Desc*>& out) const {
  out.insert(out.end(), {&info_, &objects_, &apis_, &cache_age_, &connection_});
  if (labels_) out.push_back(&*labels_);
}

void ClusterCollector::Collect(std::vector<pm::Sample>& out) const {
  // The copy lets the samples be built after the shared lock is released, so a refresh need not
  // wait for them.
  std::vector<ClusterData> data;
  {
    std::shared_lock lock(lock_);
    data = latest_info_;
  }
  auto now = std::chrono::system_clock::now();
  for (const auto& d : data) {
    const auto& info = d.info;
    const std::string& server = info.server;
    out.push_back(pm::Sample::Gauge(info_, 1, {server, info.k8s_version, d.cluster.name}));
    out.push_back(pm::Sample::Gauge(objects_, info.resources_count, {server}));
    out.push_back(pm::Sample::Gauge(apis_, info.apis_count, {server}));
    // An age of -1 marks a cache that has never synced, distinct from 0 for one synced just now.
    // Otherwise fractions are cut: 90.7 seconds ago gives 90.
    double age = -1;
    if (info.last_cache_sync_time) {
      age = static_cast<double>(
          std::chrono::duration_cast<std::chrono::seconds>(now - *info.last_cache_sync_time)
              .count());
    }
    out.push_back(pm::Sample::Gauge(cache_age_, age, {server}));
    out.push_back(
        pm::Sample::Gauge(connection_, info.sync_error ? 0 : 1, {server, info.k8s_version}));
    // A cluster with no labels at all gets no sample here, while one that has labels but lacks a
    // configured name gets an empty value for it.
    if (labels_ && !d.cluster.labels.empty()) {
      std::vector<std::string> values = {server, d.cluster.name};
      for (const auto& name : cluster_labels_) {
        auto it = d.cluster.labels.find(name);
        values.push_back(it == d.cluster.labels.end() ? "" : it->second);
      }
      out.push_back(pm::Sample::Gauge(*labels_, 1, std::move(values)));
    }
  }
}

}  // namespace vuvedu::controller::metrics
