/*
 * Converts the instance and catalogue records to and from JSON and checks a few of their rules.
 * Writing starts in a ToJSON method, which hands nested records to the to_json templates; reading
 * starts in DecodeBody, which goes down through the matching from_json functions. The two
 * directions share nothing but the key strings, so a renamed or added key has to be changed in
 * both. Decoding does not apply the validation rules: the Validate methods and the catalogue check
 * are separate calls that report through errors::Status.
 */
#include "api/v1alpha1/vuvedu_types.h"

#include <algorithm>

#include "api/v1alpha1/json_fields.h"
#include "pkg/util/util.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::api::v1alpha1 {

using nlohmann::json;
using namespace fields;

// Templated on the JSON type because records are written both as nlohmann::json and as
// ordered_json. With ordered_json the keys come out in the order of the calls below, so moving a
// line changes the output text; plain json sorts its keys.
template <typename J>
void to_json(J& j, const VuveDUOIDC& o) {
  j = J::object();
  PutOpt(j, "enabled", o.enabled);
  PutOmit(j, "name", o.name);
  PutOmit(j, "issuer", o.issuer);
  PutOmit(j, "clientID", o.client_id);
  PutOmit(j, "clientSecret", o.client_secret);
  PutOmit(j, "requestedScopes", o.requested_scopes);
  PutOmit(j, "allowedAudiences", o.allowed_audiences);
  // Unset claims are a null json value, for which is_object() is false, so they are skipped just
  // like an empty object. A `{}` read from input is therefore not written back.
  if (o.requested_id_token_claims.is_object() && !o.requested_id_token_claims.empty()) {
    j["requestedIDTokenClaims"] = o.requested_id_token_claims;
  }
  PutOmit(j, "cliClientID", o.cli_client_id);
  PutOpt(j, "enablePKCEAuthentication", o.enable_pkce_authentication);
  PutOpt(j, "skipAudienceCheckWhenTokenHasNoAudience",
         o.skip_audience_check_when_token_has_no_audience);
  PutOpt(j, "insecure", o.insecure);
  PutOmit(j, "ca", o.ca);
}
void from_json(const json& j, VuveDUOIDC& o) {
  // Starting from a fresh record keeps old data out when the target is reused: whatever the calls
  // below leave untouched holds its default, not a value from an earlier decode.
  o = VuveDUOIDC{};
  Get(j, "enabled", o.enabled);
  Get(j, "name", o.name);
  Get(j, "issuer", o.issuer);
  Get(j, "clientID", o.client_id);
  Get(j, "clientSecret", o.client_secret);
  Get(j, "requestedScopes", o.requested_scopes);
  Get(j, "allowedAudiences", o.allowed_audiences);
  // Claims are a free JSON value, so their type is checked by hand. A missing key and an explicit
  // null both leave the field null, while `["a"]` or `"a"` throws type_error 302 with the
  // offending element passed as context.
  if (auto it = j.find("requestedIDTokenClaims"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      throw json::type_error::create(302, "requestedIDTokenClaims must be an object", &*it);
    }
    o.requested_id_token_claims = *it;
  }
  Get(j, "cliClientID", o.cli_client_id);
  Get(j, "enablePKCEAuthentication", o.enable_pkce_authentication);
  Get(j, "skipAudienceCheckWhenTokenHasNoAudience",
      o.skip_audience_check_when_token_has_no_audience);
  Get(j, "insecure", o.insecure);
  Get(j, "ca", o.ca);
}

template <typename J>
void to_json(J& j, const VuveDURBAC& r) {
  j = J::object();
  PutOpt(j, "defaultPolicy", r.default_policy);
  PutOmit(j, "policy", r.policy);
  PutOmit(j, "scopes", r.scopes);
  PutOmit(j, "policyMatchMode", r.policy_match_mode);
}
void from_json(const json& j, VuveDURBAC& r) {
  r = VuveDURBAC{};
  Get(j, "defaultPolicy", r.default_policy);
  Get(j, "policy", r.policy);
  Get(j, "scopes", r.scopes);
  Get(j, "policyMatchMode", r.policy_match_mode);
}

template <typename J>
void to_json(J& j, const VuveDUControlledResources& c) {
  j = J::object();
  PutOmit(j, "apiGroups", c.api_groups);
  PutOmit(j, "kinds", c.kinds);
  PutOmit(j, "clusters", c.clusters);
}
void from_json(const json& j, VuveDUControlledResources& c) {
  c = VuveDUControlledResources{};
  Get(j, "apiGroups", c.api_groups);
  Get(j, "kinds", c.kinds);
  Get(j, "clusters", c.clusters);
}

template <typename J>
void to_json(J& j, const VuveDUResourceConfig& c) {
  j = J::object();
  PutOmit(j, "inclusions", c.inclusions);
  PutOmit(j, "exclusions", c.exclusions);
}
void from_json(const json& j, VuveDUResourceConfig& c) {
  c = VuveDUResourceConfig{};
  Get(j, "inclusions", c.inclusions);
  Get(j, "exclusions", c.exclusions);
}

template <typename J>
void to_json(J& j, const ResourceHealthCheck& c) {
  j = J::object();
  // An empty group is a real value in Kubernetes, where it names the core API group, so it has to
  // stay distinct from an unset one.
  PutOpt(j, "group", c.group);
  PutOmit(j, "kind", c.kind);
  PutOmit(j, "check", c.check);
}
void from_json(const json& j, ResourceHealthCheck& c) {
  c = ResourceHealthCheck{};
  Get(j, "group", c.group);
  Get(j, "kind", c.kind);
  Get(j, "check", c.check);
}

template <typename J>
void to_json(J& j, const VuveDUProxy& p) {
  j = J::object();
  PutOpt(j, "httpProxy", p.http_proxy);
  PutOpt(j, "httpsProxy", p.https_proxy);
  PutOpt(j, "noProxy", p.no_proxy);
}
void from_json(const json& j, VuveDUProxy& p) {
  p = VuveDUProxy{};
  Get(j, "httpProxy", p.http_proxy);
  Get(j, "httpsProxy", p.https_proxy);
  Get(j, "noProxy", p.no_proxy);
}

template <typename J>
void to_json(J& j, const TLSCert& t) {
  j = J::object();
  PutOmit(j, "key", t.key);
  PutOmit(j, "cert", t.cert);
  PutOmit(j, "ca", t.ca);
  PutOpt(j, "secretRef", t.secret_ref);
}
void from_json(const json& j, TLSCert& t) {
  t = TLSCert{};
  Get(j, "key", t.key);
  Get(j, "cert", t.cert);
  Get(j, "ca", t.ca);
  Get(j, "secretRef", t.secret_ref);
}

template <typename J>
void to_json(J& j, const VuveDUComponent& c) {
  j = J::object();
  PutOpt(j, "enabled", c.enabled);
  PutOpt(j, "replicas", c.replicas);
  PutOpt(j, "proxy", c.proxy);
  PutOpt(j, "resources", c.resources);
}
// Shared by repo, controller, applicationSet and notification, so `enabled` is read for all four;
// the VuveDUSpec decoder clears it afterwards for the two that have no such switch.
void from_json(const json& j, VuveDUComponent& c) {
  c = VuveDUComponent{};
  Get(j, "enabled", c.enabled);
  Get(j, "replicas", c.replicas);
  Get(j, "proxy", c.proxy);
  Get(j, "resources", c.resources);
}

template <typename J>
void to_json(J& j, const VuveDUServer& s) {
  j = J::object();
  PutOpt(j, "replicas", s.replicas);
  PutOpt(j, "proxy", s.proxy);
  PutOpt(j, "resources", s.resources);
  PutZero(j, "tlsCert", s.tls_cert);
}
void from_json(const json& j, VuveDUServer& s) {
  s = VuveDUServer{};
  Get(j, "replicas", s.replicas);
  Get(j, "proxy", s.proxy);
  Get(j, "resources", s.resources);
  Get(j, "tlsCert", s.tls_cert);
}

template <typename J>
void to_json(J& j, const VuveDURedis& r) {
  j = J::object();
  PutOpt(j, "resources", r.resources);
}
void from_json(const json& j, VuveDURedis& r) {
  r = VuveDURedis{};
  Get(j, "resources", r.resources);
}

template <typename J>
void to_json(J& j, const VuveDUSpec& s) {
  j = J::object();
  PutOpt(j, "paused", s.paused);
  PutOmit(j, "version", s.version);
  PutOpt(j, "enableLoadBalancer", s.enable_load_balancer);
  PutOmit(j, "url", s.url);
  PutOpt(j, "serverSideDiff", s.server_side_diff);
  PutOmit(j, "localAccounts", s.local_accounts);
  PutZero(j, "oidc", s.oidc);
  PutZero(j, "rbac", s.rbac);
  PutOpt(j, "resourceConfig", s.resource_config);
  PutOmit(j, "resourceHealthChecks", s.resource_health_checks);
  PutOpt(j, "server", s.server);
  PutOpt(j, "repo", s.repo);
  PutOpt(j, "controller", s.controller);
  PutOpt(j, "applicationSet", s.application_set);
  PutOpt(j, "redis", s.redis);
  PutOpt(j, "notification", s.notification);
}
void from_json(const json& j, VuveDUSpec& s) {
  s = VuveDUSpec{};
  Get(j, "paused", s.paused);
  Get(j, "version", s.version);
  Get(j, "enableLoadBalancer", s.enable_load_balancer);
  Get(j, "url", s.url);
  Get(j, "serverSideDiff", s.server_side_diff);
  Get(j, "localAccounts", s.local_accounts);
  Get(j, "oidc", s.oidc);
  Get(j, "rbac", s.rbac);
  Get(j, "resourceConfig", s.resource_config);
  Get(j, "resourceHealthChecks", s.resource_health_checks);
  Get(j, "server", s.server);
  Get(j, "repo", s.repo);
  Get(j, "controller", s.controller);
  Get(j, "applicationSet", s.application_set);
  Get(j, "redis", s.redis);
  Get(j, "notification", s.notification);
  // The repository server and controller have no `enabled` switch.
  if (s.repo) s.repo->enabled.reset();
  // Has to run after the Get calls, which fill `enabled` from the input.
  // {"controller":{"enabled":false,"replicas":2}} thus decodes to replicas 2 with `enabled` unset,
  // while applicationSet and notification keep what they were given.
  if (s.controller) s.controller->enabled.reset();
}

template <typename J>
void to_json(J& j, const PlatformServiceAccountStatus& s) {
  j = J::object();
  PutOmit(j, "name", s.name);
  PutOmit(j, "id", s.id);
}
void from_json(const json& j, PlatformServiceAccountStatus& s) {
  s = PlatformServiceAccountStatus{};
  Get(j, "name", s.name);
  Get(j, "id", s.id);
}

template <typename J>
void to_json(J& j, const StavelServiceAccountStatus& s) {
  j = J::object();
  PutOmit(j, "name", s.name);
  // The member has a trailing underscore because `namespace` is a C++ keyword; the JSON key has
  // none.
  PutOmit(j, "namespace", s.namespace_);
}
void from_json(const json& j, StavelServiceAccountStatus& s) {
  s = StavelServiceAccountStatus{};
  Get(j, "name", s.name);
  Get(j, "namespace", s.namespace_);
}

template <typename J>
void to_json(J& j, const VuveDUServiceAccountsStatus& s) {
  j = J::object();
  PutZero(j, "platform", s.platform);
  PutZero(j, "stavel", s.stavel);
}
void from_json(const json& j, VuveDUServiceAccountsStatus& s) {
  s = VuveDUServiceAccountsStatus{};
  Get(j, "platform", s.platform);
  Get(j, "stavel", s.stavel);
}

template <typename J>
void to_json(J& j, const QMVAOIDCConfigStatus& s) {
  j = J::object();
  PutOmit(j, "name", s.name);
  PutOmit(j, "id", s.id);
  PutOmit(j, "issuer", s.issuer);
  // The status spells this key clientId, whereas the spec's oidc record uses clientID. JSON keys
  // are case-sensitive, so the two spellings must not be unified.
  PutOmit(j, "clientId", s.client_id);
  PutOpt(j, "enablePKCEAuthentication", s.enable_pkce_authentication);
  PutOmit(j, "requestedScopes", s.requested_scopes);
  PutOmit(j, "redirectUris", s.redirect_uris);
}
void from_json(const json& j, QMVAOIDCConfigStatus& s) {
  s = QMVAOIDCConfigStatus{};
  Get(j, "name", s.name);
  Get(j, "id", s.id);
  Get(j, "issuer", s.issuer);
  Get(j, "clientId", s.client_id);
  Get(j, "enablePKCEAuthentication", s.enable_pkce_authentication);
  Get(j, "requestedScopes", s.requested_scopes);
  Get(j, "redirectUris", s.redirect_uris);
}

template <typename J>
void to_json(J& j, const VuveDUStatus& s) {
  j = J::object();
  PutOmit(j, "conditions", s.conditions);
  PutOmit(j, "observedGeneration", s.observed_generation);
  PutOmit(j, "phase", s.phase);
  PutZero(j, "serviceAccounts", s.service_accounts);
  PutZero(j, "oidcConfig", s.oidc_config);
  PutOmit(j, "externalIP", s.external_ip);
}
void from_json(const json& j, VuveDUStatus& s) {
  s = VuveDUStatus{};
  Get(j, "conditions", s.conditions);
  Get(j, "observedGeneration", s.observed_generation);
  Get(j, "phase", s.phase);
  Get(j, "serviceAccounts", s.service_accounts);
  Get(j, "oidcConfig", s.oidc_config);
  Get(j, "externalIP", s.external_ip);
}

template <typename J>
void to_json(J& j, const VuveDUVersionInfo& v) {
  j = J::object();
  PutOmit(j, "version", v.version);
  PutOmit(j, "description", v.description);
}
void from_json(const json& j, VuveDUVersionInfo& v) {
  v = VuveDUVersionInfo{};
  Get(j, "version", v.version);
  Get(j, "description", v.description);
}

nlohmann::ordered_json VuveDU::ToJSON() const {
  // Starting from the header puts its keys ahead of spec and status, since ordered_json keeps
  // insertion order.
  nlohmann::ordered_json j = HeaderJSON();
  PutZero(j, "spec", spec);
  PutZero(j, "status", status);
  return j;
}

void VuveDU::DecodeBody(const json& value) {
  // Both parts are reset before reading, so decoding a body without `status` into an object that
  // already had one clears the old status; the two are not merged.
  spec = VuveDUSpec{};
  status = VuveDUStatus{};
  Get(value, "spec", spec);
  Get(value, "status", status);
}

errors::Status VuveDU::ValidateVersionInSupportList(const VuveDUVersion& catalogue) const {
  // Presence of the annotation is enough and its value is not read, so "false" skips the check
  // just as "true" does.
  if (metadata.annotations.contains(kSkipVersionCheckAnnotation)) return {};
  std::vector<std::string> versions = catalogue.GetAllVersions();
  // Versions are compared as exact text, with no semantic version rules: "2.9" does not match a
  // catalogue entry "2.9.0". With an empty catalogue no version passes.
  if (std::find(versions.begin(), versions.end(), spec.version) != versions.end()) return {};
  return errors::Fail(errors::Error(gofmt::Sprintf(
      "spec.version %q is not in the supported versions list. Supported versions: %s", spec.version,
      fmt::format("{}", fmt::join(versions, ", ")))));
}

nlohmann::ordered_json VuveDUVersion::ToJSON() const {
  nlohmann::ordered_json j = HeaderJSON();
  // The spec object is built apart so that the "spec" key can be left out when nothing was put
  // into it, rather than written as `{}`.
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  PutOmit(s, "versions", spec.versions);
  if (!s.empty()) j["spec"] = s;
  return j;
}

void VuveDUVersion::DecodeBody(const json& value) {
  spec = VuveDUVersionSpec{};
  // Opens "spec" by hand, as VuveDUVersionSpec has no from_json of its own. A missing or null spec
  // leaves the version list empty.
  if (auto it = value.find("spec"); it != value.end() && !it->is_null()) {
    Get(*it, "versions", spec.versions);
  }
}

// Copies the texts one for one, so duplicates and empty entries stay in the result.
// ValidateVersionInSupportList both searches this list and prints it in its error, which therefore
// shows catalogue order.
std::vector<std::string> VuveDUVersion::GetAllVersions() const {
  std::vector<std::string> out;
  out.reserve(spec.versions.size());
  for (const auto& v : spec.versions) out.push_back(v.version);
  return out;
}

errors::Status VuveDUOIDC::Validate(bool allow_empty_issuer_and_client_id) const {
  // An unset `enabled` counts as false, and a disabled configuration passes whatever its other
  // fields hold.
  if (!enabled.value_or(false)) return {};
  if (!issuer.empty() && !client_id.empty()) return {};
  // The flag covers only the case where both fields are empty. With the issuer set and clientID
  // empty, the test above and this one both fail, so the error is returned even when the flag is
  // true.
  if (allow_empty_issuer_and_client_id && issuer.empty() && client_id.empty()) return {};
  return errors::Fail(
      "the fields \"spec.oidc.issuer\", \"spec.oidc.clientID\" are required when "
      "\"spec.oidc.enabled\" is true");
}

errors::Status TLSCert::Validate() const {
  // The checks stop at the first failure, so one call reports one problem. Missing texts are
  // tested first to give the "required" message rather than one about encoding. secret_ref plays
  // no part in this check.
  if (key.empty() || cert.empty()) {
    return errors::Fail(
        "the fields \"spec.server.tlsCert.key\" and \"spec.server.tlsCert.cert\" are required");
  }
  if (!pkg::util::IsBase64DecodeUTF8(key)) {
    return errors::Fail("the field \"spec.server.tlsCert.key\" must be base64-encoded");
  }
  if (!pkg::util::IsBase64DecodeUTF8(cert)) {
    return errors::Fail("the field \"spec.server.tlsCert.cert\" must be base64-encoded");
  }
  // The CA is optional: an empty text passes, and one that is given must meet the same encoding
  // rule as the key and cert.
  if (!ca.empty() && !pkg::util::IsBase64DecodeUTF8(ca)) {
    return errors::Fail("the field \"spec.server.tlsCert.ca\" must be base64-encoded");
  }
  return {};
}

// The JSON forms used by other files.
template void to_json<nlohmann::json>(nlohmann::json&, const VuveDUSpec&);
// The template bodies live in this source file, so other files can link only against the forms
// instantiated here. Writing a spec or status to a further JSON type needs another line; to_json
// for the nested records is instantiated implicitly through these.
template void to_json<nlohmann::ordered_json>(nlohmann::ordered_json&, const VuveDUSpec&);
template void to_json<nlohmann::json>(nlohmann::json&, const VuveDUStatus&);
template void to_json<nlohmann::ordered_json>(nlohmann::ordered_json&, const VuveDUStatus&);

}  // namespace vuvedu::api::v1alpha1
