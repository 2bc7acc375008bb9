// The API server's metrics: its own families, the registry on which the gRPC server and the
// other parts register theirs, and the "/metrics" endpoint with the profiling routes beside it.
//
//   auto m = metrics::NewMetricsServer();
//   m->Mount(server.metrics_router());      // "/metrics" and the profiling routes
//   m->IncLoginRequestCounter("success");
//   server_metrics.Register(m->registry()); // the gRPC request metrics
//
// The six families ("vuvedu_redis_request_total", "vuvedu_redis_request_duration",
// "vuvedu_proxy_extension_request_total", "vuvedu_proxy_extension_request_duration_seconds",
// "vuvedu_login_request_total" and "vuvedu_info") are made once per process: every metrics
// server of the process registers the same ones on its own registry, so that servers started
// side by side (core mode may start several) show the same counters. "vuvedu_info" is 1 for
// the program's version; the others show samples only once used.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/metrics/registry.h"

namespace vuvedu::httpserver {
class ServeMux;
}

namespace vuvedu::server::metrics {

class MetricsServer {
 public:
  // Counts a Redis request of the server: "initiator" = "vuvedu-server", "failed".
  void IncRedisRequest(bool failed);
  void ObserveRedisRequestDuration(std::chrono::nanoseconds duration);
  // Counts a request to a proxy extension with the status code it was answered with.
  void IncExtensionRequestCounter(std::string_view extension, int status);
  void ObserveExtensionRequestDuration(std::string_view extension,
                                       std::chrono::nanoseconds duration);
  // Counts a login outcome ("success" or "failure").
  void IncLoginRequestCounter(std::string_view status);

  // The server's own registry.
  vuvedu::metrics::Registry& registry() { return *registry_; }
  // Binds "/metrics" (the registry in the text format) and the profiling routes on `mux`.
  void Mount(httpserver::ServeMux& mux) const;
  // The exposition of the registry, or the gathering error.
  errors::Result<std::string> Scrape() const;

 private:
  friend std::shared_ptr<MetricsServer> NewMetricsServer();
  MetricsServer() = default;
  std::shared_ptr<vuvedu::metrics::Registry> registry_;
};

// Makes a metrics server with a new registry holding the six families and the Kubernetes
// client's metrics (hooked into the client once per process).
std::shared_ptr<MetricsServer> NewMetricsServer();

}  // namespace vuvedu::server::metrics
