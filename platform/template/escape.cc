/*
 * Escapes text for markup in one pass over its bytes; both public functions share one routine and
 * differ only in how they treat NUL.
 */
#include "platform/template/escape.h"

namespace vuvedu::tmpl {

namespace {

std::string Escape(std::string_view text, bool replace_nul) {
  std::string out;
  out.reserve(text.size());
  // Replacements are not scanned again, but existing entities are escaped once more: "&lt;"
  // becomes "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        if (replace_nul) {
          out += "\uFFFD";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string HTMLEscape(std::string_view text) { return Escape(text, false); }

std::string HTMLEscapeReplacingNUL(std::string_view text) { return Escape(text, true); }

}  // namespace vuvedu::tmpl
