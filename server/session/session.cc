/*
 * Exchanges a user name and password for a session token, and reports whom the claims in a call's
 * context name. Create counts the outcome of DoCreate, which takes a unit from the limiter, turns
 * away unusable requests, has the session manager verify the password and then reads the settings
 * for the token's lifetime. Both managers are kept as plain pointers, and Register's handlers
 * capture the server itself, so all three must outlive the registry's use of them.
 */
#include "server/session/session.h"

#include <memory>
#include <semaphore>

#include "util/env/env.h"
#include "util/log/log.h"
#include "util/session/session.h"
#include "util/settings/settings.h"

namespace vuvedu::server::session {

namespace sess = ::vuvedu::session;

// The limiter, its copies and every release function share one semaphore, so a unit can be given
// back even after the limiter is gone. The capacity must not be negative. With 0 the first try
// already fails; a server without a limit gets an empty limiter instead.
LoginRateLimiter NewLoginRateLimiter(int64_t capacity) {
  auto sem = std::make_shared<std::counting_semaphore<>>(static_cast<std::ptrdiff_t>(capacity));
  return [sem]() -> errors::Result<std::function<void()>> {
    // Does not wait for a free unit. The client sees the same error as for a wrong password, and
    // the warning in the log tells the two apart.
    if (!sem->try_acquire()) {
      log::Warn("Exceeded number of concurrent login requests");
      return errors::Fail(sess::InvalidLoginError());
    }
    return [sem] { sem->release(); };
  };
}

int64_t LoginCapacity() {
  constexpr int64_t kMax = 2147483647;
  int64_t count = env::ParseNumFromEnv("VUVEDU_MAX_CONCURRENT_LOGIN_REQUESTS_COUNT", 50, 0, kMax);
  const int64_t replicas = env::ParseNumFromEnv("VUVEDU_API_SERVER_REPLICAS", 1, 0, kMax);
  // Integer division rounds down: 50 over 3 replicas gives 16, and 2 over 3 gives 0. A replica
  // count of 0 leaves the count undivided.
  if (replicas > 0) count /= replicas;
  return count;
}

Server::Server(sess::SessionManager* mgr, ::vuvedu::settings::SettingsManager* settings_mgr,
               std::function<std::vector<std::string>()> scopes, LoginRateLimiter limiter)
    : mgr_(mgr),
      settings_mgr_(settings_mgr),
      scopes_(std::move(scopes)),
      limiter_(std::move(limiter)) {}

errors::Result<sessionpkg::SessionResponse> Server::Create(
    const context::Context&, const sessionpkg::SessionCreateRequest& req) {
  // Wrapping DoCreate puts each of its exits into the counter, a refusal by the limiter included.
  auto resp = DoCreate(req);
  mgr_->IncLoginRequestCounter(resp ? "success" : "failure");
  return resp;
}

errors::Result<sessionpkg::SessionResponse> Server::DoCreate(
    const sessionpkg::SessionCreateRequest& req) {
  std::function<void()> release;
  if (limiter_) {
    auto got = limiter_();
    if (!got) return std::unexpected(got.error());
    release = std::move(*got);
  }
  // Gives the unit back on every return below. It refers to `release` and is declared after it, so
  // it is destroyed first, while the function still exists. Without a limiter the function is
  // empty and is not called.
  struct Release {
    std::function<void()>& fn;
    ~Release() {
      if (fn) fn();
    }
  } on_return{release};

  // Comes before the credentials check, so a request with a token is refused even when its user
  // name and password are right.
  if (!req.token.empty()) {
    return errors::Fail(errors::Error(
        errors::Code::kUnauthenticated,
        "token-based session creation no longer supported. please upgrade vorncd cli to v0.7+"));
  }
  if (req.username.empty() || req.password.empty()) {
    return errors::Fail(errors::Error(errors::Code::kUnauthenticated, "no credentials supplied"));
  }
  if (auto st = mgr_->VerifyUsernamePassword(req.username, req.password); !st) {
    return std::unexpected(st.error());
  }
  auto id = sess::NewUUID();
  if (!id) return std::unexpected(id.error());
  auto s = settings_mgr_->GetSettings();
  if (!s.settings) return errors::Fail(s.err.value_or(errors::Error("settings are not available")));
  // Fractions of a second are cut off. A duration of 0 gives a token without an "exp" claim.
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(s.settings->user_session_duration).count();
  // For the user "alice" the token's subject is "alice:login".
  auto token = mgr_->Create(req.username + ":login", seconds, *id);
  if (!token) return std::unexpected(token.error());
  return sessionpkg::SessionResponse{.token = std::move(*token)};
}

errors::Result<sessionpkg::SessionResponse> Server::Delete(const context::Context&) {
  return sessionpkg::SessionResponse{};
}

sessionpkg::GetUserInfoResponse Server::GetUserInfo(const context::Context& ctx) const {
  return {.logged_in = sess::LoggedIn(ctx),
          .username = sess::Username(ctx),
          .iss = sess::Iss(ctx),
          .groups = sess::Groups(ctx, scopes_ ? scopes_() : std::vector<std::string>{"groups"})};
}

void Server::Register(grpc::Registry& registry) {
  registry.Unary(sessionpkg::kCreate,
                 [this](grpc::ServerCall& call, const sessionpkg::SessionCreateRequest& req) {
                   return Create(call.context(), req);
                 });
  registry.Unary(sessionpkg::kDelete,
                 [this](grpc::ServerCall& call, const sessionpkg::SessionDeleteRequest&) {
                   return Delete(call.context());
                 });
  registry.Unary(sessionpkg::kGetUserInfo,
                 [this](grpc::ServerCall& call, const sessionpkg::GetUserInfoRequest&)
                     -> errors::Result<sessionpkg::GetUserInfoResponse> {
                   return GetUserInfo(call.context());
                 });
}

}  // namespace vuvedu::server::session
