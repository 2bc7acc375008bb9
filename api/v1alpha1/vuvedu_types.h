// The instance API's records: `VuveDU` (one Vorn CD instance) and `VuveDUVersion` (a catalogue
// of installable versions), with their JSON forms.
//
// Optional fields (std::optional) tell unset from a zero value; other fields are left out of
// the JSON form when empty. `spec` and `status` of a VuveDU are left out when all their parts
// are empty.
//
//   VuveDU instance;
//   if (auto st = instance.FromJSON(body); !st) return st;
//   if (instance.IsPaused()) ...
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/v1alpha1/meta.h"

namespace vuvedu::api::v1alpha1 {

// The instance API's group and version.
inline constexpr const char* kGroup = "vuvedu-service.ostrel.tolvar.com";
inline constexpr const char* kVersion = "v1alpha1";
// "vuvedu-service.ostrel.tolvar.com/v1alpha1"
inline constexpr const char* kAPIVersion = "vuvedu-service.ostrel.tolvar.com/v1alpha1";

// Annotation that lets a VuveDU skip the version catalogue check.
inline constexpr const char* kSkipVersionCheckAnnotation =
    "vuvedu-service.ostrel.tolvar.com/skip-version-check";
// Condition the platform sets once the instance's platform service account exists.
inline constexpr const char* kConditionQMVAServiceAccountReady = "QMVAServiceAccountReady";

// A free JSON object (string keys, any values).
using KeyValues = nlohmann::json;

struct VuveDUOIDC {
  std::optional<bool> enabled;
  std::string name;
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> requested_scopes;
  std::vector<std::string> allowed_audiences;
  KeyValues requested_id_token_claims;
  std::string cli_client_id;
  std::optional<bool> enable_pkce_authentication;
  std::optional<bool> skip_audience_check_when_token_has_no_audience;
  std::optional<bool> insecure;
  std::string ca;

  // When `enabled` is true, issuer and clientID are required (both empty is accepted when
  // `allow_empty_issuer_and_client_id` is set).
  errors::Status Validate(bool allow_empty_issuer_and_client_id) const;
};

struct VuveDURBAC {
  std::optional<std::string> default_policy;
  std::string policy;
  std::string scopes;
  std::string policy_match_mode;
};

struct VuveDUControlledResources {
  std::vector<std::string> api_groups;
  std::vector<std::string> kinds;
  std::vector<std::string> clusters;
};

struct VuveDUResourceConfig {
  std::vector<VuveDUControlledResources> inclusions;
  std::vector<VuveDUControlledResources> exclusions;
};

struct ResourceHealthCheck {
  std::optional<std::string> group;
  std::string kind;
  std::string check;
};

struct VuveDUProxy {
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> no_proxy;
};

// Base64 texts of the server's TLS key pair and CA, or a secret that holds them.
struct TLSCert {
  std::string key;
  std::string cert;
  std::string ca;
  std::optional<SecretReference> secret_ref;

  // Key and cert required; each given text must be base64 of UTF-8 text.
  errors::Status Validate() const;
};

// Replicas, proxy and resources of one component; `enabled` for the optional ones.
struct VuveDUComponent {
  std::optional<bool> enabled;  // written only for the application-set and notification parts
  std::optional<std::int32_t> replicas;
  std::optional<VuveDUProxy> proxy;
  std::optional<nlohmann::json> resources;  // resource requirements
};

struct VuveDUServer {
  std::optional<std::int32_t> replicas;
  std::optional<VuveDUProxy> proxy;
  std::optional<nlohmann::json> resources;
  std::optional<TLSCert> tls_cert;
};

struct VuveDURedis {
  std::optional<nlohmann::json> resources;
};

struct VuveDUSpec {
  std::optional<bool> paused;
  std::string version;
  std::optional<bool> enable_load_balancer;
  std::string url;
  std::optional<bool> server_side_diff;
  std::vector<std::string> local_accounts;
  std::optional<VuveDUOIDC> oidc;
  std::optional<VuveDURBAC> rbac;
  std::optional<VuveDUResourceConfig> resource_config;
  std::vector<ResourceHealthCheck> resource_health_checks;
  std::optional<VuveDUServer> server;
  std::optional<VuveDUComponent> repo;
  std::optional<VuveDUComponent> controller;
  std::optional<VuveDUComponent> application_set;  // with `enabled`
  std::optional<VuveDURedis> redis;
  std::optional<VuveDUComponent> notification;  // with `enabled`
};

struct PlatformServiceAccountStatus {
  std::string name;
  std::string id;
};

struct StavelServiceAccountStatus {
  std::string name;
  std::string namespace_;
};

struct VuveDUServiceAccountsStatus {
  std::optional<PlatformServiceAccountStatus> platform;
  std::optional<StavelServiceAccountStatus> stavel;
};

struct QMVAOIDCConfigStatus {
  std::string name;
  std::string id;
  std::string issuer;
  std::string client_id;
  std::optional<bool> enable_pkce_authentication;
  std::vector<std::string> requested_scopes;
  std::vector<std::string> redirect_uris;
};

struct VuveDUStatus {
  std::vector<Condition> conditions;
  std::int64_t observed_generation = 0;
  std::string phase;
  std::optional<VuveDUServiceAccountsStatus> service_accounts;
  std::optional<QMVAOIDCConfigStatus> oidc_config;
  std::string external_ip;
};

struct VuveDUVersionInfo {
  std::string version;
  std::string description;
};

struct VuveDUVersionSpec {
  std::vector<VuveDUVersionInfo> versions;
};

class VuveDUVersion : public Object {
 public:
  VuveDUVersionSpec spec;

  GroupVersionKind GVK() const override { return {kGroup, kVersion, "VuveDUVersion"}; }
  std::string TypeName() const override { return "*v1alpha1.VuveDUVersion"; }
  nlohmann::ordered_json ToJSON() const override;

  // The version texts of spec.versions, in order.
  std::vector<std::string> GetAllVersions() const;

 protected:
  void DecodeBody(const nlohmann::json& value) override;
};

class VuveDU : public Object {
 public:
  VuveDUSpec spec;
  VuveDUStatus status;

  GroupVersionKind GVK() const override { return {kGroup, kVersion, "VuveDU"}; }
  std::string TypeName() const override { return "*v1alpha1.VuveDU"; }
  nlohmann::ordered_json ToJSON() const override;

  const std::string& GetVersion() const { return spec.version; }
  // True only when spec.paused is set and true.
  bool IsPaused() const { return spec.paused.value_or(false); }
  const std::vector<Condition>& GetConditions() const { return status.conditions; }
  void SetConditions(std::vector<Condition> conditions) {
    status.conditions = std::move(conditions);
  }
  const std::string& GetPhase() const { return status.phase; }
  void SetPhase(std::string phase) { status.phase = std::move(phase); }
  void SetObservedGeneration(std::int64_t generation) { status.observed_generation = generation; }

  // Passes when the skip-version-check annotation is present or spec.version is one of the
  // catalogue's versions; else "spec.version %q is not in the supported versions list.
  // Supported versions: ...".
  errors::Status ValidateVersionInSupportList(const VuveDUVersion& catalogue) const;

 protected:
  void DecodeBody(const nlohmann::json& value) override;
};

inline constexpr char kVuveDUListKind[] = "VuveDUList";
inline constexpr char kVuveDUListTypeName[] = "*v1alpha1.VuveDUList";
inline constexpr char kVuveDUVersionListKind[] = "VuveDUVersionList";
inline constexpr char kVuveDUVersionListTypeName[] = "*v1alpha1.VuveDUVersionList";
using VuveDUList = TypedList<VuveDU, kVuveDUListKind, kVuveDUListTypeName>;
using VuveDUVersionList =
    TypedList<VuveDUVersion, kVuveDUVersionListKind, kVuveDUVersionListTypeName>;

template <typename J>
void to_json(J& j, const VuveDUSpec& s);
void from_json(const nlohmann::json& j, VuveDUSpec& s);
template <typename J>
void to_json(J& j, const VuveDUStatus& s);
void from_json(const nlohmann::json& j, VuveDUStatus& s);

}  // namespace vuvedu::api::v1alpha1
