// The cluster record: a Kubernetes cluster that applications deploy to, how to authenticate to
// it, and its last observed state; and the client configuration built from it.
//
//   auto config = cluster.RESTConfig();   // Result<ClusterRestConfig>
//   auto rest = v1alpha1::KubeRestConfig(*config);   // Result<kube::RestConfig> for the clients
//
// `ClusterRestConfig` is a plain description of the client configuration (host, credentials,
// TLS, exec plugin, proxy, rate limits and transport tunables); the Kubernetes access layer turns
// it into its own client configuration. When `kubeconfig_path` is set the configuration is to be
// loaded from that kubeconfig instead (fake in-cluster mode).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/apis/meta/v1/object_meta.h"
#include "pkg/codec/codec.h"
#include "platform/kube/config.h"
#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1 {

// The URL under which a pod reaches the Kubernetes API of its own cluster.
inline constexpr std::string_view kKubernetesInternalAPIServerAddr =
    "https://kubernetes.default.svc";

// Connection status values.
inline constexpr std::string_view kConnectionStatusSuccessful = "Successful";
inline constexpr std::string_view kConnectionStatusFailed = "Failed";
inline constexpr std::string_view kConnectionStatusUnknown = "Unknown";

struct TLSClientConfig {
  bool insecure = false;
  std::string server_name;
  codec::Bytes cert_data;
  codec::Bytes key_data;
  codec::Bytes ca_data;
  bool operator==(const TLSClientConfig&) const = default;
  static const codec::Table<TLSClientConfig>& CodecTable();
};

struct AWSAuthConfig {
  std::string cluster_name;
  std::string role_arn;
  std::string profile;
  bool operator==(const AWSAuthConfig&) const = default;
  static const codec::Table<AWSAuthConfig>& CodecTable();
};

struct ExecProviderConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string api_version;
  std::string install_hint;
  bool operator==(const ExecProviderConfig&) const = default;
  static const codec::Table<ExecProviderConfig>& CodecTable();
};

struct ClusterConfig {
  std::string username;
  std::string password;
  std::string bearer_token;
  TLSClientConfig tls_client_config;
  std::optional<AWSAuthConfig> aws_auth_config;
  std::optional<ExecProviderConfig> exec_provider_config;
  bool disable_compression = false;
  std::string proxy_url;
  bool operator==(const ClusterConfig&) const = default;
  static const codec::Table<ClusterConfig>& CodecTable();
};

struct ConnectionState {
  std::string status;
  std::string message;
  std::optional<codec::Time> modified_at;  // JSON "attemptedAt", null when absent
  bool operator==(const ConnectionState&) const = default;
  static const codec::Table<ConnectionState>& CodecTable();
};

struct ClusterCacheInfo {
  int64_t resources_count = 0;
  int64_t apis_count = 0;
  std::optional<codec::Time> last_cache_sync_time;
  bool operator==(const ClusterCacheInfo&) const = default;
  static const codec::Table<ClusterCacheInfo>& CodecTable();
};

struct ClusterInfo {
  ConnectionState connection_state;
  std::string server_version;
  ClusterCacheInfo cache_info;
  int64_t applications_count = 0;
  std::vector<std::string> api_versions;

  const std::string& GetKubeVersion() const { return server_version; }
  const std::vector<std::string>& GetApiVersions() const { return api_versions; }
  bool operator==(const ClusterInfo&) const = default;
  static const codec::Table<ClusterInfo>& CodecTable();
};

// A Kubernetes client configuration derived from a cluster record.
struct ClusterRestConfig {
  struct ExecConfig {
    std::string api_version;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string install_hint;
    std::string interactive_mode;  // "Never"
    bool operator==(const ExecConfig&) const = default;
  };
  struct TLS {
    bool insecure = false;
    std::string server_name;
    std::string cert_data;
    std::string key_data;
    std::string ca_data;
    std::string ca_file;
    bool operator==(const TLS&) const = default;
  };

  std::string kubeconfig_path;  // load from this kubeconfig instead (fake in-cluster)
  std::string host;
  std::string username;
  std::string password;
  std::string bearer_token;
  std::string bearer_token_file;
  TLS tls;
  std::optional<ExecConfig> exec;
  std::string proxy_url;  // "": the proxy environment
  bool disable_compression = false;
  std::chrono::nanoseconds timeout{0};
  float qps = 0;
  int burst = 0;
  // Transport settings applied by SetK8SConfigDefaults.
  bool defaults_applied = false;
  int64_t max_idle_connections = 0;
  std::chrono::nanoseconds tls_handshake_timeout{0};
  std::chrono::nanoseconds tcp_timeout{0};
  std::chrono::nanoseconds tcp_keepalive{0};
  std::chrono::nanoseconds tcp_idle_timeout{0};
  int64_t retry_max = 0;  // > 0: retry failing requests this many times
  std::chrono::milliseconds retry_base_backoff{0};

  bool operator==(const ClusterRestConfig&) const = default;
};

// The process-wide client tunables (VUVEDU_K8S_*), read from the environment.
struct ClientTunables {
  float qps = 50;
  int burst = 100;
  int64_t max_idle_connections = 500;
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds tcp_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tcp_keepalive = std::chrono::seconds(30);
  std::chrono::nanoseconds tcp_idle_timeout = std::chrono::minutes(5);
  std::chrono::nanoseconds server_side_timeout{0};
};
// Reads the tunables now (bad values are logged as warnings and give the defaults).
ClientTunables ReadClientTunables();
// The tunables read once, at first use.
const ClientTunables& GetClientTunables();

// Loads the in-cluster configuration of the process (service account token and CA).
using InClusterLoader = std::function<errors::Result<ClusterRestConfig>()>;
errors::Result<ClusterRestConfig> InClusterRestConfig();

struct Cluster {
  std::string id;  // given by the storage; in memory only
  std::string server;
  std::string name;
  ClusterConfig config;
  ConnectionState connection_state;
  std::string server_version;
  std::vector<std::string> namespaces;
  std::optional<codec::Time> refresh_requested_at;
  ClusterInfo info;
  std::optional<int64_t> shard;
  bool cluster_resources = false;
  std::string project;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  metav1::ObjectMeta meta;  // the storing secret's metadata; in memory only

  // A copy without secrets, connection state and server version, for the API.
  Cluster Sanitized() const;
  // Same server, name, namespaces (joined by ","), shard (absent as -1), clusterResources,
  // labels, annotations and config.
  bool Equals(const Cluster& other) const;
  // The client configuration from this record (see the algorithm in cluster.cc).
  errors::Result<ClusterRestConfig> RawRestConfig() const;
  errors::Result<ClusterRestConfig> RawRestConfig(const InClusterLoader& in_cluster,
                                                  const ClientTunables& tunables) const;
  // RawRestConfig with SetK8SConfigDefaults; errors "unable to get K8s RAW REST config: %w",
  // "unable to apply K8s REST config defaults: %w".
  errors::Result<ClusterRestConfig> RESTConfig() const;

  bool operator==(const Cluster&) const = default;
  static const codec::Table<Cluster>& CodecTable();
};

struct ClusterList {
  metav1::ListMeta metadata;
  std::vector<Cluster> items;
  bool operator==(const ClusterList&) const = default;
  static const codec::Table<ClusterList>& CodecTable();
};

// A proxy URL: must parse and have the scheme http, https or socks5 (any case). Returns the URL
// text with a lower-case scheme. Error "failed to parse proxy url, unsupported scheme %q, must be
// http, https, or socks5".
errors::Result<std::string> ParseProxyUrl(std::string_view text);

// Applies the client tunables and the retry settings (VUVEDU_K8SCLIENT_RETRY_MAX,
// VUVEDU_K8SCLIENT_RETRY_BASE_BACKOFF) to a configuration.
errors::Status SetK8SConfigDefaults(ClusterRestConfig& config);
errors::Status SetK8SConfigDefaults(ClusterRestConfig& config, const ClientTunables& tunables);
// The same for a configuration of the Kubernetes client itself (a command's connection flags):
// the rate limit and the server-side time-out, and the same check of the client certificate
// pair (data or file); it has no room for the transport settings.
errors::Status SetK8SConfigDefaults(kube::RestConfig& config);

// The Kubernetes client's configuration for `config`: host, bearer token (or token file), basic
// credentials, TLS (CA, client certificate and key, insecure, server name), exec plugin, proxy,
// compression, time-out and rate limit. With `kubeconfig_path` set the host and credentials come
// from that kubeconfig's current context instead ("unable to load kubeconfig %s: %w"). The
// connection-pool and retry settings of SetK8SConfigDefaults have no counterpart in the client
// and are not carried over.
errors::Result<kube::RestConfig> KubeRestConfig(const ClusterRestConfig& config);

}  // namespace vuvedu::application::v1alpha1
