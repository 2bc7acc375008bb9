// What the client tells about its own traffic: process-wide hooks for metrics, and reporters of
// one configuration's requests.
//
//   kube::ClientMetrics hooks;
//   hooks.request_result = [](std::string_view code, std::string_view method,
//                             std::string_view host) { ... };
//   kube::RegisterClientMetrics(std::move(hooks));   // every transport of the process reports
//
//   config.request_reporters.push_back([](const kube::RequestReport& r) { ... });
//
// Hooks run on the thread that made the request, after it ended; they must be quick and must
// not make requests themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vuvedu::kube {

// Hooks of the whole process; a member left empty reports nothing. `url` is the whole request
// URL; `host` its host with the port ("10.0.0.1:6443"); `code` the decimal status code, or
// "error" when no answer came.
struct ClientMetrics {
  // The age of a client certificate that has just been rotated. This client does not rotate
  // certificates: the hook is kept for the metrics that expect it and never called.
  std::function<void(std::chrono::nanoseconds age)> client_cert_rotation_age;
  // The time from sending a request to having its whole answer (for streams: its status).
  std::function<void(std::string_view method, std::string_view url,
                     std::chrono::nanoseconds latency)>
      request_latency;
  // The time a new connection spent looking up the server's host name.
  std::function<void(std::string_view host, std::chrono::nanoseconds latency)> resolver_latency;
  // The size of a request body, and of an answer's body as received.
  std::function<void(std::string_view method, std::string_view host, int64_t bytes)> request_size;
  std::function<void(std::string_view method, std::string_view host, int64_t bytes)> response_size;
  // The time a request waited for the client-side rate limit (when the limit is on).
  std::function<void(std::string_view method, std::string_view url,
                     std::chrono::nanoseconds latency)>
      rate_limiter_latency;
  // Every attempt's outcome.
  std::function<void(std::string_view code, std::string_view method, std::string_view host)>
      request_result;
  // A run of an exec credential plugin. Not called yet: the plugin runner does not report exit
  // codes.
  std::function<void(int exit_code, std::string_view call_status)> exec_plugin_calls;
  // A request sent again (after a 401 to an exec plugin's expired credential), with the code of
  // the answer that caused it.
  std::function<void(std::string_view code, std::string_view method, std::string_view host)>
      request_retry;
  // Transport cache size and creations. This client keeps no transport cache: never called.
  std::function<void(int entries)> transport_cache_entries;
  std::function<void(std::string_view result)> transport_create_calls;
};

// Installs `hooks` for every transport of the process, replacing the ones installed before.
// Meant for start-up: the replaced hooks are kept alive (a request may still be running them).
void RegisterClientMetrics(ClientMetrics hooks);
// The hooks installed (all empty before the first registration).
const ClientMetrics& CurrentClientMetrics();

// One request of a configuration, as its reporters see it after it ended.
struct RequestReport {
  std::string method;
  std::string url;
  // Scheme, "://" and host (with the port when the configuration names one).
  std::string server;
  // The API resource the path names, empty for paths outside the resource API ("/version").
  std::string resource;
  std::string namespace_;
  std::string name;
  std::string subresource;
  // The answer's status; 0 when none arrived.
  int status = 0;
};
using RequestReporter = std::function<void(const RequestReport&)>;

// The resource, namespace, name and subresource named by an API path (a query is ignored):
// "/api/v1/namespaces/ns/pods/web/log" gives pods, ns, web and log;
// "/apis/apps/v1/deployments" gives deployments alone; "/api/v1/namespaces/ns" gives
// namespaces and the name ns.
void ParseResourcePath(std::string_view path, RequestReport& into);

// The host and port of a URL ("https://10.0.0.1:6443/api" gives "10.0.0.1:6443").
std::string_view URLHost(std::string_view url);

}  // namespace vuvedu::kube
