/*
 * Maps the settings messages to codec tables, from small nested types such as Connector and Claim
 * up to Settings, which gathers most of them. Each table pairs hand-written names and numbers with
 * member pointers, and is built once, on the first call of its CodecTable(). Settings and
 * SettingsPluginsResponse both hold Plugin values, so a change to Plugin's table concerns both
 * replies. A number has meaning only within its own message: plugins is 10 in Settings and 1 in
 * SettingsPluginsResponse.
 */
#include "pkg/apiclient/settings/settings.h"

namespace vuvedu::apiclient::settings {

using codec::Field;

const codec::Table<SettingsQuery>& SettingsQuery::CodecTable() {
  // The query has no fields, and the typed empty list says so without leaving the constructor call
  // open to another reading.
  static const codec::Table<SettingsQuery> table("SettingsQuery", std::initializer_list<codec::FieldSpec<SettingsQuery>>{});
  return table;
}

const codec::Table<Connector>& Connector::CodecTable() {
  static const codec::Table<Connector> table("Connector", {
      Field("name", 1, &Connector::name),
      Field("type", 2, &Connector::type),
  });
  return table;
}

const codec::Table<DexConfig>& DexConfig::CodecTable() {
  static const codec::Table<DexConfig> table("DexConfig", {
      Field("connectors", 1, &DexConfig::connectors),
  });
  return table;
}

const codec::Table<Claim>& Claim::CodecTable() {
  // value and values are separate entries, numbered 2 and 3, with one letter between their names;
  // pointing either at the wrong member fails only if the types are checked, as one is a string
  // and the other a vector.
  static const codec::Table<Claim> table("Claim", {
      Field("essential", 1, &Claim::essential),
      Field("value", 2, &Claim::value),
      Field("values", 3, &Claim::values),
  });
  return table;
}

const codec::Table<OIDCConfig>& OIDCConfig::CodecTable() {
  // The capitals in clientID, cliClientID and enablePKCEAuthentication don't follow from the
  // member names. A mechanical conversion of client_id would give clientId, a different name.
  static const codec::Table<OIDCConfig> table("OIDCConfig", {
      Field("name", 1, &OIDCConfig::name),
      Field("issuer", 2, &OIDCConfig::issuer),
      Field("clientID", 3, &OIDCConfig::client_id),
      Field("cliClientID", 4, &OIDCConfig::cli_client_id),
      Field("scopes", 5, &OIDCConfig::scopes),
      Field("idTokenClaims", 6, &OIDCConfig::id_token_claims),
      Field("enablePKCEAuthentication", 7, &OIDCConfig::enable_pkce_authentication),
  });
  return table;
}

const codec::Table<GoogleAnalyticsConfig>& GoogleAnalyticsConfig::CodecTable() {
  static const codec::Table<GoogleAnalyticsConfig> table("GoogleAnalyticsConfig", {
      Field("trackingID", 1, &GoogleAnalyticsConfig::tracking_id),
      Field("anonymizeUsers", 2, &GoogleAnalyticsConfig::anonymize_users),
  });
  return table;
}

const codec::Table<Help>& Help::CodecTable() {
  // binaryUrls is backed by a map, so its entries are held in key order whatever the order in
  // which they were inserted.
  static const codec::Table<Help> table("Help", {
      Field("chatUrl", 1, &Help::chat_url),
      Field("chatText", 2, &Help::chat_text),
      Field("binaryUrls", 3, &Help::binary_urls),
  });
  return table;
}

const codec::Table<Plugin>& Plugin::CodecTable() {
  static const codec::Table<Plugin> table("Plugin", {
      Field("name", 1, &Plugin::name),
  });
  return table;
}

const codec::Table<SettingsPluginsResponse>& SettingsPluginsResponse::CodecTable() {
  static const codec::Table<SettingsPluginsResponse> table("SettingsPluginsResponse", {
      Field("plugins", 1, &SettingsPluginsResponse::plugins),
  });
  return table;
}

const codec::Table<Settings>& Settings::CodecTable() {
  // Numbers run from 1 to 29 without a gap, so the next unused one is 30. They don't follow
  // topics: the banner entries are 15, 16, 19 and 20, with passwordPattern and trackingMethod
  // between them, and the status badge has 6 and 21. Regrouping the lines is harmless to the pairs
  // only if each name keeps its number. Spelling varies here too, with uiCssURL next to
  // statusBadgeRootUrl.
  static const codec::Table<Settings> table("Settings", {
      Field("url", 1, &Settings::url),
      Field("dexConfig", 2, &Settings::dex_config),
      Field("oidcConfig", 3, &Settings::oidc_config),
      Field("appLabelKey", 4, &Settings::app_label_key),
      Field("resourceOverrides", 5, &Settings::resource_overrides),
      Field("statusBadgeEnabled", 6, &Settings::status_badge_enabled),
      Field("googleAnalytics", 7, &Settings::google_analytics),
      Field("kustomizeOptions", 8, &Settings::kustomize_options),
      Field("help", 9, &Settings::help),
      Field("plugins", 10, &Settings::plugins),
      Field("userLoginsDisabled", 11, &Settings::user_logins_disabled),
      Field("configManagementPlugins", 12, &Settings::config_management_plugins),
      Field("kustomizeVersions", 13, &Settings::kustomize_versions),
      Field("uiCssURL", 14, &Settings::ui_css_url),
      Field("uiBannerContent", 15, &Settings::ui_banner_content),
      Field("uiBannerURL", 16, &Settings::ui_banner_url),
      Field("passwordPattern", 17, &Settings::password_pattern),
      Field("trackingMethod", 18, &Settings::tracking_method),
      Field("uiBannerPermanent", 19, &Settings::ui_banner_permanent),
      Field("uiBannerPosition", 20, &Settings::ui_banner_position),
      Field("statusBadgeRootUrl", 21, &Settings::status_badge_root_url),
      Field("execEnabled", 22, &Settings::exec_enabled),
      Field("controllerNamespace", 23, &Settings::controller_namespace),
      Field("appsInAnyNamespaceEnabled", 24, &Settings::apps_in_any_namespace_enabled),
      Field("impersonationEnabled", 25, &Settings::impersonation_enabled),
      Field("installationID", 26, &Settings::installation_id),
      Field("additionalUrls", 27, &Settings::additional_urls),
      Field("hydratorEnabled", 28, &Settings::hydrator_enabled),
      Field("syncWithReplaceAllowed", 29, &Settings::sync_with_replace_allowed),
  });
  return table;
}

}  // namespace vuvedu::apiclient::settings
