// Client configuration: where the API server is and how to authenticate to it.
//
// `RestConfig` is what the REST client needs for one cluster. It comes from a kubeconfig (the
// files of `KUBECONFIG`, or ~/.kube/config), optionally changed by command-line overrides, or
// from the service account of a pod running inside the cluster:
//
//   kube::LoadingRules rules = kube::DefaultLoadingRules();    // KUBECONFIG or ~/.kube/config
//   kube::ConfigOverrides overrides;
//   overrides.current_context = "staging";
//   kube::ClientConfig loader(rules, overrides);
//   auto config = loader.RestConfig();            // errors::Result<RestConfig>
//   auto ns = loader.Namespace();                 // the context's namespace, or "default"
//
// Relative file paths in a kubeconfig are resolved against the directory of the file that
// names them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/client_metrics.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {

class ApiHandler;

// An exec credential plugin (client.authentication.k8s.io).
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string api_version;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;  // Never, IfAvailable, Always
};

struct TLSClientConfig {
  bool insecure = false;    // skip verification of the server's certificate
  std::string server_name;  // name to verify the server's certificate against (and SNI)
  std::string ca_file;
  std::string ca_data;  // PEM
  std::string cert_file;
  std::string cert_data;  // PEM
  std::string key_file;
  std::string key_data;  // PEM
};

struct Impersonation {
  std::string user_name;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
};

// How to reach one API server.
struct RestConfig {
  std::string host;  // "https://10.0.0.1:6443", possibly with a path prefix
  std::string bearer_token;
  std::string bearer_token_file;  // re-read when it changes; wins over bearer_token
  std::string username;
  std::string password;
  TLSClientConfig tls;
  std::optional<ExecConfig> exec;
  Impersonation impersonate;
  std::string proxy_url;  // "" = the proxy environment (HTTPS_PROXY, NO_PROXY, ...)
  std::string user_agent;
  bool disable_compression = false;
  // Client-side rate limit: requests per second and burst. qps <= 0 disables the limit.
  float qps = 5;
  int burst = 10;
  // Time-out of each request that is not a stream (watch, logs, exec, port forward); 0 = none.
  std::chrono::nanoseconds timeout{0};
  // How long the server may send nothing during a request that is not a stream before the
  // request fails; 0 = http::kIdleTimeout. Whole seconds.
  std::chrono::seconds idle_timeout{0};
  // Called in order after each request sent through this configuration, answered or not.
  std::vector<RequestReporter> request_reporters;
  // When set, requests go to this handler inside the process instead of over HTTP
  // (in_process.h); the host, credentials and TLS settings are then not used.
  std::shared_ptr<ApiHandler> in_process;
};

// --- kubeconfig --------------------------------------------------------------------------
struct KubeCluster {
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;
  std::string certificate_authority_data;  // PEM (base64 in the file)
  std::string proxy_url;
  bool disable_compression = false;
};

struct KubeAuthInfo {
  std::string client_certificate;
  std::string client_certificate_data;  // PEM (base64 in the file)
  std::string client_key;
  std::string client_key_data;  // PEM (base64 in the file)
  std::string token;
  std::string token_file;
  std::string impersonate;
  std::string impersonate_uid;
  std::vector<std::string> impersonate_groups;
  std::map<std::string, std::vector<std::string>> impersonate_user_extra;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
};

struct KubeContext {
  std::string cluster;
  std::string user;
  std::string namespace_;
};

// A kubeconfig document (or the merge of several).
struct KubeConfig {
  std::string current_context;
  std::map<std::string, KubeCluster> clusters;
  std::map<std::string, KubeAuthInfo> users;
  std::map<std::string, KubeContext> contexts;
};

// Parses kubeconfig text (YAML or JSON). `base_dir` resolves relative file names. Fails with
// "error loading config: ..." on malformed text.
errors::Result<KubeConfig> ParseKubeConfig(std::string_view text, const std::string& base_dir = "");
// Reads one kubeconfig file. A missing file fails with "stat <path>: no such file or directory".
errors::Result<KubeConfig> LoadKubeConfigFile(const std::string& path);
// The kubeconfig as YAML (apiVersion v1, kind Config), certificate data base64 encoded.
std::string SerializeKubeConfig(const KubeConfig& config);
// Writes it to `path` with mode 0600, creating the parent directory (0755) when missing.
errors::Status WriteKubeConfigFile(const KubeConfig& config, const std::string& path);

// Which files make up the kubeconfig.
struct LoadingRules {
  // When set, only this file is read (and it must exist).
  std::string explicit_path;
  // Otherwise these files are merged: for every map entry and the current context, the first
  // file that sets it wins. Missing files are skipped.
  std::vector<std::string> precedence;
};

// `KUBECONFIG` split at ":" when set, otherwise ~/.kube/config.
LoadingRules DefaultLoadingRules();
// ~/.kube/config.
std::string DefaultKubeConfigPath();

// Values that replace what the kubeconfig says (the command line's connection flags). Empty
// strings and unset optionals leave the kubeconfig's value.
struct ConfigOverrides {
  std::string current_context;  // --context
  std::string cluster;          // --cluster
  std::string user;             // --user
  std::string namespace_;       // --namespace
  std::string server;           // --server
  std::string tls_server_name;
  std::optional<bool> insecure_skip_tls_verify;
  std::string certificate_authority;
  std::string client_certificate;
  std::string client_key;
  std::string token;
  std::string username;
  std::string password;
  std::string impersonate;
  std::string impersonate_uid;
  std::vector<std::string> impersonate_groups;
  std::string proxy_url;
  std::chrono::nanoseconds timeout{0};
};

// Loads the kubeconfig when first asked, then answers from it.
class ClientConfig {
 public:
  ClientConfig(LoadingRules rules, ConfigOverrides overrides);

  // The merged kubeconfig as read, without the overrides.
  errors::Result<KubeConfig> RawConfig() const;
  // The name of the context in force (the override, else the current context).
  errors::Result<std::string> CurrentContext() const;
  // The connection settings of the context in force with the overrides applied. When no
  // kubeconfig exists at all and the process runs inside a cluster, the in-cluster
  // configuration is returned. Errors: `context "x" does not exist`, `cluster "x" does not
  // exist`, "invalid configuration: no configuration has been provided", ...
  errors::Result<kube::RestConfig> RestConfig() const;
  // The namespace in force: the override, else the context's, else "default" (inside a
  // cluster: the pod's namespace). `overridden` tells whether the override or the context set
  // it explicitly.
  errors::Result<std::string> Namespace(bool* explicitly_set = nullptr) const;

 private:
  LoadingRules rules_;
  ConfigOverrides overrides_;
};

// Builds the RestConfig of one context of a kubeconfig (with overrides).
errors::Result<RestConfig> RestConfigFromKubeConfig(const KubeConfig& config,
                                                    const ConfigOverrides& overrides = {});
// Parses kubeconfig text and builds the RestConfig of its current context (or `context`).
errors::Result<RestConfig> RestConfigFromKubeConfigText(std::string_view text,
                                                        const std::string& context = "");

// The configuration of a pod inside a cluster: KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT, and the service account's token and CA below `account_dir`
// (/var/run/secrets/kubernetes.io/serviceaccount). Fails with "unable to load in-cluster
// configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined" outside.
errors::Result<RestConfig> InClusterConfig(
    const std::string& account_dir = "/var/run/secrets/kubernetes.io/serviceaccount");

// A kubeconfig with one cluster, user and context ("default"), describing `config` with the
// given namespace; file-based credentials stay file references.
KubeConfig KubeConfigFromRestConfig(const RestConfig& config, const std::string& namespace_);

}  // namespace vuvedu::kube
