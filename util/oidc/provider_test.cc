/*
 * Runs the provider over HTTP against a fake identity provider that can fail, rotate its key and
 * count the requests it receives. Those counters and the captured log show when a discovery was
 * made, kept or replaced, which the returned values alone do not reveal. Each test starts its own
 * fake and builds its own provider, so no stored discovery carries over from one test to the next.
 */
#include "util/oidc/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test/env/log_capture.h"
#include "util/oidc/test_fixture.h"

namespace vuvedu::oidc {
namespace {

using ::testing::HasSubstr;
using testing::OIDCSettings;

// The returned provider has nothing stored yet, so the first call on it that needs the discovery
// document makes a request.
std::shared_ptr<Provider> For(const fakeoidc::Provider& idp) {
  return NewOIDCProvider(idp.issuer(), std::make_shared<http::CurlTransport>());
}

TEST(OIDCProvider, DiscoversOnFirstUseAndAgainAfterAFailure) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  auto provider = For(idp);
  EXPECT_EQ(idp.discoveries(), 0);  // nothing before the first use
  idp.SetDiscoveryFailing(true);
  auto down = provider->Endpoint();
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().message(), HasSubstr("failed to query provider \"" + idp.issuer()));
  idp.SetDiscoveryFailing(false);
  auto endpoint = provider->Endpoint();
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message();
  EXPECT_EQ(endpoint->token_url, idp.issuer() + "/token");
  ASSERT_TRUE(provider->ParseConfig().has_value());
  // One failed attempt and one successful one make 2; ParseConfig is answered from the stored
  // discovery and adds none.
  EXPECT_EQ(idp.discoveries(), 2);  // kept once it succeeded
}

TEST(OIDCProvider, AudiencesAndTheNoAudienceRule) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  // Has Dex connectors but no OIDC configuration, so the audiences it allows have to come from the
  // Dex side.
  settings::VuveDUSettings dex_only;
  dex_only.url = "https://cd.example.com";
  dex_only.dex_config = "connectors: []";
  struct Case {
    std::string name;
    settings::VuveDUSettings settings;
    nlohmann::json aud;  // null: no "aud" claim
    std::string error;   // empty: verified
  };
  // `error` is matched as a part of the message. Where "api" is the only allowed audience, the
  // text names it; where several are tried, the prefix is enough.
  const std::vector<Case> cases = {
      {"client id", OIDCSettings(idp.issuer()), "vorn-cd", ""},
      {"CLI client id, second allowed audience", OIDCSettings(idp.issuer()), "vorn-cd-cli", ""},
      {"list holding the CLI client under Dex", dex_only, {"other", "vorn-cd-cli"}, ""},
      {"configured audiences replace the client ids",
       OIDCSettings(idp.issuer(), "allowedAudiences: [api]"), "vorn-cd",
       "token verification failed for all audiences: error for aud \"api\""},
      {"no allowed audience matches", OIDCSettings(idp.issuer()), "x",
       "token verification failed for all audiences: "},
      {"no audience claim", OIDCSettings(idp.issuer()), nullptr, "no client id"},
      {"no audience claim, check skipped",
       OIDCSettings(idp.issuer(), "skipAudienceCheckWhenTokenHasNoAudience: true"), nullptr, ""},
      {"audience claim, nothing allowed", settings::VuveDUSettings{}, "vorn-cd",
       "token has an audience claim, but no allowed audiences are configured"},
  };
  // One provider serves all cases, because the audience rules arrive with the settings of each
  // Verify call and are not stored in it.
  auto provider = For(idp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expiry is the start of the year 2100 in UTC, so no case fails for its age.
    nlohmann::json claims = {{"iss", idp.issuer()}, {"sub", "alice"}, {"exp", 4102444800}};
    // Leaves the claim out altogether; a null value would still be an "aud" entry in the token.
    if (!c.aud.is_null()) claims["aud"] = c.aud;
    auto verified = provider->Verify(context::Background(), idp.Sign(claims), c.settings);
    if (c.error.empty()) {
      EXPECT_TRUE(verified.has_value()) << verified.error().message();
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_THAT(verified.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(OIDCProvider, ExpiryOnTheFirstAudienceStaysRecognisable) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  auto provider = For(idp);
  // The token expired five minutes ago and names "vorn-cd", the first audience tried, so the
  // expiry is the first error Verify sees and is passed on wrapped.
  auto first = provider->Verify(context::Background(),
                                idp.IssueIDToken("alice", -std::chrono::minutes(5), "", "vorn-cd"),
                                OIDCSettings(idp.issuer()));
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(errors::Is(first.error(), ErrTokenExpired()));
  EXPECT_THAT(first.error().message(), HasSubstr("failed to verify provider token: "));
  // Found after the first audience failed, it reads as an audience failure.
  auto second = provider->Verify(
      context::Background(), idp.IssueIDToken("alice", -std::chrono::minutes(5), "", "vorn-cd-cli"),
      OIDCSettings(idp.issuer()));
  ASSERT_FALSE(second.has_value());
  EXPECT_FALSE(errors::Is(second.error(), ErrTokenExpired()));
  // "vorn-cd" mismatches and is recorded, then "vorn-cd-cli" matches and reports the expiry, which
  // ends the loop. Only the recorded mismatch reaches the message.
  EXPECT_THAT(second.error().message(), HasSubstr("error for aud \"vorn-cd\""));
}

TEST(OIDCProvider, RotatedKeysAreFoundByDiscoveringAgain) {
  testenv::LogCapture logs;
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  auto provider = For(idp);
  const auto settings = OIDCSettings(idp.issuer());
  ASSERT_TRUE(provider->Verify(context::Background(),
                               idp.IssueIDToken("alice", std::chrono::hours(1), "", "vorn-cd"),
                               settings));
  ASSERT_TRUE(provider->Verify(context::Background(),
                               idp.IssueIDToken("bob", std::chrono::hours(1), "", "vorn-cd"),
                               settings));
  EXPECT_EQ(idp.discoveries(), 1);
  EXPECT_EQ(idp.key_set_requests(), 1);  // the keys are kept between verifications

  // The stored key set no longer matches new tokens, so the next check fails on the signature and
  // leads to a second discovery.
  idp.RotateKey();
  auto rotated =
      provider->Verify(context::Background(),
                       idp.IssueIDToken("alice", std::chrono::hours(1), "", "vorn-cd"), settings);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  EXPECT_EQ(idp.discoveries(), 2);
  EXPECT_EQ(logs.Count("New OIDC settings detected"), 1u);
  // The fresh discovery is kept: the next token needs no further request.
  ASSERT_TRUE(provider->Verify(context::Background(),
                               idp.IssueIDToken("carol", std::chrono::hours(1), "", "vorn-cd"),
                               settings));
  EXPECT_EQ(idp.discoveries(), 2);

  // A token that no key verifies, even after discovering again, keeps the stored discovery.
  fakeoidc::Provider stranger;
  auto forged = provider->Verify(
      context::Background(), stranger.IssueIDToken("alice", std::chrono::hours(1), "", "vorn-cd"),
      settings);
  ASSERT_FALSE(forged.has_value());
  EXPECT_THAT(forged.error().message(), HasSubstr("failed to verify signature"));
  // The count of this log line is the steady measure here: discoveries rise with each audience
  // tried for the forged token, but the line is written only when a stored discovery is replaced.
  EXPECT_EQ(logs.Count("New OIDC settings detected"), 1u);
}

TEST(OIDCProvider, ConcurrentCallersShareOneProvider) {
  testenv::LogCapture logs;
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  auto provider = For(idp);
  const auto settings = OIDCSettings(idp.issuer());
  auto verify_all = [&] {
    std::vector<std::thread> threads;
    // The threads only count successes and the assertion is made afterwards on the main thread;
    // the counter is atomic because all eight add to it.
    std::atomic<int> verified{0};
    for (int t = 0; t < 8; ++t) {
      // `t` is captured by value, since the loop changes it while the threads are running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          auto token =
              idp.IssueIDToken("user" + std::to_string(t), std::chrono::hours(1), "", "vorn-cd");
          if (provider->Verify(context::Background(), token, settings)) ++verified;
        }
      });
    }
    // Joining first makes the count final and keeps `verified` alive for as long as a thread uses
    // it.
    for (auto& t : threads) t.join();
    return verified.load();
  };
  // 8 threads with 3 tokens each give 24, so a single failed verification shows.
  EXPECT_EQ(verify_all(), 24);  // first uses at once
  idp.RotateKey();
  EXPECT_EQ(verify_all(), 24);  // rediscoveries at once
  // At least one, not exactly one: several threads can fail on the old key together, and each then
  // stores its own new discovery and logs it.
  EXPECT_GE(logs.Count("New OIDC settings detected"), 1u);
}

}  // namespace
}  // namespace vuvedu::oidc
