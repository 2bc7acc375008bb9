// One OpenID Connect identity provider, named by its issuer URL and reached over one HTTP
// client: its OAuth2 endpoints, its discovery document, and the verification of the tokens it
// signed.
//
//   auto provider = oidc::NewOIDCProvider("https://idp.example.com", http_client);  // no request
//   auto endpoint = provider->Endpoint();            // first use: discovery
//   auto token = provider->Verify(ctx, raw_id_token, settings);
//   if (!token && errors::Is(token.error(), oidc::ErrTokenExpired())) ...
//
// The provider discovers itself on first use and keeps the result; a failed discovery keeps
// nothing, so the next use tries again. A token whose signature does not verify makes it
// discover again (the provider may have rotated its keys): when the fresh discovery verifies
// the token, it replaces the old one ("New OIDC settings detected"). The signing keys are read
// from the document's "jwks_uri" once per discovery, on the first verification.
//
// Safe for concurrent use; two first uses at the same moment may both discover.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"
#include "util/oidc/oauth2.h"
#include "util/oidc/verifier.h"

namespace vuvedu::settings {
struct VuveDUSettings;
}

namespace vuvedu::oidc {

class Provider {
 public:
  virtual ~Provider() = default;
  // The OAuth2 endpoints of the discovery document, or the discovery's error.
  virtual errors::Result<oidc::Endpoint> Endpoint() = 0;
  // The discovery document's fields, or the discovery's or decoding error.
  virtual errors::Result<OIDCConfiguration> ParseConfig() = 0;
  // Verifies a token the provider signed, for the audiences `settings` allow
  // (OAuth2AllowedAudiences, SkipAudienceCheckWhenTokenHasNoAudience). Errors wrap the cause
  // as "failed to verify provider token: %w" (an expired token stays recognisable through
  // ErrTokenExpired); also "failed to determine whether the token has an aud claim: %w" and
  // "token has an audience claim, but no allowed audiences are configured".
  virtual errors::Result<IDToken> Verify(const context::Context& ctx, std::string_view token,
                                         const settings::VuveDUSettings& settings) = 0;
};

// A provider for `issuer_url` whose every request goes through `client`. Makes no request.
std::shared_ptr<Provider> NewOIDCProvider(std::string issuer_url, http::RoundTripperPtr client);

}  // namespace vuvedu::oidc
