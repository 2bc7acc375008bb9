/*
 * Connects proxy extensions to the API server. It passes the extension manager the server's
 * settings, listers, database, enforcers and metrics, mostly through small adapters, loads the
 * configured extensions, and mounts the manager's handler behind the session middleware. Some of
 * these parts are handed over as plain pointers into the server, so the server must outlive the
 * manager's use of them.
 */
#include "server/extension_route.h"

#include "server/extension/defaults.h"
#include "server/extension/manager.h"
#include "server/metrics/metrics.h"
#include "server/server.h"
#include "server/services.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/rbac/claims.h"
#include "util/session/middleware.h"
#include "util/session/session.h"
#include "util/settings/record.h"

namespace vuvedu::server {

namespace {

// The server's metrics as the extension manager records into them.
class ExtensionMetrics final : public extension::ExtensionMetricsRegistry {
 public:
  explicit ExtensionMetrics(std::shared_ptr<metrics::MetricsServer> metrics)
      : metrics_(std::move(metrics)) {}
  void IncExtensionRequestCounter(std::string_view extension, int status) override {
    metrics_->IncExtensionRequestCounter(extension, status);
  }
  void ObserveExtensionRequestDuration(std::string_view extension,
                                       std::chrono::nanoseconds duration) override {
    metrics_->ObserveExtensionRequestDuration(extension, duration);
  }

 private:
  // Shared ownership keeps the metrics server alive for as long as this recorder exists.
  std::shared_ptr<metrics::MetricsServer> metrics_;
};

}  // namespace

std::shared_ptr<extension::Manager> RegisterExtensionRoute(VuveDUServer& server,
                                                           VuveDUServiceSet& set) {
  const VuveDUServerOpts& opts = server.opts();
  if (!opts.enable_proxy_extension) return nullptr;
  log::Info("Registering extensions...");
  // The scopes are passed as a callback, so they are read from the policy enforcer when it is
  // called rather than fixed here.
  auto manager = extension::NewManager(
      log::Entry(&log::Default()), opts.namespace_,
      std::make_shared<extension::DefaultSettingsGetter>(&server.settings_manager()),
      std::make_shared<extension::DefaultApplicationGetter>(server.ApplicationLister()),
      std::make_shared<extension::DefaultProjectGetter>(&server.ProjectLister(), opts.namespace_,
                                                        &server.db()),
      &server.db(), std::make_shared<extension::DefaultRbacEnforcer>(set.enforcer),
      std::make_shared<extension::DefaultUserGetter>(
          [pe = set.policy_enforcer] { return pe->GetScopes(); }));
  // Set before the route is mounted, so the manager has its recorder when the first request
  // arrives.
  manager->AddMetricsRegistry(std::make_shared<ExtensionMetrics>(server.shared_metrics_server()));
  if (auto st = manager->RegisterExtensions(); !st) {
    log::Error(gofmt::Sprintf("Error registering extensions: %s", st.error()));
  }

  // Settings may be null, which counts as no SSO. The flag is a plain bool read once here, so the
  // middleware is built with the value of this moment.
  const auto current = server.Settings();
  const bool sso_configured = current && current->IsSSOConfigured();
  auto protect =
      set.session_mgr->AuthMiddlewareFunc(opts.disable_auth, sso_configured, /*set_groups=*/{});
  server.router().Handle(extension::kURLPrefix, protect(manager->CallExtension()));
  return manager;
}

}  // namespace vuvedu::server
