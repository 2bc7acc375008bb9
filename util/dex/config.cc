/*
 * Builds the Dex configuration by taking the parsed map from the settings and writing the server's
 * own keys over or into it. Listeners, logger, approval screen and clients come first, then the
 * callback of the connectors. Secret references are resolved once the map is complete, and dollar
 * signs are doubled after that, because the reverse order would spoil the references. A
 * configuration that does not parse gives an empty text, while bad connectors or redirect URLs
 * give an error.
 */
#include "util/dex/config.h"

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "util/log/log.h"
#include "util/settings/record.h"
#include "util/settings/secret_refs.h"
#include "util/yaml/yaml.h"

namespace vuvedu::dex {

using nlohmann::json;

namespace {

// Connector types whose configuration gets the Dex callback as "redirectURI".
constexpr std::array<std::string_view, 11> kNeedsRedirectURI = {
    "oidc",      "saml",  "microsoft", "linkedin", "gitlab", "github", "bitbucket-cloud",
    "openshift", "gitea", "google",    "oauth"};

bool NeedsRedirectURI(std::string_view type) {
  for (auto t : kNeedsRedirectURI) {
    if (t == type) return true;
  }
  return false;
}

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

errors::Error Malformed() { return errors::Error("malformed Dex configuration found"); }

}  // namespace

std::string DexLogLevel(std::string_view level) {
  auto parsed = log::ParseLevel(level);
  // A name the logger does not know is passed on as it stands, so "loud" stays "loud", while
  // "warning" parses and becomes "WARN".
  if (!parsed) return std::string(level);
  switch (*parsed) {
    case log::Level::kPanic:
    case log::Level::kFatal:
    case log::Level::kError:
      return "ERROR";
    case log::Level::kWarn:
      return "WARN";
    case log::Level::kInfo:
      return "INFO";
    case log::Level::kDebug:
    case log::Level::kTrace:
      return "DEBUG";
  }
  return std::string(level);
}

errors::Result<std::string> GenerateDexConfigYAML(const settings::VuveDUSettings& settings,
                                                  bool disable_tls) {
  // Read once: a text that is not YAML, or not a map with keys, means Dex is not configured.
  auto parsed = settings.ConfiguredDexConfig();
  // Not an error: the empty text tells the caller that there is nothing to run Dex with.
  if (!parsed) return std::string();
  auto redirect = settings.RedirectURL();
  if (!redirect) {
    return std::unexpected(
        errors::Wrap(redirect.error(), "failed to infer redirect url from config"));
  }
  json config = std::move(*parsed);

  // Issuer and storage replace whatever the user configured, as do web, grpc and telemetry below;
  // keys not named in this function pass through.
  config["issuer"] = settings.IssuerURL();
  config["storage"] = json{{"type", "memory"}};
  if (disable_tls) {
    config["web"] = json{{"http", "0.0.0.0:5556"}};
  } else {
    config["web"] =
        json{{"https", "0.0.0.0:5556"}, {"tlsCert", "/tmp/tls.crt"}, {"tlsKey", "/tmp/tls.key"}};
  }
  const std::string level = DexLogLevel(Env("VUVEDU_LOG_LEVEL"));
  const std::string format = Env("VUVEDU_LOG_FORMAT");
  // Level and format are filled in one by one, so a logger with just a level keeps it and gains
  // the format. A logger that is not a map is replaced as a whole.
  if (auto it = config.find("logger"); it != config.end() && it->is_object()) {
    if (!it->contains("level")) (*it)["level"] = level;
    if (!it->contains("format")) (*it)["format"] = format;
  } else {
    config["logger"] = json{{"level", level}, {"format", format}};
  }
  config["grpc"] = json{{"addr", "0.0.0.0:5557"}};
  config["telemetry"] = json{{"http", "0.0.0.0:5558"}};
  if (auto it = config.find("oauth2"); it != config.end() && it->is_object()) {
    auto skip = it->find("skipApprovalScreen");
    // A configured boolean stays, even false. The string 'false' is not a boolean and is replaced
    // by true.
    if (skip == it->end() || !skip->is_boolean()) (*it)["skipApprovalScreen"] = true;
  } else {
    config["oauth2"] = json{{"skipApprovalScreen", true}};
  }

  auto additional = settings.RedirectAdditionalURLs();
  if (!additional) {
    return std::unexpected(
        errors::Wrap(additional.error(), "failed to infer additional redirect urls from config"));
  }
  // The main URL comes first and the additional ones follow in their given order, which keeps the
  // output stable.
  json redirect_uris = json::array({*redirect});
  for (const auto& u : *additional) redirect_uris.push_back(u);
  json clients = json::array();
  clients.push_back(json{{"id", settings::kDexClientID},
                         {"name", "Vorn CD"},
                         {"secret", settings.DexOAuth2ClientSecret()},
                         {"redirectURIs", redirect_uris}});
  clients.push_back(json{
      {"id", kCLIClientID},
      {"name", "Vorn CD CLI"},
      {"public", true},
      {"redirectURIs", json::array({"http://localhost", "http://localhost:8085/auth/callback"})}});
  clients.push_back(json{{"id", kPKCEClientID},
                         {"name", "Vorn CD PKCE"},
                         {"public", true},
                         {"redirectURIs", json::array({"http://localhost:4000/auth/callback"})}});
  // The user's clients are appended after the three built-in ones, so one configured client makes
  // four. They are moved out of the old array, which is overwritten right after; a value that is
  // not a list is dropped.
  if (auto it = config.find("staticClients"); it != config.end() && it->is_array()) {
    for (auto& c : *it) clients.push_back(std::move(c));
  }
  config["staticClients"] = std::move(clients);

  auto dex_redirect = settings.DexRedirectURL();
  if (!dex_redirect) return std::unexpected(dex_redirect.error());
  auto connectors = config.find("connectors");
  // A list of connectors is required, though it may be empty.
  if (connectors == config.end() || !connectors->is_array()) return std::unexpected(Malformed());
  for (auto& connector : *connectors) {
    if (!connector.is_object()) return std::unexpected(Malformed());
    auto type = connector.find("type");
    if (type == connector.end() || !type->is_string()) return std::unexpected(Malformed());
    // Other types, such as ldap, skip the callback and therefore need no config map.
    if (!NeedsRedirectURI(type->get<std::string>())) continue;
    auto cfg = connector.find("config");
    if (cfg == connector.end() || !cfg->is_object()) return std::unexpected(Malformed());
    (*cfg)["redirectURI"] = *dex_redirect;
  }

  // Has to run before the escaping below: with its dollar sign doubled, $dex.github.clientSecret
  // would no longer read as a reference. A resolved gh$ecret is then written as gh$$ecret, which
  // Dex turns back into gh$ecret.
  config = settings::ReplaceMapSecrets(config, settings.secrets);
  // Dex expands "$NAME" in connector settings from its environment: doubled, a "$" stays.
  for (auto& connector : config["connectors"]) {
    // The config may be absent here, because the loop above lets types without a callback pass
    // without one.
    if (auto cfg = connector.find("config"); cfg != connector.end()) {
      *cfg = settings::EscapeDollarSignsInMap(*cfg);
    }
  }
  return yaml::ToYAML(config);
}

}  // namespace vuvedu::dex
