// Metrics of the Kubernetes client's own traffic: request latency and sizes, results, retries,
// rate limiting, name resolution, exec plugins and transports, as eleven vectors named
// vuvedu_kubectl_*.
//
//   kubectl::RegisterWithClientGo();          // once per process: the client reports into them
//   kubectl::RegisterWithPrometheus(registry);  // once per registry that serves them
//   kubectl::ResetAll();                        // clears every series, in every registry
//
// The vectors are made once per process and shared by every registry they are registered in.
#pragma once

#include <string_view>

#include "platform/metrics/registry.h"

namespace vuvedu::util::metrics::kubectl {

// Installs the adapters into the client's metric hooks on the first call; later calls (also
// concurrent ones, which return once the adapters are installed) do nothing.
void RegisterWithClientGo();

// Registers the eleven vectors in `registry`; throws std::logic_error when one of their names
// is already registered there (a second call for the same registry is a programming error).
void RegisterWithPrometheus(vuvedu::metrics::Registry& registry);

// Removes every series of the eleven vectors.
void ResetAll();

// The verb of a request for the metrics: "Create", "Delete", "Patch" and "Update" for POST,
// DELETE, PATCH and PUT; for GET "Get", "List" or "Watch" by the shape of the URL's path and
// its "watch" parameter; "Unknown" for any other method (methods compare exactly, so "get" is
// "Unknown").
std::string_view ResolveK8sRequestVerb(std::string_view method, std::string_view url);

}  // namespace vuvedu::util::metrics::kubectl
