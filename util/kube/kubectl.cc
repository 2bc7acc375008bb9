/*
 * Builds the sync engine's kubectl object on the process logger; the environment decides at
 * creation whether it gets a logging tracer or one that does nothing.
 */
#include "util/kube/kubectl.h"

#include <cstdlib>
#include <string_view>

#include "util/log/log.h"

namespace vuvedu::util::kube {

std::unique_ptr<engine::kubectl::Kubectl> NewKubectl() {
  auto logger = log::NewServiceLoggerAdapter(log::Default());
  std::shared_ptr<const engine::tracing::Tracer> tracer =
      TracingEnabled() ? engine::tracing::NewLoggingTracer(logger) : engine::tracing::Nop();
  return std::make_unique<engine::kubectl::KubectlCmd>(logger, std::move(tracer));
}

bool TracingEnabled() {
  const char* v = std::getenv("VUVEDU_TRACING_ENABLED");
  // An unset variable gives null, which must not reach string_view.
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace vuvedu::util::kube
