/*
 * Opens port forwards to a ready pod and keeps them until the process ends. PortForward resolves
 * the connection and the namespace, then hands over to PortForwardWithConfig, which picks a pod,
 * starts a forwarder on a free local port and stores it in a list shared by the whole process.
 * ForwardUnanswered looks a forward up in that list by its local port. One mutex guards the list,
 * both for adding and for looking up.
 */
#include "util/kube/portforwarder.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/kube/portforward.h"
#include "platform/kube/rest.h"
#include "util/context/context.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::util::kube {
namespace {

namespace k8s = ::vuvedu::kube;
using nlohmann::json;

// Missing keys and values of other types give "", so the comparisons below simply fail on odd
// input.
std::string StringAt(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A running pod may still be failing its readiness checks, so the phase alone is not enough; the
// Ready condition must hold as well.
bool IsRunningAndReady(const json& pod) {
  auto status = pod.find("status");
  if (status == pod.end() || !status->is_object()) return false;
  if (StringAt(*status, "phase") != "Running") return false;
  auto conditions = status->find("conditions");
  if (conditions == status->end() || !conditions->is_array()) return false;
  return std::ranges::any_of(*conditions, [](const json& c) {
    return c.is_object() && StringAt(c, "type") == "Ready" && StringAt(c, "status") == "True";
  });
}

// The name of the first running and ready pod, trying the selectors in order.
errors::Result<std::string> SelectPodForPortForward(const k8s::RestClient& rest,
                                                    const std::string& ns,
                                                    const std::vector<std::string>& selectors) {
  for (const auto& selector : selectors) {
    auto pods = rest.Get()
                    .Namespace(ns)
                    .Resource("pods")
                    .Param("labelSelector", selector)
                    .Do(context::Background());
    // A failed request ends the search, while a selector that matches no ready pod only moves on
    // to the next one.
    if (!pods) return std::unexpected(pods.error());
    auto items = pods->find("items");
    if (items == pods->end() || !items->is_array()) continue;
    for (const auto& pod : *items) {
      if (!IsRunningAndReady(pod)) continue;
      auto metadata = pod.find("metadata");
      if (metadata != pod.end() && metadata->is_object()) return StringAt(*metadata, "name");
    }
  }
  return errors::Fail(gofmt::Errorf(
      "cannot find ready pod with selector: %v - use the --{component}-name flag in this "
      "command or set the environmental variable (Refer to %s), to change the Vorn CD component "
      "name in the CLI",
      selectors, kEnvironmentVariablesDocURL));
}

// The client tooling's switch between the websocket tunnel and SPDY.
bool WebsocketsDisabled() {
  const char* value = std::getenv("KUBECTL_PORT_FORWARD_WEBSOCKETS");
  if (value == nullptr) return false;
  std::string lower(value);
  // Passing a negative char to std::tolower is undefined, hence the unsigned char. "FALSE"
  // disables the websocket tunnel, while "0" or an empty value does not.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "false";
}

// Forwards live as long as the process; they are deliberately never destroyed, so no exit-time
// destructor joins their threads.
std::mutex& ForwardersMutex() {
  // The static pointer is set up once, even when threads race on the first call.
  static auto* mu = new std::mutex;
  return *mu;
}
// Callers must hold ForwardersMutex for as long as they use the returned list.
std::vector<std::unique_ptr<k8s::PortForwarder>>& Forwarders() {
  static auto* forwarders = new std::vector<std::unique_ptr<k8s::PortForwarder>>;
  return *forwarders;
}

void KeepForProcessLifetime(std::unique_ptr<k8s::PortForwarder> forwarder) {
  std::lock_guard lock(ForwardersMutex());
  Forwarders().push_back(std::move(forwarder));
}

}  // namespace

errors::Result<int> PortForward(int target_port, const std::string& namespace_,
                                const k8s::ConfigOverrides& overrides,
                                const std::vector<std::string>& selectors) {
  k8s::ClientConfig loader(k8s::DefaultLoadingRules(), overrides);
  auto config = loader.RestConfig();
  if (!config) return std::unexpected(config.error());
  std::string ns = namespace_;
  if (ns.empty()) {
    // The same loader gives the connection and the namespace, so the overrides apply to both.
    auto from_config = loader.Namespace();
    if (!from_config) return std::unexpected(from_config.error());
    ns = std::move(*from_config);
  }
  return PortForwardWithConfig(target_port, ns, *config, selectors);
}

errors::Result<int> PortForwardWithConfig(int target_port, const std::string& ns,
                                          const k8s::RestConfig& config,
                                          const std::vector<std::string>& selectors) {
  auto rest = k8s::RestClient::New(config);
  if (!rest) return std::unexpected(rest.error());

  auto pod = SelectPodForPortForward(**rest, ns, selectors);
  if (!pod) return std::unexpected(pod.error());

  // Tested after the pod search, so a missing pod is reported first, and before a local port is
  // taken.
  if (WebsocketsDisabled()) {
    return errors::Fail(
        "could not create round tripper: SPDY port forwarding is not available in this build; "
        "unset KUBECTL_PORT_FORWARD_WEBSOCKETS to use the websocket tunnel");
  }
  // Binding port 0 directly picks a free port without the window in which another process
  // could take it between probing and listening.
  auto forwarder = k8s::PortForwarder::Start(context::Background(), *rest, ns, *pod, target_port, 0,
                                             "localhost");
  if (!forwarder) return std::unexpected(forwarder.error());
  // Has to be read before the move below, which leaves this pointer empty.
  int port = (*forwarder)->LocalPort();
  KeepForProcessLifetime(std::move(*forwarder));
  return port;
}

std::optional<k8s::PortForwarder::Silence> ForwardUnanswered(int port) {
  std::lock_guard lock(ForwardersMutex());
  // A plain scan over the forwards opened so far, as entries are never removed.
  for (const auto& forwarder : Forwarders()) {
    if (forwarder->LocalPort() == port) return forwarder->Unanswered();
  }
  return std::nullopt;
}

}  // namespace vuvedu::util::kube
