/*
 * Reduces each settings record to a Snapshot of plain values and compares it with the one taken at
 * the start. Start subscribes a channel to the manager, Run takes records from it one at a time,
 * and Handle decides for each whether the watch is over. Stop ends the subscription on a restart,
 * an error, the end of the context or destruction. The members have no lock, so Run, Handle and
 * the destructor must not overlap on different threads.
 */
#include "util/settingswatch/settings_watch.h"

#include "util/log/log.h"
#include "util/settings/settings.h"
#include "util/tls/tls.h"

namespace vuvedu::settingswatch {

errors::Result<Snapshot> TakeSnapshot(const settings::VuveDUSettings& s, bool insecure,
                                      const DexConfigFunc& dex_config) {
  Snapshot snapshot;
  if (dex_config) {
    auto dex = dex_config(s);
    if (!dex) return std::unexpected(dex.error());
    snapshot.dex_config = std::move(*dex);
  }
  // Compared in parsed form. Text that does not parse gives no configuration, so breaking a valid
  // one counts as a change.
  snapshot.oidc_config = s.OIDCConfig();
  snapshot.url = s.url;
  snapshot.additional_urls = s.additional_urls;
  snapshot.github_secret = s.GetWebhookGitHubSecret();
  snapshot.gitlab_secret = s.GetWebhookGitLabSecret();
  snapshot.bitbucket_uuid = s.GetWebhookBitbucketUUID();
  snapshot.bitbucket_server_secret = s.GetWebhookBitbucketServerSecret();
  snapshot.gogs_secret = s.GetWebhookGogsSecret();
  snapshot.extension_config = s.extension_config;
  // PEM text makes the comparison one of content: a new KeyPair object with the same certificate
  // and key is no change.
  if (!insecure && s.certificate) {
    std::tie(snapshot.tls_certificate_pem, snapshot.tls_key_pem) =
        tls::EncodeX509KeyPairString(*s.certificate);
  }
  return snapshot;
}

bool CheckOIDCConfigChange(const std::optional<settings::OIDCConfig>& old_config,
                           const settings::VuveDUSettings& next) {
  return old_config != next.OIDCConfig();
}

// The order decides the message when several values differ. Extensions and certificates are left
// out because Handle treats them without a restart. The views point at string literals, so they
// outlive both snapshots.
std::optional<std::string_view> RestartReason(const Snapshot& start, const Snapshot& now) {
  if (start.dex_config != now.dex_config) return "dex config modified. restarting";
  if (start.oidc_config != now.oidc_config) return "oidc config modified. restarting";
  if (start.url != now.url) return "url modified. restarting";
  if (start.additional_urls != now.additional_urls) return "additionalURLs modified. restarting";
  if (start.github_secret != now.github_secret) return "github secret modified. restarting";
  if (start.gitlab_secret != now.gitlab_secret) return "gitlab secret modified. restarting";
  if (start.bitbucket_uuid != now.bitbucket_uuid) return "bitbucket uuid modified. restarting";
  if (start.bitbucket_server_secret != now.bitbucket_server_secret) {
    return "bitbucket server secret modified. restarting";
  }
  if (start.gogs_secret != now.gogs_secret) return "gogs secret modified. restarting";
  return std::nullopt;
}

SettingsWatch::SettingsWatch(settings::SettingsManager& manager, Hooks hooks)
    : manager_(manager),
      hooks_(std::move(hooks)),
      updates_(std::make_shared<settings::SettingsChannel>(1)) {}

errors::Result<std::unique_ptr<SettingsWatch>> SettingsWatch::Start(
    settings::SettingsManager& manager, const settings::VuveDUSettings& current, Hooks hooks) {
  // The constructor is private, so make_unique cannot reach it. The hooks are moved here and must
  // be read through the watch afterwards.
  std::unique_ptr<SettingsWatch> watch(new SettingsWatch(manager, std::move(hooks)));
  // Subscribing comes before the snapshot, so a change made while the Dex text is generated is not
  // lost.
  manager.Subscribe(watch->updates_);
  auto start = TakeSnapshot(current, watch->hooks_.insecure, watch->hooks_.dex_config);
  if (!start) return std::unexpected(start.error());  // the destructor unsubscribes
  watch->start_ = std::move(*start);
  watch->extensions_ = watch->start_.extension_config;
  return watch;
}

SettingsWatch::~SettingsWatch() { Stop(); }

// Runs at most once in effect: the destructor calls it again after Run has already done so.
void SettingsWatch::Stop() {
  if (stopped_) return;
  stopped_ = true;
  manager_.Unsubscribe(updates_);
  updates_->Close();
}

errors::Status SettingsWatch::Run(const context::Context& ctx) {
  // The loop ends when nothing more can be received, which counts as success; a null record is
  // skipped.
  while (auto next = updates_->Recv(ctx)) {
    if (!*next) continue;
    auto restarted = Handle(std::move(*next));
    if (!restarted) {
      Stop();
      return std::unexpected(restarted.error());
    }
    if (*restarted) return {};
  }
  Stop();
  return {};
}

errors::Result<bool> SettingsWatch::Handle(std::shared_ptr<const settings::VuveDUSettings> record) {
  // Installed before any check, so a record that leads to a restart or a Dex error is already the
  // current one.
  if (hooks_.install) hooks_.install(record);
  auto now = TakeSnapshot(*record, hooks_.insecure, hooks_.dex_config);
  if (!now) return std::unexpected(now.error());
  if (auto reason = RestartReason(start_, *now)) {
    log::Info(*reason);
    log::Info("shutting down settings watch");
    // Unsubscribed before the hook runs, so the watch is finished when the restart is signalled.
    Stop();
    if (hooks_.restart) hooks_.restart();
    return true;
  }
  if (now->extension_config != extensions_) {
    // Stored before the update and kept if it fails: the same configuration is not tried again
    // until it changes.
    extensions_ = now->extension_config;
    log::Info("extensions configs modified. Updating proxy registry...");
    errors::Status updated =
        hooks_.update_extensions ? hooks_.update_extensions(*record) : errors::Status();
    if (!updated) {
      log::Errorf("error updating extensions configs: %s", updated.error().message());
    } else {
      log::Info("extensions configs updated successfully");
    }
  }
  // Compared with the start, not the last record, so a replaced certificate is logged again for
  // every later record while it differs.
  if (!hooks_.insecure && (now->tls_certificate_pem != start_.tls_certificate_pem ||
                           now->tls_key_pem != start_.tls_key_pem)) {
    log::Info("tls certificate modified. reloading certificate");
  }
  return false;
}

errors::Status WatchSettings(const context::Context& ctx, settings::SettingsManager& manager,
                             const settings::VuveDUSettings& current, Hooks hooks) {
  auto watch = SettingsWatch::Start(manager, current, std::move(hooks));
  if (!watch) return std::unexpected(watch.error());
  return (*watch)->Run(ctx);
}

}  // namespace vuvedu::settingswatch
