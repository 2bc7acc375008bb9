/*
 * Ends a login over HTTP: it takes the token from the request's cookies, clears those cookies,
 * revokes the token and redirects the caller. ServeHTTP first works out the return address from
 * the settings, then joins the token, and revokes it only after verify_token_ has accepted it. The
 * clearing headers are added before that check, so they go out with a redirect and with a failed
 * revocation alike. Verification and revocation are stored functions, bound to a session manager
 * by one constructor and passed in by the other.
 */
#include "server/logout/logout.h"

#include "util/http/http.h"
#include "util/jwt/jwt.h"
#include "util/log/log.h"
#include "util/settings/settings.h"

namespace vuvedu::server::logout {
namespace {

namespace sess = ::vuvedu::session;

// Removes every slash at both ends but none inside: "/vorn/" gives "vorn" and "/" gives nothing.
// The result points into the caller's text, which must live as long as it is used.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match everywhere and the loop would not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string ConstructLogoutURL(std::string logout_url, std::string_view token,
                               std::string_view redirect_url) {
  ReplaceAll(logout_url, "{{token}}", token);
  ReplaceAll(logout_url, "{{logoutRedirectURL}}", redirect_url);
  return logout_url;
}

// The lambdas keep the bare session_mgr pointer, so the session manager must outlive the handler
// and its copies.
Handler::Handler(::vuvedu::settings::SettingsManager* settings_mgr,
                 sess::SessionManager* session_mgr, std::string root_path, std::string base_href)
    : Handler(
          settings_mgr,
          [session_mgr](const context::Context& ctx, const std::string& token) {
            return session_mgr->VerifyToken(ctx, token);
          },
          [session_mgr](const context::Context& ctx, const std::string& id,
                        std::chrono::milliseconds ttl) {
            return session_mgr->RevokeToken(ctx, id, ttl);
          },
          std::move(root_path), std::move(base_href)) {}

Handler::Handler(::vuvedu::settings::SettingsManager* settings_mgr, VerifyFn verify,
                 RevokeFn revoke, std::string root_path, std::string base_href)
    : settings_mgr_(settings_mgr),
      root_path_(std::move(root_path)),
      verify_token_(std::move(verify)),
      revoke_token_(std::move(revoke)),
      base_href_(std::move(base_href)) {}

void Handler::ServeHTTP(const httpserver::Request& req, httpserver::Response& res) const {
  auto s = settings_mgr_->GetSettings();
  if (!s.settings) {
    res.status = 500;
    res.body = "Failed to retrieve vuveDU settings: " +
               (s.err ? s.err->message() : std::string("settings are not available"));
    return;
  }
  const std::string host = http::HeaderGet(req.header, "Host");
  std::string vorn_url;
  // A failed lookup does not stop the logout: vorn_url stays empty and the address is built from
  // the Host header instead.
  if (auto u = s.settings->VornURLForRequest(host, req.target)) {
    vorn_url = *u;
  } else {
    log::Warnf("unable to find VuveDU URL from config: %v", u.error().message());
  }
  if (vorn_url.empty()) {
    std::string_view h = host;
    while (!h.empty() && h.back() == '/') h.remove_suffix(1);
    vorn_url = "http://" + std::string(h) + "/" + std::string(TrimSlashes(root_path_));
  }
  const std::string redirect_url(TrimSlashes(vorn_url));

  const auto cookies = http::ParseCookieHeader(http::HeaderGet(req.header, "Cookie"));
  auto token = http::JoinCookies(http::kAuthCookieName, cookies);
  if (!token) {
    res.status = 400;
    res.body = "Failed to retrieve VuveDU auth token: " + token.error().message();
    return;
  }
  // A browser can hold an empty cookie after an earlier logout: the cookie is there, but there is
  // no token to revoke.
  if (token->empty()) {
    res.status = 400;
    res.body = "Failed to retrieve VuveDU auth token";
    return;
  }
  // Browsers tell cookies apart by path as well as name, so this must match the path the cookie
  // was set with. "/vorn/" gives "/vorn", and an empty base href gives "/".
  const std::string path = "/" + std::string(TrimSlashes(base_href_));
  for (const auto& c : cookies) {
    // A long token is spread over several cookies, such as "vuvedu.token" and "vuvedu.token-1";
    // the prefix match clears each piece.
    if (c.name.starts_with(http::kAuthCookieName)) {
      res.header["Set-Cookie"].push_back(c.name + "=; Path=" + path);
    }
  }
  // 303 makes the browser fetch the target with GET, whatever method the logout used.
  auto redirect = [&res](const std::string& to) {
    res.status = 303;
    res.header["Location"] = {to};
  };

  const context::Context ctx = context::Background();
  auto verified = verify_token_(ctx, *token);
  if (verified.err || !verified.claims || !verified.claims->is_object()) {
    redirect(redirect_url);
    return;
  }
  const nlohmann::json& claims = *verified.claims;
  const std::string issuer = jwt::StringField(claims, "iss");
  std::string id = jwt::StringField(claims, "jti");
  // Tokens without "jti" are revoked under "at_hash". With neither there is no id to store, and
  // both branches below are skipped.
  if (id.empty()) id = jwt::StringField(claims, "at_hash");
  // A revocation that was not stored is reported: the token could still be accepted by
  // servers that did not hear of it.
  auto revoke = [&](std::chrono::milliseconds ttl) {
    auto [rctx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(10));
    auto st = revoke_token_(rctx, id, ttl);
    cancel();
    if (st) return true;
    log::Warnf("failed to invalidate token '%s': %v", id, st.error().message());
    res.status = 500;
    res.body = "Failed to revoke VuveDU auth token: " + st.error().message();
    return false;
  };
  if (auto exp = jwt::ExpirationTime(claims); exp && !id.empty()) {
    const auto left = *exp - std::chrono::system_clock::now();
    if (left > std::chrono::system_clock::duration::zero()) {
      // The revocation need not outlast the token: with "exp" an hour ahead, the time passed on is
      // just under 3600 s. On failure `revoke` has already filled in the 500 answer.
      if (!revoke(std::chrono::duration_cast<std::chrono::milliseconds>(left))) return;
    } else {
      log::Infof("token '%s' already expired, skipping revocation", id);
    }
  } else if (!id.empty() && !claims.contains("exp")) {
    // A token without expiry would otherwise go on working after its logout.
    if (!revoke(sess::kForever)) return;
  }
  auto oidc = s.settings->OIDCConfig();
  if (!oidc || oidc->logout_url.empty() || issuer == sess::kSessionManagerClaimsIssuer) {
    redirect(redirect_url);
    return;
  }
  redirect(ConstructLogoutURL(oidc->logout_url, *token, redirect_url));
}

}  // namespace vuvedu::server::logout
