// The plain HTTP client for the platform's automation REST service.
//
// The QMV platform serves its automation REST service (sessions, service accounts, roles, the
// inventory) at the same server address as the Kubernetes API of a host context. A `RestClient`
// resolves a path against that server, sends one request with the context's credentials and TLS
// settings, and returns the body; an answer of 400 or more is the error "HTTP %d. %s" (status,
// body) with the body returned as well:
//
//   auto rest = kubeclient::NewRestClientFactory()->NewClientFromKubeConfigPath(ctx, path, name);
//   kubeclient::RequestOptions opts;
//   opts.query = {{"page", "0"}};
//   auto body = (*rest)->Do("GET", "/deployment/api/stavel-resources", &opts);
//
// It knows nothing of the service's paths or payloads.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kube/config.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kubeclient {

struct RequestOptions {
  std::map<std::string, std::string> query;    // replaces same-named query parameters
  std::map<std::string, std::string> headers;  // set on the request, replacing
  std::optional<nlohmann::json> json_body;     // sent as JSON; sets Content-Type
  std::optional<std::string> raw_body;         // sent unchanged; wins over json_body
};

// The body of an answer together with the request's error, if any (both may be present).
struct Response {
  std::string body;
  std::optional<errors::Error> error;
};

class RestClient {
 public:
  virtual ~RestClient() = default;
  // Sends one request. `path` is resolved against the server URL as a URI reference (a path
  // starting with "/" replaces the server URL's path). `options` may be null.
  virtual Response Do(std::string_view method, std::string_view path,
                      const RequestOptions* options) = 0;
};

// A client for the server of `config` whose requests run under `ctx`. Fails with "invalid
// cluster server URL: ..." when the server is not an absolute URL.
errors::Result<std::unique_ptr<RestClient>> NewRestClient(context::Context ctx,
                                                          const kube::RestConfig& config);

class RestClientFactory {
 public:
  virtual ~RestClientFactory() = default;
  // A client for the current context of the kubeconfig text `bytes`
  // ("load kubeconfig failed: %w" when it does not parse).
  virtual errors::Result<std::unique_ptr<RestClient>> NewClientFromKubeConfigBytes(
      context::Context ctx, std::string_view bytes) = 0;
  // A client for context `context_name` of the kubeconfig file at `path`
  // ("load kubeconfig failed: %w" when it cannot be read).
  virtual errors::Result<std::unique_ptr<RestClient>> NewClientFromKubeConfigPath(
      context::Context ctx, const std::string& path, const std::string& context_name) = 0;
};

// The one stateless factory.
std::shared_ptr<RestClientFactory> NewRestClientFactory();

}  // namespace vuvedu::kubeclient
