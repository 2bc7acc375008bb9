// Messages and methods of the settings service: how the server is set up, for clients before
// and after login.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "pkg/apis/application/v1alpha1/repository.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::settings {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace metav1 = ::vuvedu::metav1;

// An empty request shared by both methods, so a caller can't narrow down the settings it asks for.
struct SettingsQuery {
  bool operator==(const SettingsQuery&) const = default;
  static const codec::Table<SettingsQuery>& CodecTable();
};

// Declared before DexConfig because that struct stores connectors by value and needs the complete
// type.
struct Connector {
  std::string name{};
  std::string type{};

  bool operator==(const Connector&) const = default;
  static const codec::Table<Connector>& CodecTable();
};

struct DexConfig {
  std::vector<Connector> connectors{};

  bool operator==(const DexConfig&) const = default;
  static const codec::Table<DexConfig>& CodecTable();
};

// A requested ID token claim of the OIDC settings.
struct Claim {
  // Marks the claim as required when true; the default is false.
  bool essential{};
  std::string value{};
  // The struct lets value and values be filled together, so readers must decide how to treat both.
  // Order matters for equality.
  std::vector<std::string> values{};

  bool operator==(const Claim&) const = default;
  static const codec::Table<Claim>& CodecTable();
};

struct OIDCConfig {
  std::string name{};
  std::string issuer{};
  std::string client_id{};
  std::string cli_client_id{};
  std::vector<std::string> scopes{};
  // Keyed by claim name, so a name can occur only once.
  std::map<std::string, Claim> id_token_claims{};
  bool enable_pkce_authentication{};

  bool operator==(const OIDCConfig&) const = default;
  static const codec::Table<OIDCConfig>& CodecTable();
};

struct GoogleAnalyticsConfig {
  std::string tracking_id{};
  bool anonymize_users{};

  bool operator==(const GoogleAnalyticsConfig&) const = default;
  static const codec::Table<GoogleAnalyticsConfig>& CodecTable();
};

struct Help {
  std::string chat_url{};
  std::string chat_text{};
  // Being an ordered map, it compares equal for the same pairs regardless of insertion order.
  std::map<std::string, std::string> binary_urls{};

  bool operator==(const Help&) const = default;
  static const codec::Table<Help>& CodecTable();
};

struct Plugin {
  std::string name{};

  bool operator==(const Plugin&) const = default;
  static const codec::Table<Plugin>& CodecTable();
};

// Wraps the list in a message of its own, so fields can be added later without changing the type
// that kGetPlugins returns.
struct SettingsPluginsResponse {
  std::vector<Plugin> plugins{};

  bool operator==(const SettingsPluginsResponse&) const = default;
  static const codec::Table<SettingsPluginsResponse>& CodecTable();
};

// An aggregate with many neighbouring strings and bools, so inserting or moving a member silently
// shifts positional initialisers. Set members by name.
struct Settings {
  std::string url{};
  // The optional sections let a reader tell a missing configuration from one that is present with
  // default contents. Check each for a value before reading it.
  std::optional<DexConfig> dex_config{};
  std::optional<OIDCConfig> oidc_config{};
  std::string app_label_key{};
  std::map<std::string, v1alpha1::ResourceOverride> resource_overrides{};
  bool status_badge_enabled{};
  std::optional<GoogleAnalyticsConfig> google_analytics{};
  std::optional<v1alpha1::KustomizeOptions> kustomize_options{};
  std::optional<Help> help{};
  // Uses the same element type as SettingsPluginsResponse, whereas config_management_plugins holds
  // a different, shared API type.
  std::vector<Plugin> plugins{};
  bool user_logins_disabled{};
  std::vector<v1alpha1::ConfigManagementPlugin> config_management_plugins{};
  std::vector<std::string> kustomize_versions{};
  std::string ui_css_url{};
  std::string ui_banner_content{};
  std::string ui_banner_url{};
  std::string password_pattern{};
  std::string tracking_method{};
  bool ui_banner_permanent{};
  std::string ui_banner_position{};
  std::string status_badge_root_url{};
  bool exec_enabled{};
  std::string controller_namespace{};
  bool apps_in_any_namespace_enabled{};
  bool impersonation_enabled{};
  std::string installation_id{};
  std::vector<std::string> additional_urls{};
  bool hydrator_enabled{};
  // Like the other bools here it starts as false, so an unfilled Settings reports the feature as
  // not allowed.
  bool sync_with_replace_allowed{};

  bool operator==(const Settings&) const = default;
  static const codec::Table<Settings>& CodecTable();
};

// The service "cluster.SettingsService".
inline constexpr std::string_view kServiceName = "cluster.SettingsService";

// The RPC path begins with cluster, not settings, in line with kServiceName. Adapting it to the
// namespace would break callers.
inline constexpr grpc::Method<SettingsQuery, Settings> kGet{
    "/cluster.SettingsService/Get", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/settings", ""}}};
// Its route lies below that of kGet, but the reply contains only the plugin list, not the whole
// Settings.
inline constexpr grpc::Method<SettingsQuery, SettingsPluginsResponse> kGetPlugins{
    "/cluster.SettingsService/GetPlugins", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/settings/plugins", ""}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 2> kMethods = {
    kGet.info, kGetPlugins.info};

}  // namespace vuvedu::apiclient::settings
