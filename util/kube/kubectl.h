// The sync engine's cluster access as the application services use it.
//
//   auto kubectl = util::kube::NewKubectl();
//   auto resources = kubectl->GetAPIResources(config, true, engine::kubectl::NoopFilter());
//
// The object logs on the process logger and traces its operations on it ("Trace" lines with the
// operation and its duration) when VUVEDU_TRACING_ENABLED is exactly "1" (see TracingEnabled).
#pragma once

#include <memory>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"

namespace vuvedu::util::kube {

// A new cluster-access object with the process logger and the process tracer.
std::unique_ptr<engine::kubectl::Kubectl> NewKubectl();

// True when VUVEDU_TRACING_ENABLED is exactly "1" ("true" does not count).
bool TracingEnabled();

}  // namespace vuvedu::util::kube
