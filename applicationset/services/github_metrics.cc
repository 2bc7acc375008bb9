/*
 * Measures GitHub API requests by wrapping a transport. RoundTrip derives the labels from the
 * request and the context, times the wrapped call, records count and duration, then copies the
 * rate-limit headers of a response into gauges. The metric vectors are held by shared pointers, so
 * transports built on the default metrics update the same registered families. Label values are
 * passed by position, which ties the order in RoundTrip to the order given where the vectors are
 * made.
 */
#include "applicationset/services/github_metrics.h"

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <span>

#include "platform/metrics/registry.h"
#include "platform/metrics/vec.h"
#include "platform/scm/scm.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::services {
namespace {

// Shared by the four rate-limit gauges. RoundTrip fills its label array in this order, so a change
// here needs the same change there.
const std::vector<std::string> kRateLimitLabels = {"endpoint", "appset_namespace", "appset_name",
                                                   "resource"};

// A header's value as a base-10 integer, or nullopt when it is missing or no integer.
std::optional<int64_t> IntHeader(const http::Header& header, std::string_view name) {
  auto it = header.find(name);
  // An entry can exist with an empty value list, so that is ruled out before front() is called.
  // Later values of a repeated header are ignored.
  if (it == header.end() || it->second.empty()) return std::nullopt;
  const std::string& text = it->second.front();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "4999" gives 4999, while "12abc" stops at the "a" and gives
  // nullopt. A number too large for int64_t is refused through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "2025-03-01 14:05:09 CET": the instant in local time.
std::string LocalTimeText(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // The _r form writes into the caller's struct, so concurrent requests do not share a static
  // buffer.
  localtime_r(&t, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  // strftime returns 0 when the text does not fit, which yields an empty string.
  return std::string(text, n);
}

// The path of a request URL: after the authority, before the query.
std::string_view PathOf(std::string_view url) {
  auto scheme = url.find("://");
  // With the scheme removed, its two slashes cannot be taken for the start of the path. From
  // "host/repos/a/b?page=2" the steps below leave "/repos/a/b".
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  rest.remove_prefix(slash);
  // Without a query or fragment the search returns npos, and substr then keeps the whole rest. The
  // result is a view into the caller's URL.
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

GitHubMetrics NewGitHubMetrics() {
  // The designated initialisers must follow the field order of GitHubMetrics. Of the two request
  // families only the counter has a status label, placed between endpoint and namespace.
  return GitHubMetrics{
      .RequestTotal = std::make_shared<metrics::CounterVec>(
          "vuvedu_github_api_requests_total", "Total number of GitHub API requests",
          std::vector<std::string>{"method", "endpoint", "status", "appset_namespace",
                                   "appset_name"}),
      .RequestDuration = std::make_shared<metrics::HistogramVec>(
          "vuvedu_github_api_request_duration_seconds", "GitHub API request duration in seconds",
          std::vector<std::string>{"method", "endpoint", "appset_namespace", "appset_name"},
          std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}),
      .RateLimitRemaining = std::make_shared<metrics::GaugeVec>(
          "vuvedu_github_api_rate_limit_remaining",
          "The number of requests remaining in the current rate limit window", kRateLimitLabels),
      .RateLimitLimit = std::make_shared<metrics::GaugeVec>(
          "vuvedu_github_api_rate_limit_limit",
          "The maximum number of requests that you can make per hour", kRateLimitLabels),
      .RateLimitReset = std::make_shared<metrics::GaugeVec>(
          "vuvedu_github_api_rate_limit_reset_seconds",
          "The time left till the current rate limit window resets, in seconds", kRateLimitLabels),
      .RateLimitUsed = std::make_shared<metrics::GaugeVec>(
          "vuvedu_github_api_rate_limit_used",
          "The number of requests used in the current rate limit window", kRateLimitLabels),
  };
}

const GitHubMetrics& DefaultGitHubMetrics() {
  // Initialisation of a function-local static runs once, even when several threads arrive
  // together, so the families are registered a single time. The object is not deleted, which keeps
  // the reference valid during program shutdown.
  static const GitHubMetrics* metrics = [] {
    auto* made = new GitHubMetrics(NewGitHubMetrics());
    log::Debug("Registering GitHub API AppSet metrics");
    auto& registry = metrics::DefaultRegistry();
    registry.MustRegister(made->RequestTotal);
    registry.MustRegister(made->RequestDuration);
    registry.MustRegister(made->RateLimitRemaining);
    registry.MustRegister(made->RateLimitLimit);
    registry.MustRegister(made->RateLimitReset);
    registry.MustRegister(made->RateLimitUsed);
    return made;
  }();
  return *metrics;
}

errors::Result<http::Response> GitHubMetricsTransport::RoundTrip(http::Request& request) {
  // These are views into the request, and they are read again after the wrapped call, so they rely
  // on that transport leaving the URL and method strings in place.
  const std::string_view endpoint = PathOf(request.url);
  const std::string_view method = request.method;
  const std::string_view ns = context_ ? std::string_view(context_->AppSetNamespace) : "unknown";
  const std::string_view name = context_ ? std::string_view(context_->AppSetName) : "unknown";
  const bool debug = log::IsLevelEnabled(log::Level::kDebug);
  // Formatted only when debug logging is on, since both log entries below are the only users.
  const std::string appset =
      debug ? gofmt::Sprintf("map[name:%s namespace:%s]", name, ns) : std::string();
  if (debug) {
    log::WithFields({{"method", method}, {"endpoint", endpoint}, {"applicationset", appset}})
        .Debug("Invoking GitHub API");
  }

  // A monotonic clock, so adjusting the system time during a call cannot distort the duration.
  const auto start = std::chrono::steady_clock::now();
  auto response = transport_->RoundTrip(request);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  // Recorded before the response is checked, so failed calls count towards the durations as well.
  metrics_.RequestDuration->Observe({method, endpoint, ns, name}, took.count());
  char status_text[16] = "0";
  if (response) {
    // to_chars writes no terminator; the limit of one less than the buffer leaves room for the one
    // added below. Without a response the text stays "0".
    auto [end, ec] =
        std::to_chars(status_text, status_text + sizeof status_text - 1, response->status);
    *end = '\0';
  }
  metrics_.RequestTotal->Inc({method, endpoint, std::string_view(status_text), ns, name});
  // A failed call has no headers to read, so it ends here, already counted and timed.
  if (!response) return response;

  const std::string resource = http::HeaderGet(response->header, "X-RateLimit-Resource");
  // The labels are built over a span of this array, so it is a named local that outlives the gauge
  // updates below.
  const std::array<std::string_view, 4> label_values{endpoint, ns, name, resource};
  const metrics::LabelValues labels{std::span<const std::string_view>(label_values)};
  std::string reset_text;
  if (auto reset = IntHeader(response->header, "X-RateLimit-Reset")) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The header holds Unix seconds, hence the system clock: a reset at 1000060 seen at 1000000
    // sets 60. The value turns negative once the reset time has passed.
    metrics_.RateLimitReset->Set(labels, static_cast<double>(*reset - now));
    if (debug) reset_text = LocalTimeText(*reset);
  }
  auto remaining = IntHeader(response->header, "X-RateLimit-Remaining");
  auto limit = IntHeader(response->header, "X-RateLimit-Limit");
  auto used = IntHeader(response->header, "X-RateLimit-Used");
  if (remaining) metrics_.RateLimitRemaining->Set(labels, static_cast<double>(*remaining));
  if (limit) metrics_.RateLimitLimit->Set(labels, static_cast<double>(*limit));
  if (used) metrics_.RateLimitUsed->Set(labels, static_cast<double>(*used));
  if (debug) {
    // A missing or malformed number is logged as 0 here, although its gauge was left untouched
    // above.
    log::WithFields({{"endpoint", endpoint},
                     {"reset", reset_text},
                     {"remaining", remaining.value_or(0)},
                     {"limit", limit.value_or(0)},
                     {"used", used.value_or(0)},
                     {"resource", resource},
                     {"applicationset", appset}})
        .Debug("GitHub API rate limit info");
  }
  return response;
}

http::RoundTripperPtr NewGitHubMetricsTransport(http::RoundTripperPtr transport,
                                                std::optional<MetricsContext> context,
                                                GitHubMetrics metrics) {
  return std::make_shared<GitHubMetricsTransport>(std::move(transport), std::move(context),
                                                  std::move(metrics));
}

http::RoundTripperPtr NewDefaultGitHubMetricsTransport(http::RoundTripperPtr transport,
                                                       std::optional<MetricsContext> context) {
  // Copying the default metrics copies shared pointers, so the new transport feeds the registered
  // vectors and not duplicates.
  return NewGitHubMetricsTransport(std::move(transport), std::move(context),
                                   DefaultGitHubMetrics());
}

http::RoundTripperPtr NewGitHubMetricsClient(std::optional<MetricsContext> context) {
  log::Debug("Creating new GitHub metrics client");
  return NewDefaultGitHubMetricsTransport(platform::scm::DefaultTransport(), std::move(context));
}

}  // namespace vuvedu::applicationset::services
