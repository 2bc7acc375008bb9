// Helpers shared by the service's metrics endpoints.
//
//   metrics::NormalizeLabels("label", {"app.kubernetes.io/name"})   //
//   {"label_app_kubernetes_io_name"}
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/httpserver/httpserver.h"

namespace vuvedu::metrics {
class Registry;
}

namespace vuvedu::util::metrics {

// The "/metrics" handler over a registry: its families in the text format. Answers 503 once
// the registry is gone, and 500 with the error (logged too) when gathering fails.
httpserver::Handler ExpositionHandler(std::weak_ptr<const vuvedu::metrics::Registry> registry);

// Turns Kubernetes label names into metric label names: for each name, in order, the prefix,
// "_", and the name with every character other than an ASCII letter, an ASCII digit or "_"
// replaced by one "_" (one for a whole multi-byte character).
std::vector<std::string> NormalizeLabels(std::string_view prefix,
                                         const std::vector<std::string>& names);

}  // namespace vuvedu::util::metrics
