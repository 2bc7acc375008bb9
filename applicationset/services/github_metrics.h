// The GitHub API metrics: six metric families kept per application set, fed by a transport that
// wraps every GitHub request the generators make when their configuration turns the metrics on.
//
//   auto client = services::NewGitHubMetricsClient(
//       services::MetricsContext{.AppSetNamespace = "team", .AppSetName = "previews"});
//   github::Client gh(github::TokenTransport::New(token, client));
//
// Per request the transport counts it (method, endpoint = the URL's path, status or "0" when no
// response came back, the set's namespace and name, "unknown" for both without a context),
// observes its duration, and sets the rate-limit gauges from the response's X-RateLimit-*
// headers (a header that is missing or not an integer leaves its gauge as it was). It never
// fails a request of its own accord and hands back the wrapped transport's answer unchanged.
//
// The process-wide GitHubMetrics is registered once with metrics::DefaultRegistry() when first
// used; nothing in this program serves that registry (the API server's metrics endpoint has its
// own).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/http/http.h"

namespace vuvedu::metrics {
class CounterVec;
class GaugeVec;
class HistogramVec;
}  // namespace vuvedu::metrics

namespace vuvedu::applicationset::services {

// The application set on whose behalf requests are made.
struct MetricsContext {
  std::string AppSetNamespace;
  std::string AppSetName;
};

struct GitHubMetrics {
  std::shared_ptr<metrics::CounterVec> RequestTotal;
  std::shared_ptr<metrics::HistogramVec> RequestDuration;
  std::shared_ptr<metrics::GaugeVec> RateLimitRemaining;
  std::shared_ptr<metrics::GaugeVec> RateLimitLimit;
  std::shared_ptr<metrics::GaugeVec> RateLimitReset;
  std::shared_ptr<metrics::GaugeVec> RateLimitUsed;
};

// Six new, unregistered vectors with the families' names, help texts, labels and buckets.
GitHubMetrics NewGitHubMetrics();

// The process-wide metrics, made and registered with metrics::DefaultRegistry() on first use
// ("Registering GitHub API AppSet metrics" at debug level).
const GitHubMetrics& DefaultGitHubMetrics();

class GitHubMetricsTransport final : public http::RoundTripper {
 public:
  GitHubMetricsTransport(http::RoundTripperPtr transport, std::optional<MetricsContext> context,
                         GitHubMetrics metrics)
      : transport_(std::move(transport)),
        context_(std::move(context)),
        metrics_(std::move(metrics)) {}

  errors::Result<http::Response> RoundTrip(http::Request& request) override;

 private:
  http::RoundTripperPtr transport_;
  std::optional<MetricsContext> context_;
  GitHubMetrics metrics_;
};

// A transport over `transport` feeding `metrics`; `context` may be absent ("unknown" labels).
http::RoundTripperPtr NewGitHubMetricsTransport(http::RoundTripperPtr transport,
                                                std::optional<MetricsContext> context,
                                                GitHubMetrics metrics);
// The same with DefaultGitHubMetrics().
http::RoundTripperPtr NewDefaultGitHubMetricsTransport(http::RoundTripperPtr transport,
                                                       std::optional<MetricsContext> context);
// A new client (transport) over the program's default hosting-service transport that feeds
// DefaultGitHubMetrics(); logs "Creating new GitHub metrics client" at debug level.
http::RoundTripperPtr NewGitHubMetricsClient(std::optional<MetricsContext> context);

}  // namespace vuvedu::applicationset::services
