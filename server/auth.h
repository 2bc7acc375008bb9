// Request authentication: every API call passes here before its handler. The caller's session
// token is taken from the call's metadata, verified by the session manager, and the verified
// claims put into the call's context under "claims", where the claim readers of
// util/session/session.h (LoggedIn, Username, Iss, Iat, GetUserIdentifier, Groups) and the
// RBAC checks of the services read them.
//
//   Authenticator auth(&session_mgr, &settings_mgr, /*disable_auth=*/false);
//   auth.SetOptional("session.SessionService");              // every method
//   auth.SetOptional("cluster.SettingsService", {"/cluster.SettingsService/Get"});
//   if (auto st = auth.Check(call); !st) return st;  // in the chain's authentication step
//
// Token sources, first match wins: the metadata "token" (its first value, even when empty);
// an "authorization" value "Bearer <jwt>"; the "vuvedu.token" cookie (joined from its chunks)
// of a "grpcgateway-cookie" value. A renewed token goes back in the response header
// "renew-token". With single sign-on, a provider's token gets its groups from the user-info
// endpoint and is refreshed shortly before it expires. A call without a valid session fails
// Unauthenticated ("no session information", "invalid session: ...") unless anonymous access is on,
// or its method is optional: then it continues with "auth-error" set (and, anonymously, empty
// claims).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::settings {
class SettingsManager;
struct VuveDUSettings;
}  // namespace vuvedu::settings
namespace vuvedu::session {
class SessionManager;
}
namespace vuvedu::oidc {
class ClientApp;
}

namespace vuvedu::server {

inline constexpr char kRenewTokenKey[] = "renew-token";

// The session token of the call's metadata; "" when there is none.
std::string GetToken(const grpc::Metadata& md);

class Authenticator {
 public:
  // With `disable_auth` every call passes untouched; otherwise both managers must be set.
  Authenticator(::vuvedu::session::SessionManager* sessions,
                ::vuvedu::settings::SettingsManager* settings, bool disable_auth);

  struct Result {
    // The call's context with the caller's claims and, after a failure, "auth-error".
    context::Context ctx;
    // Set when the call may not go on (unless its method is optional).
    std::optional<errors::Error> err;
  };
  Result Authenticate(grpc::ServerCall& call) const;

  // The single sign-on client of a server whose settings configure it: the groups of a
  // provider's token then come from its user-info endpoint (a failure refuses the call), and a
  // token close to its expiry is refreshed (sent back in "renew-token").
  void SetSSOClient(std::shared_ptr<::vuvedu::oidc::ClientApp> sso) { sso_ = std::move(sso); }

  // Methods of `service` ("package.Service") go on after a failed authentication, with the
  // context Authenticate made: all of them, or only those full method names in `only`.
  void SetOptional(std::string service, std::set<std::string> only = {});
  // Whether a failed authentication ends a call of this method.
  bool Required(const grpc::MethodInfo& method) const;

  // Authenticate, then: the failure when the method requires a session, else the call's
  // context replaced by the one Authenticate made.
  errors::Status Check(grpc::ServerCall& call) const;

 private:
  struct Checked;  // the claims, a renewed token or the failure
  Checked GetClaims(grpc::ServerCall& call) const;
  // Whether the settings configure single sign-on, and its refresh threshold; worked out once
  // per settings record.
  std::pair<bool, std::chrono::nanoseconds> SSOSettings() const;

  ::vuvedu::session::SessionManager* sessions_;
  ::vuvedu::settings::SettingsManager* settings_;
  bool disable_auth_;
  std::shared_ptr<::vuvedu::oidc::ClientApp> sso_;
  mutable std::mutex sso_mu_;
  mutable std::shared_ptr<const ::vuvedu::settings::VuveDUSettings> sso_record_;
  mutable std::pair<bool, std::chrono::nanoseconds> sso_settings_{false, {}};
  std::map<std::string, std::set<std::string>, std::less<>> optional_;
};

}  // namespace vuvedu::server
