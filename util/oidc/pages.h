// The HTML pages of browser single sign-on: the implicit flow's page, which hands the ID token
// of the URL fragment back to the server, and the debug page that shows a login's tokens.
#pragma once

#include <string>
#include <string_view>

namespace vuvedu::oidc {

// A page without visible content whose script reads "id_token" and "state" from the URL
// fragment and, when there is a state, posts both as a form to the page's own path (the token
// stays out of URLs and server logs).
std::string_view ImplicitPage();

struct TokenPageData {
  std::string id_token;
  std::string refresh_token;
  std::string redirect_url;
  std::string claims;
};

// "Token:" and "Claims:" in preformatted blocks and, with a refresh token, "Refresh Token:" and
// a form that posts it as "refresh_token" to the redirect URL ("Redeem refresh token"). Every
// value is escaped.
std::string TokenPage(const TokenPageData& data);

}  // namespace vuvedu::oidc
