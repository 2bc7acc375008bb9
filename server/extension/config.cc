/*
 * Turns the extension entries of the settings into one checked list. Each text is parsed as YAML,
 * has its secret references replaced, and is then mapped onto the structs through their codec
 * tables. Only when all entries are merged does ValidateConfigs run, so its rules hold across
 * entries and not just within one. Defaults are a separate step: parsing leaves missing proxy
 * settings at zero, and a caller that needs effective values has to pass them through
 * ApplyProxyConfigDefaults.
 */
#include "server/extension/config.h"

#include <nlohmann/json.hpp>
#include <set>

#include "util/duration/duration.h"
#include "util/gofmt/gofmt.h"
#include "util/settings/record.h"
#include "util/settings/secret_refs.h"
#include "util/yaml/yaml.h"

namespace vuvedu::server::extension {

namespace {

// Counterpart of ReadDuration: both use the text form, so a written duration can be read back.
void WriteDuration(const Duration& d, codec::JSONWriter& w) {
  w.String(duration::FormatDuration(d.value));
}

errors::Status ReadDuration(const nlohmann::json& value, Duration& d) {
  // This test must come before get_ref below, which throws when the value is not a string. It also
  // turns away bare numbers, which carry no unit.
  if (!value.is_string()) {
    return errors::Fail("expected a duration text such as \"2s\", got {}", value.type_name());
  }
  // The target is assigned only after a successful parse, so a failure leaves it as it was.
  auto parsed = duration::ParseDuration(value.get_ref<const std::string&>());
  if (!parsed) return std::unexpected(parsed.error());
  d.value = *parsed;
  return {};
}

// Compares single bytes with ASCII ranges, so "logs-2" passes while "logs.v2" and names with
// accented letters fail. An empty name passes, which is why ValidateConfigs tests for that first.
bool ValidName(const std::string& name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The document as a YAML tree with the secret references replaced.
errors::Result<nlohmann::json> ReadDocument(const std::string& text,
                                            const std::map<std::string, std::string>& secrets) {
  // Parsing comes before the secrets are put in, so a secret holding a colon, quote or line break
  // stays one value and can't change the structure of the document.
  auto tree = yaml::ParseYAML(text);
  if (!tree) return std::unexpected(gofmt::Errorf("invalid extension config: %w", tree.error()));
  return settings::ReplaceMapSecrets(*tree, secrets);
}

}  // namespace

// The field list is empty because the two hooks handle the whole value: a duration appears as a
// plain string, not as an object.
const codec::Table<Duration>& Duration::CodecTable() {
  static const codec::Table<Duration> table = codec::Table<Duration>("Duration", {})
                                                  .WithJSONWriter(&WriteDuration)
                                                  .WithJSONReader(&ReadDuration);
  return table;
}

// Ties each document key to a struct member. The function-local static is built on the first call
// and shared by later ones, which avoids depending on the initialization order of other globals.
const codec::Table<ProxyConfig>& ProxyConfig::CodecTable() {
  static const codec::Table<ProxyConfig> table(
      "ProxyConfig",
      {
          codec::Field("connectionTimeout", 1, &ProxyConfig::connection_timeout),
          codec::Field("keepAlive", 2, &ProxyConfig::keep_alive),
          codec::Field("idleConnectionTimeout", 3, &ProxyConfig::idle_connection_timeout),
          codec::Field("maxIdleConnections", 4, &ProxyConfig::max_idle_connections),
      });
  return table;
}

const codec::Table<ClusterConfig>& ClusterConfig::CodecTable() {
  static const codec::Table<ClusterConfig> table(
      "ClusterConfig", {
                           codec::Field("server", 1, &ClusterConfig::server),
                           codec::Field("name", 2, &ClusterConfig::name),
                       });
  return table;
}

const codec::Table<Header>& Header::CodecTable() {
  static const codec::Table<Header> table("Header", {
                                                        codec::Field("name", 1, &Header::name),
                                                        codec::Field("value", 2, &Header::value),
                                                    });
  return table;
}

// The cluster member is optional, so a missing "cluster" stays distinct from one given with empty
// fields. ValidateConfigs treats the two differently.
const codec::Table<ServiceConfig>& ServiceConfig::CodecTable() {
  static const codec::Table<ServiceConfig> table(
      "ServiceConfig", {
                           codec::Field("url", 1, &ServiceConfig::url),
                           codec::Field("cluster", 2, &ServiceConfig::cluster),
                           codec::Field("headers", 3, &ServiceConfig::headers),
                       });
  return table;
}

// The first key is all lower case, unlike the camel-case keys inside ProxyConfig.
const codec::Table<BackendConfig>& BackendConfig::CodecTable() {
  static const codec::Table<BackendConfig> table(
      "BackendConfig", {
                           codec::Field("proxyconfig", 1, &BackendConfig::proxy_config),
                           codec::Field("services", 2, &BackendConfig::services),
                       });
  return table;
}

const codec::Table<ExtensionConfig>& ExtensionConfig::CodecTable() {
  static const codec::Table<ExtensionConfig> table(
      "ExtensionConfig", {
                             codec::Field("name", 1, &ExtensionConfig::name),
                             codec::Field("backend", 2, &ExtensionConfig::backend),
                         });
  return table;
}

const codec::Table<ExtensionConfigs>& ExtensionConfigs::CodecTable() {
  static const codec::Table<ExtensionConfigs> table(
      "ExtensionConfigs", {
                              codec::Field("extensions", 1, &ExtensionConfigs::extensions),
                          });
  return table;
}

// Works on its own copy and returns it, so the caller's configuration keeps its zeros. Zero is the
// mark for "not set", hence an explicit "0s" also becomes the default, while negative values are
// kept. With only keepAlive set to 5s the result is 2s, 5s, 60s and 30 connections. Applying it
// twice changes nothing more.
ProxyConfig ApplyProxyConfigDefaults(ProxyConfig config) {
  if (config.connection_timeout.value.count() == 0) {
    config.connection_timeout.value = kDefaultConnectionTimeout;
  }
  if (config.keep_alive.value.count() == 0) config.keep_alive.value = kDefaultKeepAlive;
  if (config.idle_connection_timeout.value.count() == 0) {
    config.idle_connection_timeout.value = kDefaultIdleConnectionTimeout;
  }
  if (config.max_idle_connections == 0) config.max_idle_connections = kDefaultMaxIdleConnections;
  return config;
}

errors::Result<ExtensionConfigs> ParseAndValidateConfig(
    const ::vuvedu::settings::VuveDUSettings& s) {
  // Having no entries at all is an error, not an empty list, so callers can't mistake it for a
  // valid configuration.
  if (s.extension_config.empty()) return errors::Fail("no extensions configurations found");
  ExtensionConfigs all;
  for (const auto& [key, text] : s.extension_config) {
    auto tree = ReadDocument(text, s.secrets);
    if (!tree) return std::unexpected(tree.error());
    // The key decides the form of the document. With the key "logs" the text is a single backend
    // and the name comes from the key; with an empty key it is a list whose items carry their own
    // names.
    if (!key.empty()) {
      auto backend = codec::FromJSONValue<BackendConfig>(*tree);
      if (!backend) {
        return std::unexpected(gofmt::Errorf(
            "invalid parsed backend extension config for extension %s: %w", key, backend.error()));
      }
      all.extensions.push_back(ExtensionConfig{.name = key, .backend = std::move(*backend)});
      continue;
    }
    auto configs = codec::FromJSONValue<ExtensionConfigs>(*tree);
    if (!configs) {
      return std::unexpected(gofmt::Errorf("invalid parsed extension config: %w", configs.error()));
    }
    // Moving the items out is fine because the parsed list is local and is dropped after this
    // loop.
    for (auto& ext : configs->extensions) all.extensions.push_back(std::move(ext));
  }
  // Runs on the merged list, so an extension "logs" in the shared document and another under the
  // key "logs" are reported as duplicates.
  if (auto valid = ValidateConfigs(all); !valid) {
    return std::unexpected(gofmt::Errorf("validation error: %w", valid.error()));
  }
  return all;
}

// Only reads the list and builds no defaults. An empty list passes.
errors::Status ValidateConfigs(const ExtensionConfigs& configs) {
  // Names seen so far. The comparison is exact, so "Logs" and "logs" count as two extensions.
  std::set<std::string> seen;
  for (const auto& ext : configs.extensions) {
    if (ext.name.empty()) return errors::Fail("extensions.name must be configured");
    if (!ValidName(ext.name)) {
      return errors::Fail(
          "invalid extensions.name: only alphanumeric characters, hyphens, and underscores are "
          "allowed");
    }
    // insert reports false in its second member when the name was already there, so one call both
    // tests and records it.
    if (!seen.insert(ext.name).second) {
      return std::unexpected(errors::Error(
          gofmt::Sprintf("duplicated extension found in the configs for %q", ext.name)));
    }
    const auto& services = ext.backend.services;
    if (services.empty()) {
      return std::unexpected(errors::Error(
          gofmt::Sprintf("no backend service configured for extension %s", ext.name)));
    }
    for (const auto& svc : services) {
      if (svc.url.empty())
        return errors::Fail("extensions.backend.services.url must be configured");
      // A single service may leave out its cluster. With two or more, each one needs it, including
      // the first.
      if (services.size() > 1 && !svc.cluster) {
        return errors::Fail(
            "extensions.backend.services.cluster must be configured when defining more than one "
            "service per extension");
      }
      // The presence test has to come first, since reading through an empty optional is undefined.
      // Either a name or a server is enough.
      if (svc.cluster && svc.cluster->name.empty() && svc.cluster->server.empty()) {
        return errors::Fail(
            "cluster.name or cluster.server must be defined when cluster is provided in the "
            "configuration");
      }
      for (const auto& header : svc.headers) {
        if (header.name.empty()) {
          return errors::Fail(
              "header.name must be defined when providing service headers in the configuration");
        }
        // Secret references are already replaced by now when called from ParseAndValidateConfig,
        // so one that resolved to an empty text is refused here too.
        if (header.value.empty()) {
          return errors::Fail(
              "header.value must be defined when providing service headers in the configuration");
        }
      }
    }
  }
  return {};
}

}  // namespace vuvedu::server::extension
