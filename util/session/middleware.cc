/*
 * Wraps a route so that it runs only after the caller's cookie token has been verified, and
 * receives the claims in its context. A request passes cookie joining, VerifyToken and, with
 * single sign-on, the group lookup; the first step that fails writes the response and the route is
 * not called.
 */
#include "util/session/middleware.h"

#include <nlohmann/json.hpp>

#include "util/http/http.h"
#include "util/session/session.h"

namespace vuvedu::session {

// `verifier` is kept as a plain pointer in the returned handler, so it must outlive the handler.
httpserver::Handler WithAuthMiddleware(bool disabled, bool sso_configured,
                                       SetGroupsFromUserInfoFunc set_groups,
                                       TokenVerifier* verifier, ContextHandler next) {
  if (disabled) {
    return [next = std::move(next)](const httpserver::Request& req, httpserver::Response& res) {
      next(context::Background(), req, res);
    };
  }
  return [sso_configured, set_groups = std::move(set_groups), verifier, next = std::move(next)](
             const httpserver::Request& req, httpserver::Response& res) {
    auto fail = [&res](int status, const char* text) {
      res.status = status;
      res.body = std::string(text) + "\n";
    };
    auto token = http::JoinCookies(http::kAuthCookieName,
                                   http::ParseCookieHeader(http::HeaderGet(req.header, "Cookie")));
    if (!token) return fail(400, "Auth cookie not found");
    const context::Context ctx = context::Background();
    Verification v = verifier->VerifyToken(ctx, *token);
    // The error is tested as well as the claims, because VerifyToken can return claims together
    // with an error for an expired single sign-on token.
    if (v.err || !v.claims) return fail(401, "Invalid token");
    nlohmann::json claims = std::move(*v.claims);
    if (sso_configured && set_groups) {
      auto with_groups = set_groups(ctx, claims, kSessionManagerClaimsIssuer);
      if (!with_groups) return fail(401, "Invalid session");
      claims = std::move(*with_groups);
    }
    next(context::WithValue(ctx, kClaimsKey, std::move(claims)), req, res);
  };
}

std::function<httpserver::Handler(ContextHandler)> SessionManager::AuthMiddlewareFunc(
    bool disabled, bool sso_configured, SetGroupsFromUserInfoFunc set_groups) {
  // `set_groups` is copied for each route, as the returned function may be called many times.
  return [this, disabled, sso_configured, set_groups = std::move(set_groups)](ContextHandler next) {
    return WithAuthMiddleware(disabled, sso_configured, set_groups, this, std::move(next));
  };
}

}  // namespace vuvedu::session
