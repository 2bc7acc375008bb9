// The single sign-on login of the command line: the OAuth2 authorisation code flow with PKCE,
// or the implicit flow when the identity provider offers no response type "code", with the
// result received on a short-lived HTTP server on the loopback address.
//
//   sso::FlowOptions options{.port = 8085, .launch_browser = true};
//   options.config = setup->config;             // from Client::OIDCConfig
//   options.provider = setup->provider;
//   options.http_client = *client->HTTPClient();
//   auto [id_token, refresh_token] = sso::OAuth2Login(ctx, options);  // ends it on failure
//
// The authorisation URL goes to the user's browser through a launcher that tests replace
// (SetBrowserLauncher); the default runs $BROWSER when set, else xdg-open, with the URL as its
// only argument.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/apiclient/settings/settings.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"
#include "util/oidc/oauth2.h"

namespace vuvedu::commands::sso {

// The callback path on the loopback server.
inline constexpr std::string_view kCallbackPath = "/auth/callback";

// Hands a URL to the user's browser; an error when it could not be handed over.
using BrowserLauncher = std::function<errors::Status(const std::string& url)>;
// Replaces the launcher for the rest of the process; null restores the default.
void SetBrowserLauncher(BrowserLauncher launcher);

struct Tokens {
  std::string id_token;
  std::string refresh_token;  // empty when the provider gave none
};

// The page and outcome of one callback request.
struct CallbackReply {
  int status = 200;
  std::string body;  // HTML
  // Set when the request ends the login attempt: empty for success, else the error text.
  std::optional<std::string> outcome;
};

// The callback handler of one login attempt. Requests are handled one at a time.
class CallbackHandler {
 public:
  // `nonce`: the "nonce" of the implicit flow's authorisation URL (empty for the code flow).
  CallbackHandler(context::Context ctx, std::string state, std::string nonce, std::string verifier,
                  oidc::OAuth2Config config, http::RoundTripperPtr http_client);

  // Handles one request with these form values (query and form body).
  CallbackReply Handle(const std::map<std::string, std::string>& form);

  // The tokens once a request succeeded.
  Tokens tokens() const;

 private:
  CallbackReply Fail(const std::string& message);

  context::Context ctx_;
  std::string state_;
  std::string nonce_;
  std::string verifier_;
  oidc::OAuth2Config config_;
  http::RoundTripperPtr http_client_;
  mutable std::mutex mu_;
  int requests_ = 0;
  Tokens tokens_;
};

struct FlowOptions {
  std::string callback_url;  // the `callback` flag: base of the redirect URL; may be empty
  int port = 8085;           // 0: a free port the system picks
  bool launch_browser = true;
  bool ipv6 = false;
  // The server's OIDC settings (its requested ID token claims); may be absent.
  std::optional<apiclient::settings::OIDCConfig> oidc_settings;
  oidc::OAuth2Config config;
  oidc::DiscoveredProvider provider;
  // Carries every request to the identity provider.
  http::RoundTripperPtr http_client;
};

// A failure of the flow and the exit status it ends the program with: 20 for the discovery
// document, the random source, the URL and the browser; 1 for the callback and its server.
struct FlowFailure {
  int status;
  std::string message;
};

// Runs the flow: binds the callback server, sets the redirect URL, reads the provider's
// document, makes the state and the PKCE pair, builds the URL for the inferred grant type,
// prints it ("Performing %s flow login: %s"), waits `url_delay`, hands it to the browser,
// serves callbacks until the first outcome, then shuts the server down within a second.
std::expected<Tokens, FlowFailure> RunFlow(
    const context::Context& ctx, FlowOptions options,
    std::chrono::milliseconds url_delay = std::chrono::seconds(1));

// RunFlow, ending the program on failure (CheckError with status 20, or a fatal log line with
// status 1).
Tokens OAuth2Login(const context::Context& ctx, FlowOptions options);

// The value of the "claims" authorisation parameter for the requested ID token claims:
// {"id_token": {<claim>: {"essential", "value", "values"} without empty members}}.
std::string ClaimsRequestParameter(const std::map<std::string, apiclient::settings::Claim>& claims);

}  // namespace vuvedu::commands::sso
