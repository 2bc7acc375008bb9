// The settings service: how the server is set up, for clients before and after login, and the
// configuration-management plugins the repository server offers.
//
//   settings::Server service(manager, repo_clientset, {.disable_auth = true}, logged_in);
//   service.Register(registry);      // "/cluster.SettingsService/Get", ".../GetPlugins"
//
// Authentication: the server's authentication step asks AuthFuncOverride for this service's
// methods. `Get` is open to callers without a valid token (the check runs, so that a valid
// token still marks the caller as logged in, but its failure is dropped); `GetPlugins` is not.
#pragma once

#include <functional>
#include <memory>

#include "pkg/apiclient/settings/settings.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::settings {
class SettingsManager;
}
namespace vuvedu::reposerver::apiclient {
class Clientset;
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

// Whether the call's caller is logged in (holds verified claims of a user). The default
// answers no: without authentication nobody is logged in, and with authentication off every
// caller gets the logged-in fields anyway (see Switches).
using LoggedInFunc = std::function<bool(const context::Context&)>;

// The server's own authentication check for a call; it may replace the call's context (with
// the caller's claims) and fails when the caller is not authenticated.
using AuthenticateFunc = std::function<errors::Status(grpc::ServerCall&)>;

class Server {
 public:
  // `mgr` and `repo_clientset` (may be null: GetPlugins then fails) must outlive the service.
  Server(::vuvedu::settings::SettingsManager& mgr,
         std::shared_ptr<reposerver::apiclient::Clientset> repo_clientset, Switches switches,
         LoggedInFunc logged_in = {});

  // The settings as clients see them. Reads, in order, the resource overrides, the instance
  // label key, the settings record, the analytics and help settings, the accounts, the
  // Kustomize settings, the tracking method and the installation id; the first failure is the
  // answer. The banner, the controller namespace and the resource overrides are given to
  // logged-in callers (every caller while authentication is off); the password pattern only to
  // callers that are logged in; a malformed Dex configuration leaves `dexConfig` out.
  errors::Result<settingspkg::Settings> Get(const context::Context& ctx) const;

  // The names of the repository server's configuration-management plugins, in the order it
  // lists them. Errors: "error creating repo server client: %w", "failed to list sidecar
  // plugins from reposerver: %w".
  errors::Result<settingspkg::SettingsPluginsResponse> GetPlugins(
      const context::Context& ctx) const;

  // The authentication step for this service's methods: runs `authenticate` (when there is
  // one) and continues with the context it left; its failure ends the call except for `Get`.
  errors::Status AuthFuncOverride(grpc::ServerCall& call,
                                  const AuthenticateFunc& authenticate) const;

  void Register(grpc::Registry& registry) const;

 private:
  ::vuvedu::settings::SettingsManager& mgr_;
  std::shared_ptr<reposerver::apiclient::Clientset> repo_clientset_;
  Switches switches_;
  LoggedInFunc logged_in_;
};

}  // namespace vuvedu::server::settings
