// The settings service: how the server is set up, for clients before and after login.
//
//   settings::Server service(manager, {.disable_auth = true});
//   service.Register(registry);      // "/cluster.SettingsService/Get"
#pragma once

#include "pkg/apiclient/settings/settings.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::settings {
class SettingsManager;
}

namespace vuvedu::server::settings {

namespace settingspkg = ::vuvedu::apiclient::settings;

// The server's switches that the answer reports.
struct Switches {
  // The server runs without authentication: every caller gets what a logged-in one gets,
  // except the password pattern.
  bool disable_auth = false;
  bool apps_in_any_namespace_enabled = false;
  bool hydrator_enabled = false;
  bool sync_with_replace_allowed = false;
};

class Server {
 public:
  // `mgr` must outlive the service.
  Server(::vuvedu::settings::SettingsManager& mgr, Switches switches)
      : mgr_(mgr), switches_(switches) {}

  // The settings as clients see them. Reads, in order, the resource overrides, the instance
  // label key, the settings record, the analytics and help settings, the accounts, the
  // Kustomize settings, the tracking method and the installation id; the first failure is the
  // answer. The banner, the controller namespace and the resource overrides are given to
  // logged-in callers (every caller while authentication is off); the password pattern only to
  // callers that are logged in; a malformed Dex configuration leaves `dexConfig` out.
  errors::Result<settingspkg::Settings> Get(const context::Context& ctx) const;

  void Register(grpc::Registry& registry) const;

 private:
  ::vuvedu::settings::SettingsManager& mgr_;
  Switches switches_;
};

}  // namespace vuvedu::server::settings
