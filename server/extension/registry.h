// Where the requests of each extension go: per extension, one reverse proxy per backend
// service, keyed by the destination cluster the service serves.
//
//   ProxyRegistry proxies;
//   AppendProxy(proxies, "metrics", &svc.cluster.value(), proxy, /*single_service=*/false);
//   auto chosen = FindProxy(proxies, "metrics", app.spec.destination);
//
// The one service of an extension is entered under the key with empty cluster fields and
// serves every destination. With several services, a service is entered under (name, cluster
// name, "") when its cluster has a name, under (name, "", cluster server) when it has a server,
// and under (name, cluster name, cluster server) when it has both.
#pragma once

#include <compare>
#include <map>
#include <memory>
#include <string>

#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1 {
struct ApplicationDestination;
}
namespace vuvedu::httpserver {
class ReverseProxy;
}

namespace vuvedu::server::extension {

struct ClusterConfig;

struct ProxyKey {
  std::string extension_name;
  std::string cluster_name;
  std::string cluster_server;
  auto operator<=>(const ProxyKey&) const = default;
  // The three fields, each quoted, in braces: {"metrics" "prod" ""}.
  std::string String() const;
};

using Proxy = std::shared_ptr<const httpserver::ReverseProxy>;
// The proxies of one extension.
using ProxyRegistry = std::map<ProxyKey, Proxy>;
// The proxies of every extension, by extension name. Never changed once built: a new
// configuration builds a new one.
using ExtensionRegistry = std::map<std::string, ProxyRegistry>;

// Enters `proxy` for the service with `cluster` (may be null) of the extension, as described
// above. A key already present fails with "duplicated proxy configuration found for extension
// key %q".
errors::Status AppendProxy(ProxyRegistry& registry, const std::string& extension_name,
                           const ClusterConfig* cluster, Proxy proxy, bool single_service);

// The proxy for an application's destination: the one entered with empty cluster fields, else
// the one entered under the destination's name and server exactly as the application gives
// them (either may be empty). Else "no proxy found for extension %q".
errors::Result<Proxy> FindProxy(const ProxyRegistry& registry, const std::string& extension_name,
                                const application::v1alpha1::ApplicationDestination& destination);

}  // namespace vuvedu::server::extension
