// What the client application keeps of a login in the cache: the access token, the token set
// (refreshed at the token endpoint), and the user-info answers that give a user's groups.
#include <cmath>

#include "pkg/codec/codec.h"
#include "util/cache/cache.h"
#include "util/crypto/crypto.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/jwt/jwt.h"
#include "util/log/log.h"
#include "util/oidc/client_app.h"

namespace vuvedu::oidc {

using errors::Result;
using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

// The token source's own margin when no refresh threshold is configured.
constexpr std::chrono::seconds kDefaultExpiryDelta{10};

constexpr char kUserInfoSpecification[] =
    "https://openid.net/specs/openid-connect-core-1_0.html#UserInfo";

// Negative once `t` has passed, which is how the code below recognises an expired claim.
std::chrono::nanoseconds Until(Clock::time_point t) { return t - Clock::now(); }

}  // namespace

// Time left until "exp", whose fraction is cut off: 1000.9 counts as second 1000. A missing or
// non-numeric "exp" counts as second 0 of the epoch, so the result is decades negative and reads
// as expired, not as unlimited.
std::chrono::nanoseconds GetTokenExpiration(const json& claims) {
  const json* exp = claims.is_object() ? jsonread::Find(claims, "exp") : nullptr;
  const int64_t seconds =
      exp != nullptr && exp->is_number() ? static_cast<int64_t>(std::trunc(exp->get<double>())) : 0;
  return Until(Clock::time_point(std::chrono::seconds(seconds)));
}

std::string FormatUserInfoResponseCacheKey(std::string_view subject) {
  return fmt::format("{}_{}", "userinfo_response", subject);
}

std::string FormatAccessTokenCacheKey(std::string_view subject) {
  return fmt::format("{}_{}", "access_token", subject);
}

// The session id keeps one user's logins apart: subject "alice" and session "s1" give
// "oidc_token_alice_s1". The two keys above hold the subject alone, so that user's sessions share
// those entries.
std::string FormatOidcTokenCacheKey(std::string_view subject, std::string_view session_id) {
  return fmt::format("{}_{}_{}", "oidc_token", subject, session_id);
}

OidcTokenCache NewOidcTokenCache(std::string redirect_url, Token token) {
  OidcTokenCache out{.redirect_url = std::move(redirect_url)};
  // The ID token gets its own field because OidcTokenCacheToJSON does not write `token.extra`.
  // `id` points into `token`, so the copy has to be made before the move below.
  if (const json* id = jsonread::Find(token.extra, "id_token"); id && id->is_string()) {
    out.token_extra_id_token = id->get<std::string>();
  }
  out.token = std::move(token);
  return out;
}

std::string OidcTokenCacheToJSON(const OidcTokenCache& record) {
  json token = json::object();
  token["access_token"] = record.token.access_token;
  if (!record.token.token_type.empty()) token["token_type"] = record.token.token_type;
  if (!record.token.refresh_token.empty()) token["refresh_token"] = record.token.refresh_token;
  // A default time point stands for a token without expiry. It is written as the year-1 date,
  // which the reader maps back to the default, and not as a date in 1970.
  token["expiry"] = record.token.expiry == Clock::time_point{}
                        ? std::string("0001-01-01T00:00:00Z")
                        : duration::FormatRFC3339Nano(record.token.expiry);
  if (record.token.expires_in != 0) token["expires_in"] = record.token.expires_in;
  return json{{"redirect_url", record.redirect_url},
              {"token", std::move(token)},
              {"token_extra_id_token", record.token_extra_id_token}}
      .dump();
}

Result<OidcTokenCache> GetOidcTokenCacheFromJSON(std::string_view text) {
  auto doc = jsonread::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return errors::Fail("the token cache record is not a JSON object");
  const json* token = jsonread::Find(*doc, "token");
  if (token == nullptr || !token->is_object()) return errors::Fail("empty token");
  OidcTokenCache out;
  out.redirect_url = jsonread::String(*doc, "redirect_url");
  out.token_extra_id_token = jsonread::String(*doc, "token_extra_id_token");
  out.token.access_token = jsonread::String(*token, "access_token");
  out.token.token_type = jsonread::String(*token, "token_type");
  out.token.refresh_token = jsonread::String(*token, "refresh_token");
  out.token.expires_in = jsonread::Int(*token, "expires_in");
  // An empty or year-1 date leaves `expiry` at its default. A malformed one fails the whole
  // record, since skipping it would turn the token into one without expiry.
  if (std::string expiry = jsonread::String(*token, "expiry");
      !expiry.empty() && !expiry.starts_with("0001-01-01")) {
    auto t = duration::ParseRFC3339(expiry);
    if (!t) return std::unexpected(t.error());
    out.token.expiry = *t;
  }
  // The token reads like a fresh token response again.
  out.token.extra = json{{"id_token", out.token_extra_id_token}};
  return out;
}

errors::Status ClientApp::SetValueInEncryptedCache(const context::Context&, const std::string& key,
                                                   std::string_view value,
                                                   std::chrono::nanoseconds expiration) const {
  auto sealed = crypto::Encrypt(value, encryption_key_);
  if (!sealed) return std::unexpected(sealed.error());
  const codec::Bytes bytes(std::move(*sealed));
  return client_cache_->Set(
      cache::Item{.key = key, .object = bytes, .opts = {.expiration = expiration}});
}

// An error means that the cache or the decryption failed; an empty optional means that the key is
// not there, which GetUpdatedOidcTokenFromCache passes on as an ordinary outcome.
Result<std::optional<std::string>> ClientApp::GetValueFromEncryptedCache(
    const context::Context&, const std::string& key) const {
  codec::Bytes sealed;
  if (auto st = client_cache_->Get(key, &sealed); !st) {
    if (errors::Is(st.error(), cache::ErrKeyMissing())) return std::optional<std::string>();
    return std::unexpected(errors::Wrap(st.error(), "failed to get encrypted value from cache"));
  }
  auto plain = crypto::Decrypt(sealed, encryption_key_);
  if (!plain)
    return std::unexpected(errors::Wrap(plain.error(), "failed to decrypt value from cache"));
  return std::optional<std::string>(std::move(*plain));
}

// Returns the token of one login, renewed when it is close to its expiry, and writes a renewed one
// back under the same key. The redirect URL saved with the login selects the configuration for the
// renewal.
Result<std::optional<Token>> ClientApp::GetUpdatedOidcTokenFromCache(
    const context::Context& ctx, const std::string& subject, const std::string& session_id) {
  const std::string key = FormatOidcTokenCacheKey(subject, session_id);
  auto cached = GetValueFromEncryptedCache(ctx, key);
  if (!cached) return std::unexpected(cached.error());
  if (!*cached) return std::optional<Token>();
  auto record = GetOidcTokenCacheFromJSON(**cached);
  if (!record) {
    return std::unexpected(errors::Wrap(record.error(), "failed to unmarshal cached oidc token"));
  }
  auto config = GetOauth2ConfigForRedirectURI(record->redirect_url);
  if (!config) {
    return std::unexpected(
        errors::Wrap(config.error(), "failed to get token source from cached oidc token"));
  }
  // The cached token while it is further from its expiry than the margin, else a new one.
  const auto margin = refresh_token_threshold_.count() > 0
                          ? refresh_token_threshold_
                          : std::chrono::nanoseconds(kDefaultExpiryDelta);
  Token token = record->token;
  // Without a configured threshold the margin is 10 seconds: a token with 8 seconds left is
  // renewed, one with 5 minutes left is kept. A threshold of 10 minutes renews both.
  if (!token.Valid(Clock::now(), margin)) {
    if (token.refresh_token.empty()) {
      return std::unexpected(errors::Error(
          "failed to refresh token from source: oauth2: token expired and refresh token is not "
          "set"));
    }
    auto fresh = RefreshToken(ctx, *client_, *config, token.refresh_token);
    if (!fresh) {
      return std::unexpected(errors::Wrap(fresh.error(), "failed to refresh token from source"));
    }
    // A provider that does not rotate refresh tokens answers without one.
    if (fresh->refresh_token.empty()) fresh->refresh_token = token.refresh_token;
    token = std::move(*fresh);
  }
  // A different access token shows that a refresh took place; an unchanged one needs no write. The
  // redirect URL is carried over for the next refresh.
  if (token.access_token != record->token.access_token) {
    const std::string text = OidcTokenCacheToJSON(NewOidcTokenCache(record->redirect_url, token));
    // The entry lives as long as the access token. For a token without expiry, Until would count
    // from the 1970 epoch and give a large negative duration, so 0 is passed instead.
    const auto expiration =
        token.expiry == Clock::time_point{} ? std::chrono::nanoseconds(0) : Until(token.expiry);
    if (auto st = SetValueInEncryptedCache(ctx, key, text, expiration); !st) {
      return std::unexpected(st.error());
    }
  }
  return std::optional<Token>(std::move(token));
}

// Returns an ID token once `claims` have less than `threshold` left, else an empty string. With a
// threshold of 5 minutes, claims valid for 10 more return without a cache access; with 2 minutes
// left, the token cached for their "sub" and "sid" is fetched. That token is judged by its own
// margin, so it can come back unrefreshed.
Result<std::string> ClientApp::CheckAndRefreshToken(const context::Context& ctx, const json& claims,
                                                    std::chrono::nanoseconds threshold) {
  if (GetTokenExpiration(claims) >= threshold) return std::string();
  auto token = GetUpdatedOidcTokenFromCache(ctx, jwt::StringField(claims, "sub"),
                                            jwt::StringField(claims, "sid"));
  if (!token) {
    log::Errorf("Failed to get token from cache: %v", token.error());
    return std::unexpected(token.error());
  }
  if (!*token) return std::string();
  // A cached token has its ID token here because GetOidcTokenCacheFromJSON puts it back into
  // `extra`. A refresh answer without one falls through to the error.
  if (const json* id = jsonread::Find((*token)->extra, "id_token"); id && id->is_string()) {
    return id->get<std::string>();
  }
  return errors::Fail("empty id_token");
}

// Returns a copy of `claims` whose "groups" come from the user-info endpoint. Claims issued by
// `own_issuer`, a disabled feature or an empty path give the copy unchanged and make no request.
Result<json> ClientApp::SetGroupsFromUserInfo(const context::Context& ctx, const json& claims,
                                              std::string_view own_issuer) {
  json out = claims.is_object() ? claims : json::object();
  if (jwt::StringField(out, "iss") == own_issuer || !user_info_groups_enabled_ ||
      user_info_path_.empty()) {
    return out;
  }
  UserInfoResult info = GetUserInfo(ctx, out, issuer_url_, user_info_path_);
  // Tested before the plain error, because a 401 sets `unauthorized` without an `err`, while a
  // missing access token sets both.
  if (info.unauthorized) {
    if (info.err)
      return std::unexpected(errors::Wrap(*info.err, "error while quering userinfo endpoint"));
    return errors::Fail("error while quering userinfo endpoint");
  }
  if (info.err)
    return std::unexpected(errors::Wrap(*info.err, "error fetching user info endpoint"));
  // Answer and token must name the same subject, or one user would receive another's groups. Two
  // missing subjects count as equal; a subject missing on one side only is a mismatch.
  const json* info_sub = jsonread::Find(info.claims, "sub");
  const json* claims_sub = jsonread::Find(out, "sub");
  const bool same = (info_sub == nullptr && claims_sub == nullptr) ||
                    (info_sub != nullptr && claims_sub != nullptr && *info_sub == *claims_sub);
  if (!same) {
    return errors::Fail(
        "subject of claims from user info endpoint didn't match subject of idToken, see {}",
        kUserInfoSpecification);
  }
  // The answer overrides groups the token already carried: without "groups" in it, the result is
  // null and not the old value.
  const json* groups = jsonread::Find(info.claims, "groups");
  out["groups"] = groups != nullptr ? *groups : json(nullptr);
  return out;
}

// Tries the cached answer first, then asks the endpoint with the subject's cached access token and
// caches the reply. With no access token to send, it reports `unauthorized` before using the
// network.
UserInfoResult ClientApp::GetUserInfo(const context::Context&, const json& claims,
                                      const std::string& issuer_url,
                                      const std::string& user_info_path) {
  UserInfoResult out;
  const std::string sub = jwt::StringField(claims, "sub");
  const std::string key = FormatUserInfoResponseCacheKey(sub);

  codec::Bytes sealed;
  // An unusable entry leads on to a new request, not to an error: a failed read silently, a failed
  // decryption or parse with a log line. The new answer then overwrites it.
  if (client_cache_->Get(key, &sealed)) {
    if (auto plain = crypto::Decrypt(sealed, encryption_key_); !plain) {
      log::Errorf("decrypting the cached claims failed (sub=%s): %s", sub, plain.error());
    } else if (auto cached = jsonread::Parse(*plain); !cached || !cached->is_object()) {
      log::Errorf("cannot unmarshal cached claims structure: %s",
                  cached ? std::string("not a JSON object") : cached.error().message());
    } else {
      out.claims = std::move(*cached);
      return out;
    }
  }

  auto access_token =
      GetValueFromEncryptedCache(context::Background(), FormatAccessTokenCacheKey(sub));
  if (!access_token) {
    out.unauthorized = true;
    out.err = gofmt::Errorf("could not read accessToken from cache for %s: %w", sub,
                            access_token.error());
    return out;
  }
  if (!*access_token) {
    out.unauthorized = true;
    out.err = errors::Error(gofmt::Sprintf("no accessToken for %s", sub));
    return out;
  }

  // A context of its own, which the caller's cancellation does not reach, with a time limit:
  // an endpoint that never answers must not hold up the request that asked.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), user_info_timeout_);
  http::Request req{.method = "GET", .url = issuer_url + user_info_path, .ctx = ctx};
  req.header["Authorization"] = {"Bearer " + **access_token};
  auto resp = client_->RoundTrip(req);
  cancel();
  if (!resp) {
    out.err = gofmt::Errorf("failed to query userinfo endpoint of IDP: %w", resp.error());
    return out;
  }
  if (resp->status == 401) {
    out.unauthorized = true;
    return out;
  }
  // A JWT answer is verified like an ID token, audience rules included. Both branches leave a JSON
  // object in `out.claims`, as the expiry calculation and the subject check expect.
  if (http::HeaderGet(resp->header, "Content-Type") == "application/jwt") {
    auto verified = provider_->Verify(context::Background(), resp->body, settings_);
    if (!verified) {
      out.err = gofmt::Errorf("user info response in jwt format not valid: %w", verified.error());
      return out;
    }
    if (!verified->claims.is_object()) {
      out.err = errors::Error("cannot get claims from userinfo jwt: not a JSON object");
      return out;
    }
    out.claims = std::move(verified->claims);
  } else {
    auto decoded = jsonread::Parse(resp->body);
    if (!decoded || !decoded->is_object()) {
      out.err =
          gofmt::Errorf("failed to decode response body to struct: %w",
                        decoded ? errors::Error("the body is not a JSON object") : decoded.error());
      return out;
    }
    out.claims = std::move(*decoded);
  }

  // Chooses how long the answer stays cached. With 5 minutes configured, an answer that expires in
  // 1 hour is kept for 5 minutes and one that expires in 2 minutes for 2. With 0 configured, the
  // answer's own remaining time counts.
  const auto configured = user_info_cache_expiration_;
  const auto own = GetTokenExpiration(out.claims);
  std::chrono::nanoseconds expiration;
  if (configured.count() != 0 && own > configured) {
    expiration = configured;
  } else if (own.count() >= 0) {
    expiration = own;
  } else {
    // Reached when the answer's "exp" has passed or is missing, both negative from
    // GetTokenExpiration. The remaining time of the caller's claims is then used, whatever is
    // configured.
    expiration = GetTokenExpiration(claims);
  }
  auto sealed_answer = crypto::Encrypt(out.claims.dump(), encryption_key_);
  // From here on a failure sets `err` although `out.claims` is already filled;
  // SetGroupsFromUserInfo looks at `err` first and does not use the claims.
  if (!sealed_answer) {
    out.err = gofmt::Errorf("could not encrypt user info response: %w", sealed_answer.error());
    return out;
  }
  const codec::Bytes bytes(std::move(*sealed_answer));
  if (auto st = client_cache_->Set(
          cache::Item{.key = key, .object = bytes, .opts = {.expiration = expiration}});
      !st) {
    out.err = gofmt::Errorf("could not put item to cache: %w", st.error());
    return out;
  }
  return out;
}

}  // namespace vuvedu::oidc
