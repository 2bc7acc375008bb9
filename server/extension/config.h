// The configuration of proxy extensions, as operators write it in the settings config map.
//
// Every key that begins with "extension.config" counts (the settings record holds them in
// `extension_config`, keyed by the rest of the key less one leading "."):
//
//   extension.config: |            # many extensions
//     extensions:
//     - name: metrics
//       backend:
//         proxyconfig:
//           connectionTimeout: 2s
//         services:
//         - url: https://metrics.example.com
//           headers:
//           - name: Authorization
//             value: '$metrics.token'     # the settings secret's key "metrics.token"
//   extension.config.logs: |       # one extension, named by the key
//     services:
//     - url: http://logs:8080
//
//   auto configs = extension::ParseAndValidateConfig(settings);
//   if (!configs) ...               // "validation error: duplicated extension found ..."
//
// Texts that begin with "$" are replaced by the settings secret's value of the key after it
// before the document is read. Keys not listed in the records below are ignored. Durations are
// Go duration texts ("2s", "500ms", "1m30s"); a bare number where a duration is expected makes
// the document invalid.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "util/errors/errors.h"

namespace vuvedu::settings {
struct VuveDUSettings;
}

namespace vuvedu::server::extension {

// A duration read from its text form only.
struct Duration {
  std::chrono::nanoseconds value{0};
  bool operator==(const Duration&) const = default;
  static const codec::Table<Duration>& CodecTable();
};

// Connection settings of an extension's backends; a zero (or missing) setting takes its
// default (see ApplyProxyConfigDefaults).
struct ProxyConfig {
  Duration connection_timeout;       // "connectionTimeout": dialling a backend
  Duration keep_alive;               // "keepAlive": keep-alive period of connections
  Duration idle_connection_timeout;  // "idleConnectionTimeout": how long an idle one stays
  int64_t max_idle_connections = 0;  // "maxIdleConnections": idle connections kept in all
  bool operator==(const ProxyConfig&) const = default;
  static const codec::Table<ProxyConfig>& CodecTable();
};

inline constexpr std::chrono::seconds kDefaultConnectionTimeout{2};
inline constexpr std::chrono::seconds kDefaultKeepAlive{15};
inline constexpr std::chrono::seconds kDefaultIdleConnectionTimeout{60};
inline constexpr int64_t kDefaultMaxIdleConnections = 30;

// Fills the zero settings with the defaults above.
ProxyConfig ApplyProxyConfigDefaults(ProxyConfig config);

// The destination cluster a service serves, by API server URL, by name, or both.
struct ClusterConfig {
  std::string server;  // "server"
  std::string name;    // "name"
  bool operator==(const ClusterConfig&) const = default;
  static const codec::Table<ClusterConfig>& CodecTable();
};

// A header set on every request forwarded to a service.
struct Header {
  std::string name;   // "name"
  std::string value;  // "value"
  bool operator==(const Header&) const = default;
  static const codec::Table<Header>& CodecTable();
};

struct ServiceConfig {
  // "url": only its scheme and host (with port) are used.
  std::string url;
  // "cluster": required when the extension has more than one service.
  std::optional<ClusterConfig> cluster;
  std::vector<Header> headers;  // "headers"
  bool operator==(const ServiceConfig&) const = default;
  static const codec::Table<ServiceConfig>& CodecTable();
};

struct BackendConfig {
  ProxyConfig proxy_config;  // "proxyconfig": the settings sit in a mapping under this key
  std::vector<ServiceConfig> services;  // "services"
  bool operator==(const BackendConfig&) const = default;
  static const codec::Table<BackendConfig>& CodecTable();
};

struct ExtensionConfig {
  std::string name;       // "name": the second path segment of the extension's requests
  BackendConfig backend;  // "backend"
  bool operator==(const ExtensionConfig&) const = default;
  static const codec::Table<ExtensionConfig>& CodecTable();
};

struct ExtensionConfigs {
  std::vector<ExtensionConfig> extensions;  // "extensions"
  bool operator==(const ExtensionConfigs&) const = default;
  static const codec::Table<ExtensionConfigs>& CodecTable();
};

// Reads every extension configuration of the settings into one list (the "extension.config"
// document's extensions, and one extension per "extension.config.<name>" key) and validates
// it. Errors: "no extensions configurations found"; "invalid extension config: <why>" (not
// YAML); "invalid parsed backend extension config for extension <name>: <why>" and "invalid
// parsed extension config: <why>" (not of the expected form); "validation error: <why>" (see
// ValidateConfigs).
errors::Result<ExtensionConfigs> ParseAndValidateConfig(
    const ::vuvedu::settings::VuveDUSettings& s);

// Checks the extensions in order and stops at the first fault: an empty name ("extensions.name
// must be configured"), a name of other characters than letters, digits, "-" and "_", a name
// seen before ("duplicated extension found in the configs for %q"), no services ("no backend
// service configured for extension %s"), and for each service: no URL, no cluster while the
// extension has several services, a cluster with neither name nor server, a header without
// name or value.
errors::Status ValidateConfigs(const ExtensionConfigs& configs);

}  // namespace vuvedu::server::extension
