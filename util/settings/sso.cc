// What the settings record answers about single sign-on and the server's external URLs.
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "util/base64/base64.h"
#include "util/crypto/crypto.h"
#include "util/duration/duration.h"
#include "util/log/log.h"
#include "util/security/security.h"
#include "util/settings/parse.h"
#include "util/settings/secret_refs.h"
#include "util/settings/settings.h"
#include "util/yaml/yaml.h"

namespace vuvedu::settings {

using nlohmann::json;

namespace {

// The pieces of a URL exactly as written: nothing is percent-decoded or lower-cased, so String
// gives back the text ParseURL took apart. The optional fields keep "no query" apart from an empty
// query after a bare "?".
struct URL {
  std::string scheme;
  bool has_authority = false;
  std::string host;  // with the port
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string PathAndQuery() const {
    std::string out = path.empty() ? "/" : path;
    if (query) out += "?" + *query;
    return out;
  }
  std::string String() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (has_authority) out += "//" + host;
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
};

errors::Result<URL> ParseURL(std::string_view text) {
  URL u;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errors::Fail("parse {:?}: net/url: invalid control character in URL", text);
    }
  }
  std::string_view rest = text;
  // The fragment goes first because it may itself contain ":", "/" or "?", which would mislead the
  // searches below.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t colon = rest.find(':');
  size_t stop = rest.find_first_of("/?");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return errors::Fail("parse {:?}: missing protocol scheme", text);
    bool valid = std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      valid = valid &&
              (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (valid) {
      u.scheme = std::string(scheme);
      rest = rest.substr(colon + 1);
    } else if (stop == std::string_view::npos || colon < stop) {
      return errors::Fail("parse {:?}: first path segment in URL cannot contain colon", text);
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Only text after "//" is a host; otherwise the whole rest is the path. The host runs to the
  // next slash, or to the end, in which case the path stays empty.
  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    u.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (u.host.find_first_of(" <>\"{}|\\^`") != std::string::npos) {
      return errors::Fail("parse {:?}: invalid character in host name", text);
    }
  }
  u.path = std::string(rest);
  return u;
}

// Extends only the path, so a query or fragment of the base ends up behind the new path. An empty
// base parses without error and gives a result with no scheme or host. Fails only when the base
// does not parse.
errors::Result<std::string> AppendURLPath(const std::string& base, std::string_view extra) {
  auto u = ParseURL(base);
  if (!u) return errors::Fail(u.error());
  u->path = security::CleanPath(u->path + "/" + std::string(extra));
  return u->String();
}

// Prefers the exact key and only then compares without regard to ASCII case, so "clientID" wins
// over "clientid" when both are present. Anything but an object has no keys and gives null. The
// pointer leads into the given object and is valid only as long as that object lives unchanged.
const json* FindCaseless(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (const auto& [k, v] : object.items()) {
    if (std::equal(k.begin(), k.end(), key.begin(), key.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &v;
    }
  }
  return nullptr;
}

// An absent or null key leaves the output as it was, so the default of the field survives. A list
// or map under the key is an error.
errors::Status ReadText(const json& object, std::string_view key, std::string& out) {
  const json* v = FindCaseless(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) {
    out = v->get<std::string>();
  } else if (v->is_number() || v->is_boolean()) {
    out = v->dump();  // YAML plain scalars read as text where a text is expected
  } else {
    return errors::Fail("cannot unmarshal {} into field {} of type string", v->type_name(), key);
  }
  return {};
}

// Stricter than ReadText: a quoted "true" is a string and is refused. Absent and null keep the
// caller's default.
errors::Status ReadBool(const json& object, std::string_view key, bool& out) {
  const json* v = FindCaseless(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) {
    return errors::Fail("cannot unmarshal {} into field {} of type bool", v->type_name(), key);
  }
  out = v->get<bool>();
  return {};
}

// The output is cleared only once a list has been found, so an absent key keeps the defaults while
// an empty list replaces them. A null item becomes an empty text. When an item fails, the items
// before it are already in the output.
errors::Status ReadTexts(const json& object, std::string_view key, std::vector<std::string>& out) {
  const json* v = FindCaseless(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) {
    return errors::Fail("cannot unmarshal {} into field {} of type []string", v->type_name(), key);
  }
  out.clear();
  for (const auto& item : *v) {
    std::string text;
    // Wrapping the item in a one-key object lets ReadText apply the same conversions to list items
    // as to fields, so the number 5 becomes "5".
    if (auto st = ReadText(json{{"v", item}}, "v", text); !st) return st;
    out.push_back(std::move(text));
  }
  return {};
}

// Turns a YAML tree into the typed configuration and stops at the first field of the wrong type.
// Null, as an empty document may give, yields the defaults; unknown keys are ignored. Secret
// references are not resolved here, so ParseOIDC has to replace them beforehand.
errors::Result<ParsedOIDCConfig> DecodeOIDC(const json& m) {
  if (!m.is_object() && !m.is_null()) {
    return errors::Fail("cannot unmarshal {} into the OIDC configuration", m.type_name());
  }
  ParsedOIDCConfig p;
  auto& c = p.config;
  errors::Status st;
  // Pairs each key with the address of its field in p; the addresses are used only within this
  // loop, while p stays in place.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"name", &c.name},
                          {"issuer", &c.issuer},
                          {"clientID", &c.client_id},
                          {"clientSecret", &c.client_secret},
                          {"cliClientID", &c.cli_client_id},
                          {"userInfoPath", &c.user_info_path},
                          {"userInfoCacheExpiration", &c.user_info_cache_expiration},
                          {"logoutURL", &c.logout_url},
                          {"rootCA", &c.root_ca},
                          {"domainHint", &c.domain_hint},
                          {"refreshTokenThreshold", &c.refresh_token_threshold}}) {
    if (st = ReadText(m, key, *out); !st) return errors::Fail(st.error());
  }
  for (auto [key, out] :
       {std::pair<const char*, bool*>{"enableUserInfoGroups", &c.enable_user_info_groups},
        {"enablePKCEAuthentication", &c.enable_pkce_authentication}}) {
    if (st = ReadBool(m, key, *out); !st) return errors::Fail(st.error());
  }
  if (st = ReadTexts(m, "requestedScopes", c.requested_scopes); !st)
    return errors::Fail(st.error());
  if (st = ReadTexts(m, "allowedAudiences", p.allowed_audiences); !st) {
    return errors::Fail(st.error());
  }
  // Kept optional, so that an unset option can be told from an explicit false.
  if (const json* v = FindCaseless(m, "skipAudienceCheckWhenTokenHasNoAudience");
      v && !v->is_null()) {
    if (!v->is_boolean())
      return errors::Fail("skipAudienceCheckWhenTokenHasNoAudience: not a bool");
    p.skip_audience_check_when_token_has_no_audience = v->get<bool>();
  }
  // The mere presence of a non-null "azure" sets the optional: without useWorkloadIdentity inside,
  // it holds false rather than nothing.
  if (const json* azure = FindCaseless(m, "azure"); azure && !azure->is_null()) {
    bool use = false;
    if (st = ReadBool(*azure, "useWorkloadIdentity", use); !st) return errors::Fail(st.error());
    c.azure_use_workload_identity = use;
  }
  if (const json* claims = FindCaseless(m, "requestedIDTokenClaims");
      claims && !claims->is_null()) {
    if (!claims->is_object()) return errors::Fail("requestedIDTokenClaims: not a map");
    for (const auto& [name, req] : claims->items()) {
      OIDCClaimRequest r;
      // A claim listed with no details is still a request, so it is stored with the default
      // values.
      if (!req.is_null()) {
        if (st = ReadBool(req, "essential", r.essential); !st) return errors::Fail(st.error());
        if (st = ReadText(req, "value", r.value); !st) return errors::Fail(st.error());
        if (st = ReadTexts(req, "values", r.values); !st) return errors::Fail(st.error());
      }
      c.requested_id_token_claims[name] = std::move(r);
    }
  }
  return p;
}

// Zero stands for both "not set" and "not readable"; only the second logs a warning. The key
// serves that message alone.
std::chrono::nanoseconds ParseOptionalDuration(const std::string& text, const char* key) {
  if (text.empty()) return {};
  auto d = duration::ParseDuration(text);
  if (!d) {
    log::Warnf("Failed to parse '%s' key: %v", std::string(key), d.error().message());
    return {};
  }
  return *d;
}

}  // namespace

// Recurses until it meets a text. Only values are passed on: a map key that looks like "$key"
// stays as it is.
json ReplaceMapSecrets(const json& value, const std::map<std::string, std::string>& secrets) {
  if (value.is_string()) return ReplaceStringSecret(value.get<std::string>(), secrets);
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = ReplaceMapSecrets(v, secrets);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(ReplaceMapSecrets(v, secrets));
    return out;
  }
  return value;
}

// Turns "a$b" into "a$$b" and "$$" into "$$$$". Running it twice doubles again, so apply it once
// to a value. Map keys are not changed.
json EscapeDollarSignsInMap(const json& value) {
  if (value.is_string()) {
    std::string out;
    for (char c : value.get<std::string>()) {
      out += c;
      if (c == '$') out += '$';
    }
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = EscapeDollarSignsInMap(v);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(EscapeDollarSignsInMap(v));
    return out;
  }
  return value;
}

errors::Status ValidateExternalURL(std::string_view url) {
  if (url.empty()) return {};
  auto u = ParseURL(url);
  if (!u) return errors::Fail(errors::Wrap(u.error(), "failed to parse URL"));
  std::string scheme = u->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") {
    return errors::Fail("URL must include http or https protocol");
  }
  return {};
}

// Uses the decoder of ParseOIDC, so both agree on field types, but returns the error instead of
// logging it. Secret references stay unresolved, so a reference to a missing secret is not noticed
// here.
errors::Status ValidateOIDCConfig(std::string_view text) {
  auto parsed = yaml::ParseYAML(text);
  if (!parsed) return errors::Fail(parsed.error());
  auto decoded = DecodeOIDC(*parsed);
  if (!decoded) return errors::Fail(decoded.error());
  return {};
}

errors::Result<std::map<std::string, nlohmann::json>> UnmarshalDexConfig(std::string_view text) {
  auto parsed = yaml::ParseYAML(text);
  if (!parsed) return errors::Fail(parsed.error());
  std::map<std::string, nlohmann::json> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) {
    return errors::Fail("dex config must be a map, not {}", parsed->type_name());
  }
  // The values can be moved out because the parsed tree is dropped on return.
  for (auto& [key, value] : parsed->items()) out.emplace(key, std::move(value));
  return out;
}

// Nothing is cached: every accessor below that asks for the OIDC configuration parses the text
// again, and a bad text logs its warning each time. To callers, a bad configuration looks the same
// as none.
std::optional<ParsedOIDCConfig> VuveDUSettings::ParseOIDC() const {
  if (oidc_config_raw.empty()) return std::nullopt;
  auto parsed = yaml::ParseYAML(oidc_config_raw);
  errors::Result<ParsedOIDCConfig> decoded =
      parsed ? DecodeOIDC(ReplaceMapSecrets(*parsed, secrets))
             : errors::Result<ParsedOIDCConfig>(errors::Fail(parsed.error()));
  if (!decoded) {
    log::Warnf("invalid oidc config: %v", decoded.error().message());
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Without a base URL, Dex counts as not configured whatever its text holds. A document that is not
// a map, or is an empty one, also counts as none. The map is returned as parsed, with its secret
// references still in place.
std::optional<nlohmann::json> VuveDUSettings::ConfiguredDexConfig() const {
  if (url.empty()) return std::nullopt;
  auto parsed = yaml::ParseYAML(dex_config);
  if (!parsed) {
    log::Warnf("invalid dex yaml config: %s", parsed.error().message());
    return std::nullopt;
  }
  if (!parsed->is_object() || parsed->empty()) return std::nullopt;
  return std::move(*parsed);
}

bool VuveDUSettings::IsDexConfigured() const { return ConfiguredDexConfig().has_value(); }

bool VuveDUSettings::IsSSOConfigured() const {
  return IsDexConfigured() || ParseOIDC().has_value();
}

// The return type is spelled from the global namespace because inside the class OIDCConfig names
// this method.
std::optional<::vuvedu::settings::OIDCConfig> VuveDUSettings::OIDCConfig() const {
  auto p = ParseOIDC();
  if (!p) return std::nullopt;
  return std::move(p->config);
}

// A usable OIDC configuration wins over Dex; one that does not decode counts as absent, so the
// choice falls through to Dex. OAuth2ClientID and OAuth2ClientSecret follow the same order, which
// must stay equal in all three or the issuer and the credentials would belong to different
// providers.
std::string VuveDUSettings::IssuerURL() const {
  if (auto c = OIDCConfig()) return c->issuer;
  if (!dex_config.empty()) return url + kDexAPIEndpoint;
  return "";
}

std::string VuveDUSettings::OAuth2ClientID() const {
  if (auto c = OIDCConfig()) return c->client_id;
  if (!dex_config.empty()) return kDexClientID;
  return "";
}

std::string VuveDUSettings::OAuth2ClientSecret() const {
  if (auto c = OIDCConfig()) return c->client_secret;
  if (!dex_config.empty()) return DexOAuth2ClientSecret();
  return "";
}

// Derived from the server signature alone, so it need not be stored, and it changes whenever the
// signature does.
std::string VuveDUSettings::DexOAuth2ClientSecret() const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(server_signature.data()), server_signature.size(),
         digest);
  std::string encoded =
      base64::Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  // Maps base64 to its URL-friendly alphabet. The 32-byte digest gives 43 characters before
  // padding; the first 40, which carry 30 bytes, are kept, so no "=" can remain.
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return encoded.substr(0, 40);
}

// An explicit list replaces the client IDs rather than adding to them: clientID "web" and
// cliClientID "cli" give both, but with allowedAudiences ["x"] only "x" is accepted.
std::vector<std::string> VuveDUSettings::OAuth2AllowedAudiences() const {
  if (auto p = ParseOIDC()) {
    if (!p->allowed_audiences.empty()) return p->allowed_audiences;
    std::vector<std::string> out{p->config.client_id};
    if (!p->config.cli_client_id.empty()) out.push_back(p->config.cli_client_id);
    return out;
  }
  if (!dex_config.empty()) return {kDexClientID, kDexCLIClientID};
  return {};
}

// False unless the OIDC configuration says true, so also when only Dex is in use.
bool VuveDUSettings::SkipAudienceCheckWhenTokenHasNoAudience() const {
  auto p = ParseOIDC();
  return p && p->skip_audience_check_when_token_has_no_audience.value_or(false);
}

bool VuveDUSettings::OAuth2UsePKCE() const {
  auto c = OIDCConfig();
  return c && c->enable_pkce_authentication;
}

bool VuveDUSettings::UseAzureWorkloadIdentity() const {
  auto c = OIDCConfig();
  return c && c->azure_use_workload_identity.value_or(false);
}

bool VuveDUSettings::UserInfoGroupsEnabled() const {
  auto c = OIDCConfig();
  return c && c->enable_user_info_groups;
}

std::string VuveDUSettings::UserInfoPath() const {
  auto c = OIDCConfig();
  return c ? c->user_info_path : "";
}

// Zero means no OIDC configuration, no value or a malformed one; callers cannot tell these apart.
std::chrono::nanoseconds VuveDUSettings::UserInfoCacheExpiration() const {
  auto c = OIDCConfig();
  if (!c) return {};
  return ParseOptionalDuration(c->user_info_cache_expiration,
                               "oidc.config.userInfoCacheExpiration");
}

// Takes a configuration that is already decoded, which spares a caller holding one from parsing
// the YAML again.
std::chrono::nanoseconds RefreshTokenThresholdWithConfig(const std::optional<OIDCConfig>& config) {
  if (!config) return {};
  return ParseOptionalDuration(config->refresh_token_threshold,
                               "oidc.config.refreshTokenThreshold");
}

std::chrono::nanoseconds VuveDUSettings::RefreshTokenThreshold() const {
  return RefreshTokenThresholdWithConfig(OIDCConfig());
}

std::optional<tls::ClientConfig> VuveDUSettings::TLSConfig() const {
  if (!certificate) return std::nullopt;
  tls::ClientConfig config;
  // Trusts the server's own certificates and, with the system roots off, nothing else.
  config.roots = tls::CertPool{.system = false, .certificates = certificate->certificates};
  return config;
}

// With OIDC configured, the default roots apply unless rootCA yields certificates, which then
// replace the system roots instead of joining them. Without OIDC, the server's own TLSConfig is
// used, which may be empty.
std::optional<tls::ClientConfig> VuveDUSettings::OIDCTLSConfig() const {
  std::optional<tls::ClientConfig> config;
  if (auto c = OIDCConfig()) {
    config.emplace();
    if (!c->root_ca.empty()) {
      auto certs = tls::ParsePEMCertificates(c->root_ca);
      if (certs.empty()) {
        log::Warn("failed to append certificates from PEM: proceeding without custom rootCA");
      } else {
        config->roots = tls::CertPool{.system = false, .certificates = std::move(certs)};
      }
    }
  } else {
    config = TLSConfig();
  }
  // Applies to both branches, but does not create a configuration: an empty result stays empty
  // even with the flag set.
  if (config && oidc_tls_insecure_skip_verify) config->insecure_skip_verify = true;
  return config;
}

errors::Result<std::string> VuveDUSettings::RedirectURL() const {
  return AppendURLPath(url, kCallbackEndpoint);
}

errors::Result<std::string> VuveDUSettings::DexRedirectURL() const {
  return AppendURLPath(url, kDexCallbackEndpoint);
}

// Keeps the order of the additional URLs. One URL that does not parse fails the whole call, and no
// partial list is returned.
errors::Result<std::vector<std::string>> VuveDUSettings::RedirectAdditionalURLs() const {
  std::vector<std::string> out;
  for (const auto& u : additional_urls) {
    auto r = AppendURLPath(u, kCallbackEndpoint);
    if (!r) return errors::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

errors::Result<std::string> VuveDUSettings::VornURLForRequest(
    std::string_view host, std::string_view path_and_query) const {
  // Pointers into the record's own strings, valid during this call because the method does not
  // change the record.
  std::vector<const std::string*> candidates{&url};
  for (const auto& u : additional_urls) candidates.push_back(&u);
  for (const auto* candidate : candidates) {
    auto u = ParseURL(*candidate);
    // A malformed candidate ends the search with an error, even if a later one would have matched.
    if (!u) return errors::Fail(u.error());
    if (u->host == host && path_and_query.starts_with(u->PathAndQuery())) return *candidate;
  }
  return url;
}

errors::Result<std::string> VuveDUSettings::RedirectURLForRequest(
    std::string_view host, std::string_view path_and_query) const {
  auto base = VornURLForRequest(host, path_and_query);
  if (!base) return errors::Fail(base.error());
  return AppendURLPath(*base, kCallbackEndpoint);
}

// The server signature is the only input, so replacing the signature also replaces this key.
errors::Result<std::string> VuveDUSettings::GetServerEncryptionKey() const {
  return crypto::KeyFromPassphrase(server_signature);
}

}  // namespace vuvedu::settings
