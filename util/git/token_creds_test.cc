/*
 * Runs the Google and Azure credentials against a token service faked on loopback and checks
 * results, error texts and request counts. The fixture installs a test certificate authority's
 * transport as the default and starts the service; each test then builds credentials and calls
 * Environ or GetUserInfo. The service numbers its tokens, so a repeated number or an unchanged
 * request count shows that a cache answered. A RecordingStore shows which pairs reached the store
 * and which entries Close removed. Because the caches outlive a test, the Azure steps depend on
 * their order.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/oauth2/oauth2.h"
#include "test/env/scoped_env.h"
#include "test/fakecloud/fakecloud.h"
#include "test/gitserver/gitserver.h"
#include "util/git/creds.h"
#include "util/git/recording_store_test.h"

namespace vuvedu::git {
namespace {

// The token services of the cloud credentials, served over HTTPS on loopback. The token caches
// are process-wide: each test uses keys of its own, and the Azure steps (one scope) run in one
// test.
class CloudCredsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = fakecloud::TestCA::Make();
    ASSERT_TRUE(ca);
    ca_ = *ca;
    // The credentials take no transport of their own, so the default one has to be replaced for
    // their requests to accept the fake service's certificate.
    platform::oauth2::SetDefaultTransport(ca_.Transport());
    // A new key for each test also makes the text from KeyJSON new, so the Google cache, indexed
    // by a digest of that text, holds no source from another test.
    key_ = fakecloud::NewRSAKeyPEM();
    service_ = std::make_unique<fakecloud::TokenService>(
        ca_, fakecloud::TokenService::Options{.google_private_key_pem = key_,
                                              .google_client_email = "sa@proj.iam.example.com",
                                              .azure_client_id = "client-1",
                                              .azure_federated_token = "projected.sa.token"});
    ASSERT_TRUE(service_->Start());
  }

  std::string KeyJSON(bool with_email = true) const {
    // The JSON object keeps its members sorted by name, so repeated calls in one test give
    // identical text and therefore the same cache entry.
    nlohmann::json key = {{"type", "service_account"},
                          {"project_id", "proj"},
                          {"private_key_id", "k1"},
                          {"private_key", key_},
                          {"token_uri", service_->google_token_url()}};
    if (with_email) key["client_email"] = "sa@proj.iam.example.com";
    return key.dump();
  }

  fakecloud::TestCA ca_;
  std::string key_;
  // Declared last and so destroyed first, while ca_ and key_ still exist.
  std::unique_ptr<fakecloud::TokenService> service_;
};

TEST_F(CloudCredsTest, GoogleTokenThroughTheStoreAndSharedTokenSource) {
  auto store = std::make_shared<RecordingStore>();
  auto creds = NewGoogleCloudCreds(KeyJSON(), store);
  auto info = creds->GetUserInfo(context::Background());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "sa@proj.iam.example.com");
  EXPECT_EQ(info->email, "");

  auto environ = creds->Environ();
  ASSERT_TRUE(environ) << environ.error().message();
  // The Google credentials add no variable of their own: the list is exactly what the store
  // returned for its first id.
  EXPECT_EQ(environ->env, std::vector<std::string>{"STORE_ID=id1"});
  EXPECT_EQ(store->added, std::vector<std::string>{"sa@proj.iam.example.com:ya29.1"});
  EXPECT_EQ(service_->GetStats().last_scope, "https://www.googleapis.com/auth/cloud-platform");
  ASSERT_TRUE(environ->closer->Close());
  EXPECT_EQ(store->removed, std::vector<std::string>{"id1"});

  // Another value of the same key uses the first one's token source and its token.
  auto again = NewGoogleCloudCreds(KeyJSON(), std::make_shared<NoopCredsStore>());
  environ = again->Environ();
  ASSERT_TRUE(environ);
  // The no-op store contributes no variables, so the list is empty although a token was obtained.
  EXPECT_TRUE(environ->env.empty());
  EXPECT_EQ(service_->GetStats().google_requests, 1);
}

TEST_F(CloudCredsTest, GoogleKeyWithoutEmailStillFetchesAToken) {
  auto store = std::make_shared<RecordingStore>();
  // The fake checks the issuer: without an e-mail address the request is refused, which shows
  // that it was made.
  auto environ = NewGoogleCloudCreds(KeyJSON(false), store)->Environ();
  ASSERT_FALSE(environ);
  EXPECT_EQ(service_->GetStats().google_requests, 1);
  EXPECT_EQ(environ.error().message().rfind(
                "failed to get access token from creds: failed to get token from Google Cloud "
                "token source: cannot fetch token from https://",
                0),
            0u)
      << environ.error().message();
  EXPECT_NE(environ.error().message().find("400 Bad Request: invalid_grant: Invalid issuer"),
            std::string::npos);
  // The missing address is no error at this point: the name is simply empty, and the failure above
  // came from the token service.
  auto info = NewGoogleCloudCreds(KeyJSON(false), store)->GetUserInfo(context::Background());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "");
}

TEST_F(CloudCredsTest, UnreadableGoogleKeysFailOnUse) {
  // Broken JSON, a key of another type and a key with no type are all refused at construction. The
  // null store does no harm, since Environ fails before reaching it.
  for (std::string key : {std::string("{not json"), std::string(R"({"type":"authorized_user"})"),
                          std::string(R"({"client_email":"x"})")}) {
    SCOPED_TRACE(key);
    auto creds = NewGoogleCloudCreds(key, nullptr);
    auto environ = creds->Environ();
    ASSERT_FALSE(environ);
    EXPECT_EQ(environ.error().message(),
              "failed to get username from creds: credentials for Google Cloud Source "
              "repositories are invalid");
    auto info = creds->GetUserInfo(context::Background());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), environ.error().message());
  }
  EXPECT_EQ(service_->GetStats().google_requests, 0);
}

// Every failed exchange keeps the key, the signed assertion and any token out of the text.
TEST_F(CloudCredsTest, GoogleErrorsHoldNoSecrets) {
  std::string assertion;
  // The reply echoes the signed assertion inside the error description and adds a token, so both
  // would appear in the message if the reply were copied unchanged.
  service_->set_override([&](const loopback::Request& req) -> std::optional<std::string> {
    assertion = loopback::ParseForm(req.body)["assertion"];
    return fakecloud::ErrorResponse(400, R"({"error":"invalid_grant","error_description":"bad )" +
                                             assertion + R"(","access_token":"ya29.leaked"})");
  });
  // The trailing blank is still valid JSON but changes the text, and with it the digest used as
  // cache key.
  auto environ = NewGoogleCloudCreds(KeyJSON() + " ", nullptr)->Environ();
  ASSERT_FALSE(environ);
  // An empty assertion would mean that the override never saw the request, and the searches below
  // would prove nothing.
  ASSERT_FALSE(assertion.empty());
  const std::string& text = environ.error().message();
  EXPECT_EQ(text.find(assertion), std::string::npos) << text;
  EXPECT_EQ(text.find("ya29.leaked"), std::string::npos) << text;
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
  // The rest of the description survives: only the assertion is replaced by asterisks.
  EXPECT_NE(text.find("bad ******"), std::string::npos) << text;
}

TEST_F(CloudCredsTest, AzureTokensCachedUntilFiveMinutesBeforeExpiry) {
  ForgetAzureTokens();  // an earlier run's token would still be kept
  auto dir = testgit::ScratchDir::Make();
  ASSERT_TRUE(dir);
  std::string token_file = (*dir)->path() + "/token";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a provider reads it.
  std::ofstream(token_file) << "projected.sa.token";

  {
    // No identity in the environment: the provider's creation error, every time.
    testenv::ScopedEnv tenant("AZURE_TENANT_ID", nullptr);
    // Creating the provider without an identity does not fail here; the error arrives when Environ
    // asks for a token.
    auto creds = NewAzureWorkloadIdentityCreds(
        nullptr, workloadidentity::NewWorkloadIdentityTokenProvider());
    auto environ = creds->Environ();
    ASSERT_FALSE(environ);
    EXPECT_EQ(environ.error().message().rfind(
                  "failed to get Azure access token: no Azure workload identity is configured", 0),
              0u);
    auto info = creds->GetUserInfo(context::Background());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "00000000-0000-0000-0000-000000000000");
  }

  // These are set before the next provider is created and stay in force until the test ends.
  testenv::ScopedEnv tenant("AZURE_TENANT_ID", "tenant-1");
  testenv::ScopedEnv client("AZURE_CLIENT_ID", "client-1");
  testenv::ScopedEnv file("AZURE_FEDERATED_TOKEN_FILE", token_file);
  testenv::ScopedEnv authority("AZURE_AUTHORITY_HOST", service_->authority_host());
  auto creds = NewAzureWorkloadIdentityCreds(std::make_shared<NoopCredsStore>(),
                                             workloadidentity::NewWorkloadIdentityTokenProvider());

  // Four minutes left: used, not kept.
  service_->set_expires_in(240);
  // The loop counter doubles as the expected token number: eyAzure.1, then eyAzure.2, because each
  // call has to ask the service again.
  for (int i = 1; i <= 2; ++i) {
    auto environ = creds->Environ();
    ASSERT_TRUE(environ) << environ.error().message();
    EXPECT_EQ(environ->env, std::vector<std::string>{
                                "VUVEDU_GIT_BEARER_AUTH_HEADER=Authorization: Bearer eyAzure." +
                                std::to_string(i)});
  }
  EXPECT_EQ(service_->GetStats().azure_requests, 2);
  EXPECT_EQ(service_->GetStats().last_scope, "499b84ac-1321-427f-aa17-267ca6975798/.default");

  // An hour left: kept, for every credentials value of the process.
  service_->set_expires_in(3600);
  auto store = std::make_shared<RecordingStore>();
  auto other =
      NewAzureWorkloadIdentityCreds(store, workloadidentity::NewWorkloadIdentityTokenProvider());
  // Only the first pass makes a request, the third in all. Both passes carry eyAzure.3, yet each
  // adds its own store entry, id1 and then id2.
  for (int i = 0; i < 2; ++i) {
    auto environ = other->Environ();
    ASSERT_TRUE(environ);
    EXPECT_EQ(environ->env, (std::vector<std::string>{
                                "STORE_ID=id" + std::to_string(i + 1),
                                "VUVEDU_GIT_BEARER_AUTH_HEADER=Authorization: Bearer eyAzure.3"}));
    ASSERT_TRUE(environ->closer->Close());
  }
  EXPECT_EQ(service_->GetStats().azure_requests, 3);
  // The leading colon is the empty user name in front of RecordingStore's separator.
  EXPECT_EQ(store->added, (std::vector<std::string>{":eyAzure.3", ":eyAzure.3"}));
  // The earlier value has a provider of its own, but the shared cache answers, so the count stays
  // at 3.
  ASSERT_TRUE(creds->Environ());
  EXPECT_EQ(service_->GetStats().azure_requests, 3);
}

}  // namespace
}  // namespace vuvedu::git
