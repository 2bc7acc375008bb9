// The parsed settings record and what it answers: secret references, SSO (OIDC and Dex),
// external URLs and the server's own TLS trust.
//
//   auto s = manager.GetSettings();
//   if (s.settings->IsSSOConfigured()) {
//     auto issuer = s.settings->IssuerURL();
//     auto secret = s.settings->OAuth2ClientSecret();   // "$key" references resolved
//   }
//
// Values of "vuvedu-cm" are kept as written; a value of the form "$key" (a key of
// "vuvedu-secret") or "$secret:key" (a key of a secret labelled
// "app.kubernetes.io/part-of=vorncd") is resolved only by the accessors that say so.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/errors/errors.h"
#include "util/tls/tls.h"

namespace vuvedu::settings {

inline constexpr char kDexClientID[] = "vorn-cd";
inline constexpr char kDexCLIClientID[] = "vorn-cd-cli";
inline constexpr char kDexAPIEndpoint[] = "/api/dex";
inline constexpr char kDexCallbackEndpoint[] = "/api/dex/callback";
inline constexpr char kCallbackEndpoint[] = "/auth/callback";

struct OIDCClaimRequest {
  bool essential = false;
  std::string value;
  std::vector<std::string> values;
  bool operator==(const OIDCClaimRequest&) const = default;
};

struct OIDCConfig {
  std::string name;
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string cli_client_id;
  bool enable_user_info_groups = false;
  std::string user_info_path;
  std::string user_info_cache_expiration;
  std::vector<std::string> requested_scopes;
  std::map<std::string, OIDCClaimRequest> requested_id_token_claims;
  std::string logout_url;
  std::string root_ca;
  bool enable_pkce_authentication = false;
  std::string domain_hint;
  std::optional<bool> azure_use_workload_identity;  // absent: no "azure" record
  std::string refresh_token_threshold;
  bool operator==(const OIDCConfig&) const = default;
};

// "oidc.config" as parsed: the configuration and the two audience options.
struct ParsedOIDCConfig {
  OIDCConfig config;
  std::vector<std::string> allowed_audiences;
  std::optional<bool> skip_audience_check_when_token_has_no_audience;
};

struct VuveDUSettings {
  std::string url;
  std::vector<std::string> additional_urls;
  bool status_badge_enabled = false;
  std::string status_badge_root_url;
  std::string dex_config;
  std::string oidc_config_raw;
  std::string server_signature;  // bytes
  // The server's certificate (leaf first) and key; null when none.
  std::shared_ptr<const tls::KeyPair> certificate;
  bool certificate_is_external = false;
  std::string webhook_github_secret;
  std::string webhook_gitlab_secret;
  std::string webhook_bitbucket_uuid;
  std::string webhook_bitbucket_server_secret;
  std::string webhook_gogs_secret;
  std::string webhook_azure_devops_username;
  std::string webhook_azure_devops_password;
  // Every referable secret value: "key" of "vuvedu-secret", "secret:key" of labelled secrets.
  std::map<std::string, std::string> secrets;
  std::string kustomize_build_options;
  bool anonymous_user_enabled = false;
  std::chrono::nanoseconds user_session_duration = std::chrono::hours(24);
  std::string ui_css_url;
  std::string ui_banner_content;
  std::string ui_banner_url;
  bool ui_banner_permanent = false;
  std::string ui_banner_position;
  std::string password_pattern = "^.{8,32}$";
  std::map<std::string, std::string> binary_urls;
  bool server_rbac_log_enforce_enable = false;
  int64_t max_pod_logs_to_render = 0;
  bool exec_enabled = false;
  std::vector<std::string> exec_shells = {"bash", "sh", "powershell", "cmd"};
  std::string tracking_method;
  bool oidc_tls_insecure_skip_verify = false;
  bool apps_in_any_namespace_enabled = false;
  std::map<std::string, std::string> extension_config;
  bool impersonation_enabled = false;
  bool require_override_privilege_for_revision_sync = false;

  // Webhook secrets with references resolved.
  std::string GetWebhookGitHubSecret() const;
  std::string GetWebhookGitLabSecret() const;
  std::string GetWebhookBitbucketUUID() const;
  std::string GetWebhookBitbucketServerSecret() const;
  std::string GetWebhookGogsSecret() const;
  std::string GetWebhookAzureDevOpsUsername() const;
  std::string GetWebhookAzureDevOpsPassword() const;

  // --- SSO (each OIDC accessor parses "oidc.config" again; a malformed one is logged as
  // "invalid oidc config: ..." and counts as none) ---
  bool IsSSOConfigured() const;
  bool IsDexConfigured() const;
  // "dex.config" as read when Dex is configured, nullopt when IsDexConfigured is false: for a
  // caller that needs the text's content too, without reading it twice.
  std::optional<nlohmann::json> ConfiguredDexConfig() const;
  std::optional<::vuvedu::settings::OIDCConfig> OIDCConfig() const;
  std::string IssuerURL() const;
  std::string OAuth2ClientID() const;
  std::string OAuth2ClientSecret() const;
  // First 40 characters of base64url(SHA-256(server signature)), padded form.
  std::string DexOAuth2ClientSecret() const;
  std::vector<std::string> OAuth2AllowedAudiences() const;
  bool SkipAudienceCheckWhenTokenHasNoAudience() const;
  bool OAuth2UsePKCE() const;
  bool UseAzureWorkloadIdentity() const;
  bool UserInfoGroupsEnabled() const;
  std::string UserInfoPath() const;
  std::chrono::nanoseconds UserInfoCacheExpiration() const;
  std::chrono::nanoseconds RefreshTokenThreshold() const;
  // The provider's TLS settings; none without an OIDC provider and without a server
  // certificate.
  std::optional<tls::ClientConfig> OIDCTLSConfig() const;

  errors::Result<std::string> RedirectURL() const;
  errors::Result<std::string> DexRedirectURL() const;
  errors::Result<std::vector<std::string>> RedirectAdditionalURLs() const;
  // The external URL a request came through (host and path prefix of `url` or of an
  // additional URL), else `url`. `host` is the request's Host header, `path_and_query` its
  // request target.
  errors::Result<std::string> VornURLForRequest(std::string_view host,
                                                std::string_view path_and_query) const;
  errors::Result<std::string> RedirectURLForRequest(std::string_view host,
                                                    std::string_view path_and_query) const;
  // The key KeyFromPassphrase derives from the server signature.
  errors::Result<std::string> GetServerEncryptionKey() const;

  // A client configuration that trusts only the server's own certificate chain; none when
  // the record has no certificate.
  std::optional<tls::ClientConfig> TLSConfig() const;

 private:
  std::optional<ParsedOIDCConfig> ParseOIDC() const;
};

std::chrono::nanoseconds RefreshTokenThresholdWithConfig(const std::optional<OIDCConfig>& config);

// "" is valid; otherwise a URL with the scheme http or https (any case). Errors:
// "failed to parse URL: ...", "URL must include http or https protocol".
errors::Status ValidateExternalURL(std::string_view url);
// Decodes "oidc.config" text into the parsed form; only the decode error.
errors::Status ValidateOIDCConfig(std::string_view text);
// Reads "dex.config" text (YAML) as the map of Dex settings; an empty document gives an empty
// map. Errors: the YAML parser's, or "dex config must be a map, not <type>" for a document
// that is not one.
errors::Result<std::map<std::string, nlohmann::json>> UnmarshalDexConfig(std::string_view text);

// Resolves a "$key" reference against `secrets` (the value trimmed); anything else, or a
// missing key (after the warning "secret key does not exist in secret"), comes back unchanged.
std::string ReplaceStringSecret(const std::string& value,
                                const std::map<std::string, std::string>& secrets);

// "globalProjects" entries.
struct GlobalProjectSettings {
  std::string project_name;
  // The label selector as JSON text ({"matchLabels": ...}); "" when absent.
  std::string label_selector_json;
};

// Help and download links of the user interface.
struct Help {
  std::string chat_url;
  std::string chat_text;
  std::map<std::string, std::string> binary_urls;
};

struct GoogleAnalytics {
  std::string tracking_id;
  bool anonymize_users = true;
};

struct DeepLink {
  std::string url;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> icon_class;
  std::optional<std::string> condition;
};

}  // namespace vuvedu::settings
