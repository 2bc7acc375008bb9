// The session service: local logins by user name and password, and who the server takes the
// caller to be. Every method is open to callers without a session (see server/auth.h).
//
//   session::Server service(&session_mgr, &settings_mgr, scopes,
//                           session::NewLoginRateLimiter(session::LoginCapacity()));
//   service.Register(registry);    // "/session.SessionService/Create", ...
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/apiclient/session/session.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::settings {
class SettingsManager;
}
namespace vuvedu::session {
class SessionManager;
}

namespace vuvedu::server::session {

namespace sessionpkg = ::vuvedu::apiclient::session;

// Takes one unit of the login capacity; the returned function gives it back. A full capacity
// answers the invalid-login error at once.
using LoginRateLimiter = std::function<errors::Result<std::function<void()>>()>;
LoginRateLimiter NewLoginRateLimiter(int64_t capacity);

// VUVEDU_MAX_CONCURRENT_LOGIN_REQUESTS_COUNT (50) divided by VUVEDU_API_SERVER_REPLICAS (1)
// when that is above 0; 0 means logins are not limited.
int64_t LoginCapacity();

class Server {
 public:
  // `scopes` gives the claim names that carry groups; `limiter` may be empty (no limit).
  Server(::vuvedu::session::SessionManager* mgr, ::vuvedu::settings::SettingsManager* settings_mgr,
         std::function<std::vector<std::string>()> scopes, LoginRateLimiter limiter);

  errors::Result<sessionpkg::SessionResponse> Create(const context::Context& ctx,
                                                     const sessionpkg::SessionCreateRequest& req);
  // Changes nothing: revocation is the logout endpoint's work.
  errors::Result<sessionpkg::SessionResponse> Delete(const context::Context& ctx);
  sessionpkg::GetUserInfoResponse GetUserInfo(const context::Context& ctx) const;

  void Register(grpc::Registry& registry);

 private:
  errors::Result<sessionpkg::SessionResponse> DoCreate(const sessionpkg::SessionCreateRequest& req);

  ::vuvedu::session::SessionManager* mgr_;
  ::vuvedu::settings::SettingsManager* settings_mgr_;
  std::function<std::vector<std::string>()> scopes_;
  LoginRateLimiter limiter_;
};

}  // namespace vuvedu::server::session
