// The API server's settings watch: installs every new settings record as the server's current
// settings, and asks for a restart when something changed that the server built parts of
// itself from at start (single sign-on, its URLs, the webhook secrets).
//
//   // Subscribed before the server serves: no change made from then on is missed.
//   auto watch = settingswatch::SettingsWatch::Start(manager, *current, {
//       .insecure = opts.insecure,
//       .dex_config = [&](const settings::VuveDUSettings& s) {
//         return dex::GenerateDexConfigYAML(s, /*disable_tls=*/true);
//       },
//       .install = [&](auto next) { server.SetSettings(std::move(next)); },
//       .update_extensions = [&](const auto& s) { return extensions.Update(s); },
//       .restart = [&] { stop_ch->Send(kGracefulRestartSignal); },
//   });
//   cli::CheckError(watch);                            // the Dex configuration failed
//   std::jthread task([&] { cli::CheckError((*watch)->Run(ctx)); });
//
// Every comparison is with what the settings held when the watch began (the server's parts
// still hold those values), except the extension configuration, which is applied in place and
// then compared with the last one applied. A changed TLS certificate needs nothing: the
// listener asks the current settings at every handshake; the change is only logged.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context/channel.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/settings/record.h"

namespace vuvedu::settings {
class SettingsManager;
}

namespace vuvedu::settingswatch {

// Generates the Dex configuration text of a settings record.
using DexConfigFunc = std::function<errors::Result<std::string>(const settings::VuveDUSettings&)>;

// The values of a settings record that the watch compares. Holds secrets: never log it.
struct Snapshot {
  std::string dex_config;
  std::optional<settings::OIDCConfig> oidc_config;
  std::string url;
  std::vector<std::string> additional_urls;
  std::string github_secret;
  std::string gitlab_secret;
  std::string bitbucket_uuid;
  std::string bitbucket_server_secret;
  std::string gogs_secret;
  std::map<std::string, std::string> extension_config;
  // PEM of the certificate chain and key; both empty on an insecure server or without one.
  std::string tls_certificate_pem;
  std::string tls_key_pem;
};

// The snapshot of `s`. `dex_config` null means no Dex configuration (the empty text). Fails
// with the generator's error.
errors::Result<Snapshot> TakeSnapshot(const settings::VuveDUSettings& s, bool insecure,
                                      const DexConfigFunc& dex_config);

// Whether the OIDC configuration changed: one present and the other not, or both present and
// different in any field.
bool CheckOIDCConfigChange(const std::optional<settings::OIDCConfig>& old_config,
                           const settings::VuveDUSettings& next);

// The restart table: the message of the first of these that differs between `start` and
// `now`, in this order; nullopt when none does:
//   Dex configuration   "dex config modified. restarting"
//   OIDC configuration  "oidc config modified. restarting"
//   URL                 "url modified. restarting"
//   additional URLs     "additionalURLs modified. restarting"
//   GitHub secret       "github secret modified. restarting"
//   GitLab secret       "gitlab secret modified. restarting"
//   Bitbucket UUID      "bitbucket uuid modified. restarting"
//   Bitbucket Server    "bitbucket server secret modified. restarting"
//   Gogs secret         "gogs secret modified. restarting"
std::optional<std::string_view> RestartReason(const Snapshot& start, const Snapshot& now);

// What the watch does with what it finds.
struct Hooks {
  // The server skips everything about TLS certificates.
  bool insecure = false;
  // Null: the server has no Dex configuration.
  DexConfigFunc dex_config;
  // Installs a record as the server's current settings (replacing the reference whole).
  std::function<void(std::shared_ptr<const settings::VuveDUSettings>)> install;
  // Rebuilds the proxy-extension registry; its error is logged and the server keeps the old one.
  std::function<errors::Status(const settings::VuveDUSettings&)> update_extensions;
  // Sends the graceful restart signal; called at most once, just before the watch ends.
  std::function<void()> restart;
};

// A watch that has subscribed to the settings manager and recorded its starting values. The
// manager must outlive it.
class SettingsWatch {
 public:
  // Subscribes to `manager` and records the starting values from `current`, the record the
  // server starts with. Fails (unsubscribed again) with the generator's error when the Dex
  // configuration cannot be generated.
  static errors::Result<std::unique_ptr<SettingsWatch>> Start(settings::SettingsManager& manager,
                                                              const settings::VuveDUSettings& current,
                                                              Hooks hooks);
  // Unsubscribes.
  ~SettingsWatch();
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;

  // Handles every new record until a restart is needed (then calls `hooks.restart`) or `ctx`
  // ends, and unsubscribes. Fails only when the Dex configuration cannot be generated for a
  // new record: the server cannot go on then. Call it once.
  errors::Status Run(const context::Context& ctx);

  // What Run does with one new record: installs it, then either asks for the restart (true:
  // the watch is over) or applies the extension configuration and logs a new certificate
  // (false). Fails when the Dex configuration cannot be generated.
  errors::Result<bool> Handle(std::shared_ptr<const settings::VuveDUSettings> record);

 private:
  SettingsWatch(settings::SettingsManager& manager, Hooks hooks);
  void Stop();

  settings::SettingsManager& manager_;
  Hooks hooks_;
  std::shared_ptr<context::Channel<std::shared_ptr<const settings::VuveDUSettings>>> updates_;
  Snapshot start_;
  // The extension configuration applied last.
  std::map<std::string, std::string> extensions_;
  bool stopped_ = false;
};

// Start, then Run.
errors::Status WatchSettings(const context::Context& ctx, settings::SettingsManager& manager,
                             const settings::VuveDUSettings& current, Hooks hooks);

}  // namespace vuvedu::settingswatch
