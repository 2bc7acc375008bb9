#include "util/kube/kubectl.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace vuvedu::util::kube {
namespace {

std::mutex& FactoryMutex() {
  static std::mutex mu;
  return mu;
}

KubectlFactory& Factory() {
  static KubectlFactory factory;
  return factory;
}

}  // namespace

void SetKubectlFactory(KubectlFactory factory) {
  std::lock_guard lock(FactoryMutex());
  Factory() = std::move(factory);
}

std::unique_ptr<Kubectl> NewKubectl() {
  KubectlFactory factory;
  {
    std::lock_guard lock(FactoryMutex());
    factory = Factory();
  }
  if (!factory) return nullptr;
  return factory(KubectlOptions{.tracing = TracingEnabled()});
}

bool TracingEnabled() {
  const char* v = std::getenv("VUVEDU_TRACING_ENABLED");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace vuvedu::util::kube
