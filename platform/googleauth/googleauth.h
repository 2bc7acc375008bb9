// Google credentials from a service-account key: the key's JSON text and a token source that
// hands out OAuth 2.0 access tokens for the asked scopes, obtained by signing an assertion with
// the key and exchanging it at the key's token endpoint ("token_uri"), and reused until ten
// seconds before they expire.
//
//   auto creds = googleauth::CredentialsFromJSON(key_json, {googleauth::kCloudPlatformScope});
//   if (!creds) ...                                    // not a service-account key
//   auto token = creds->token_source->Token();         // oauth2::Token
//
// Errors never quote the key or a token: a text that is not JSON reads "credentials are not
// valid JSON", whatever the parser saw.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oauth2/oauth2.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::platform::googleauth {

// The scope that covers every Google Cloud API.
inline constexpr std::string_view kCloudPlatformScope =
    "https://www.googleapis.com/auth/cloud-platform";
// The token endpoint of a key that names none.
inline constexpr std::string_view kDefaultTokenURL = "https://oauth2.googleapis.com/token";

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A current access token (a new one when the held one is within ten seconds of expiry).
  virtual errors::Result<oauth2::Token> Token() = 0;
};

struct Credentials {
  // The key JSON as given.
  std::string json;
  std::shared_ptr<TokenSource> token_source;
};

struct CredentialsOptions {
  // The transport of the token requests; null: oauth2::DefaultTransport() at request time.
  http::RoundTripperPtr transport;
};

// Reads a service-account key. Errors: "credentials are not valid JSON", "missing 'type'
// field in credentials", "unsupported credentials type %q" (anything but "service_account").
// The private key itself is read when the first token is asked for; an unreadable key fails
// that request ("private key is not a PEM-encoded RSA key").
errors::Result<Credentials> CredentialsFromJSON(std::string_view json,
                                                const std::vector<std::string>& scopes,
                                                const CredentialsOptions& options = {});

}  // namespace vuvedu::platform::googleauth
