/*
 * Fills and searches an extension's map of proxies. AppendProxy decides which keys a service is
 * reachable under, and FindProxy makes at most two exact lookups with the same key layout, so a
 * change to the keys in one must be matched in the other.
 */
#include "server/extension/registry.h"

#include "pkg/apis/application/v1alpha1/destination.h"
#include "server/extension/config.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::server::extension {

std::string ProxyKey::String() const {
  return gofmt::Sprintf("{%q %q %q}", extension_name, cluster_name, cluster_server);
}

errors::Status AppendProxy(ProxyRegistry& registry, const std::string& extension_name,
                           const ClusterConfig* cluster, Proxy proxy, bool single_service) {
  auto enter = [&](ProxyKey key) -> errors::Status {
    if (registry.contains(key)) {
      return std::unexpected(errors::Error(gofmt::Sprintf(
          "duplicated proxy configuration found for extension key %s", key.String())));
    }
    // Copies the shared pointer, since a service with both a name and a server is entered under
    // three keys.
    registry.emplace(std::move(key), proxy);
    return {};
  };
  if (single_service || cluster == nullptr) return enter({extension_name, "", ""});
  // Entries made before a duplicate stay in the registry when a later step fails.
  if (!cluster->name.empty()) {
    if (auto st = enter({extension_name, cluster->name, ""}); !st) return st;
  }
  if (!cluster->server.empty()) {
    if (auto st = enter({extension_name, "", cluster->server}); !st) return st;
  }
  if (!cluster->name.empty() && !cluster->server.empty()) {
    if (auto st = enter({extension_name, cluster->name, cluster->server}); !st) return st;
  }
  return {};
}

errors::Result<Proxy> FindProxy(const ProxyRegistry& registry, const std::string& extension_name,
                                const application::v1alpha1::ApplicationDestination& destination) {
  if (auto it = registry.find({extension_name, "", ""}); it != registry.end()) return it->second;
  // There is no fallback to one field: a destination with name and server finds only a service
  // entered with both.
  if (auto it = registry.find({extension_name, destination.name, destination.server});
      it != registry.end()) {
    return it->second;
  }
  return std::unexpected(
      errors::Error(gofmt::Sprintf("no proxy found for extension %q", extension_name)));
}

}  // namespace vuvedu::server::extension
