// The reconciliation metrics server: counters, gauges and histograms of application syncs,
// reconciliations, Kubernetes and Redis requests and cluster events; per-application and
// per-cluster gauges collected at scrape time; and the HTTP endpoints "/metrics", "/healthz"
// and the profiling routes.
//
//   auto server = metrics::NewMetricsServer(
//       {.address = ":8082", .apps = &lister, .health_check = check, .db = &db});
//   (*server)->RegisterClustersInfoSource(ctx, &live_state_cache, list_clusters, {});
//   (*server)->IncReconcile(app, dest_server, took);
//   (*server)->SetExpiration(std::chrono::hours(1));   // reset every series each hour
//   (*server)->Start();                                  // serve; Close() stops
//
// The twelve vectors are made once per process and shared by every metrics server of it (each
// registers them in its own registry), so a reset on one server clears them for all. The
// Kubernetes client metrics (util/metrics/kubectl) are served beside them.
//
// Metric names begin with "vuvedu_"; label values are escaped as the exposition format asks,
// so no application or cluster name can break a scrape.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/metrics/scheduler.h"
#include "engine/pkg/cache/cluster.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "platform/kube/config.h"
#include "platform/kube/labels.h"
#include "platform/metrics/registry.h"
#include "util/cache/redis_hook.h"
#include "util/context/context.h"
#include "util/db/db.h"
#include "util/errors/errors.h"
#include "util/healthz/healthz.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::controller::metrics {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Lists applications for the scrape-time gauges.
class ApplicationLister {
 public:
  virtual ~ApplicationLister() = default;
  // The applications matching the selector (the empty selector matches all).
  virtual errors::Result<std::vector<std::shared_ptr<const v1alpha1::Application>>> List(
      const kube::Selector& selector) const = 0;
};

// Anything that lists the information records of the clusters it caches (the live state cache).
class HasClustersInfo {
 public:
  virtual ~HasClustersInfo() = default;
  virtual std::vector<engine::cache::ClusterInfo> GetClustersInfo() = 0;
};

// Lists the stored clusters (the storage's ListClusters).
using ClusterLister = std::function<errors::Result<v1alpha1::ClusterList>(const context::Context&)>;

struct MetricsServerOptions {
  // Where Start listens ("host:port" or ":port").
  std::string address;
  // Lists the applications for vuvedu_app_info and its companions; must outlive the server.
  const ApplicationLister* apps = nullptr;
  // Which applications the gauges report; empty: every application.
  std::function<bool(const v1alpha1::Application&)> app_filter;
  // The check behind "/healthz"; empty: always healthy.
  healthz::Check health_check;
  // Application label names reported by vuvedu_app_labels (none: the metric is off).
  std::vector<std::string> app_labels;
  // Condition types counted by vuvedu_app_condition (none: the metric is off).
  std::vector<std::string> app_conditions;
  // Resolves application destinations to clusters; must outlive the server.
  db::ClusterGetter* db = nullptr;
};

class MetricsServer : public ::vuvedu::cache::MetricsRegistry {
 public:
  ~MetricsServer() override;

  // --- HTTP ---------------------------------------------------------------------------------
  // Listens on the address and serves (see httpserver::Server::Start for failures).
  errors::Status Start();
  // Stops serving. Idempotent.
  void Close();
  // The bound address once started.
  std::string address() const;

  // --- Scrape-time cluster gauges ------------------------------------------------------------
  // Registers a collector of cluster gauges over `source` (which must outlive the server),
  // paired with the stored clusters that `list_clusters` returns. The data is refreshed now and
  // then every 30 seconds until `ctx` ends (or the server goes). Call at most once per server.
  // Fails when a label name gives an invalid or repeated metric label.
  errors::Status RegisterClustersInfoSource(const context::Context& ctx, HasClustersInfo* source,
                                            ClusterLister list_clusters,
                                            std::vector<std::string> cluster_labels);

  // --- Recording ------------------------------------------------------------------------------
  // vuvedu_app_sync_total +1, only when the operation's phase is a completed one.
  void IncSync(const v1alpha1::Application& app, const std::string& dest_server,
               const v1alpha1::OperationState& state);
  // vuvedu_app_sync_duration_seconds_total + the whole seconds between start and finish, only
  // when the operation finished.
  void IncAppSyncDuration(const v1alpha1::Application& app, const std::string& dest_server,
                          const v1alpha1::OperationState& state);
  void IncKubectlExec(const std::string& command);
  void IncKubectlExecPending(const std::string& command);
  void DecKubectlExecPending(const std::string& command);
  void SetOrphanedResourcesMetric(const v1alpha1::Application& app, int count);
  void IncClusterEventsCount(const std::string& server, const std::string& group,
                             const std::string& kind);
  // `app` may be null: namespace, name and project are then empty and dry_run "false".
  void IncKubernetesRequest(const v1alpha1::Application* app, const std::string& server,
                            const std::string& status_code, const std::string& verb,
                            const std::string& resource_kind, const std::string& resource_ns);
  void IncRedisRequest(bool failed) override;
  void ObserveRedisRequestDuration(std::chrono::nanoseconds duration) override;
  void ObserveResourceEventsProcessingDuration(const std::string& server,
                                               std::chrono::nanoseconds duration,
                                               int processed_events);
  void IncReconcile(const v1alpha1::Application& app, const std::string& dest_server,
                    std::chrono::nanoseconds duration);

  // --- Expiration -----------------------------------------------------------------------------
  // Whether an expiration job is scheduled.
  bool HasExpiration() const;
  // Schedules the job that clears every series of the twelve vectors and of the Kubernetes
  // client metrics every `every` and starts it. Fails with "expiration is already set" when a
  // job exists, or with the scheduler's error for a schedule it refuses (a non-positive one).
  errors::Status SetExpiration(std::chrono::nanoseconds every);

  // The server's registry (the twelve vectors, the collectors and the client metrics).
  const vuvedu::metrics::Registry& registry() const { return *registry_; }

 private:
  friend errors::Result<std::unique_ptr<MetricsServer>> NewMetricsServer(
      MetricsServerOptions options);
  MetricsServer() = default;

  std::string hostname_;
  std::shared_ptr<vuvedu::metrics::Registry> registry_;
  std::shared_ptr<httpserver::ServeMux> mux_;
  std::unique_ptr<httpserver::Server> server_;
  Scheduler cron_;
};

// Makes a metrics server (the HTTP server is not started). Fails when the host name cannot be
// read, or when a configured label name gives an invalid or repeated metric label.
errors::Result<std::unique_ptr<MetricsServer>> NewMetricsServer(MetricsServerOptions options);

// Makes every request made through `config` count in vuvedu_app_k8s_request_total for `app`
// (reporters already on the config keep running first). `server` must outlive the clients made
// from the config.
kube::RestConfig AddMetricsTransportWrapper(MetricsServer* server, const v1alpha1::Application& app,
                                            kube::RestConfig config);

}  // namespace vuvedu::controller::metrics
