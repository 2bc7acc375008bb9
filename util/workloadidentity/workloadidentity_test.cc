/*
 * Checks the cache lifetime arithmetic, then the token provider against a local identity service.
 * The fixture installs the transport, starts the service and writes the token file; each provider
 * test sets its Azure variables before it creates the provider.
 */
#include "util/workloadidentity/workloadidentity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/oauth2/oauth2.h"
#include "test/env/scoped_env.h"
#include "test/fakecloud/fakecloud.h"
#include "test/gitserver/gitserver.h"

namespace vuvedu::workloadidentity {
namespace {

using namespace std::chrono_literals;

TEST(CalculateCacheExpiryTest, FiveMinutesBeforeExpiry) {
  auto now = std::chrono::system_clock::now();
  auto hour = CalculateCacheExpiryBasedOnTokenExpiry(now + 1h);
  // The function reads the clock after `now` was taken, so the result falls slightly short of 55
  // minutes. The lower bounds leave slack for a slow run.
  EXPECT_LE(hour, 55min);
  EXPECT_GT(hour, 54min);
  EXPECT_LE(CalculateCacheExpiryBasedOnTokenExpiry(now + 5min), 0ns);
  EXPECT_GT(CalculateCacheExpiryBasedOnTokenExpiry(now + 5min), -1min);
  EXPECT_LT(CalculateCacheExpiryBasedOnTokenExpiry(now + 4min), -50s);
}

// The provider against a loopback identity service, reached over HTTPS.
class WorkloadIdentityProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = fakecloud::TestCA::Make();
    ASSERT_TRUE(ca);
    ca_ = *ca;
    // The provider takes no transport of its own, so the test CA's transport is installed as the
    // default before any request is made.
    platform::oauth2::SetDefaultTransport(ca_.Transport());
    service_ = std::make_unique<fakecloud::TokenService>(
        ca_, fakecloud::TokenService::Options{.azure_client_id = "client-1",
                                              .azure_federated_token = "projected.sa.token"});
    ASSERT_TRUE(service_->Start());
    auto dir = testgit::ScratchDir::Make();
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    token_file_ = dir_->path() + "/token";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test uses it.
    std::ofstream(token_file_) << "projected.sa.token\n";
  }

  // Declared before service_, so it is destroyed after the service that was built from it.
  fakecloud::TestCA ca_;
  std::unique_ptr<fakecloud::TokenService> service_;
  std::unique_ptr<testgit::ScratchDir> dir_;
  std::string token_file_;
};

TEST_F(WorkloadIdentityProviderTest, TokenForTheScope) {
  testenv::ScopedEnv tenant("AZURE_TENANT_ID", "tenant-1");
  testenv::ScopedEnv client("AZURE_CLIENT_ID", "client-1");
  testenv::ScopedEnv file("AZURE_FEDERATED_TOKEN_FILE", token_file_);
  testenv::ScopedEnv authority("AZURE_AUTHORITY_HOST", service_->authority_host());
  auto provider = NewWorkloadIdentityTokenProvider();
  auto before = std::chrono::system_clock::now();
  auto token = provider->GetToken("499b84ac-1321-427f-aa17-267ca6975798/.default");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->AccessToken, service_->tokens().back());
  // The bound counts from a time taken before the request, so a slow request cannot make it fail.
  EXPECT_GE(token->ExpiresOn, before + 3599s);
  EXPECT_EQ(service_->GetStats().last_scope, "499b84ac-1321-427f-aa17-267ca6975798/.default");

  // A rejected assertion: the service's own words, without the assertion or any token.
  std::ofstream(token_file_) << "stale.sa.token";
  // The reply repeats the assertion and carries a token, so the two absence checks below would
  // fail if the body were copied into the error text.
  service_->set_override([](const loopback::Request&) -> std::optional<std::string> {
    return fakecloud::ErrorResponse(
        401, R"({"error":"invalid_client","error_description":"bad assertion stale.sa.token",)"
             R"("access_token":"eyLeaked"})");
  });
  auto failed = provider->GetToken("scope/.default");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("401 Unauthorized: invalid_client"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(failed.error().message().find("stale.sa.token"), std::string::npos);
  EXPECT_EQ(failed.error().message().find("eyLeaked"), std::string::npos);
}

TEST_F(WorkloadIdentityProviderTest, CreationFailureIsEveryRequestsError) {
  testenv::ScopedEnv tenant("AZURE_TENANT_ID", "tenant-1");
  testenv::ScopedEnv client("AZURE_CLIENT_ID", nullptr);
  testenv::ScopedEnv file("AZURE_FEDERATED_TOKEN_FILE", nullptr);
  auto provider = NewWorkloadIdentityTokenProvider();
  // The second round shows that the stored error is still there after the first call has returned
  // it.
  for (int i = 0; i < 2; ++i) {
    auto token = provider->GetToken("scope/.default");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(),
              "no Azure workload identity is configured: AZURE_TENANT_ID, AZURE_CLIENT_ID and "
              "AZURE_FEDERATED_TOKEN_FILE must be set (missing: AZURE_CLIENT_ID, "
              "AZURE_FEDERATED_TOKEN_FILE)");
  }
  // The failure must come from the provider alone, without a request reaching the service.
  EXPECT_EQ(service_->GetStats().azure_requests, 0);
}

}  // namespace
}  // namespace vuvedu::workloadidentity
