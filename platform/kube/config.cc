/*
 * Reads, merges and writes kubeconfig files and turns them into the settings a client connects
 * with. Text goes through ParseKubeConfig into a KubeConfig; ClientConfig merges the files its
 * loading rules name, and RestConfigFromKubeConfig picks context, cluster and user, lays the
 * overrides on top and gives a RestConfig. When no file has any content and no server is given,
 * the pod's own service account is used. ClientConfig stores just rules and overrides, so its
 * methods read the files again when they need them.
 */
#include "platform/kube/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/base64/base64.h"
#include "util/io/io.h"
#include "util/jsonread/jsonread.h"
#include "util/yaml/yaml.h"

namespace vuvedu::kube {

using nlohmann::json;

namespace {

// Relative paths are taken from the kubeconfig's directory, not the working directory:
// "certs/ca.crt" with base "/etc/kube" gives "/etc/kube/certs/ca.crt". An empty path stays empty,
// since joining it would turn an unset field into a directory.
std::string Resolve(const std::string& path, const std::string& base_dir) {
  if (path.empty() || base_dir.empty() || path.front() == '/') return path;
  return (std::filesystem::path(base_dir) / path).string();
}

// Decodes an inline data field to raw bytes. Empty text passes through as unset; a bad value names
// its place, as in "client-key-data of user admin: illegal base64 data".
errors::Result<std::string> Data(const json& obj, const char* key, const std::string& owner) {
  std::string text = jsonread::String(obj, key);
  if (text.empty()) return text;
  auto decoded = base64::Decode(text, base64::kLenient);
  if (!decoded) return errors::Fail("{} of {}: illegal base64 data", key, owner);
  return *decoded;
}

errors::Result<ExecConfig> ParseExec(const json& e, const std::string& base_dir) {
  ExecConfig exec;
  exec.command = jsonread::String(e, "command");
  // A bare name such as "login" is left alone, to be looked up as a command; "bin/login" has a
  // slash and is resolved like the other paths.
  if (exec.command.find('/') != std::string::npos) exec.command = Resolve(exec.command, base_dir);
  exec.args = jsonread::Strings(e, "args");
  // The list of name and value maps becomes pairs in the same order, with repeated names kept.
  if (auto env = e.find("env"); env != e.end() && env->is_array()) {
    for (const auto& v : *env)
      exec.env.emplace_back(jsonread::String(v, "name"), jsonread::String(v, "value"));
  }
  exec.api_version = jsonread::String(e, "apiVersion");
  exec.install_hint = jsonread::String(e, "installHint");
  exec.provide_cluster_info = jsonread::Bool(e, "provideClusterInfo");
  exec.interactive_mode = jsonread::String(e, "interactiveMode");
  if (exec.command.empty()) return errors::Fail("exec plugin: command is required");
  return exec;
}

// Calls `fn(name, body)` for every entry of a named list ("clusters", "users", "contexts").
template <typename Fn>
errors::Status ForEachNamed(const json& doc, const char* list, const char* body_key, Fn fn) {
  // A missing or null list counts as empty, so a file holding just users, say, still loads.
  // Another type is an error.
  auto it = doc.find(list);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return errors::Fail("{} must be a list", list);
  for (const auto& entry : *it) {
    if (!entry.is_object()) return errors::Fail("{} entries must be maps", list);
    std::string name = jsonread::String(entry, "name");
    if (name.empty()) return errors::Fail("an entry of {} has no name", list);
    // An entry without a usable body still counts: fn gets an empty map and fills in defaults
    // under the entry's name. The conditional makes a temporary, which the const reference keeps
    // alive until the end of this round.
    const json& body =
        entry.contains(body_key) && entry[body_key].is_object() ? entry[body_key] : json::object();
    if (auto st = fn(name, body); !st) return st;
  }
  return {};
}

errors::Result<std::string> ReadText(const std::string& path) { return io::ReadFile(path); }

}  // namespace

// Parses the three lists in turn, each step running only if the one before succeeded, so the first
// error is the one reported. Where a list repeats a name, the first entry stays, because emplace
// does not overwrite.
errors::Result<KubeConfig> ParseKubeConfig(std::string_view text, const std::string& base_dir) {
  auto doc = yaml::ParseYAML(text);
  if (!doc) return errors::Fail(errors::Wrap(doc.error(), "error loading config"));
  KubeConfig config;
  // Empty text parses to null and is a valid, empty configuration, unlike a list or a plain
  // string.
  if (doc->is_null()) return config;
  if (!doc->is_object()) return errors::Fail("error loading config: the kubeconfig is not a map");
  config.current_context = jsonread::String(*doc, "current-context");
  auto st = ForEachNamed(
      *doc, "clusters", "cluster", [&](const std::string& name, const json& c) -> errors::Status {
        KubeCluster cluster;
        cluster.server = jsonread::String(c, "server");
        cluster.tls_server_name = jsonread::String(c, "tls-server-name");
        cluster.insecure_skip_tls_verify = jsonread::Bool(c, "insecure-skip-tls-verify");
        cluster.certificate_authority =
            Resolve(jsonread::String(c, "certificate-authority"), base_dir);
        auto ca = Data(c, "certificate-authority-data", "cluster " + name);
        if (!ca) return std::unexpected(ca.error());
        cluster.certificate_authority_data = *ca;
        cluster.proxy_url = jsonread::String(c, "proxy-url");
        cluster.disable_compression = jsonread::Bool(c, "disable-compression");
        config.clusters.emplace(name, std::move(cluster));
        return {};
      });
  if (st) {
    st = ForEachNamed(
        *doc, "users", "user", [&](const std::string& name, const json& u) -> errors::Status {
          KubeAuthInfo user;
          user.client_certificate = Resolve(jsonread::String(u, "client-certificate"), base_dir);
          user.client_key = Resolve(jsonread::String(u, "client-key"), base_dir);
          auto cert = Data(u, "client-certificate-data", "user " + name);
          if (!cert) return std::unexpected(cert.error());
          auto key = Data(u, "client-key-data", "user " + name);
          if (!key) return std::unexpected(key.error());
          user.client_certificate_data = *cert;
          user.client_key_data = *key;
          user.token = jsonread::String(u, "token");
          user.token_file = Resolve(jsonread::String(u, "tokenFile"), base_dir);
          user.impersonate = jsonread::String(u, "as");
          user.impersonate_uid = jsonread::String(u, "as-uid");
          user.impersonate_groups = jsonread::Strings(u, "as-groups");
          if (auto extra = u.find("as-user-extra"); extra != u.end() && extra->is_object()) {
            for (const auto& [k, v] : extra->items()) {
              // Items that are not strings are skipped, and a key is created with its first
              // string, so a list without strings leaves no key. A bare string iterates as a
              // single item and so works like a list of one.
              for (const auto& item : v) {
                if (item.is_string())
                  user.impersonate_user_extra[k].push_back(item.get<std::string>());
              }
            }
          }
          user.username = jsonread::String(u, "username");
          user.password = jsonread::String(u, "password");
          if (auto exec = u.find("exec"); exec != u.end() && exec->is_object()) {
            auto parsed = ParseExec(*exec, base_dir);
            if (!parsed) return std::unexpected(parsed.error());
            user.exec = std::move(*parsed);
          }
          config.users.emplace(name, std::move(user));
          return {};
        });
  }
  if (st) {
    st = ForEachNamed(
        *doc, "contexts", "context", [&](const std::string& name, const json& c) -> errors::Status {
          config.contexts.emplace(
              name, KubeContext{jsonread::String(c, "cluster"), jsonread::String(c, "user"),
                                jsonread::String(c, "namespace")});
          return {};
        });
  }
  if (!st) return errors::Fail(errors::Wrap(st.error(), "error loading config"));
  return config;
}

// Loads one file, with its own directory as the base for the relative paths in it. For a plain
// name such as "config" that directory is empty, and the paths stay as written.
errors::Result<KubeConfig> LoadKubeConfigFile(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    return errors::Fail("stat {}: no such file or directory", path);
  }
  auto text = ReadText(path);
  if (!text) return std::unexpected(text.error());
  auto config = ParseKubeConfig(*text, std::filesystem::path(path).parent_path().string());
  if (!config) {
    std::string msg = config.error().message();
    // 22 is the length of the prefix just tested; cutting it keeps "error loading config" from
    // appearing twice in the message.
    if (msg.starts_with("error loading config: ")) msg = msg.substr(22);
    return errors::Fail("error loading config file {:?}: {}", path, msg);
  }
  return config;
}

// Writes the form ParseKubeConfig reads. Unset fields are left out, as they read back as empty or
// false, while the three lists are written even when empty.
std::string SerializeKubeConfig(const KubeConfig& config) {
  json doc = {{"apiVersion", "v1"},
              {"kind", "Config"},
              {"preferences", json::object()},
              {"clusters", json::array()},
              {"users", json::array()},
              {"contexts", json::array()},
              {"current-context", config.current_context}};
  auto set = [](json& obj, const char* key, const std::string& value) {
    if (!value.empty()) obj[key] = value;
  };
  for (const auto& [name, c] : config.clusters) {
    json body = json::object();
    set(body, "server", c.server);
    set(body, "tls-server-name", c.tls_server_name);
    if (c.insecure_skip_tls_verify) body["insecure-skip-tls-verify"] = true;
    set(body, "certificate-authority", c.certificate_authority);
    // Data is held as raw bytes in memory, so it is encoded here, the reverse of what Data does on
    // reading.
    if (!c.certificate_authority_data.empty()) {
      body["certificate-authority-data"] = base64::Encode(c.certificate_authority_data);
    }
    set(body, "proxy-url", c.proxy_url);
    if (c.disable_compression) body["disable-compression"] = true;
    doc["clusters"].push_back({{"name", name}, {"cluster", body}});
  }
  for (const auto& [name, u] : config.users) {
    json body = json::object();
    set(body, "client-certificate", u.client_certificate);
    if (!u.client_certificate_data.empty())
      body["client-certificate-data"] = base64::Encode(u.client_certificate_data);
    set(body, "client-key", u.client_key);
    if (!u.client_key_data.empty()) body["client-key-data"] = base64::Encode(u.client_key_data);
    set(body, "token", u.token);
    set(body, "tokenFile", u.token_file);
    set(body, "as", u.impersonate);
    set(body, "as-uid", u.impersonate_uid);
    if (!u.impersonate_groups.empty()) body["as-groups"] = u.impersonate_groups;
    if (!u.impersonate_user_extra.empty()) body["as-user-extra"] = u.impersonate_user_extra;
    set(body, "username", u.username);
    set(body, "password", u.password);
    if (u.exec) {
      json e = {{"command", u.exec->command}};
      if (!u.exec->args.empty()) e["args"] = u.exec->args;
      if (!u.exec->env.empty()) {
        e["env"] = json::array();
        for (const auto& [k, v] : u.exec->env) e["env"].push_back({{"name", k}, {"value", v}});
      }
      set(e, "apiVersion", u.exec->api_version);
      set(e, "installHint", u.exec->install_hint);
      if (u.exec->provide_cluster_info) e["provideClusterInfo"] = true;
      set(e, "interactiveMode", u.exec->interactive_mode);
      body["exec"] = e;
    }
    doc["users"].push_back({{"name", name}, {"user", body}});
  }
  for (const auto& [name, c] : config.contexts) {
    // Cluster and user are written even when empty; the namespace is written only when set.
    json body = {{"cluster", c.cluster}, {"user", c.user}};
    set(body, "namespace", c.namespace_);
    doc["contexts"].push_back({{"name", name}, {"context", body}});
  }
  return yaml::ToYAML(doc);
}

// Writes a temporary file next to the target and renames it over, so a reader sees the old file or
// the new one, not half of one. The temporary name is fixed, so two writers of the same path must
// not run at once.
errors::Status WriteKubeConfigFile(const KubeConfig& config, const std::string& path) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return errors::Fail("mkdir {}: {}", dir.string(), ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
  std::string text = SerializeKubeConfig(config);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return errors::Fail("open {}: permission denied", tmp);
    // The mode is set while the file is still empty, before tokens and keys are written to it.
    std::filesystem::permissions(tmp, std::filesystem::perms(0600), ec);
    out << text;
    // Flushing here brings write errors to light while they can still be returned; the destructor
    // would drop them. The block closes the file before the rename.
    if (!out.flush()) return errors::Fail("write {}: failed", tmp);
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return errors::Fail("rename {}: {}", path, ec.message());
  return {};
}

std::string DefaultKubeConfigPath() {
  const char* home = std::getenv("HOME");
  std::string dir = home && *home ? home : "";
  // An unset and an empty HOME are treated alike: the user database is asked for the directory.
  if (dir.empty()) {
    if (passwd* pw = ::getpwuid(::getuid())) dir = pw->pw_dir;
  }
  return dir + "/.kube/config";
}

LoadingRules DefaultLoadingRules() {
  LoadingRules rules;
  // A set KUBECONFIG replaces the default path altogether; it is not added to it.
  const char* env = std::getenv("KUBECONFIG");
  if (env && *env) {
    std::string list = env;
    size_t start = 0;
    // Empty items and repeats are dropped, keeping the first position: "a::b:a" gives a, b. With
    // <= a trailing colon yields one last empty item, which is skipped, and the step past the
    // colon then ends the loop.
    while (start <= list.size()) {
      size_t colon = list.find(':', start);
      if (colon == std::string::npos) colon = list.size();
      std::string item = list.substr(start, colon - start);
      if (!item.empty() && std::find(rules.precedence.begin(), rules.precedence.end(), item) ==
                               rules.precedence.end()) {
        rules.precedence.push_back(item);
      }
      start = colon + 1;
    }
  } else {
    rules.precedence.push_back(DefaultKubeConfigPath());
  }
  return rules;
}

ClientConfig::ClientConfig(LoadingRules rules, ConfigOverrides overrides)
    : rules_(std::move(rules)), overrides_(std::move(overrides)) {}

// Reads the configuration afresh on each call. An explicit path stands alone and must exist; files
// of the precedence list may be missing, but one that exists and does not parse fails the whole
// load.
errors::Result<KubeConfig> ClientConfig::RawConfig() const {
  if (!rules_.explicit_path.empty()) return LoadKubeConfigFile(rules_.explicit_path);
  KubeConfig merged;
  for (const auto& path : rules_.precedence) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    auto config = LoadKubeConfigFile(path);
    if (!config) return config;
    // The first file that names a current context decides it.
    if (merged.current_context.empty()) merged.current_context = config->current_context;
    // insert keeps entries already there, so earlier files win by whole entries: if two files
    // define the cluster "prod", the first one's is used and no field of the second is mixed in.
    merged.clusters.insert(config->clusters.begin(), config->clusters.end());
    merged.users.insert(config->users.begin(), config->users.end());
    merged.contexts.insert(config->contexts.begin(), config->contexts.end());
  }
  return merged;
}

errors::Result<std::string> ClientConfig::CurrentContext() const {
  // Answers without reading a file, and without checking that the context exists.
  if (!overrides_.current_context.empty()) return overrides_.current_context;
  auto raw = RawConfig();
  if (!raw) return std::unexpected(raw.error());
  return raw->current_context;
}

namespace {

bool Empty(const KubeConfig& c) {
  return c.clusters.empty() && c.users.empty() && c.contexts.empty() && c.current_context.empty();
}

}  // namespace

errors::Result<RestConfig> ClientConfig::RestConfig() const {
  auto raw = RawConfig();
  if (!raw) return std::unexpected(raw.error());
  // A server override alone is enough to go on without a kubeconfig, so it rules out the
  // in-cluster path.
  if (Empty(*raw) && overrides_.server.empty()) {
    auto in_cluster = InClusterConfig();
    if (in_cluster) {
      // Of the overrides, the timeout is the one applied to the in-cluster configuration.
      if (overrides_.timeout.count()) in_cluster->timeout = overrides_.timeout;
      return in_cluster;
    }
    return errors::Fail(
        "invalid configuration: no configuration has been provided, try setting "
        "KUBERNETES_MASTER environment variable");
  }
  return RestConfigFromKubeConfig(*raw, overrides_);
}

// Looks in order at the override, the pod's namespace when there is no configuration, and the
// chosen context, and ends with "default". The flag is optional and becomes true just for a value
// from the override or the context, so callers can tell a choice from a fallback.
errors::Result<std::string> ClientConfig::Namespace(bool* explicitly_set) const {
  if (explicitly_set) *explicitly_set = false;
  if (!overrides_.namespace_.empty()) {
    if (explicitly_set) *explicitly_set = true;
    return overrides_.namespace_;
  }
  auto raw = RawConfig();
  if (!raw) return std::unexpected(raw.error());
  if (Empty(*raw)) {
    // Within a pod the environment variable goes before the service account's file; neither counts
    // as explicitly set.
    if (const char* ns = std::getenv("POD_NAMESPACE"); ns && *ns) return std::string(ns);
    auto text = ReadText("/var/run/secrets/kubernetes.io/serviceaccount/namespace");
    if (text && !text->empty()) return *text;
    return std::string("default");
  }
  std::string name =
      overrides_.current_context.empty() ? raw->current_context : overrides_.current_context;
  if (!name.empty()) {
    auto it = raw->contexts.find(name);
    if (it == raw->contexts.end()) return errors::Fail("context {:?} does not exist", name);
    if (!it->second.namespace_.empty()) {
      if (explicitly_set) *explicitly_set = true;
      return it->second.namespace_;
    }
  }
  return std::string("default");
}

// Resolves names first, then settings. Most settings follow one pattern: a non-empty override wins
// over the kubeconfig's value. Without a context, a server or cluster override is needed to go on.
errors::Result<RestConfig> RestConfigFromKubeConfig(const KubeConfig& config,
                                                    const ConfigOverrides& o) {
  std::string context_name = o.current_context.empty() ? config.current_context : o.current_context;
  KubeContext context;
  if (!context_name.empty()) {
    auto it = config.contexts.find(context_name);
    if (it == config.contexts.end())
      return errors::Fail("context {:?} does not exist", context_name);
    context = it->second;
  } else if (o.server.empty() && o.cluster.empty()) {
    return errors::Fail(
        "invalid configuration: no configuration has been provided, try setting "
        "KUBERNETES_MASTER environment variable");
  }
  // Each override replaces one half of the context, so another user can be tried against the
  // context's cluster.
  std::string cluster_name = o.cluster.empty() ? context.cluster : o.cluster;
  std::string user_name = o.user.empty() ? context.user : o.user;
  KubeCluster cluster;
  if (!cluster_name.empty()) {
    auto it = config.clusters.find(cluster_name);
    // An unknown cluster is tolerated when a server override supplies the address; its other
    // settings then stay at their defaults.
    if (it != config.clusters.end()) {
      cluster = it->second;
    } else if (o.server.empty()) {
      return errors::Fail("cluster {:?} does not exist", cluster_name);
    }
  }
  KubeAuthInfo user;
  if (!user_name.empty()) {
    auto it = config.users.find(user_name);
    // An unknown user is an error only when an override named it. One named by the context leaves
    // the credentials empty, and the request goes on without them.
    if (it != config.users.end()) {
      user = it->second;
    } else if (!o.user.empty()) {
      return errors::Fail("user {:?} does not exist", user_name);
    }
  }
  RestConfig rc;
  rc.host = o.server.empty() ? cluster.server : o.server;
  if (rc.host.empty()) {
    return errors::Fail("invalid configuration: no server found for cluster {:?}", cluster_name);
  }
  if (rc.host.find("://") == std::string::npos) rc.host = "https://" + rc.host;
  // The override is optional, so an explicit false can switch verification back on for a cluster
  // that turned it off.
  rc.tls.insecure = o.insecure_skip_tls_verify.value_or(cluster.insecure_skip_tls_verify);
  rc.tls.server_name = o.tls_server_name.empty() ? cluster.tls_server_name : o.tls_server_name;
  // An override file replaces both the cluster's file and its inline data, so that two authorities
  // are not set together.
  if (!o.certificate_authority.empty()) {
    rc.tls.ca_file = o.certificate_authority;
  } else if (!rc.tls.insecure) {
    rc.tls.ca_file = cluster.certificate_authority;
    rc.tls.ca_data = cluster.certificate_authority_data;
  }
  // Runs after the choice above, because skipping verification drops even an authority given as an
  // override.
  if (rc.tls.insecure) {
    rc.tls.ca_file.clear();
    rc.tls.ca_data.clear();
  }
  // A file from the overrides also discards the inline data of the same kind. Certificate and key
  // are decided separately, so overriding one leaves the other from the kubeconfig.
  rc.tls.cert_file = o.client_certificate.empty() ? user.client_certificate : o.client_certificate;
  rc.tls.cert_data = o.client_certificate.empty() ? user.client_certificate_data : "";
  rc.tls.key_file = o.client_key.empty() ? user.client_key : o.client_key;
  rc.tls.key_data = o.client_key.empty() ? user.client_key_data : "";
  // A token override leaves out the user's token file too, which would otherwise name a second
  // token.
  if (!o.token.empty()) {
    rc.bearer_token = o.token;
  } else {
    rc.bearer_token = user.token;
    rc.bearer_token_file = user.token_file;
  }
  rc.username = o.username.empty() ? user.username : o.username;
  rc.password = o.password.empty() ? user.password : o.password;
  // Checked on the merged values: a token from the overrides and a username from the kubeconfig
  // also clash.
  if (!rc.bearer_token.empty() && !rc.username.empty()) {
    return errors::Fail(
        "invalid configuration: username/password or bearer token may be set, but not both");
  }
  rc.exec = user.exec;
  rc.impersonate.user_name = o.impersonate.empty() ? user.impersonate : o.impersonate;
  rc.impersonate.uid = o.impersonate_uid.empty() ? user.impersonate_uid : o.impersonate_uid;
  rc.impersonate.groups =
      o.impersonate_groups.empty() ? user.impersonate_groups : o.impersonate_groups;
  rc.impersonate.extra = user.impersonate_user_extra;
  rc.proxy_url = o.proxy_url.empty() ? cluster.proxy_url : o.proxy_url;
  rc.disable_compression = cluster.disable_compression;
  rc.timeout = o.timeout;
  return rc;
}

// No base directory is known for plain text, so relative paths stay as written. An empty context
// means the text's own current context.
errors::Result<RestConfig> RestConfigFromKubeConfigText(std::string_view text,
                                                        const std::string& context) {
  auto config = ParseKubeConfig(text);
  if (!config) return std::unexpected(config.error());
  ConfigOverrides overrides;
  overrides.current_context = context;
  return RestConfigFromKubeConfig(*config, overrides);
}

// Builds the configuration from the environment and the mounted service account. Both variables
// and a readable token are required; the authority file is used if it exists.
errors::Result<RestConfig> InClusterConfig(const std::string& account_dir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !*host || !port || !*port) {
    return errors::Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig rc;
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  rc.host = "https://" + h + ":" + port;
  std::string token_file = account_dir + "/token";
  auto token = ReadText(token_file);
  if (!token) return std::unexpected(token.error());
  rc.bearer_token = *token;
  rc.bearer_token_file = token_file;
  std::error_code ec;
  if (std::filesystem::exists(account_dir + "/ca.crt", ec))
    rc.tls.ca_file = account_dir + "/ca.crt";
  return rc;
}

// Goes the other way, from a connection to a kubeconfig with one cluster, one user and one
// context, all called "default". Settings without a kubeconfig field here, such as the timeout,
// are not carried over.
KubeConfig KubeConfigFromRestConfig(const RestConfig& rc, const std::string& namespace_) {
  KubeConfig config;
  KubeCluster cluster;
  cluster.server = rc.host;
  cluster.tls_server_name = rc.tls.server_name;
  cluster.insecure_skip_tls_verify = rc.tls.insecure;
  cluster.certificate_authority = rc.tls.ca_file;
  cluster.certificate_authority_data = rc.tls.ca_data;
  cluster.proxy_url = rc.proxy_url;
  cluster.disable_compression = rc.disable_compression;
  KubeAuthInfo user;
  user.client_certificate = rc.tls.cert_file;
  user.client_certificate_data = rc.tls.cert_data;
  user.client_key = rc.tls.key_file;
  user.client_key_data = rc.tls.key_data;
  user.token = rc.bearer_token;
  user.token_file = rc.bearer_token_file;
  user.username = rc.username;
  user.password = rc.password;
  user.impersonate = rc.impersonate.user_name;
  user.impersonate_uid = rc.impersonate.uid;
  user.impersonate_groups = rc.impersonate.groups;
  user.impersonate_user_extra = rc.impersonate.extra;
  user.exec = rc.exec;
  config.clusters["default"] = cluster;
  config.users["default"] = user;
  config.contexts["default"] = KubeContext{"default", "default", namespace_};
  config.current_context = "default";
  return config;
}

}  // namespace vuvedu::kube
