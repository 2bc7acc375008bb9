// Access tokens obtained through the process's Azure workload identity, and the lifetime for
// which a token may be cached.
//
//   auto provider = workloadidentity::NewWorkloadIdentityTokenProvider();
//   auto token = provider->GetToken("499b84ac-1321-427f-aa17-267ca6975798/.default");
//   if (token) cache.Set(key, *token,
//                        workloadidentity::CalculateCacheExpiryBasedOnTokenExpiry(
//                            token->ExpiresOn));
//
// The identity comes from the environment a cluster gives a workload (AZURE_TENANT_ID,
// AZURE_CLIENT_ID, AZURE_FEDERATED_TOKEN_FILE, optionally AZURE_AUTHORITY_HOST): each request
// presents the projected service-account token to the identity service and receives an access
// token for the one scope asked for. Tokens never appear in error texts.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::platform::azidentity {
class DefaultAzureCredential;
}

namespace vuvedu::workloadidentity {

struct Token {
  std::string AccessToken;
  std::chrono::system_clock::time_point ExpiresOn;
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // An access token for `scope`, or the reason none can be had.
  virtual errors::Result<Token> GetToken(std::string_view scope) = 0;
};

// The provider of the default Azure credential. A credential that cannot be set up (no
// workload identity in the environment) is not an error here: it is kept and every GetToken
// of this provider returns it, unchanged, without calling anything.
class WorkloadIdentityTokenProvider final : public TokenProvider {
 public:
  WorkloadIdentityTokenProvider(
      std::shared_ptr<const platform::azidentity::DefaultAzureCredential> credential,
      std::optional<errors::Error> init_error)
      : token_credential_(std::move(credential)), init_error_(std::move(init_error)) {}
  // Requests a token for exactly `scope`, without a time limit; failures come back unchanged.
  errors::Result<Token> GetToken(std::string_view scope) override;

 private:
  std::shared_ptr<const platform::azidentity::DefaultAzureCredential> token_credential_;
  std::optional<errors::Error> init_error_;
};

std::shared_ptr<TokenProvider> NewWorkloadIdentityTokenProvider();

// The time from now until five minutes before `expires_on`; negative when less than five
// minutes remain (such a token should be used once and not cached).
std::chrono::nanoseconds CalculateCacheExpiryBasedOnTokenExpiry(
    std::chrono::system_clock::time_point expires_on);

}  // namespace vuvedu::workloadidentity
