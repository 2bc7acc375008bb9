/*
 * Serves the controller's metrics over HTTP and records the events behind them. NewMetricsServer
 * gives each server its own registry and mux, but the vectors it registers belong to the process,
 * so what one server records shows up in the output of the others too. The recording methods
 * translate an application or event into label values and update those vectors directly. Cluster
 * gauges come in later through RegisterClustersInfoSource, and SetExpiration may schedule a
 * periodic reset of the accumulated values. The server must be started separately once it is
 * built.
 */
#include "controller/metrics/metrics.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "controller/metrics/collectors.h"
#include "engine/pkg/sync/common/common.h"
#include "platform/metrics/text.h"
#include "platform/metrics/vec.h"
#include "util/duration/duration.h"
#include "util/log/log.h"
#include "util/metrics/kubectl/kubectl.h"
#include "util/metrics/metrics.h"
#include "util/profile/profile.h"

namespace vuvedu::controller::metrics {

namespace {

namespace pm = vuvedu::metrics;

const std::vector<std::string> kAppLabels = {"namespace", "name", "project"};

// Puts the three application labels in front, so recording methods pass namespace, name and
// project first and then the extra values in the order listed here.
std::vector<std::string> AppLabelsAnd(std::vector<std::string> more) {
  std::vector<std::string> out = kAppLabels;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// The twelve vectors of the process, shared by every metrics server.
struct Vectors {
  // Label values are matched to names by position. Reordering or adding a name here requires the
  // same change in the method that records the vector.
  std::shared_ptr<pm::CounterVec> sync_counter =
      std::make_shared<pm::CounterVec>("vuvedu_app_sync_total", "Number of application syncs.",
                                       AppLabelsAnd({"dest_server", "phase", "dry_run"}));
  // A counter that sums durations; divided by a count of syncs it gives a mean, but it holds no
  // distribution.
  std::shared_ptr<pm::CounterVec> sync_duration = std::make_shared<pm::CounterVec>(
      "vuvedu_app_sync_duration_seconds_total", "Application sync performance in seconds total.",
      AppLabelsAnd({"dest_server"}));
  std::shared_ptr<pm::CounterVec> kubectl_exec_counter =
      std::make_shared<pm::CounterVec>("vuvedu_kubectl_exec_total", "Number of kubectl executions",
                                       std::vector<std::string>{"hostname", "command"});
  std::shared_ptr<pm::GaugeVec> kubectl_exec_pending_gauge = std::make_shared<pm::GaugeVec>(
      "vuvedu_kubectl_exec_pending", "Number of pending kubectl executions",
      std::vector<std::string>{"hostname", "command"});
  std::shared_ptr<pm::GaugeVec> orphaned_resources_gauge =
      std::make_shared<pm::GaugeVec>("vuvedu_app_orphaned_resources_count",
                                     "Number of orphaned resources per application", kAppLabels);
  std::shared_ptr<pm::CounterVec> k8s_request_counter = std::make_shared<pm::CounterVec>(
      "vuvedu_app_k8s_request_total",
      "Number of kubernetes requests executed during application reconciliation.",
      AppLabelsAnd(
          {"server", "response_code", "verb", "resource_kind", "resource_namespace", "dry_run"}));
  std::shared_ptr<pm::CounterVec> cluster_events_counter = std::make_shared<pm::CounterVec>(
      "vuvedu_cluster_events_total", "Number of processes k8s resource events.",
      std::vector<std::string>{"server", "group", "kind"});
  std::shared_ptr<pm::CounterVec> redis_request_counter = std::make_shared<pm::CounterVec>(
      "vuvedu_redis_request_total",
      "Number of redis requests executed during application reconciliation.",
      std::vector<std::string>{"hostname", "initiator", "failed"});
  // The numbers are upper bucket bounds in seconds, and buckets are cumulative: a reconciliation
  // of 3 seconds counts in the buckets 4, 8 and 16 but not in 2.
  std::shared_ptr<pm::HistogramVec> reconcile_histogram = std::make_shared<pm::HistogramVec>(
      "vuvedu_app_reconcile", "Application reconciliation performance in seconds.",
      std::vector<std::string>{"namespace", "dest_server"},
      std::vector<double>{0.25, 0.5, 1, 2, 4, 8, 16});
  // Finer bounds than for reconciliation, as far smaller durations are expected to be told apart:
  // 0.03 seconds first counts in the 0.05 bucket.
  std::shared_ptr<pm::HistogramVec> redis_request_histogram = std::make_shared<pm::HistogramVec>(
      "vuvedu_redis_request_duration", "Redis requests duration.",
      std::vector<std::string>{"hostname", "initiator"},
      std::vector<double>{0.01, 0.05, 0.1, 0.25, 0.5, 1});
  std::shared_ptr<pm::HistogramVec> resource_events_processing_histogram =
      std::make_shared<pm::HistogramVec>(
          "vuvedu_resource_events_processing", "Time to process resource events in seconds.",
          std::vector<std::string>{"server"}, std::vector<double>{0.25, 0.5, 1, 2, 4, 8, 16});
  // A gauge, so it shows the size of the latest batch for a server, not a total.
  std::shared_ptr<pm::GaugeVec> resource_events_number_gauge = std::make_shared<pm::GaugeVec>(
      "vuvedu_resource_events_processed_in_batch", "Number of resource events processed in batch",
      std::vector<std::string>{"server"});

  // The list is kept by hand: a vector added above must also be added here, or it keeps its values
  // through an expiration, and registered in NewMetricsServer, or it is not exported.
  void ResetAll() const {
    sync_counter->Reset();
    sync_duration->Reset();
    kubectl_exec_counter->Reset();
    kubectl_exec_pending_gauge->Reset();
    orphaned_resources_gauge->Reset();
    k8s_request_counter->Reset();
    cluster_events_counter->Reset();
    redis_request_counter->Reset();
    reconcile_histogram->Reset();
    redis_request_histogram->Reset();
    resource_events_processing_histogram->Reset();
    resource_events_number_gauge->Reset();
  }
};

// Built on first use, which the language makes thread-safe for a local static. It is deliberately
// left undeleted, so code that still records during process exit does not touch a destroyed
// object.
const Vectors& Vecs() {
  static const Vectors* vectors = new Vectors();
  return *vectors;
}

constexpr std::string_view kRedisInitiator = "vuvedu-application-controller";

const char* Bool(bool b) { return b ? "true" : "false"; }

// False when the application carries no operation. It looks at the requested operation, not at the
// recorded operation state.
bool DryRun(const v1alpha1::Application& app) { return app.operation && app.operation->DryRun(); }

// Keeps the fraction, which the histogram bounds need: 250 milliseconds become 0.25.
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Cuts to whole seconds, unlike Seconds above.
int64_t EpochSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Builds the server step by step and returns an error if the host name cannot be read or the
// application collector is refused. The raw pointers in `options` are kept by the collector, so
// the lister and the db must outlive the server.
errors::Result<std::unique_ptr<MetricsServer>> NewMetricsServer(MetricsServerOptions options) {
  // One byte more than HOST_NAME_MAX, which does not count the terminating null.
  char host[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(host, sizeof host) != 0) {
    return errors::Fail("failed to read the host name: {}", std::strerror(errno));
  }
  std::unique_ptr<MetricsServer> server(new MetricsServer());
  server->hostname_ = host;
  server->mux_ = std::make_shared<httpserver::ServeMux>();
  server->registry_ = std::make_shared<pm::Registry>();
  auto apps = std::make_shared<AppCollector>(options.apps, std::move(options.app_filter),
                                             std::move(options.app_labels),
                                             std::move(options.app_conditions), options.db);
  // This registration depends on configuration, since label names can normalise to the same label,
  // so its failure is returned to the caller instead of being treated as a programming error.
  if (auto st = server->registry_->Register(apps); !st) {
    return errors::Fail(errors::Wrap(st.error(), "failed to register the application metrics"));
  }
  server->mux_->Handle("/metrics", util::metrics::ExpositionHandler(server->registry_));
  profile::RegisterProfiler(*server->mux_);
  healthz::Check check = options.health_check;
  // Without a configured check the health endpoint reports success whenever the server answers.
  if (!check) check = [](const httpserver::Request&) -> errors::Status { return {}; };
  healthz::ServeHealthCheck(*server->mux_, std::move(check));

  // The same vector objects go into each new server's registry; no values are copied or reset when
  // a further server is created.
  const Vectors& v = Vecs();
  pm::Registry& r = *server->registry_;
  r.MustRegister(v.sync_counter);
  r.MustRegister(v.sync_duration);
  r.MustRegister(v.k8s_request_counter);
  r.MustRegister(v.kubectl_exec_counter);
  r.MustRegister(v.kubectl_exec_pending_gauge);
  r.MustRegister(v.orphaned_resources_gauge);
  r.MustRegister(v.reconcile_histogram);
  r.MustRegister(v.cluster_events_counter);
  r.MustRegister(v.redis_request_counter);
  r.MustRegister(v.redis_request_histogram);
  r.MustRegister(v.resource_events_processing_histogram);
  r.MustRegister(v.resource_events_number_gauge);
  util::metrics::kubectl::RegisterWithClientGo();
  util::metrics::kubectl::RegisterWithPrometheus(r);
  // Created last, when the handlers are in place. Start then opens it for requests.
  server->server_ = std::make_unique<httpserver::Server>(options.address, server->mux_);
  return server;
}

// Stops the scheduled reset first, then the HTTP server.
MetricsServer::~MetricsServer() {
  cron_.Stop();
  Close();
}

errors::Status MetricsServer::Start() { return server_->Start(); }
// The null check matters when NewMetricsServer fails early: the half-built object is destroyed
// before server_ is set.
void MetricsServer::Close() {
  if (server_) server_->Close();
}
std::string MetricsServer::address() const { return server_->address(); }

// The collector does its first refresh while it is being constructed, so this call can wait on the
// cluster listing. `source` is kept as a raw pointer and read from the collector's thread, so it
// must outlive the collector.
errors::Status MetricsServer::RegisterClustersInfoSource(const context::Context& ctx,
                                                         HasClustersInfo* source,
                                                         ClusterLister list_clusters,
                                                         std::vector<std::string> cluster_labels) {
  auto collector = std::make_shared<ClusterCollector>(ctx, source, std::move(list_clusters),
                                                      std::move(cluster_labels));
  if (auto st = registry_->Register(std::move(collector)); !st) {
    return errors::Fail(errors::Wrap(st.error(), "failed to register the cluster metrics"));
  }
  return {};
}

void MetricsServer::IncSync(const v1alpha1::Application& app, const std::string& dest_server,
                            const v1alpha1::OperationState& state) {
  // Unfinished phases are not counted, so callers may pass a state that is still running without
  // adding to the total.
  if (!engine::sync::common::Completed(state.phase)) return;
  Vecs().sync_counter->Inc({app.metadata.namespace_, app.metadata.name, app.spec.GetProject(),
                            dest_server, state.phase, Bool(DryRun(app))});
}

void MetricsServer::IncAppSyncDuration(const v1alpha1::Application& app,
                                       const std::string& dest_server,
                                       const v1alpha1::OperationState& state) {
  // A running operation has no end time and adds nothing.
  if (!state.finished_at) return;
  // Both ends are cut to whole seconds before subtracting: a start at 10.9 and an end at 12.1 give
  // 12 - 10 = 2, although 1.2 seconds passed.
  int64_t seconds = EpochSeconds(*state.finished_at) - EpochSeconds(state.started_at);
  Vecs().sync_duration->Add(
      {app.metadata.namespace_, app.metadata.name, app.spec.GetProject(), dest_server},
      static_cast<double>(std::max<int64_t>(seconds, 0)));
}

// The host name label keeps the executions of controllers on different hosts in separate series.
void MetricsServer::IncKubectlExec(const std::string& command) {
  Vecs().kubectl_exec_counter->Inc({hostname_, command});
}

// Must be paired with one DecKubectlExecPending for the same command, also when the execution
// fails; otherwise the gauge stays too high.
void MetricsServer::IncKubectlExecPending(const std::string& command) {
  Vecs().kubectl_exec_pending_gauge->Inc({hostname_, command});
}

void MetricsServer::DecKubectlExecPending(const std::string& command) {
  Vecs().kubectl_exec_pending_gauge->Dec({hostname_, command});
}

// Sets the current number instead of adding to it, so repeated calls with the same count change
// nothing.
void MetricsServer::SetOrphanedResourcesMetric(const v1alpha1::Application& app, int count) {
  Vecs().orphaned_resources_gauge->Set(
      {app.metadata.namespace_, app.metadata.name, app.spec.GetProject()}, count);
}

void MetricsServer::IncClusterEventsCount(const std::string& server, const std::string& group,
                                          const std::string& kind) {
  Vecs().cluster_events_counter->Inc({server, group, kind});
}

void MetricsServer::IncKubernetesRequest(const v1alpha1::Application* app,
                                         const std::string& server, const std::string& status_code,
                                         const std::string& verb, const std::string& resource_kind,
                                         const std::string& resource_ns) {
  // A request made for no application is still counted: the three application labels stay empty
  // and dry_run is "false", which keeps the number of values right.
  std::string ns, name, project;
  bool dry_run = false;
  if (app) {
    ns = app->metadata.namespace_;
    name = app->metadata.name;
    project = app->spec.GetProject();
    dry_run = DryRun(*app);
  }
  Vecs().k8s_request_counter->Inc(
      {ns, name, project, server, status_code, verb, resource_kind, resource_ns, Bool(dry_run)});
}

void MetricsServer::IncRedisRequest(bool failed) {
  Vecs().redis_request_counter->Inc({hostname_, kRedisInitiator, Bool(failed)});
}

void MetricsServer::ObserveRedisRequestDuration(std::chrono::nanoseconds duration) {
  Vecs().redis_request_histogram->Observe({hostname_, kRedisInitiator}, Seconds(duration));
}

// Updates two metrics from one batch: the duration joins the histogram, while the number of events
// overwrites the previous batch's.
void MetricsServer::ObserveResourceEventsProcessingDuration(const std::string& server,
                                                            std::chrono::nanoseconds duration,
                                                            int processed_events) {
  Vecs().resource_events_processing_histogram->Observe({server}, Seconds(duration));
  Vecs().resource_events_number_gauge->Set({server}, processed_events);
}

void MetricsServer::IncReconcile(const v1alpha1::Application& app, const std::string& dest_server,
                                 std::chrono::nanoseconds duration) {
  // Labelled by namespace and destination only, without the application's name, because a
  // histogram exports several series for each set of labels.
  Vecs().reconcile_histogram->Observe({app.metadata.namespace_, dest_server}, Seconds(duration));
}

// An entry in the scheduler is the sole record of an expiration, so no separate flag has to be
// kept in step.
bool MetricsServer::HasExpiration() const { return cron_.Entries() > 0; }

// Can succeed only once per server; a second call fails and leaves the first schedule running.
errors::Status MetricsServer::SetExpiration(std::chrono::nanoseconds every) {
  if (HasExpiration()) return errors::Fail("expiration is already set");
  // The job captures the interval alone, not the server. It clears the process-wide vectors, so
  // its effect reaches other servers in the process as well.
  auto st = cron_.AddFunc("@every " + duration::FormatDuration(every), [every] {
    log::Infof("Reset Prometheus metrics based on existing expiration '%v'", every);
    Vecs().ResetAll();
    util::metrics::kubectl::ResetAll();
  });
  // A rejected schedule returns before the scheduler is started.
  if (!st) return st;
  cron_.Start();
  return {};
}

// Takes the configuration by value and appends a reporter, so the caller's own configuration and
// reporters already in the list are kept. The server is held as a raw pointer and must outlive the
// configuration and its copies.
kube::RestConfig AddMetricsTransportWrapper(MetricsServer* server, const v1alpha1::Application& app,
                                            kube::RestConfig config) {
  // The copy keeps the labels usable after the caller's application is gone. It is also a
  // snapshot: later changes, such as a new operation with a different dry-run setting, do not
  // reach requests reported through this configuration.
  auto owner = std::make_shared<const v1alpha1::Application>(app);
  config.request_reporters.push_back([server, owner](const kube::RequestReport& report) {
    server->IncKubernetesRequest(
        owner.get(), report.server, std::to_string(report.status),
        std::string(util::metrics::kubectl::ResolveK8sRequestVerb(report.method, report.url)),
        report.resource, report.namespace_);
  });
  return config;
}

}  // namespace vuvedu::controller::metrics
