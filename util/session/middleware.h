// The session check of the server's plain HTTP routes (the pod terminal, the proxy
// extensions): the same token check as an API call, the token taken from the "vuvedu.token"
// cookies.
//
//   auto protect = session_mgr.AuthMiddlewareFunc(disable_auth, sso_configured, user_info);
//   router.Handle("/terminal", protect([](const context::Context& ctx, const auto& req,
//                                         auto& res) { ... session::Username(ctx) ... }));
//
// Answers without calling the route: 400 "Auth cookie not found" (no or a broken cookie), 401
// "Invalid token" (the token does not verify), 401 "Invalid session" (the identity provider's
// user information could not be had). A renewed token is not handed back on these routes.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::session {

class TokenVerifier;

// A route that learns the caller: the context holds the verified claims under kClaimsKey.
using ContextHandler =
    std::function<void(const context::Context&, const httpserver::Request&, httpserver::Response&)>;

// With single sign-on: the claims with the caller's groups added from the identity provider
// (tokens of `own_issuer` are left as they are).
using SetGroupsFromUserInfoFunc = std::function<errors::Result<nlohmann::json>(
    const context::Context&, const nlohmann::json& claims, std::string_view own_issuer)>;

// Protects `next`. With `disabled` every request goes straight on (with a background
// context). `set_groups` is asked only when `sso_configured`; without one the claims stay as
// verified.
httpserver::Handler WithAuthMiddleware(bool disabled, bool sso_configured,
                                       SetGroupsFromUserInfoFunc set_groups,
                                       TokenVerifier* verifier, ContextHandler next);

}  // namespace vuvedu::session
