// "/auth/logout": clears the session token cookies, revokes the token for the rest of its
// life, and sends the caller back to the service's address (or to the identity provider's
// logout page for its tokens, when one is configured).
//
//   logout::Handler handler(&settings_mgr, &session_mgr, root_path, base_href);
//   router.Handle("/auth/logout", [&](const auto& req, auto& res) { handler.ServeHTTP(req, res);
//   });
//
// Answers: 303 to the redirect URL; 400 without a token cookie; 500 when the settings cannot be
// read or the revocation could not be stored (the token might otherwise go on working on
// other servers).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/httpserver/httpserver.h"
#include "util/session/session.h"

namespace vuvedu::settings {
class SettingsManager;
}

namespace vuvedu::server::logout {

// Fills the placeholders "{{token}}" and "{{logoutRedirectURL}}" (as they are, not escaped).
std::string ConstructLogoutURL(std::string logout_url, std::string_view token,
                               std::string_view redirect_url);

class Handler {
 public:
  using VerifyFn =
      std::function<::vuvedu::session::Verification(const context::Context&, const std::string&)>;
  using RevokeFn = std::function<errors::Status(const context::Context&, const std::string&,
                                                std::chrono::milliseconds)>;

  Handler(::vuvedu::settings::SettingsManager* settings_mgr,
          ::vuvedu::session::SessionManager* session_mgr, std::string root_path,
          std::string base_href);
  // For tests: other token checks and revocations.
  Handler(::vuvedu::settings::SettingsManager* settings_mgr, VerifyFn verify, RevokeFn revoke,
          std::string root_path, std::string base_href);

  void ServeHTTP(const httpserver::Request& req, httpserver::Response& res) const;

 private:
  ::vuvedu::settings::SettingsManager* settings_mgr_;
  std::string root_path_;
  VerifyFn verify_token_;
  RevokeFn revoke_token_;
  std::string base_href_;
};

}  // namespace vuvedu::server::logout
