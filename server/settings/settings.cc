/*
 * Gathers the server's settings into one response for its clients and lists the plugins of the
 * repository server. Get reads all its sources first and fails as a whole when one cannot be read,
 * then fills the fields open to everyone and adds others depending on logged_in_. AuthFuncOverride
 * lets callers without a session through to Get, so what they may see is decided in Get itself.
 * The handlers that Register adds capture the server, which must outlive their use.
 */
#include "server/settings/settings.h"

#include <nlohmann/json.hpp>

#include "reposerver/apiclient/clientset.h"
#include "reposerver/apiclient/repository.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/settings/settings.h"
#include "util/yaml/yaml.h"

namespace vuvedu::server::settings {

namespace util_settings = ::vuvedu::settings;

namespace {

// The connectors of a Dex configuration; none when the text does not parse.
std::optional<settingspkg::DexConfig> ParseDexConfig(const std::string& text) {
  auto root = yaml::ParseYAML(text);
  // Text that parses to something other than a map, such as a plain string, is treated like text
  // that does not parse.
  if (!root || !root->is_object()) return std::nullopt;
  settingspkg::DexConfig out;
  auto connectors = root->find("connectors");
  // A missing "connectors" key gives an empty configuration, while a value of the wrong shape
  // gives none at all.
  if (connectors == root->end()) return out;
  if (!connectors->is_array()) return std::nullopt;
  for (const auto& c : *connectors) {
    if (!c.is_object()) return std::nullopt;
    settingspkg::Connector connector;
    // A name or type that is absent or not a string stays empty, and the connector is still
    // listed. Nothing else is copied: a Dex connector's own configuration can hold client secrets,
    // and callers without a session can read this response.
    if (auto name = c.find("name"); name != c.end() && name->is_string()) connector.name = *name;
    if (auto type = c.find("type"); type != c.end() && type->is_string()) connector.type = *type;
    out.connectors.push_back(std::move(connector));
  }
  return out;
}

}  // namespace

Server::Server(::vuvedu::settings::SettingsManager& mgr,
               std::shared_ptr<reposerver::apiclient::Clientset> repo_clientset, Switches switches,
               LoggedInFunc logged_in)
    : mgr_(mgr),
      repo_clientset_(std::move(repo_clientset)),
      switches_(switches),
      logged_in_(std::move(logged_in)) {
  // Without a check everyone counts as logged out, which holds the guarded fields back. It also
  // spares Get from calling an empty std::function, which would throw.
  if (!logged_in_) logged_in_ = [](const context::Context&) { return false; };
}

errors::Result<settingspkg::Settings> Server::Get(const context::Context& ctx) const {
  // Every source is read before the response is filled, so a failure gives its error and no
  // half-filled response.
  auto overrides = mgr_.GetResourceOverrides();
  if (!overrides) return std::unexpected(overrides.error());
  auto label_key = mgr_.GetAppInstanceLabelKey();
  if (!label_key) return std::unexpected(label_key.error());
  auto record = mgr_.GetSettings();
  if (!record) return std::unexpected(*record.err);
  auto analytics = mgr_.GetGoogleAnalytics();
  if (!analytics) return std::unexpected(analytics.error());
  auto help = mgr_.GetHelp();
  if (!help) return std::unexpected(help.error());
  auto accounts = mgr_.GetAccounts();
  if (!accounts) return std::unexpected(accounts.error());
  auto kustomize = mgr_.GetKustomizeSettings();
  if (!kustomize) return std::unexpected(kustomize.error());
  auto tracking = mgr_.GetTrackingMethod();
  if (!tracking) return std::unexpected(tracking.error());
  auto installation_id = mgr_.GetInstallationID();
  if (!installation_id) return std::unexpected(installation_id.error());

  // Stays true until one account is both enabled and able to log in. A disabled account with the
  // login capability does not count, and with no accounts at all logins are reported as disabled.
  bool logins_disabled = true;
  for (const auto& [name, account] : *accounts) {
    if (account.enabled && account.HasCapability(util_settings::kAccountCapabilityLogin)) {
      logins_disabled = false;
      break;
    }
  }
  const util_settings::VuveDUSettings& s = *record.settings;
  settingspkg::Settings out;
  out.url = s.url;
  out.additional_urls = s.additional_urls;
  out.app_label_key = *label_key;
  out.status_badge_enabled = s.status_badge_enabled;
  out.status_badge_root_url = s.status_badge_root_url;
  out.kustomize_options = settingspkg::v1alpha1::KustomizeOptions{.build_options =
                                                                      kustomize->build_options};
  out.google_analytics = settingspkg::GoogleAnalyticsConfig{
      .tracking_id = analytics->tracking_id, .anonymize_users = analytics->anonymize_users};
  out.help = settingspkg::Help{
      .chat_url = help->chat_url, .chat_text = help->chat_text, .binary_urls = help->binary_urls};
  out.user_logins_disabled = logins_disabled;
  // Callers learn the names of the Kustomize versions and nothing more about them.
  for (const auto& version : kustomize->versions) out.kustomize_versions.push_back(version.name);
  out.ui_css_url = s.ui_css_url;
  out.tracking_method = *tracking;
  out.installation_id = *installation_id;
  out.exec_enabled = s.exec_enabled;
  out.impersonation_enabled = s.impersonation_enabled;
  // These three come from the switches given to the constructor, not from the settings record, so
  // editing the settings does not change them.
  out.apps_in_any_namespace_enabled = switches_.apps_in_any_namespace_enabled;
  out.hydrator_enabled = switches_.hydrator_enabled;
  out.sync_with_replace_allowed = switches_.sync_with_replace_allowed;

  // Callers that are logged in, and every caller while authentication is off, get the banner
  // and the server-side details; the password pattern is for logged-in users alone.
  const bool logged_in = logged_in_(ctx);
  if (logged_in || switches_.disable_auth) {
    out.ui_banner_content = s.ui_banner_content;
    out.ui_banner_url = s.ui_banner_url;
    out.ui_banner_permanent = s.ui_banner_permanent;
    out.ui_banner_position = s.ui_banner_position;
    out.controller_namespace = mgr_.GetNamespace();
    // Though only some callers get the overrides, they are read for each call, so a failure to
    // read them also fails the call of a caller who would not have received them.
    out.resource_overrides = *overrides;
  }
  if (logged_in) out.password_pattern = s.password_pattern;
  // A Dex configuration that cannot be parsed leaves the field unset, just like an empty one, and
  // the rest of the settings is still answered.
  if (!s.dex_config.empty()) out.dex_config = ParseDexConfig(s.dex_config);
  if (auto oidc = s.OIDCConfig()) {
    // Copied field by field, so a field added to the settings type reaches callers only once it is
    // added here as well.
    settingspkg::OIDCConfig c;
    c.name = oidc->name;
    c.issuer = oidc->issuer;
    c.client_id = oidc->client_id;
    c.cli_client_id = oidc->cli_client_id;
    c.scopes = oidc->requested_scopes;
    c.enable_pkce_authentication = oidc->enable_pkce_authentication;
    for (const auto& [claim, request] : oidc->requested_id_token_claims) {
      c.id_token_claims[claim] = settingspkg::Claim{
          .essential = request.essential, .value = request.value, .values = request.values};
    }
    out.oidc_config = std::move(c);
  }
  return out;
}

errors::Result<settingspkg::SettingsPluginsResponse> Server::GetPlugins(
    const context::Context& ctx) const {
  // The server may be built without a repository client; Get works regardless, and this method
  // answers an error.
  if (!repo_clientset_) {
    return std::unexpected(
        errors::Error("error creating repo server client: no repository "
                      "server is configured"));
  }
  auto client = repo_clientset_->NewRepoServerClient();
  if (!client) {
    return std::unexpected(gofmt::Errorf("error creating repo server client: %w", client.error()));
  }
  // Both names refer into `client`, which therefore has to stay in scope until the call is done.
  auto& [closer, repo] = *client;
  auto plugins = repo.Call(ctx, reposerver::apiclient::kListPlugins, grpc::Empty{});
  // Closed before the result is looked at, so that a failed call does not leave the connection
  // open.
  io::Close(*closer);
  if (!plugins) {
    return std::unexpected(
        gofmt::Errorf("failed to list sidecar plugins from reposerver: %w", plugins.error()));
  }
  settingspkg::SettingsPluginsResponse out;
  for (const auto& plugin : plugins->items) out.plugins.push_back({.name = plugin.name});
  return out;
}

errors::Status Server::AuthFuncOverride(grpc::ServerCall& call,
                                        const AuthenticateFunc& authenticate) const {
  // With no server check there is nothing to run, and the call passes.
  if (!authenticate) return {};
  // Runs for Get too, although its refusal is dropped there: a successful check puts the caller's
  // claims into the call's context, which Get passes to logged_in_.
  auto st = authenticate(call);
  // Only Get is open to callers who fail the check. GetPlugins, or a method added later, returns
  // the refusal.
  if (!st && call.method().full_name == settingspkg::kGet.full_name()) return {};
  return st;
}

void Server::Register(grpc::Registry& registry) const {
  registry.Unary(settingspkg::kGet,
                 [this](grpc::ServerCall& call, const settingspkg::SettingsQuery&) {
                   return Get(call.context());
                 });
  registry.Unary(settingspkg::kGetPlugins,
                 [this](grpc::ServerCall& call, const settingspkg::SettingsQuery&) {
                   return GetPlugins(call.context());
                 });
}

}  // namespace vuvedu::server::settings
