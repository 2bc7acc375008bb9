// The account service: the local accounts over the API (list, read, change a password, issue
// and delete API tokens) and "may I?" questions to the RBAC enforcer.
//
//   account::Server service(&session_mgr, &settings_mgr, &enforcer, "vorncd");
//   service.Register(registry);    // "/account.AccountService/CanI", ...
//
// A local session ("vuvedu" issuer) may always read its own account and manage its own
// tokens and password; everything else needs the "accounts" right ("get" or "update") on the
// account's name.
#pragma once

#include <string>

#include "pkg/apiclient/account/account.h"
#include "server/servicekit/rbac.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::settings {
class SettingsManager;
}
namespace vuvedu::session {
class SessionManager;
}
namespace vuvedu::rbac {
class Enforcer;
}

namespace vuvedu::server::account {

namespace accountpkg = ::vuvedu::apiclient::account;

class Server {
 public:
  // Without an enforcer every question is answered "yes" (a server without authentication).
  // With `disable_auth` (core mode) calls carry no session: a password change then checks no
  // current password and no token age, since whoever reaches such a server holds the
  // cluster's own credentials.
  Server(::vuvedu::session::SessionManager* session_mgr,
         ::vuvedu::settings::SettingsManager* settings_mgr, const rbac::Enforcer* enf,
         std::string namespace_, bool disable_auth = false);

  errors::Result<accountpkg::UpdatePasswordResponse> UpdatePassword(
      const context::Context& ctx, const accountpkg::UpdatePasswordRequest& req);
  errors::Result<accountpkg::CanIResponse> CanI(const context::Context& ctx,
                                                const accountpkg::CanIRequest& req);
  errors::Result<accountpkg::AccountsList> ListAccounts(const context::Context& ctx);
  errors::Result<accountpkg::Account> GetAccount(const context::Context& ctx,
                                                 const accountpkg::GetAccountRequest& req);
  errors::Result<accountpkg::CreateTokenResponse> CreateToken(
      const context::Context& ctx, const accountpkg::CreateTokenRequest& req);
  errors::Result<accountpkg::EmptyResponse> DeleteToken(const context::Context& ctx,
                                                        const accountpkg::DeleteTokenRequest& req);

  void Register(grpc::Registry& registry);

 private:
  errors::Status EnsureHasAccountPermission(const context::Context& ctx, const std::string& action,
                                            const std::string& account) const;

  ::vuvedu::session::SessionManager* session_mgr_;
  ::vuvedu::settings::SettingsManager* settings_mgr_;
  servicekit::RBAC rbac_;
  std::string namespace_;
  bool disable_auth_;
};

}  // namespace vuvedu::server::account
