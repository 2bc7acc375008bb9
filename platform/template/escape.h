// Escaping text for HTML and XML: what the template language's `html` function does, for the
// pages, badges and attributes that other code writes by hand.
//
//   std::string cell = "<td>" + tmpl::HTMLEscape(name) + "</td>";
//   std::string attr = "href=\"" + tmpl::HTMLEscape(url) + "\"";
#pragma once

#include <string>
#include <string_view>

namespace vuvedu::tmpl {

// Replaces the five characters that HTML and XML give a meaning, in text and in quoted
// attribute values, with entities: & < > " ' become &amp; &lt; &gt; &#34; &#39;. Every other
// byte passes unchanged, so the result is safe inside an element or a quoted attribute of
// either language (not inside a script or a style).
std::string HTMLEscape(std::string_view text);

// HTMLEscape, and a NUL byte becomes U+FFFD as well: the template language's `html` function.
std::string HTMLEscapeReplacingNUL(std::string_view text);

}  // namespace vuvedu::tmpl
