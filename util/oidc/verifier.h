// Checking an ID token that an OpenID Connect provider signed: the signature against the
// provider's published keys (a JSON Web Key Set), then issuer, audience and expiry.
//
//   auto keys = oidc::KeySet::Parse(jwks_body);        // RSA and EC keys; others skipped
//   auto token = oidc::VerifyIDToken(raw, *keys, {.issuer = "https://idp.example.com",
//                                                  .client_id = "vorn-cd"});
//   if (!token && errors::Is(token.error(), oidc::ErrTokenExpired())) ...  // log in again
//   token->subject;  token->claims;                     // the verified claims
//
// Signatures: RS256/384/512 (RSA PKCS #1 v1.5), PS256/384/512 (RSA-PSS) and ES256/384/512
// (ECDSA over P-256, P-384, P-521), through OpenSSL. Every signature failure says "failed to
// verify signature", which the provider takes as a sign that its keys may have rotated.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::oidc {

// The error of a token whose "exp" has passed (compare with errors::Is).
const errors::Error& ErrTokenExpired();

// What a verified token says.
struct IDToken {
  std::string issuer;
  std::vector<std::string> audience;
  std::string subject;
  std::chrono::system_clock::time_point expiry{};
  std::chrono::system_clock::time_point issued_at{};
  std::string nonce;
  std::string access_token_hash;  // "at_hash"
  // Every claim of the payload.
  nlohmann::json claims;
};

struct VerifyOptions {
  // The issuer the token must name in "iss".
  std::string issuer;
  // The token's audience must hold it, unless skip_client_id_check.
  std::string client_id;
  bool skip_client_id_check = false;
  // Algorithms the provider signs with; empty: RS256 alone.
  std::vector<std::string> algorithms;
  // The time the expiry is checked against; the current time when unset.
  std::chrono::system_clock::time_point now{};
};

class KeySet;

// Verifies `token` (a compact JWS) against `keys` and `options`: the signature first, then the
// issuer, the audience and the expiry. Errors: "oidc: malformed jwt: %v", "oidc: token is
// signed with %q, which the provider does not sign with", "failed to verify signature: %v",
// "oidc: token is issued by %q, not by %q", "oidc: no client id to check the token's audience
// against", "oidc: token audience %v does not hold %q", and the expiry (ErrTokenExpired).
errors::Result<IDToken> VerifyIDToken(std::string_view token, const KeySet& keys,
                                      const VerifyOptions& options);

// A provider's signing keys. Immutable once parsed; safe to share between threads.
class KeySet {
 public:
  // Reads a JSON Web Key Set ({"keys": [...]}). RSA keys need "n" and "e", EC keys "crv" (P-256,
  // P-384 or P-521), "x" and "y"; keys of other types, or whose "use" is not "sig", are skipped.
  // Errors: "failed to decode keys: %v" for a body that is not a key set, "failed to read key
  // %q: %v" for a key that does not parse.
  static errors::Result<std::shared_ptr<const KeySet>> Parse(std::string_view jwks);
  ~KeySet();
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  // Number of usable keys.
  size_t size() const { return keys_.size(); }

  struct Key;

 private:
  KeySet() = default;
  friend errors::Result<IDToken> VerifyIDToken(std::string_view, const KeySet&,
                                               const VerifyOptions&);
  std::vector<std::unique_ptr<Key>> keys_;
};

}  // namespace vuvedu::oidc
