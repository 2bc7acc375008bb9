/*
 * Works out who is calling from the call's metadata and decides whether the call may go on. Check
 * drives it: Authenticate asks GetClaims for verified claims, puts them or the failure into a new
 * context, and Check either refuses or installs that context. The single sign-on settings are
 * cached behind a mutex, since calls share them. The table of optional services has no lock, so it
 * has to be filled before calls arrive.
 */
#include "server/auth.h"

#include <nlohmann/json.hpp>

#include "util/http/http.h"
#include "util/jwt/jwt.h"
#include "util/log/log.h"
#include "util/oidc/client_app.h"
#include "util/session/session.h"
#include "util/settings/settings.h"

namespace vuvedu::server {

// Claims and err can be set together: a token may fail verification after its claims were read.
// new_token stays empty unless a refresh gave a different token.
struct Authenticator::Checked {
  std::optional<nlohmann::json> claims;
  std::string new_token;
  std::optional<errors::Error> err;
};

std::string GetToken(const grpc::Metadata& md) {
  // This value is returned without a shape check; a malformed one is left for VerifyToken to
  // refuse. The other two sources are skipped unless the value looks like a JWT.
  if (auto it = md.find("token"); it != md.end()) return it->second;
  constexpr std::string_view kBearer = "Bearer ";
  // A key may occur several times, so each value is tried: "Basic abc" followed by "Bearer x.y.z"
  // gives x.y.z. The prefix match is case-sensitive.
  auto [first, last] = md.equal_range("authorization");
  for (auto it = first; it != last; ++it) {
    std::string_view value = it->second;
    if (value.starts_with(kBearer) && jwt::IsValid(value.substr(kBearer.size()))) {
      return std::string(value.substr(kBearer.size()));
    }
  }
  auto [cfirst, clast] = md.equal_range("grpcgateway-cookie");
  for (auto it = cfirst; it != clast; ++it) {
    auto token = http::JoinCookies(http::kAuthCookieName, http::ParseCookieHeader(it->second));
    if (token && jwt::IsValid(*token)) return *token;
  }
  return "";
}

Authenticator::Authenticator(::vuvedu::session::SessionManager* sessions,
                             ::vuvedu::settings::SettingsManager* settings, bool disable_auth)
    : sessions_(sessions), settings_(settings), disable_auth_(disable_auth) {}

// A second call for the same service replaces its earlier set and does not add to it.
void Authenticator::SetOptional(std::string service, std::set<std::string> only) {
  optional_[std::move(service)] = std::move(only);
}

// A service that was never registered requires a session. For one registered with
// {"/cluster.SettingsService/Get"}, Get yields false and its other methods true; an empty set
// yields false for them all.
bool Authenticator::Required(const grpc::MethodInfo& method) const {
  auto it = optional_.find(method.Service());
  if (it == optional_.end()) return true;
  return !it->second.empty() && !it->second.contains(std::string(method.full_name));
}

Authenticator::Checked Authenticator::GetClaims(grpc::ServerCall& call) const {
  const std::string token = GetToken(call.metadata());
  if (token.empty()) {
    return {.err = errors::Error(errors::Code::kUnauthenticated, "no session information")};
  }
  // Whatever code the cause carries, the caller sees Unauthenticated.
  auto invalid = [](const errors::Error& err) {
    return errors::Error::WithCause(fmt::format("invalid session: {}", err.message()), err)
        .WithCode(errors::Code::kUnauthenticated);
  };
  auto v = sessions_->VerifyToken(call.context(), token);
  if (v.err) return {.claims = std::move(v.claims), .err = invalid(*v.err)};
  if (auto [sso_on, threshold] = SSOSettings(); sso_on && v.claims) {
    // Groups come first because the refresh works on the claims that include them. A failure here
    // refuses the call, whereas a failed refresh is only logged and the call goes on with the
    // token it has.
    auto claims = sso_->SetGroupsFromUserInfo(call.context(), *v.claims,
                                              ::vuvedu::session::kSessionManagerClaimsIssuer);
    if (!claims) return {.claims = std::move(v.claims), .err = invalid(claims.error())};
    auto refreshed = sso_->CheckAndRefreshToken(call.context(), *claims, threshold);
    if (!refreshed) {
      log::Errorf("error checking and refreshing token: %v", refreshed.error());
    } else if (!refreshed->empty() && *refreshed != token) {
      v.new_token = std::move(*refreshed);
      log::Infof("refreshed token for subject: %v", jwt::StringField(*claims, "sub"));
    }
    v.claims = std::move(*claims);
  }
  return {.claims = std::move(v.claims), .new_token = std::move(v.new_token)};
}

std::pair<bool, std::chrono::nanoseconds> Authenticator::SSOSettings() const {
  if (!sso_) return {false, {}};
  auto s = settings_->GetSettings();
  if (!s.settings) return {false, {}};
  // Authenticate is const and may run on several threads at once, so the cached record and its
  // settings are compared and replaced under this lock.
  std::lock_guard lock(sso_mu_);
  // A record stands until the settings change: its OIDC text is parsed once, not per call.
  if (s.settings != sso_record_) {
    auto oidc = s.settings->OIDCConfig();
    sso_settings_ = {oidc || s.settings->IsDexConfigured(),
                     ::vuvedu::settings::RefreshTokenThresholdWithConfig(oidc)};
    // Keeping the pointer keeps the record alive, so a later record cannot reuse its address and
    // pass for this one in the comparison.
    sso_record_ = s.settings;
  }
  return sso_settings_;
}

Authenticator::Result Authenticator::Authenticate(grpc::ServerCall& call) const {
  if (disable_auth_) return {.ctx = call.context()};
  Checked checked = GetClaims(call);
  context::Context ctx = call.context();
  // Claims go in even beside an error. The anonymous branch below then covers them with an empty
  // string, so a failed token's identity is not used there.
  if (checked.claims) {
    ctx = context::WithValue(ctx, ::vuvedu::session::kClaimsKey, *checked.claims);
    if (!checked.new_token.empty()) call.AddHeader(kRenewTokenKey, checked.new_token);
  }
  if (checked.err) {
    ctx = context::WithValue(ctx, ::vuvedu::session::kAuthErrorKey, *checked.err);
    auto s = settings_->GetSettings();
    // Without settings nobody can tell whether anonymous access is on, so the error becomes
    // Internal in place of the authentication failure.
    if (!s.settings) {
      const std::string why = s.err ? s.err->message() : "settings are not available";
      return {.ctx = ctx,
              .err = errors::Error(errors::Code::kInternal,
                                   fmt::format("unable to load settings: {}", why))};
    }
    if (!s.settings->anonymous_user_enabled) return {.ctx = ctx, .err = *checked.err};
    ctx = context::WithValue(ctx, ::vuvedu::session::kClaimsKey, std::string());
  }
  return {.ctx = ctx};
}

errors::Status Authenticator::Check(grpc::ServerCall& call) const {
  auto result = Authenticate(call);
  // Optional methods go on and see the failure in the context ("auth-error").
  if (result.err && Required(call.method())) return std::unexpected(*result.err);
  // Reached on success and for optional methods; a refused call keeps its old context.
  call.set_context(std::move(result.ctx));
  return {};
}

}  // namespace vuvedu::server
