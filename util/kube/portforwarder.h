// Port forwarding to a ready pod, for reaching the service's components inside the cluster.
//
//   auto port = util::kube::PortForward(8080, "", overrides, {"app.kubernetes.io/name=server"});
//   if (!port) return port.error();
//   std::string address = fmt::format("127.0.0.1:{}", *port);   // reaches the pod's port 8080
//
// The forward stays open until the process ends: every connection accepted on the local port
// gets a tunnel of its own to the pod through the Kubernetes API (the websocket port-forward
// protocol).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kube/config.h"
#include "platform/kube/portforward.h"
#include "util/errors/errors.h"

namespace vuvedu::util::kube {

// The documentation page on the environment variables that rename the components.
inline constexpr std::string_view kEnvironmentVariablesDocURL =
    "https://dovivudu.re/docs/user-guide/environment-variables/";

// Forwards a free local port on 127.0.0.1 to `target_port` of a pod and returns the local port,
// which accepts connections when this returns.
//
// The Kubernetes connection comes from the kubeconfig (KUBECONFIG, else ~/.kube/config) with
// `overrides` applied. `namespace_` empty means the namespace of the kubeconfig (its override,
// else the context's, else "default"). The pod is the first one, in listing order, that is in
// phase "Running" with the condition Ready "True", trying the label `selectors` in order.
//
// Errors: kubeconfig and namespace errors; a failed pod listing, unchanged; "cannot find ready
// pod with selector: [a b] - use the --{component}-name flag ..." when no pod qualifies; an
// error when KUBECTL_PORT_FORWARD_WEBSOCKETS is "false" (any case), as this build has only the
// websocket tunnel; a failure to listen on the local port.
errors::Result<int> PortForward(int target_port, const std::string& namespace_,
                                const ::vuvedu::kube::ConfigOverrides& overrides,
                                const std::vector<std::string>& selectors);

// The same over a connection already resolved (a command's own connection flags, say) in the
// namespace `namespace_`, which must be given. Errors as above, less those of the kubeconfig.
errors::Result<int> PortForwardWithConfig(int target_port, const std::string& namespace_,
                                          const ::vuvedu::kube::RestConfig& config,
                                          const std::vector<std::string>& selectors);

// Since when, and why, the API server has left the websockets of the forward on local `port`
// (one that PortForward or PortForwardWithConfig opened) unanswered (kube::PortForwarder::
// Unanswered); nullopt while it answers, or when no such forward is open.
std::optional<::vuvedu::kube::PortForwarder::Silence> ForwardUnanswered(int port);

}  // namespace vuvedu::util::kube
