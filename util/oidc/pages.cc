/*
 * Supplies the HTML for two sign-on pages. One is fixed text whose script does its work in the
 * browser; the other is assembled on each call from one login's token data.
 */
#include "util/oidc/pages.h"

#include "platform/template/escape.h"

namespace vuvedu::oidc {

std::string_view ImplicitPage() {
  // Static storage keeps the returned view valid after the call. The script splits each pair at
  // its first "=", so a value that contains "=" stays whole, and a missing ID token is posted as
  // an empty field.
  static constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Vorn CD</title></head>
<body>
<script>
(function () {
  var values = {};
  window.location.hash.substring(1).split("&").forEach(function (pair) {
    var eq = pair.indexOf("=");
    if (eq > 0) values[pair.substring(0, eq)] = decodeURIComponent(pair.substring(eq + 1));
  });
  if (!values.state) return;
  var form = document.createElement("form");
  form.method = "POST";
  form.action = window.location.pathname;
  ["state", "id_token"].forEach(function (name) {
    var field = document.createElement("input");
    field.type = "hidden";
    field.name = name;
    field.value = values[name] || "";
    form.appendChild(field);
  });
  document.body.appendChild(form);
  form.submit();
})();
</script>
</body>
</html>
)";
  return kPage;
}

std::string TokenPage(const TokenPageData& data) {
  std::string out = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Vorn CD login</title>
<style>pre { white-space: pre-wrap; word-wrap: break-word; }</style>
</head>
<body>
<h2>Token:</h2>
<pre><code>)" + tmpl::HTMLEscape(data.id_token) +
                    R"(</code></pre>
<h2>Claims:</h2>
<pre><code>)" + tmpl::HTMLEscape(data.claims) +
                    "</code></pre>\n";
  if (!data.refresh_token.empty()) {
    // The token is written twice, as visible text and as the hidden field's value. The latter and
    // the redirect URL stand in quoted attributes, where a raw quote would end the value early.
    out += "<h2>Refresh Token:</h2>\n<pre><code>" + tmpl::HTMLEscape(data.refresh_token) +
           "</code></pre>\n<form method=\"post\" action=\"" + tmpl::HTMLEscape(data.redirect_url) +
           "\">\n<input type=\"hidden\" name=\"refresh_token\" value=\"" +
           tmpl::HTMLEscape(data.refresh_token) +
           "\">\n<input type=\"submit\" value=\"Redeem refresh token\">\n</form>\n";
  }
  return out + "</body>\n</html>\n";
}

}  // namespace vuvedu::oidc
