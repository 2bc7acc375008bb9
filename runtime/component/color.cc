/*
 * Decides whether help output is coloured and provides its text helpers. Bold and Underline go
 * through Wrap, which asks ColorEnabled; that caches the first result of IsTTYEnabled for the life
 * of the process. Padding counts code points through RuneCount, not bytes.
 */
#include "runtime/component/color.h"

#include <cstdlib>

#include "platform/term/term.h"

namespace vuvedu::component {
namespace {

bool SetAndNotEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

std::string Wrap(std::string_view text, std::string_view code) {
  if (!ColorEnabled()) return std::string(text);
  std::string out;
  // The 8 extra bytes are the sequences around the text for a one-digit code: 4 before it, 4
  // after.
  out.reserve(text.size() + 8);
  out.append("\x1b[").append(code).append("m").append(text).append("\x1b[0m");
  return out;
}

}  // namespace

int RuneCount(std::string_view s) {
  int n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts
  // once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool IsTTYEnabled() {
  if (SetAndNotEmpty("QMV_CLI_NO_COLOR") || SetAndNotEmpty("NO_COLOR")) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return term::IsTerminal(term::kStdout);
}

bool ColorEnabled() {
  // Later changes to the environment or to standard output have no effect on this value.
  static const bool enabled = IsTTYEnabled();
  return enabled;
}

namespace {
// The colour decision is made once, when the process starts.
[[maybe_unused]] const bool color_at_start = ColorEnabled();
}  // namespace

std::string Bold(std::string_view text) { return Wrap(text, "1"); }
std::string Underline(std::string_view text) { return Wrap(text, "4"); }

std::string Rpad(std::string_view text, int width) {
  std::string out(text);
  int n = RuneCount(text);
  // A zero or negative width adds nothing, and the cast is reached only with a positive
  // difference.
  if (n < width) out.append(static_cast<size_t>(width - n), ' ');
  return out;
}

std::string TrimRightSpace(std::string_view text) {
  static constexpr std::string_view kMultiByteSpaces[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
      "\u202f", "\u205f", "\u3000"};
  while (!text.empty()) {
    char c = text.back();
    // The range from '\t' to '\r' also takes in newline, vertical tab and form feed.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      text.remove_suffix(1);
      continue;
    }
    bool trimmed = false;
    for (std::string_view s : kMultiByteSpaces) {
      if (text.ends_with(s)) {
        text.remove_suffix(s.size());
        trimmed = true;
        break;
      }
    }
    // Single-byte and multi-byte spaces may alternate, so the loop ends only when neither kind
    // matches.
    if (!trimmed) break;
  }
  return std::string(text);
}

bool BeginsWith(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

}  // namespace vuvedu::component
