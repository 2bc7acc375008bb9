// A fake OpenID Connect provider on loopback for tests: a discovery document, a JWKS with a
// key made when the provider starts (RSA, or an EC key for "ES256"; RotateKey replaces it), a
// token endpoint that redeems codes (checking the PKCE verifier when a challenge was sent) and
// refresh tokens (rotating them) for new signed ID tokens, and a user-info endpoint that
// answers JSON or a signed "application/jwt", and 401 for an access token it did not issue.
// Its authorisation endpoint signs "alice" in at once: the code flow redirects to redirect_uri
// with a one-time code, the implicit flow with an ID token in the fragment.
//
//   fakeoidc::Provider idp;
//   ASSERT_TRUE(idp.Start());
//   std::string rt = idp.AddRefreshToken("alice");
//   std::string expired = idp.IssueIDToken("alice", -std::chrono::hours(1));
//   idp.SetUserInfo("alice", {{"sub", "alice"}, {"groups", {"devs"}}});
//   // ... the client redeems rt at idp.issuer() + "/token"
//   EXPECT_EQ(idp.refreshes(), 1);
//
// The issuer may be set to another URL (SetIssuer), for a provider reached through a proxy: the
// endpoints are then served under that URL's path.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test/loopback/server.h"
#include "util/errors/errors.h"

namespace vuvedu::fakeoidc {

// How the provider behaves, fixed when it is made.
struct Behaviour {
  // Offer response type "code" in the discovery document (else only "id_token").
  bool code_flow = true;
  // What the token endpoint's answer to a code carries.
  bool refresh_token = true;
  bool id_token = true;
  // "RS256" or "ES256".
  std::string signing_alg = "RS256";
  // A refresh answers a new access token (else the one it answered before).
  bool rotate_access_token = true;
  // The user-info endpoint answers a signed token ("application/jwt") instead of JSON.
  bool userinfo_jwt = false;
  // Seconds the tokens it answers are valid.
  int token_lifetime_seconds = 3600;
};

class Provider {
 public:
  Provider();
  explicit Provider(Behaviour behaviour);
  ~Provider();

  errors::Status Start();
  // "http://127.0.0.1:<port>" unless set otherwise.
  std::string issuer() const;
  // "127.0.0.1:<port>".
  std::string address() const;
  // Names another issuer (and serves under its path).
  void SetIssuer(std::string issuer);

  // An ID token for `subject` that expires `valid_for` from now (negative: already expired),
  // with the audience `audience`, and `extra` claims merged in.
  std::string IssueIDToken(const std::string& subject, std::chrono::seconds valid_for,
                           const std::string& nonce = "",
                           const std::string& audience = "vorn-cd-cli",
                           const nlohmann::json& extra = nlohmann::json::object()) const;
  // Signs `claims` as they are, with the current key.
  std::string Sign(const nlohmann::json& claims) const;
  // A new refresh token the token endpoint accepts once, for `subject`.
  std::string AddRefreshToken(const std::string& subject);
  // A new access token the user-info endpoint accepts, for `subject`.
  std::string AddAccessToken(const std::string& subject);
  // The user-info endpoint's claims for `subject` (default: "sub", "email" and the groups
  // ["userinfo-group"]).
  void SetUserInfo(const std::string& subject, nlohmann::json claims);
  // The user-info endpoint waits this long before it answers (or until the provider stops).
  void SetUserInfoDelay(std::chrono::milliseconds delay);
  // Forgets every access token: the user-info endpoint answers 401.
  void RevokeAccessTokens();
  // Discovery answers 500 while set.
  void SetDiscoveryFailing(bool failing);
  // A new signing key with a new key id; the key set names only the new key.
  void RotateKey();

  // Successful refreshes so far.
  int refreshes() const;
  // Discovery documents and key sets served.
  int discoveries() const;
  int key_set_requests() const;
  int userinfo_requests() const;
  // The client IDs the token endpoint was given (form field or basic authentication).
  std::vector<std::string> client_ids() const;
  // The last ID token issued by the token or authorisation endpoint.
  std::string last_id_token() const;
  // The query of the last authorisation request, and the form of the last token request.
  std::map<std::string, std::string> last_auth_request() const;
  std::map<std::string, std::string> last_token_request() const;

 private:
  void Serve(const loopback::Request& req, loopback::Conn& conn);
  void ServeToken(const loopback::Request& req, loopback::Conn& conn);
  void ServeUserInfo(const loopback::Request& req, loopback::Conn& conn);
  // The token endpoint's answer for `subject` (a new access token, an ID token for `client`).
  nlohmann::json TokenAnswer(const std::string& subject, const std::string& client,
                             std::string access_token, const std::string& refresh_token);
  std::string Audience(const std::string& client) const;

  struct Key;
  Behaviour behaviour_;
  mutable std::mutex mu_;
  std::shared_ptr<Key> key_;  // guarded by mu_
  int key_generation_ = 0;
  loopback::Server server_;
  std::string issuer_;                                 // empty: the server's own address
  std::map<std::string, std::string> refresh_tokens_;  // token -> subject
  std::map<std::string, std::string> access_tokens_;   // token -> subject
  std::map<std::string, std::string> last_access_;     // subject -> last access token
  struct Code {
    std::string challenge;
    std::string redirect_uri;
    std::string client_id;
  };
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> last_auth_;
  std::map<std::string, std::string> last_token_;
  std::map<std::string, nlohmann::json> userinfo_;
  std::chrono::milliseconds userinfo_delay_{0};
  bool discovery_failing_ = false;
  int next_ = 0;
  int refreshes_ = 0;
  int discoveries_ = 0;
  int key_set_requests_ = 0;
  int userinfo_requests_ = 0;
  std::vector<std::string> client_ids_;
  std::string last_id_token_;
};

}  // namespace vuvedu::fakeoidc
