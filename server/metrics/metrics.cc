/*
 * Records server activity in one process-wide set of metric families and exposes it through
 * per-server registries. NewMetricsServer fills a fresh registry with the shared families, while
 * the recording methods go to those families directly through Process(), not through the registry.
 * Scrape and Mount are the reading side and work on registry_, which only NewMetricsServer sets.
 */
#include "server/metrics/metrics.h"

#include "common/version.h"
#include "platform/metrics/text.h"
#include "platform/metrics/vec.h"
#include "util/httpserver/httpserver.h"
#include "util/metrics/kubectl/kubectl.h"
#include "util/metrics/metrics.h"
#include "util/profile/profile.h"

namespace vuvedu::server::metrics {

namespace pm = ::vuvedu::metrics;

namespace {

constexpr char kInitiator[] = "vuvedu-server";

// Label values are passed by position, so the order of names in each vector here has to match the
// order used in the recording methods below.
struct Families {
  std::shared_ptr<pm::CounterVec> redis_requests = std::make_shared<pm::CounterVec>(
      "vuvedu_redis_request_total",
      "Number of kubernetes requests executed during application reconciliation.",
      std::vector<std::string>{"initiator", "failed"});
  // Buckets are cumulative upper bounds in seconds: a request of 300 ms is observed as 0.3 and
  // counts under 0.5, 1 and 2 but not under 0.1 or 0.25.
  std::shared_ptr<pm::HistogramVec> redis_duration = std::make_shared<pm::HistogramVec>(
      "vuvedu_redis_request_duration", "Redis requests duration.",
      std::vector<std::string>{"initiator"}, std::vector<double>{0.1, 0.25, 0.5, 1, 2});
  std::shared_ptr<pm::CounterVec> extension_requests =
      std::make_shared<pm::CounterVec>("vuvedu_proxy_extension_request_total",
                                       "Number of requests sent to configured proxy extensions.",
                                       std::vector<std::string>{"extension", "status"});
  std::shared_ptr<pm::HistogramVec> extension_duration = std::make_shared<pm::HistogramVec>(
      "vuvedu_proxy_extension_request_duration_seconds",
      "Request duration in seconds between the Vorn CD API server and the extension backend.",
      std::vector<std::string>{"extension"}, std::vector<double>{0.1, 0.25, 0.5, 1, 2, 5, 10});
  std::shared_ptr<pm::CounterVec> login_requests = std::make_shared<pm::CounterVec>(
      "vuvedu_login_request_total", "Number of login requests to the Vorn CD API server.",
      std::vector<std::string>{"status"});
  std::shared_ptr<pm::GaugeVec> info = std::make_shared<pm::GaugeVec>(
      "vuvedu_info", "VuveDU version information", std::vector<std::string>{"version"});
};

// Created at the first call, which is thread-safe for a static local, and never deleted, so code
// that still records while the process shuts down finds the families alive.
Families& Process() {
  static Families* families = new Families();
  return *families;
}

// Keeps the fraction: 300 ms arrives as 300,000,000 ns and becomes 0.3, the unit the bucket bounds
// are written in.
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::shared_ptr<MetricsServer> NewMetricsServer() {
  std::shared_ptr<MetricsServer> server(new MetricsServer());
  server->registry_ = std::make_shared<pm::Registry>();
  Families& f = Process();
  // Setting rather than incrementing keeps the value at 1 however many servers are made.
  f.info->Set({common::GetVersion().version}, 1);
  pm::Registry& r = *server->registry_;
  r.MustRegister(f.redis_requests);
  r.MustRegister(f.redis_duration);
  r.MustRegister(f.extension_requests);
  r.MustRegister(f.extension_duration);
  r.MustRegister(f.login_requests);
  r.MustRegister(f.info);
  util::metrics::kubectl::RegisterWithClientGo();
  util::metrics::kubectl::RegisterWithPrometheus(r);
  return server;
}

void MetricsServer::IncRedisRequest(bool failed) {
  Process().redis_requests->Inc({kInitiator, failed ? "true" : "false"});
}

void MetricsServer::ObserveRedisRequestDuration(std::chrono::nanoseconds duration) {
  Process().redis_duration->Observe({kInitiator}, Seconds(duration));
}

void MetricsServer::IncExtensionRequestCounter(std::string_view extension, int status) {
  const std::string code = std::to_string(status);
  Process().extension_requests->Inc({extension, code});
}

void MetricsServer::ObserveExtensionRequestDuration(std::string_view extension,
                                                    std::chrono::nanoseconds duration) {
  Process().extension_duration->Observe({extension}, Seconds(duration));
}

void MetricsServer::IncLoginRequestCounter(std::string_view status) {
  Process().login_requests->Inc({status});
}

errors::Result<std::string> MetricsServer::Scrape() const {
  auto gathered = registry_->Gather();
  // A gathering error is returned in place of the text, even if some families were gathered.
  if (gathered.err) return std::unexpected(*gathered.err);
  return pm::ExpositionText(gathered.families);
}

void MetricsServer::Mount(httpserver::ServeMux& mux) const {
  mux.Handle("/metrics", util::metrics::ExpositionHandler(registry_));
  profile::RegisterProfiler(mux);
}

}  // namespace vuvedu::server::metrics
