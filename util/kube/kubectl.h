// The resource-operations object of the sync engine, behind an interface.
//
//   auto kubectl = util::kube::NewKubectl();
//   if (!kubectl) return Fail("cluster access is not available in this build");
//
// The cluster-access layer registers its implementation once at start-up with
// SetKubectlFactory; until then NewKubectl gives null. Tracing of kubectl operations is on
// when VUVEDU_TRACING_ENABLED is exactly "1" (see TracingEnabled).
#pragma once

#include <functional>
#include <memory>

namespace vuvedu::util::kube {

// Resource operations on a cluster (apply, create, replace, delete, dry runs). The
// cluster-access layer extends it.
class Kubectl {
 public:
  virtual ~Kubectl() = default;
};

struct KubectlOptions {
  // Log every traced operation with its name and duration.
  bool tracing = false;
};

using KubectlFactory = std::function<std::unique_ptr<Kubectl>(const KubectlOptions&)>;

void SetKubectlFactory(KubectlFactory factory);

// A new resource-operations object, or null when no implementation is registered.
std::unique_ptr<Kubectl> NewKubectl();

// True when VUVEDU_TRACING_ENABLED is exactly "1" ("true" does not count).
bool TracingEnabled();

}  // namespace vuvedu::util::kube
