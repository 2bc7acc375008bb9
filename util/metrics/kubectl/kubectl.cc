/*
 * Records what the Kubernetes client reports about its own traffic. The client calls an adapter
 * through its hooks, the adapter turns the report into label values and a number, and the matching
 * vector from Vecs() stores it. The vectors are built on first use and shared by the adapters, the
 * registries and ResetAll, so recording and registering may happen in either order. For reports
 * that carry a URL, only its host and a verb derived from its path become labels.
 */
#include "util/metrics/kubectl/kubectl.h"

#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/kube/client_metrics.h"
#include "platform/metrics/vec.h"
#include "util/http/http.h"

namespace vuvedu::util::metrics::kubectl {

namespace {

namespace pm = vuvedu::metrics;

// Upper bounds in seconds, ascending, shared by the request, resolver and rate limiter histograms.
const std::vector<double> kLatencyBuckets = {0.005, 0.1, 0.5, 2, 8, 30};
// 2^6, 2^9, 2^12, 2^16, 2^20 and 2^24 bytes.
const std::vector<double> kSizeBuckets = {64, 512, 4096, 65536, 1048576, 16777216};

// The full set of vectors. Label values are matched to label names by position, so each adapter
// must pass them in the order listed here. A new vector also needs an adapter, a hook, a
// registration and a reset below.
struct Vectors {
  std::shared_ptr<pm::GaugeVec> cert_rotation_age = std::make_shared<pm::GaugeVec>(
      "vuvedu_kubectl_client_cert_rotation_age_seconds",
      "Age of a certificate that has just been rotated", std::vector<std::string>{});
  std::shared_ptr<pm::HistogramVec> request_latency = std::make_shared<pm::HistogramVec>(
      "vuvedu_kubectl_request_duration_seconds", "Request latency in seconds",
      std::vector<std::string>{"host", "verb"}, kLatencyBuckets);
  std::shared_ptr<pm::HistogramVec> resolver_latency = std::make_shared<pm::HistogramVec>(
      "vuvedu_kubectl_dns_resolution_duration_seconds", "Kubectl resolver latency",
      std::vector<std::string>{"host"}, kLatencyBuckets);
  std::shared_ptr<pm::HistogramVec> request_size = std::make_shared<pm::HistogramVec>(
      "vuvedu_kubectl_request_size_bytes", "Size of kubectl requests",
      std::vector<std::string>{"host", "method"}, kSizeBuckets);
  std::shared_ptr<pm::HistogramVec> response_size = std::make_shared<pm::HistogramVec>(
      "vuvedu_kubectl_response_size_bytes", "Size of kubectl responses",
      std::vector<std::string>{"host", "method"}, kSizeBuckets);
  std::shared_ptr<pm::HistogramVec> rate_limiter_latency = std::make_shared<pm::HistogramVec>(
      "vuvedu_kubectl_rate_limiter_duration_seconds", "Kubectl rate limiter latency",
      std::vector<std::string>{"host", "verb"}, kLatencyBuckets);
  std::shared_ptr<pm::CounterVec> request_result = std::make_shared<pm::CounterVec>(
      "vuvedu_kubectl_requests_total", "Number of kubectl request results",
      std::vector<std::string>{"host", "method", "code"});
  std::shared_ptr<pm::CounterVec> exec_plugin_calls = std::make_shared<pm::CounterVec>(
      "vuvedu_kubectl_exec_plugin_call_total", "Number of kubectl exec plugin calls",
      std::vector<std::string>{"code", "call_status"});
  std::shared_ptr<pm::CounterVec> request_retry = std::make_shared<pm::CounterVec>(
      "vuvedu_kubectl_request_retries_total", "Number of kubectl request retries",
      std::vector<std::string>{"host", "method", "code"});
  std::shared_ptr<pm::GaugeVec> transport_cache_entries = std::make_shared<pm::GaugeVec>(
      "vuvedu_kubectl_transport_cache_entries", "Number of kubectl transport cache entries",
      std::vector<std::string>{});
  std::shared_ptr<pm::CounterVec> transport_create_calls = std::make_shared<pm::CounterVec>(
      "vuvedu_kubectl_transport_create_calls_total", "Number of kubectl transport create calls",
      std::vector<std::string>{"result"});
};

// Builds the vectors once, even when first calls race, and never destroys them, so a hook that
// fires while the process exits still finds them.
const Vectors& Vecs() {
  static const Vectors* vectors = new Vectors();
  return *vectors;
}

// Keeps the fraction: 250 ms gives 0.25, where a cast to whole seconds would give 0.
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The adapters: each records what one hook of the client reports into its vector.

void KubectlClientCertRotationAgeMetric(std::chrono::nanoseconds age) {
  // The gauge has no labels and so one series; each rotation replaces the value of the one before.
  Vecs().cert_rotation_age->Set({}, Seconds(age));
}

void KubectlRequestLatencyMetric(std::string_view method, std::string_view url,
                                 std::chrono::nanoseconds latency) {
  // Labelling by host and verb instead of the whole URL keeps one series from arising for every
  // object name requested.
  Vecs().request_latency->Observe({kube::URLHost(url), ResolveK8sRequestVerb(method, url)},
                                  Seconds(latency));
}

void KubectlResolverLatencyMetric(std::string_view host, std::chrono::nanoseconds latency) {
  Vecs().resolver_latency->Observe({host}, Seconds(latency));
}

void KubectlRequestSizeMetric(std::string_view method, std::string_view host, int64_t size) {
  // The hook reports the method first, but the vector's labels start with the host. Both are
  // string views, so a swap would compile unnoticed.
  Vecs().request_size->Observe({host, method}, static_cast<double>(size));
}

void KubectlResponseSizeMetric(std::string_view method, std::string_view host, int64_t size) {
  Vecs().response_size->Observe({host, method}, static_cast<double>(size));
}

void KubectlRateLimiterLatencyMetric(std::string_view method, std::string_view url,
                                     std::chrono::nanoseconds latency) {
  Vecs().rate_limiter_latency->Observe({kube::URLHost(url), ResolveK8sRequestVerb(method, url)},
                                       Seconds(latency));
}

void KubectlRequestResultMetric(std::string_view code, std::string_view method,
                                std::string_view host) {
  // The hook's order of code, method, host is reversed here to fit the labels.
  Vecs().request_result->Inc({host, method, code});
}

void KubectlExecPluginCallsMetric(int code, std::string_view call_status) {
  // The temporary string lives until the end of the statement, so a view of it stays valid
  // throughout the call.
  Vecs().exec_plugin_calls->Inc({std::to_string(code), call_status});
}

void KubectlRequestRetryMetric(std::string_view code, std::string_view method,
                               std::string_view host) {
  Vecs().request_retry->Inc({host, method, code});
}

void KubectlTransportCacheEntriesMetric(int entries) {
  // Set, not added: the reported number replaces the earlier one.
  Vecs().transport_cache_entries->Set({}, entries);
}

void KubectlTransportCreateCallsMetric(std::string_view result) {
  Vecs().transport_create_calls->Inc({result});
}

// A resource path: the version and up to four parts after it.
const RE2& ResourcePathPattern() {
  // The digit after "v" keeps "/version" from matching. The first part is required, so a bare
  // "/api/v1" does not match either; the other three may be missing and then come back as empty
  // groups. A group that is present holds at least its slash.
  static const RE2* pattern =
      new RE2(R"(/v\d\w*?(/[a-zA-Z0-9-]*)(/[a-zA-Z0-9-]*)?(/[a-zA-Z0-9-]*)?(/[a-zA-Z0-9-]*)?)");
  return *pattern;
}

// Get, List or Watch: an odd number of empty texts among the match and its four groups means
// the path names a collection.
std::string_view DiscernGetRequest(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string_view query;
  // The fragment goes first because it ends the URL and may itself contain a "?", which must not
  // be taken for the start of the query.
  if (auto fragment = rest.find('#'); fragment != std::string_view::npos) {
    rest = rest.substr(0, fragment);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Entry 0 is the whole match and is not empty when the pattern matches, so the count depends on
  // the four groups alone.
  re2::StringPiece groups[5];
  int empty = 0;
  if (ResourcePathPattern().Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(),
                                  RE2::UNANCHORED, groups, 5)) {
    for (const auto& g : groups) empty += g.empty() ? 1 : 0;
  }
  // "/v1/pods" leaves three groups empty and "/v1/namespaces/default/pods" one, so both go on to
  // the list check. "/v1/namespaces/default" leaves two and a pod's name after "pods" leaves none,
  // so both are "Get". A path that does not match counts 0 and is "Get" too.
  if (empty % 2 == 0) return "Get";
  for (const auto& [key, value] : http::ParseQuery(query)) {
    // The first "watch" decides and later ones are not looked at; only the exact text "true" means
    // a watch, so "watch=1" is a "List".
    if (key == "watch") return value == "true" ? "Watch" : "List";
  }
  return "List";
}

}  // namespace

std::string_view ResolveK8sRequestVerb(std::string_view method, std::string_view url) {
  // The results here and in DiscernGetRequest are string literals, so the returned view does not
  // depend on the arguments staying alive.
  if (method == "POST") return "Create";
  if (method == "DELETE") return "Delete";
  if (method == "PATCH") return "Patch";
  if (method == "PUT") return "Update";
  if (method == "GET") return DiscernGetRequest(url);
  return "Unknown";
}

void RegisterWithClientGo() {
  static std::once_flag once;
  // The hooks are filled in a local object and handed over in one call. If that call threw, the
  // flag would stay unset and the next caller would try again.
  std::call_once(once, [] {
    kube::ClientMetrics hooks;
    hooks.client_cert_rotation_age = KubectlClientCertRotationAgeMetric;
    hooks.request_latency = KubectlRequestLatencyMetric;
    hooks.resolver_latency = KubectlResolverLatencyMetric;
    hooks.request_size = KubectlRequestSizeMetric;
    hooks.response_size = KubectlResponseSizeMetric;
    hooks.rate_limiter_latency = KubectlRateLimiterLatencyMetric;
    hooks.request_result = KubectlRequestResultMetric;
    hooks.exec_plugin_calls = KubectlExecPluginCallsMetric;
    hooks.request_retry = KubectlRequestRetryMetric;
    hooks.transport_cache_entries = KubectlTransportCacheEntriesMetric;
    hooks.transport_create_calls = KubectlTransportCreateCallsMetric;
    kube::RegisterClientMetrics(std::move(hooks));
  });
}

void RegisterWithPrometheus(vuvedu::metrics::Registry& registry) {
  const Vectors& v = Vecs();
  // The registry receives a share in each vector, not a copy, so all registries show the same
  // numbers. There is no rollback: if a name is taken, the vectors before it stay registered.
  registry.MustRegister(v.cert_rotation_age);
  registry.MustRegister(v.request_latency);
  registry.MustRegister(v.resolver_latency);
  registry.MustRegister(v.request_size);
  registry.MustRegister(v.response_size);
  registry.MustRegister(v.rate_limiter_latency);
  registry.MustRegister(v.request_result);
  registry.MustRegister(v.exec_plugin_calls);
  registry.MustRegister(v.request_retry);
  registry.MustRegister(v.transport_cache_entries);
  registry.MustRegister(v.transport_create_calls);
}

void ResetAll() {
  const Vectors& v = Vecs();
  // The vectors are cleared one after another, so a scrape running meanwhile may see some emptied
  // and others not.
  v.cert_rotation_age->Reset();
  v.request_latency->Reset();
  v.resolver_latency->Reset();
  v.request_size->Reset();
  v.response_size->Reset();
  v.rate_limiter_latency->Reset();
  v.request_result->Reset();
  v.exec_plugin_calls->Reset();
  v.request_retry->Reset();
  v.transport_cache_entries->Reset();
  v.transport_create_calls->Reset();
}

}  // namespace vuvedu::util::metrics::kubectl
