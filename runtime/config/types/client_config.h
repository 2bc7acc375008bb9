// The host tool's configuration record.
//
// The QMV host keeps its contexts (named connections to its platform), the current context of
// each context type, per-plugin feature settings and a few options of its own in one YAML file.
// This header holds that file's record, `ClientConfig`, with its JSON/YAML form (keys as the
// host writes them; empty values left out) and the lookups the plugin makes on it:
//
//   auto config = types::DecodeClientConfig(json_document);
//   if (!config) return config.error();
//   auto ctx = config->GetActiveContext(types::kContextTypeQuorvane);
//
// Reading the file itself, under the host's lock, lives in runtime/config.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::types {

using ContextType = std::string;

inline constexpr std::string_view kContextTypeK8s = "kubernetes";
inline constexpr std::string_view kContextTypeQuorvane = "quorvane";

// The known context types, in their fixed order ("kubernetes", "quorvane").
const std::vector<ContextType>& KnownContextTypes();

struct GlobalServerAuth {
  std::string issuer;
  std::string user_name;
  std::vector<std::string> permissions;
  std::string access_token;
  std::string id_token;
  std::string refresh_token;
  std::string expiration;  // RFC 3339 text as the host stores it; empty when unset
  std::string type;
};

struct GlobalServer {
  std::string endpoint;
  GlobalServerAuth auth;
};

// Where a context's Kubernetes API lives: the kubeconfig file and the context within it.
struct ClusterServer {
  std::string endpoint;
  std::string path;
  std::string context;
};

struct Context {
  std::string name;
  ContextType context_type;
  std::optional<GlobalServer> global_opts;
  std::optional<ClusterServer> cluster_opts;
  // Free-form values keyed by text; a JSON object, or null when absent.
  nlohmann::json additional_metadata;
};

using FeatureMap = std::map<std::string, std::string>;

// The host's own client options (not the plugin's connection options).
struct ClientOptions {
  std::optional<std::map<std::string, FeatureMap>> features;  // plugin -> feature -> text
  std::optional<std::map<std::string, std::string>> env;
};

struct OCIDiscovery {
  std::string name;
  std::string image;
};
struct RESTDiscovery {
  std::string name;
  std::string endpoint;
  std::string base_path;
};
struct KubernetesDiscovery {
  std::string name;
  std::string path;
  std::string context;
  std::string kube_config_bytes;  // as stored in the file (base64 text)
  std::string version;
};
struct LocalDiscovery {
  std::string name;
  std::string path;
};

// At most one of the sources is set.
struct PluginDiscovery {
  std::optional<OCIDiscovery> oci;
  std::optional<RESTDiscovery> rest;
  std::optional<KubernetesDiscovery> kubernetes;
  std::optional<LocalDiscovery> local;
};

struct TelemetryOptions {
  std::string source;
};

// The host CLI's own options; only the fields this program knows are kept.
struct CoreCliOptions {
  std::vector<PluginDiscovery> discovery_sources;
  std::string cli_id;
  std::optional<TelemetryOptions> telemetry;
};

struct Cert {
  std::string host;
  std::string ca_cert_data;
  std::string insecure;
  std::string skip_cert_verify;
};

struct ClientConfig {
  std::vector<Context> known_contexts;
  std::map<ContextType, std::string> current_context;
  std::optional<ClientOptions> client_options;
  std::optional<CoreCliOptions> core_cli_options;
  std::vector<Cert> certs;

  // The first context whose name equals `name` exactly, else "could not find context %q".
  errors::Result<Context> GetContext(std::string_view name) const;
  bool HasContext(std::string_view name) const;

  // The context named as current for `type`. Fails with "no current context set for type %q"
  // when no name is recorded, and with "unable to get current context: ..." when the recorded
  // name is not among the contexts.
  errors::Result<Context> GetActiveContext(std::string_view type) const;

  // The resolvable current contexts of the known types, in the known order; never fails.
  std::vector<std::pair<ContextType, Context>> GetAllActiveContextsMap() const;
  // The names of GetAllActiveContextsMap's contexts.
  std::vector<std::string> GetAllActiveContextsList() const;

  // Records `name` as current for `type`, then fails with "could not find context %q" when no
  // context has that name (the recorded name stays).
  errors::Status SetActiveContext(std::string_view type, std::string_view name);

  // The `env` map of the host options, or none.
  std::optional<std::map<std::string, std::string>> GetEnvConfigurations() const;

  // The `features` map; the error "not found" when the options or their features are absent.
  errors::Result<std::map<std::string, FeatureMap>> GetAllFeatureFlags() const;
  // True when the plugin's feature text exists and is not empty.
  bool IsFeatureFlagSet(std::string_view plugin, std::string_view feature) const;
  // Reads "features.<plugin>.<feature>" as a boolean; an absent or empty setting is false.
  errors::Result<bool> IsConfigFeatureActivated(std::string_view path) const;
};

// Splits "features.<plugin>.<feature>" into (plugin, feature).
errors::Result<std::pair<std::string, std::string>> SplitFeaturePath(std::string_view path);

// Decodes a configuration from its JSON form (the YAML document read as JSON). A null value
// gives the empty record; a value of the wrong shape fails with the decoder's message.
errors::Result<ClientConfig> DecodeClientConfig(const nlohmann::json& value);
// The JSON form, empty values left out.
nlohmann::json EncodeClientConfig(const ClientConfig& config);

void to_json(nlohmann::json& j, const Context& c);
void from_json(const nlohmann::json& j, Context& c);

}  // namespace vuvedu::types
