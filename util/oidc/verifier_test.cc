/*
 * Runs VerifyIDToken and KeySet::Parse against a fake provider started within the test. Keys
 * downloads the provider's published key set over HTTP, and tokens from the same provider are then
 * verified with it, so Start has to come before Keys. Refusals are recognized by a fragment of the
 * error message, and expiry by its error value as well.
 */
#include "util/oidc/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/fakeoidc/provider.h"
#include "util/base64/base64.h"
#include "util/http/http.h"

namespace vuvedu::oidc {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. Callers therefore assert on the returned pointer before they dereference it.
std::shared_ptr<const KeySet> Keys(const fakeoidc::Provider& idp) {
  http::CurlTransport transport;
  http::Request req{.url = idp.issuer() + "/keys"};
  auto resp = transport.RoundTrip(req);
  EXPECT_TRUE(resp.has_value());
  auto keys = KeySet::Parse(resp ? resp->body : "");
  EXPECT_TRUE(keys.has_value()) << keys.error().message();
  return keys ? *keys : nullptr;
}

// The token with its payload replaced, the signature kept.
std::string WithPayload(const std::string& token, const json& claims) {
  // In "h.p.s" the dots are at 1 and 3: "h." is kept, the new payload follows, and ".s" is
  // appended with its dot.
  auto first = token.find('.');
  auto second = token.rfind('.');
  return token.substr(0, first + 1) + base64::EncodeRawURL(claims.dump()) + token.substr(second);
}

TEST(VerifyIDToken, SignaturesAndClaims) {
  // The whole table runs once per algorithm, with a provider and a key set of its own.
  for (const std::string alg : {"RS256", "ES256"}) {
    SCOPED_TRACE(alg);
    fakeoidc::Provider idp({.signing_alg = alg});
    ASSERT_TRUE(idp.Start());
    auto keys = Keys(idp);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 1u);
    const VerifyOptions opts{.issuer = idp.issuer(), .client_id = "vorn-cd", .algorithms = {alg}};
    const std::string good = idp.IssueIDToken("alice", std::chrono::hours(1), "n1", "vorn-cd");

    auto ok = VerifyIDToken(good, *keys, opts);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->subject, "alice");
    EXPECT_EQ(ok->nonce, "n1");
    EXPECT_THAT(ok->audience, ::testing::ElementsAre("vorn-cd"));
    EXPECT_EQ(ok->claims["email"], "alice@example.com");

    struct Case {
      std::string name;
      std::string token;
      VerifyOptions opts;
      std::string error;
      bool expired = false;
    };
    auto claims = *ok;
    // The changed payload also lacks an audience and an expiry, yet the signature error is
    // expected, so a missing claim must not be reported ahead of a bad signature. The expired
    // token is issued with a lifetime of minus one minute.
    const std::vector<Case> cases = {
        {"payload changed", WithPayload(good, {{"iss", idp.issuer()}, {"sub", "mallory"}}), opts,
         "failed to verify signature"},
        {"algorithm the provider does not use",
         good,
         {.issuer = idp.issuer(),
          .client_id = "vorn-cd",
          .algorithms = {alg == "RS256" ? "ES256" : "RS256"}},
         "which the provider does not sign with"},
        {"another issuer",
         good,
         {.issuer = "https://other", .client_id = "vorn-cd", .algorithms = {alg}},
         "not by \"https://other\""},
        {"another audience",
         good,
         {.issuer = idp.issuer(), .client_id = "x", .algorithms = {alg}},
         "does not hold \"x\""},
        {"no client id", good, {.issuer = idp.issuer(), .algorithms = {alg}}, "no client id"},
        {"expired", idp.IssueIDToken("alice", -std::chrono::minutes(1), "", "vorn-cd"), opts,
         "token is expired", true},
        {"key of another provider",
         fakeoidc::Provider({.signing_alg = alg})
             .IssueIDToken("alice", std::chrono::hours(1), "", "vorn-cd"),
         opts, "failed to verify signature"},
        {"not a token", "abc.def", opts, "malformed jwt"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = VerifyIDToken(c.token, *keys, c.opts);
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
      // Checked in both directions: the expired case must carry ErrTokenExpired and the others
      // must not, so a caller can tell expiry from other refusals.
      EXPECT_EQ(errors::Is(r.error(), ErrTokenExpired()), c.expired);
    }
    // The same missing client id is refused in the table above; here the skip flag alone makes it
    // acceptable.
    auto skipped = VerifyIDToken(
        good, *keys, {.issuer = idp.issuer(), .skip_client_id_check = true, .algorithms = {alg}});
    EXPECT_TRUE(skipped.has_value());
  }
}

TEST(VerifyIDToken, UnsignedTokensAreRefused) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  auto keys = Keys(idp);
  ASSERT_TRUE(keys);
  // The trailing dot leaves an empty third part, which gives the token the three-part form of a
  // JWT, so it is refused for its algorithm and not for its shape.
  const std::string none = base64::EncodeRawURL(R"({"alg":"none"})") + "." +
                           base64::EncodeRawURL(json{{"iss", idp.issuer()}, {"sub", "a"}}.dump()) +
                           ".";
  // With no algorithms listed in the options, "none" must still be refused.
  auto r = VerifyIDToken(none, *keys, {.issuer = idp.issuer(), .skip_client_id_check = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("which the provider does not sign with"));
  EXPECT_FALSE(KeySet::Parse(R"({"keys": "x"})").has_value());
  // An RSA key with an empty modulus and exponent fails the whole set, unlike the keys below,
  // which are left out.
  EXPECT_FALSE(
      KeySet::Parse(R"({"keys": [{"kty": "RSA", "kid": "k", "n": "", "e": ""}]})").has_value());
  // Encryption keys and unknown types are skipped.
  auto skipped =
      KeySet::Parse(R"({"keys": [{"kty": "oct", "k": "x"}, {"kty": "RSA", "use": "enc"}]})");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ((*skipped)->size(), 0u);
}

}  // namespace
}  // namespace vuvedu::oidc
