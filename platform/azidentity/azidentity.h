// The default Azure credential, in the one form a workload in a cluster uses: workload
// identity. The cluster projects a service-account token into the pod and names it, with the
// application's tenant and client, in the environment; each token request presents that file's
// current content as a client assertion to the Microsoft identity platform and receives an
// access token for the asked scope.
//
//   auto credential = azidentity::NewDefaultAzureCredential();
//   if (!credential) ...                        // no workload identity in the environment
//   auto token = (*credential)->GetToken(ctx, {.scopes = {"<resource>/.default"}});
//   token->token;  token->expires_on;
//
// Environment: AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_FEDERATED_TOKEN_FILE (all required) and
// AZURE_AUTHORITY_HOST (default "https://login.microsoftonline.com/"). The request:
//   POST <authority host>/<tenant>/oauth2/v2.0/token
//   client_assertion=<file content>&client_assertion_type=urn:ietf:params:oauth:client-
//   assertion-type:jwt-bearer&client_id=<client>&grant_type=client_credentials&scope=<scopes>
// Neither the assertion nor a token ever appears in an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::platform::azidentity {

inline constexpr std::string_view kDefaultAuthorityHost = "https://login.microsoftonline.com/";

struct AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expires_on;
};

struct TokenRequestOptions {
  std::vector<std::string> scopes;
};

struct DefaultAzureCredentialOptions {
  // The transport of the token requests; null: oauth2::DefaultTransport() at request time.
  http::RoundTripperPtr transport;
  // Reads an environment variable; null: the process environment.
  std::function<std::string(const char*)> getenv;
};

class DefaultAzureCredential {
 public:
  // Errors: "no Azure workload identity is configured: AZURE_TENANT_ID, AZURE_CLIENT_ID and
  // AZURE_FEDERATED_TOKEN_FILE must be set (missing: <names>)", "invalid AZURE_AUTHORITY_HOST
  // %q: <cause>".
  static errors::Result<std::shared_ptr<DefaultAzureCredential>> New(
      const DefaultAzureCredentialOptions& options = {});

  // A token for the scopes. Errors: "workload identity: cannot read the service account token
  // file: <cause>", "workload identity: the service account token file is empty",
  // "workload identity: no scope requested", and the token endpoint's (oauth2::RetrieveToken).
  errors::Result<AccessToken> GetToken(const context::Context& ctx,
                                       const TokenRequestOptions& options) const;

 private:
  DefaultAzureCredential() = default;
  http::RoundTripperPtr transport_;
  std::string token_url_;
  std::string client_id_;
  std::string token_file_;
};

inline errors::Result<std::shared_ptr<DefaultAzureCredential>> NewDefaultAzureCredential(
    const DefaultAzureCredentialOptions& options = {}) {
  return DefaultAzureCredential::New(options);
}

}  // namespace vuvedu::platform::azidentity
