/*
 * Turns a stored cluster record into the settings a Kubernetes client needs, and describes the
 * cluster types to the codec. RESTConfig first builds a raw configuration from one of three
 * sources (a kubeconfig path, the pod's own service account or the stored address and
 * credentials), then applies the client defaults. KubeRestConfig converts the result to the form
 * the kube library takes, loading the kubeconfig at that point if a path was set. Limits and
 * timeouts come from environment variables that are read once per process and shared through
 * GetClientTunables.
 */
#include "pkg/apis/application/v1alpha1/cluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/env/env.h"
#include "util/git/url.h"
#include "util/io/io.h"

namespace vuvedu::application::v1alpha1 {

using codec::Field;
using codec::Table;

namespace {

// Puts a comma between items and none at the ends: {"a", "b"} gives "a,b", and an empty list gives
// an empty string.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += items[i];
  }
  return out;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Starts from an empty cluster and copies chosen fields, so anything not named here is dropped. A
// field added to Cluster later stays out of the copy until a line is added for it.
Cluster Cluster::Sanitized() const {
  Cluster c;
  c.id = id;
  c.server = server;
  c.name = name;
  c.project = project;
  c.namespaces = namespaces;
  c.shard = shard;
  c.labels = labels;
  c.annotations = annotations;
  c.cluster_resources = cluster_resources;
  c.info = info;
  c.refresh_requested_at = refresh_requested_at;
  // The config is copied member by member, because assigning it whole would carry over the
  // username, password, bearer token, certificate and key data and the exec provider settings.
  c.config.aws_auth_config = config.aws_auth_config;
  c.config.proxy_url = config.proxy_url;
  c.config.disable_compression = config.disable_compression;
  c.config.tls_client_config.insecure = config.tls_client_config.insecure;
  c.config.tls_client_config.server_name = config.tls_client_config.server_name;
  return c;
}

// Compares the address, name, scope, labels, annotations and connection settings. Fields such as
// info and refresh_requested_at take no part, so a change in them alone leaves two clusters equal.
// Namespaces are compared in order, and an unset shard equals a shard of -1.
bool Cluster::Equals(const Cluster& other) const {
  return server == other.server && name == other.name &&
         Join(namespaces) == Join(other.namespaces) &&
         shard.value_or(-1) == other.shard.value_or(-1) &&
         cluster_resources == other.cluster_resources && annotations == other.annotations &&
         labels == other.labels && config == other.config;
}

errors::Result<std::string> ParseProxyUrl(std::string_view text) {
  auto host = git::Hostname(text);
  if (!host) return std::unexpected(host.error());
  std::string scheme;
  auto colon = text.find(':');
  // A scheme must start with a letter and end at the first colon. If there is no colon, or a
  // character before it isn't permitted in a scheme, the scheme stays empty and the check below
  // rejects the text.
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(text[0]))) {
    bool ok = true;
    for (char c : text.substr(0, colon)) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (ok) scheme = Lower(std::string(text.substr(0, colon)));
  }
  if (scheme != "http" && scheme != "https" && scheme != "socks5") {
    return errors::Fail(
        "failed to parse proxy url, unsupported scheme {:?}, must be http, https, or socks5",
        scheme);
  }
  // Here colon is a real position, since scheme is non-empty only when one was found. The
  // remainder begins with the colon itself, so none has to be added.
  return scheme + std::string(text.substr(colon));
}

// ---------------------------------------------------------------------------------------------
// Tunables

ClientTunables ReadClientTunables() {
  ClientTunables t;
  t.qps = env::ParseFloatFromEnv("VUVEDU_K8S_CLIENT_QPS", 50, 0, FLT_MAX);
  // Must come after the rate is read, because the default depends on it: a rate of 50 gives a
  // burst of 100. The cap is applied while the value is still a double, as casting one that is too
  // large for int64_t would be undefined.
  t.burst = static_cast<int>(env::ParseNumFromEnv(
      "VUVEDU_K8S_CLIENT_BURST",
      // twice the rate, held inside the range a burst may take
      static_cast<int64_t>(std::min<double>(2 * t.qps, INT32_MAX)), 0, INT32_MAX));
  t.max_idle_connections =
      env::ParseNumFromEnv("VUVEDU_K8S_CLIENT_MAX_IDLE_CONNECTIONS", 500, 0, INT32_MAX);
  // INT32_MAX seconds is about 2.1e18 nanoseconds, which still fits the 64-bit count that
  // nanoseconds uses.
  const std::chrono::nanoseconds max = std::chrono::seconds(INT32_MAX);
  const std::chrono::nanoseconds zero{0};
  t.tls_handshake_timeout = env::ParseDurationFromEnv("VUVEDU_K8S_TLS_HANDSHAKE_TIMEOUT",
                                                      std::chrono::seconds(10), zero, max);
  t.tcp_timeout =
      env::ParseDurationFromEnv("VUVEDU_K8S_TCP_TIMEOUT", std::chrono::seconds(30), zero, max);
  t.tcp_keepalive =
      env::ParseDurationFromEnv("VUVEDU_K8S_TCP_KEEPALIVE", std::chrono::seconds(30), zero, max);
  t.tcp_idle_timeout =
      env::ParseDurationFromEnv("VUVEDU_K8S_TCP_IDLE_TIMEOUT", std::chrono::minutes(5), zero, max);
  // Zero is the default and means that no timeout is passed on: KubeRestConfig copies the value
  // only when it is positive.
  t.server_side_timeout =
      env::ParseDurationFromEnv("VUVEDU_K8S_SERVER_SIDE_TIMEOUT", zero, zero, max);
  return t;
}

const ClientTunables& GetClientTunables() {
  // The environment is read on the first call, so changing a variable later has no effect in the
  // same process. Code that needs other values can use the overloads that take the tunables as an
  // argument.
  static const ClientTunables tunables = ReadClientTunables();
  return tunables;
}

// ---------------------------------------------------------------------------------------------
// Client configuration

errors::Result<ClusterRestConfig> InClusterRestConfig() {
  constexpr std::string_view kAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  // The null tests come first because getenv returns null for an unset variable, and reading
  // through that pointer would be undefined. A variable that is set but empty counts as missing.
  if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') {
    return errors::Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  std::string token_file = fmt::format("{}/token", kAccountDir);
  auto token = io::ReadFile(token_file);
  if (!token) return errors::Fail(token.error());
  ClusterRestConfig c;
  std::string h = host;
  c.host = h.find(':') != std::string::npos ? fmt::format("https://[{}]:{}", h, port)
                                            : fmt::format("https://{}:{}", h, port);
  // Both the token's current text and its path are kept. The CA certificate is passed on as a path
  // and isn't read here, so a missing ca.crt does not fail at this point.
  c.bearer_token = std::move(*token);
  c.bearer_token_file = token_file;
  c.tls.ca_file = fmt::format("{}/ca.crt", kAccountDir);
  return c;
}

// Supplies the real service account loader and the process-wide tunables; the overload below does
// the work and accepts substitutes for both.
errors::Result<ClusterRestConfig> Cluster::RawRestConfig() const {
  return RawRestConfig(&InClusterRestConfig, GetClientTunables());
}

// Picks the source of the connection settings from the server address, then adds the proxy,
// compression, timeout and rate limits whichever source was used. Certificate pairs are not
// checked here; that happens when the defaults are applied.
errors::Result<ClusterRestConfig> Cluster::RawRestConfig(const InClusterLoader& in_cluster,
                                                         const ClientTunables& tunables) const {
  ClusterRestConfig c;
  const bool internal = server == kKubernetesInternalAPIServerAddr;
  // Lets a process outside the cluster use the internal address. Just the path is recorded, and
  // the host and credentials come from that kubeconfig when KubeRestConfig loads it. Without
  // KUBECONFIG, the path is .kube/config under HOME.
  if (internal && env::ParseBoolFromEnv("VUVEDU_FAKE_IN_CLUSTER", false)) {
    std::string path = env::StringFromEnv("KUBECONFIG", "");
    if (path.empty()) path = env::StringFromEnv("HOME", "") + "/.kube/config";
    c.kubeconfig_path = path;
  } else if (internal) {
    auto loaded = in_cluster();
    if (!loaded)
      return errors::Fail(errors::Wrap(loaded.error(), "unable to create K8s REST config"));
    c = std::move(*loaded);
    // One stored credential is enough to replace the pod's whole identity. With just a username
    // and password stored, the pod's token is overwritten by an empty one, and its file path is
    // cleared so that the token can't come back from disk.
    if (!config.username.empty() || !config.password.empty() || !config.bearer_token.empty()) {
      c.username = config.username;
      c.password = config.password;
      c.bearer_token = config.bearer_token;
      c.bearer_token_file.clear();
    }
  } else {
    c.host = server;
    const auto& tls = config.tls_client_config;
    c.tls.insecure = tls.insecure;
    c.tls.server_name = tls.server_name;
    c.tls.cert_data = tls.cert_data;
    c.tls.key_data = tls.key_data;
    c.tls.ca_data = tls.ca_data;
    // The order sets the precedence: AWS settings win over an exec provider, and either one means
    // the stored username, password and token are not used.
    if (config.aws_auth_config) {
      const auto& aws = *config.aws_auth_config;
      ClusterRestConfig::ExecConfig exec;
      exec.api_version = "client.authentication.k8s.io/v1beta1";
      exec.command = "vuvedu-k8s-auth";
      exec.args = {"aws", "--cluster-name", aws.cluster_name};
      // Optional flags are added along with their values, so an empty role never leaves a bare
      // flag. Cluster "c" with role "r" and no profile gives: aws --cluster-name c --role-arn r.
      if (!aws.role_arn.empty()) exec.args.insert(exec.args.end(), {"--role-arn", aws.role_arn});
      if (!aws.profile.empty()) exec.args.insert(exec.args.end(), {"--profile", aws.profile});
      // Tells the client that the credential command must not expect input from a terminal.
      exec.interactive_mode = "Never";
      c.exec = std::move(exec);
    } else if (config.exec_provider_config) {
      const auto& p = *config.exec_provider_config;
      ClusterRestConfig::ExecConfig exec;
      exec.api_version = p.api_version;
      exec.command = p.command;
      exec.args = p.args;
      exec.install_hint = p.install_hint;
      for (const auto& [k, v] : p.env) exec.env.emplace_back(k, v);
      exec.interactive_mode = "Never";
      c.exec = std::move(exec);
    } else {
      c.username = config.username;
      c.password = config.password;
      c.bearer_token = config.bearer_token;
    }
  }
  // An unusable proxy address fails the whole configuration, so the client is never built to
  // connect directly instead.
  if (!config.proxy_url.empty()) {
    auto proxy = ParseProxyUrl(config.proxy_url);
    if (!proxy) {
      return errors::Fail(
          errors::Wrap(proxy.error(), "unable to create K8s REST config, can`t parse proxy url"));
    }
    c.proxy_url = *proxy;
  }
  c.disable_compression = config.disable_compression;
  c.timeout = tunables.server_side_timeout;
  c.qps = tunables.qps;
  c.burst = tunables.burst;
  return c;
}

errors::Status SetK8SConfigDefaults(ClusterRestConfig& config) {
  return SetK8SConfigDefaults(config, GetClientTunables());
}

namespace {

// Having both or neither passes; exactly one is an error, since a client certificate is of no use
// without its private key.
errors::Status CheckClientCertPair(bool has_cert, bool has_key) {
  if (has_cert != has_key) {
    return errors::Fail(
        "client-cert-data and client-key-data must both be specified to use the clientCert "
        "authentication method");
  }
  return {};
}

}  // namespace

// Variant for the kube library's own type. A certificate or key given as a file counts as present,
// so certificate data may be paired with a key file. On an error, qps and burst have already been
// changed but the timeout has not.
errors::Status SetK8SConfigDefaults(kube::RestConfig& config) {
  const ClientTunables& tunables = GetClientTunables();
  config.qps = tunables.qps;
  config.burst = tunables.burst;
  if (auto st = CheckClientCertPair(!config.tls.cert_data.empty() || !config.tls.cert_file.empty(),
                                    !config.tls.key_data.empty() || !config.tls.key_file.empty());
      !st) {
    return st;
  }
  config.timeout = tunables.server_side_timeout;
  return {};
}

// Looks at inline certificate data only, unlike the variant for the kube type. If the pair check
// fails, defaults_applied is left as it was, and so are the connection and retry settings.
errors::Status SetK8SConfigDefaults(ClusterRestConfig& config, const ClientTunables& tunables) {
  config.qps = tunables.qps;
  config.burst = tunables.burst;
  if (auto st = CheckClientCertPair(!config.tls.cert_data.empty(), !config.tls.key_data.empty());
      !st) {
    return st;
  }
  config.max_idle_connections = tunables.max_idle_connections;
  config.tls_handshake_timeout = tunables.tls_handshake_timeout;
  config.tcp_timeout = tunables.tcp_timeout;
  config.tcp_keepalive = tunables.tcp_keepalive;
  config.tcp_idle_timeout = tunables.tcp_idle_timeout;
  config.timeout = tunables.server_side_timeout;
  config.defaults_applied = true;
  // The default of 0 lies below the smallest accepted value of 1, so it stands for "not
  // configured" and leaves the retry fields untouched.
  int64_t retry_max = env::ParseInt64FromEnv("VUVEDU_K8SCLIENT_RETRY_MAX", 0, 1, INT64_MAX);
  if (retry_max > 0) {
    config.retry_max = retry_max;
    // Read only when retries are on. The number is in milliseconds, 100 by default.
    config.retry_base_backoff = std::chrono::milliseconds(
        env::ParseInt64FromEnv("VUVEDU_K8SCLIENT_RETRY_BASE_BACKOFF", 100, 1, INT64_MAX));
  }
  return {};
}

// The two steps must run in this order, since the second one validates and completes what the
// first produced. A cluster with certificate data but no key therefore passes the first step and
// fails in the second. Each error is wrapped to show which step it came from.
errors::Result<ClusterRestConfig> Cluster::RESTConfig() const {
  auto config = RawRestConfig();
  if (!config)
    return errors::Fail(errors::Wrap(config.error(), "unable to get K8s RAW REST config"));
  if (auto st = SetK8SConfigDefaults(*config); !st) {
    return errors::Fail(errors::Wrap(st.error(), "unable to apply K8s REST config defaults"));
  }
  return config;
}

// A kubeconfig path takes precedence: the connection fields of the input are then ignored in
// favour of what the file yields. The settings after the branch are laid over either result.
errors::Result<kube::RestConfig> KubeRestConfig(const ClusterRestConfig& config) {
  kube::RestConfig out;
  if (!config.kubeconfig_path.empty()) {
    auto loaded = kube::ClientConfig(kube::LoadingRules{.explicit_path = config.kubeconfig_path},
                                     kube::ConfigOverrides{})
                      .RestConfig();
    if (!loaded) {
      return errors::Fail(
          errors::Wrap(loaded.error(), "unable to load kubeconfig {}", config.kubeconfig_path));
    }
    out = std::move(*loaded);
  } else {
    out.host = config.host;
    out.username = config.username;
    out.password = config.password;
    out.bearer_token = config.bearer_token;
    out.bearer_token_file = config.bearer_token_file;
    out.tls.insecure = config.tls.insecure;
    out.tls.server_name = config.tls.server_name;
    out.tls.ca_data = config.tls.ca_data;
    out.tls.ca_file = config.tls.ca_file;
    out.tls.cert_data = config.tls.cert_data;
    out.tls.key_data = config.tls.key_data;
    if (config.exec) {
      const auto& e = *config.exec;
      out.exec = kube::ExecConfig{.command = e.command,
                                  .args = e.args,
                                  .env = e.env,
                                  .api_version = e.api_version,
                                  .install_hint = e.install_hint,
                                  .interactive_mode = e.interactive_mode};
    }
  }
  // An empty proxy keeps the one that the kubeconfig may have set, rather than erasing it.
  if (!config.proxy_url.empty()) out.proxy_url = config.proxy_url;
  // Compression ends up disabled if either side asks for it, so the cluster setting cannot turn it
  // back on.
  out.disable_compression = out.disable_compression || config.disable_compression;
  if (config.timeout.count() > 0) out.timeout = config.timeout;
  // The burst follows the rate: when qps is zero, both keep the values already in out, even if
  // config.burst is set.
  if (config.qps > 0) {
    out.qps = config.qps;
    out.burst = config.burst;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tables

const Table<TLSClientConfig>& TLSClientConfig::CodecTable() {
  using R = TLSClientConfig;
  static const Table<R> table("TLSClientConfig", {
                                                     Field("insecure", 1, &R::insecure).Always(),
                                                     Field("serverName", 2, &R::server_name),
                                                     Field("certData", 3, &R::cert_data),
                                                     Field("keyData", 4, &R::key_data),
                                                     Field("caData", 5, &R::ca_data),
                                                 });
  return table;
}

const Table<AWSAuthConfig>& AWSAuthConfig::CodecTable() {
  using R = AWSAuthConfig;
  static const Table<R> table("AWSAuthConfig", {
                                                   Field("clusterName", 1, &R::cluster_name),
                                                   Field("roleARN", 2, &R::role_arn),
                                                   Field("profile", 3, &R::profile),
                                               });
  return table;
}

const Table<ExecProviderConfig>& ExecProviderConfig::CodecTable() {
  using R = ExecProviderConfig;
  static const Table<R> table("ExecProviderConfig", {
                                                        Field("command", 1, &R::command),
                                                        Field("args", 2, &R::args),
                                                        Field("env", 3, &R::env),
                                                        Field("apiVersion", 4, &R::api_version),
                                                        Field("installHint", 5, &R::install_hint),
                                                    });
  return table;
}

const Table<ClusterConfig>& ClusterConfig::CodecTable() {
  using R = ClusterConfig;
  static const Table<R> table("ClusterConfig",
                              {
                                  Field("username", 1, &R::username),
                                  Field("password", 2, &R::password),
                                  Field("bearerToken", 3, &R::bearer_token),
                                  Field("tlsClientConfig", 4, &R::tls_client_config),
                                  Field("awsAuthConfig", 5, &R::aws_auth_config),
                                  Field("execProviderConfig", 6, &R::exec_provider_config),
                                  Field("disableCompression", 7, &R::disable_compression),
                                  Field("proxyUrl", 8, &R::proxy_url),
                              });
  return table;
}

const Table<ConnectionState>& ConnectionState::CodecTable() {
  using R = ConnectionState;
  // The encoded name attemptedAt is tied to the member modified_at, so searching for one will not
  // find the other.
  static const Table<R> table("ConnectionState",
                              {
                                  Field("status", 1, &R::status).Always(),
                                  Field("message", 2, &R::message).Always(),
                                  Field("attemptedAt", 3, &R::modified_at).Always(),
                              });
  return table;
}

const Table<ClusterCacheInfo>& ClusterCacheInfo::CodecTable() {
  using R = ClusterCacheInfo;
  static const Table<R> table("ClusterCacheInfo",
                              {
                                  Field("resourcesCount", 1, &R::resources_count),
                                  Field("apisCount", 2, &R::apis_count),
                                  Field("lastCacheSyncTime", 3, &R::last_cache_sync_time),
                              });
  return table;
}

const Table<ClusterInfo>& ClusterInfo::CodecTable() {
  using R = ClusterInfo;
  // The connection state and server version also have entries in the Cluster table, as separate
  // members with their own numbers.
  static const Table<R> table("ClusterInfo",
                              {
                                  Field("connectionState", 1, &R::connection_state),
                                  Field("serverVersion", 2, &R::server_version),
                                  Field("cacheInfo", 3, &R::cache_info),
                                  Field("applicationsCount", 4, &R::applications_count).Always(),
                                  Field("apiVersions", 5, &R::api_versions),
                              });
  return table;
}

const Table<Cluster>& Cluster::CodecTable() {
  using R = Cluster;
  // The id member has no entry, so it is not part of the encoded cluster and a decoded one doesn't
  // get it back. The config entry covers the credentials too, so encoding a cluster without
  // calling Sanitized first includes them.
  static const Table<R> table("Cluster",
                              {
                                  Field("server", 1, &R::server).Always(),
                                  Field("name", 2, &R::name).Always(),
                                  Field("config", 3, &R::config),
                                  Field("connectionState", 4, &R::connection_state),
                                  Field("serverVersion", 5, &R::server_version),
                                  Field("namespaces", 6, &R::namespaces),
                                  Field("refreshRequestedAt", 7, &R::refresh_requested_at),
                                  Field("info", 8, &R::info),
                                  Field("shard", 9, &R::shard),
                                  Field("clusterResources", 10, &R::cluster_resources),
                                  Field("project", 11, &R::project),
                                  Field("labels", 12, &R::labels),
                                  Field("annotations", 13, &R::annotations),
                              });
  return table;
}

const Table<ClusterList>& ClusterList::CodecTable() {
  using R = ClusterList;
  static const Table<R> table("ClusterList", {
                                                 Field("metadata", 1, &R::metadata),
                                                 Field("items", 2, &R::items).Always(),
                                             });
  return table;
}

}  // namespace vuvedu::application::v1alpha1
