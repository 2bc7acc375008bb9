// A fake OpenID Connect provider on loopback for tests: a discovery document, a JWKS with an
// RSA key made when the provider starts, and a token endpoint that redeems refresh tokens
// (rotating them) for new RS256-signed ID tokens. Its authorisation endpoint signs "alice" in
// at once: the code flow redirects to redirect_uri with a one-time code (redeemed with the PKCE
// verifier when a challenge was sent), the implicit flow with an ID token in the fragment.
//
//   fakeoidc::Provider idp;
//   ASSERT_TRUE(idp.Start());
//   std::string rt = idp.AddRefreshToken("alice");
//   std::string expired = idp.IssueIDToken("alice", -std::chrono::hours(1));
//   // ... the client redeems rt at idp.issuer() + "/token"
//   EXPECT_EQ(idp.refreshes(), 1);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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
};

class Provider {
 public:
  Provider();
  explicit Provider(Behaviour behaviour);
  ~Provider();

  errors::Status Start();
  // "http://127.0.0.1:<port>".
  std::string issuer() const;

  // An ID token for `subject` that expires `valid_for` from now (negative: already expired).
  std::string IssueIDToken(const std::string& subject, std::chrono::seconds valid_for,
                           const std::string& nonce = "") const;
  // A new refresh token the token endpoint accepts once, for `subject`.
  std::string AddRefreshToken(const std::string& subject);

  // Successful refreshes so far.
  int refreshes() const;
  // The client IDs the token endpoint was given (form field or basic authentication).
  std::vector<std::string> client_ids() const;
  // The last ID token issued by the token or authorisation endpoint.
  std::string last_id_token() const;
  // The query of the last authorisation request.
  std::map<std::string, std::string> last_auth_request() const;

 private:
  void Serve(const loopback::Request& req, loopback::Conn& conn);

  struct Key;
  std::unique_ptr<Key> key_;
  loopback::Server server_;
  mutable std::mutex mu_;
  Behaviour behaviour_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> subject
  struct Code {
    std::string challenge;
    std::string redirect_uri;
  };
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> last_auth_;
  int next_ = 0;
  int refreshes_ = 0;
  std::vector<std::string> client_ids_;
  std::string last_id_token_;
};

}  // namespace vuvedu::fakeoidc
