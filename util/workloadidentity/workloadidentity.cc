/*
 * Turns the process's default Azure credential into access tokens: a failed set-up is stored in
 * the provider and comes back from GetToken, while a separate function derives the cache lifetime
 * from a token's expiry.
 */
#include "util/workloadidentity/workloadidentity.h"

#include "platform/azidentity/azidentity.h"
#include "util/context/context.h"

namespace vuvedu::workloadidentity {

std::shared_ptr<TokenProvider> NewWorkloadIdentityTokenProvider() {
  auto credential = platform::azidentity::NewDefaultAzureCredential();
  if (!credential) {
    // The credential is null here, so GetToken has to test init_error_ before it touches the
    // credential.
    return std::make_shared<WorkloadIdentityTokenProvider>(nullptr, credential.error());
  }
  return std::make_shared<WorkloadIdentityTokenProvider>(*credential, std::nullopt);
}

errors::Result<Token> WorkloadIdentityTokenProvider::GetToken(std::string_view scope) {
  if (init_error_) return std::unexpected(*init_error_);
  auto token = token_credential_->GetToken(context::Background(), {.scopes = {std::string(scope)}});
  if (!token) return std::unexpected(token.error());
  return Token{.AccessToken = std::move(token->token), .ExpiresOn = token->expires_on};
}

std::chrono::nanoseconds CalculateCacheExpiryBasedOnTokenExpiry(
    std::chrono::system_clock::time_point expires_on) {
  // With 60 minutes left the result is about 55 minutes; with 3 left, about minus 2.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(expires_on - std::chrono::minutes(5) -
                                                              std::chrono::system_clock::now());
}

}  // namespace vuvedu::workloadidentity
