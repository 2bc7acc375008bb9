/*
 * Serves an OpenID Connect provider's endpoints from in-memory maps. The loopback server hands
 * each request to Serve, which strips the issuer's path and routes the rest: /auth stores a
 * one-time code or issues an ID token, ServeToken trades a code or refresh token for a
 * TokenAnswer, and ServeUserInfo looks up the access token. Signed answers go through Sign, which
 * uses the current key. mu_ guards the state that requests and test calls share and is not
 * recursive, so methods that lock it, such as issuer, Sign and AddAccessToken, must be called with
 * it released. behaviour_ stays fixed after construction and is read without the lock.
 */
#include "test/fakeoidc/provider.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <thread>

#include "util/base64/base64.h"

namespace vuvedu::fakeoidc {

using nlohmann::json;

namespace {

// Gives the big-endian bytes of a key parameter. With width 0 the result has no leading zeros,
// which is what a JWK's n and e need: an exponent of 65537 gives the three bytes 01 00 01. OpenSSL
// allocates the number because bn starts as null, so it is freed here.
std::string BigNum(EVP_PKEY* key, const char* name, size_t width = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  size_t size = width != 0 ? width : static_cast<size_t>(BN_num_bytes(bn));
  std::string out(size, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size));
  BN_free(bn);
  return out;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The client id of a token request: the form's, else the user of basic authentication.
std::string ClientID(const loopback::Request& req, std::map<std::string, std::string>& form) {
  // Looking up a missing field adds an empty client_id to the form. ServeToken copies the form
  // after this call, so last_token_request then shows that entry.
  if (!form["client_id"].empty()) return form["client_id"];
  auto it = req.headers.find("authorization");
  if (it == req.headers.end() || !it->second.starts_with("Basic ")) return "";
  auto decoded = base64::Decode(it->second.substr(6));
  if (!decoded) return "";
  // OAuth form-encodes the user name in basic credentials, so it is decoded as the value of a
  // made-up field u: "app:pw" becomes "u=app" and gives "app". The password is not looked at.
  return loopback::ParseForm("u=" + decoded->substr(0, decoded->find(':')))["u"];
}

}  // namespace

struct Provider::Key {
  EVP_PKEY* pkey = nullptr;
  std::string alg;
  std::string kid;
  ~Key() { EVP_PKEY_free(pkey); }

  std::string Sign(std::string_view input) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
    // The first call has no buffer and reports the largest possible size; the second signs and
    // sets the real one. An ECDSA signature in DER varies in length, hence the resize below.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    if (alg != "ES256") return sig;
    // JOSE writes an ECDSA signature as r and s, 32 bytes each.
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    // d2i_ECDSA_SIG moves the pointer it is given past what it parsed, so it gets the local p. It
    // allocates the result, which is freed below.
    ECDSA_SIG* ec = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    std::string raw(64, '\0');
    // Left-padded to 32 bytes, so a short r or s still fills its own half of the output.
    BN_bn2binpad(ECDSA_SIG_get0_r(ec), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(ec), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(ec);
    return raw;
  }

  json JWK() const {
    if (alg == "ES256") {
      // The uncompressed point: 0x04, x, y.
      size_t len = 0;
      EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
      std::string point(len, '\0');
      EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), len, &len);
      // A P-256 point is 65 bytes: x is at offsets 1 to 32 and y at 33 to 64.
      return {{"kty", "EC"},
              {"alg", alg},
              {"use", "sig"},
              {"kid", kid},
              {"crv", "P-256"},
              {"x", base64::EncodeRawURL(point.substr(1, 32))},
              {"y", base64::EncodeRawURL(point.substr(33, 32))}};
    }
    return {{"kty", "RSA"},
            {"alg", alg},
            {"use", "sig"},
            {"kid", kid},
            {"n", base64::EncodeRawURL(BigNum(pkey, OSSL_PKEY_PARAM_RSA_N))},
            {"e", base64::EncodeRawURL(BigNum(pkey, OSSL_PKEY_PARAM_RSA_E))}};
  }
};

Provider::Provider() : Provider(Behaviour{}) {}

Provider::Provider(Behaviour behaviour)
    : behaviour_(std::move(behaviour)),
      server_([this](const loopback::Request& req, loopback::Conn& conn) { Serve(req, conn); }) {
  // Makes the first key here, before Start, because Sign and /keys dereference key_ without a
  // check.
  RotateKey();
}

// Members declared after server_ are destroyed before it, so the server is stopped here, while the
// maps its handler uses still exist.
Provider::~Provider() { server_.Stop(); }

errors::Status Provider::Start() { return server_.Start(); }

std::string Provider::address() const { return server_.address(); }

std::string Provider::issuer() const {
  std::lock_guard lock(mu_);
  return issuer_.empty() ? "http://" + server_.address() : issuer_;
}

void Provider::SetIssuer(std::string issuer) {
  std::lock_guard lock(mu_);
  issuer_ = std::move(issuer);
}

void Provider::RotateKey() {
  auto key = std::make_shared<Key>();
  key->alg = behaviour_.signing_alg;
  // Made before the lock is taken, as RSA generation can be slow and would hold up requests. An
  // algorithm other than "ES256" gets a 2048-bit RSA key.
  key->pkey = key->alg == "ES256" ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  std::lock_guard lock(mu_);
  key->kid = "test-key-" + std::to_string(++key_generation_);
  key_ = std::move(key);
}

std::string Provider::Sign(const json& claims) const {
  // A copied pointer keeps one key for both header and signature, even when RotateKey runs in
  // between, and lets the signing happen outside the lock.
  std::shared_ptr<Key> key;
  {
    std::lock_guard lock(mu_);
    key = key_;
  }
  json header{{"alg", key->alg}, {"kid", key->kid}, {"typ", "JWT"}};
  std::string input =
      base64::EncodeRawURL(header.dump()) + "." + base64::EncodeRawURL(claims.dump());
  return input + "." + base64::EncodeRawURL(key->Sign(input));
}

std::string Provider::IssueIDToken(const std::string& subject, std::chrono::seconds valid_for,
                                   const std::string& nonce, const std::string& audience,
                                   const json& extra) const {
  // One clock reading serves both times, so exp minus iat is exactly valid_for: -1 h gives exp =
  // iat - 3600.
  const int64_t now = Now();
  json claims{{"iss", issuer()},
              {"sub", subject},
              {"aud", audience},
              {"iat", now},
              {"exp", now + valid_for.count()},
              {"email", subject + "@example.com"},
              {"groups", {"id-token-group"}}};
  if (!nonce.empty()) claims["nonce"] = nonce;
  // Merged last, so an extra claim replaces a built-in one of the same name, such as email or exp.
  for (const auto& [k, v] : extra.items()) claims[k] = v;
  return Sign(claims);
}

std::string Provider::AddRefreshToken(const std::string& subject) {
  std::lock_guard lock(mu_);
  // next_ also numbers access tokens and codes, so a number is used once across all three:
  // refresh-1 may be followed by access-2.
  std::string token = "refresh-" + std::to_string(++next_);
  refresh_tokens_[token] = subject;
  return token;
}

std::string Provider::AddAccessToken(const std::string& subject) {
  std::lock_guard lock(mu_);
  std::string token = "access-" + std::to_string(++next_);
  access_tokens_[token] = subject;
  last_access_[subject] = token;
  return token;
}

void Provider::SetUserInfo(const std::string& subject, json claims) {
  std::lock_guard lock(mu_);
  userinfo_[subject] = std::move(claims);
}

void Provider::SetUserInfoDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  userinfo_delay_ = delay;
}

void Provider::RevokeAccessTokens() {
  std::lock_guard lock(mu_);
  access_tokens_.clear();
}

void Provider::SetDiscoveryFailing(bool failing) {
  std::lock_guard lock(mu_);
  discovery_failing_ = failing;
}

int Provider::refreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

int Provider::discoveries() const {
  std::lock_guard lock(mu_);
  return discoveries_;
}

int Provider::key_set_requests() const {
  std::lock_guard lock(mu_);
  return key_set_requests_;
}

int Provider::userinfo_requests() const {
  std::lock_guard lock(mu_);
  return userinfo_requests_;
}

std::vector<std::string> Provider::client_ids() const {
  std::lock_guard lock(mu_);
  return client_ids_;
}

std::string Provider::last_id_token() const {
  std::lock_guard lock(mu_);
  return last_id_token_;
}

std::map<std::string, std::string> Provider::last_auth_request() const {
  std::lock_guard lock(mu_);
  return last_auth_;
}

std::map<std::string, std::string> Provider::last_token_request() const {
  std::lock_guard lock(mu_);
  return last_token_;
}

std::string Provider::Audience(const std::string& client) const {
  return client.empty() ? "vorn-cd-cli" : client;
}

json Provider::TokenAnswer(const std::string& subject, const std::string& client,
                           std::string access_token, const std::string& refresh_token) {
  // An empty access_token asks for a new one. This locks mu_, as does IssueIDToken below, so the
  // caller must not hold it.
  if (access_token.empty()) access_token = AddAccessToken(subject);
  json body{{"access_token", access_token},
            {"token_type", "bearer"},
            {"expires_in", behaviour_.token_lifetime_seconds}};
  if (!refresh_token.empty()) body["refresh_token"] = refresh_token;
  if (behaviour_.id_token) {
    std::string id_token =
        IssueIDToken(subject, std::chrono::seconds(behaviour_.token_lifetime_seconds), "",
                     Audience(client), {{"sid", "session-1"}});
    std::lock_guard lock(mu_);
    last_id_token_ = id_token;
    body["id_token"] = id_token;
  }
  return body;
}

void Provider::Serve(const loopback::Request& req, loopback::Conn& conn) {
  const std::string base = issuer();
  // The path of the issuer, under which every endpoint is served.
  std::string prefix;
  if (auto scheme = base.find("://"); scheme != std::string::npos) {
    auto slash = base.find('/', scheme + 3);
    if (slash != std::string::npos) prefix = base.substr(slash);
  }
  if (!req.target.starts_with(prefix)) {
    conn.Write(loopback::Response(404, "text/plain", "not found"));
    return;
  }
  const std::string target = req.target.substr(prefix.size());
  if (target == "/.well-known/openid-configuration") {
    {
      std::lock_guard lock(mu_);
      ++discoveries_;
      if (discovery_failing_) {
        conn.Write(loopback::Response(500, "text/plain", "down for maintenance"));
        return;
      }
    }
    json doc{{"issuer", base},
             {"authorization_endpoint", base + "/auth"},
             {"token_endpoint", base + "/token"},
             {"device_authorization_endpoint", base + "/device/code"},
             {"userinfo_endpoint", base + "/userinfo"},
             {"jwks_uri", base + "/keys"},
             {"response_types_supported",
              behaviour_.code_flow ? json{"code", "id_token"} : json{"id_token"}},
             {"subject_types_supported", {"public"}},
             {"id_token_signing_alg_values_supported", {behaviour_.signing_alg}},
             {"scopes_supported", {"openid", "profile", "email", "groups", "offline_access"}},
             {"token_endpoint_auth_methods_supported", {"client_secret_post"}}};
    conn.Write(loopback::Response(200, "application/json", doc.dump()));
    return;
  }
  if (target == "/keys") {
    std::shared_ptr<Key> key;
    {
      std::lock_guard lock(mu_);
      ++key_set_requests_;
      key = key_;
    }
    conn.Write(loopback::Response(200, "application/json", json{{"keys", {key->JWK()}}}.dump()));
    return;
  }
  if (target.starts_with("/auth?")) {
    auto query = loopback::ParseForm(target.substr(6));
    std::string redirect = query["redirect_uri"];
    std::string location;
    if (query["response_type"] == "code") {
      std::lock_guard lock(mu_);
      last_auth_ = query;
      std::string code = "code-" + std::to_string(++next_);
      // Kept for ServeToken, which compares the redirect URI and, unless it is empty, the
      // challenge when the code is redeemed.
      codes_[code] = {query["code_challenge"], redirect, query["client_id"]};
      location = redirect + "?code=" + code + "&state=" + query["state"];
    } else {
      std::string id_token = IssueIDToken("alice", std::chrono::hours(1), query["nonce"],
                                          Audience(query["client_id"]));
      std::lock_guard lock(mu_);
      last_auth_ = query;
      last_id_token_ = id_token;
      location = redirect + "#id_token=" + id_token + "&state=" + query["state"];
    }
    conn.Write(loopback::Response(302, "text/plain", "", {"Location: " + location}));
    return;
  }
  if (target == "/token" && req.method == "POST") {
    ServeToken(req, conn);
    return;
  }
  if (target == "/userinfo") {
    ServeUserInfo(req, conn);
    return;
  }
  conn.Write(loopback::Response(404, "text/plain", "not found"));
}

void Provider::ServeToken(const loopback::Request& req, loopback::Conn& conn) {
  auto form = loopback::ParseForm(req.body);
  const std::string client = ClientID(req, form);
  {
    std::lock_guard lock(mu_);
    last_token_ = form;
  }
  if (form["grant_type"] == "authorization_code") {
    {
      std::lock_guard lock(mu_);
      client_ids_.push_back(client);
      auto it = codes_.find(form["code"]);
      bool ok = it != codes_.end() && it->second.redirect_uri == form["redirect_uri"];
      if (ok && !it->second.challenge.empty()) {
        unsigned char digest[32];
        // PKCE's S256 method: the challenge must equal the unpadded base64url text of the
        // verifier's SHA-256, 43 characters for the 32 bytes. A code requested without a challenge
        // skips this.
        EVP_Digest(form["code_verifier"].data(), form["code_verifier"].size(), digest, nullptr,
                   EVP_sha256(), nullptr);
        ok = base64::EncodeRawURL(std::string_view(reinterpret_cast<char*>(digest), 32)) ==
             it->second.challenge;
      }
      if (it != codes_.end()) codes_.erase(it);  // a code is good for one try
      if (!ok) {
        conn.Write(
            loopback::Response(400, "application/json",
                               R"({"error":"invalid_grant","error_description":"Invalid code"})"));
        return;
      }
    }
    // The block that held the lock has ended; AddRefreshToken and TokenAnswer take it again
    // themselves. The subject is fixed because /auth signs in no one but alice.
    const std::string refresh = behaviour_.refresh_token ? AddRefreshToken("alice") : "";
    conn.Write(loopback::Response(200, "application/json",
                                  TokenAnswer("alice", client, "", refresh).dump()));
    return;
  }
  std::string subject;
  std::string next;
  std::string access;
  {
    std::lock_guard lock(mu_);
    client_ids_.push_back(client);
    auto it = refresh_tokens_.find(form["refresh_token"]);
    // Any other grant type lands here too and gets the same error as an unknown or used token.
    if (form["grant_type"] != "refresh_token" || it == refresh_tokens_.end()) {
      conn.Write(loopback::Response(400, "application/json", R"({"error":"invalid_grant"})"));
      return;
    }
    // The subject is copied before the erase destroys the entry. The new token is then written
    // inline, because AddRefreshToken would lock mu_ a second time.
    subject = it->second;
    refresh_tokens_.erase(it);
    next = "refresh-" + std::to_string(++next_);
    refresh_tokens_[next] = subject;
    ++refreshes_;
    // Stays empty when the subject has had no access token, and TokenAnswer then makes one.
    if (!behaviour_.rotate_access_token) access = last_access_[subject];
  }
  conn.Write(loopback::Response(200, "application/json",
                                TokenAnswer(subject, client, access, next).dump()));
}

void Provider::ServeUserInfo(const loopback::Request& req, loopback::Conn& conn) {
  std::string subject;
  json claims;
  std::chrono::milliseconds delay{0};
  {
    // Everything looked up for the answer is copied here, so the delay below runs without the lock
    // and other requests can go on. A revocation or new claims during the wait do not change this
    // answer.
    std::lock_guard lock(mu_);
    ++userinfo_requests_;
    delay = userinfo_delay_;
    auto auth = req.headers.find("authorization");
    std::string token;
    if (auth != req.headers.end() && auth->second.starts_with("Bearer ")) {
      token = auth->second.substr(7);
    }
    auto it = access_tokens_.find(token);
    if (it != access_tokens_.end()) {
      subject = it->second;
      auto info = userinfo_.find(subject);
      claims = info != userinfo_.end() ? info->second
                                       : json{{"sub", subject},
                                              {"email", subject + "@example.com"},
                                              {"groups", {"userinfo-group"}}};
    }
  }
  const auto until = std::chrono::steady_clock::now() + delay;
  // Waiting in 10 ms slices lets a stopping server end the delay early.
  while (std::chrono::steady_clock::now() < until && !conn.Stopping()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (subject.empty()) {
    conn.Write(loopback::Response(401, "application/json", R"({"error":"invalid_token"})"));
    return;
  }
  if (behaviour_.userinfo_jwt) {
    json signed_claims = claims;
    signed_claims["iss"] = issuer();
    // aud and exp are filled in only when absent, so a test can set a wrong audience or a past
    // expiry through SetUserInfo; iss is overwritten either way.
    if (!signed_claims.contains("aud")) signed_claims["aud"] = "vorn-cd";
    if (!signed_claims.contains("exp")) {
      signed_claims["exp"] = Now() + behaviour_.token_lifetime_seconds;
    }
    conn.Write(loopback::Response(200, "application/jwt", Sign(signed_claims)));
    return;
  }
  conn.Write(loopback::Response(200, "application/json", claims.dump()));
}

}  // namespace vuvedu::fakeoidc
