/*
 * Checks names against the Kubernetes rules and reports a refusal as an error that quotes the
 * name. Object and namespace names share one checker that differs in length limit and in whether
 * dots are allowed. The path segment check is separate and much looser: it refuses only what would
 * change the shape of a path.
 */
#include "platform/kube/names.h"

#include <fmt/format.h>

namespace vuvedu::kube {
namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes outside
// ASCII are refused.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Letters and digits with "-" (and "." when `dots`) between them.
bool IsRFC1123(std::string_view name, size_t max, bool dots) {
  // The empty test must come first, because front() and back() are undefined on an empty view.
  if (name.empty() || name.size() > max) return false;
  if (!IsLowerAlnum(name.front()) || !IsLowerAlnum(name.back())) return false;
  for (char c : name) {
    if (!IsLowerAlnum(c) && c != '-' && !(dots && c == '.')) return false;
  }
  if (dots) {
    // Each dot-separated part is a label of its own.
    size_t start = 0;
    // For "a..b" the parts are "a" and then an empty one, which fails, though the character loop
    // above accepts the name.
    while (start <= name.size()) {
      size_t end = name.find('.', start);
      std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
      if (part.empty() || !IsLowerAlnum(part.front()) || !IsLowerAlnum(part.back())) return false;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return true;
}

std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
    // escaped as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

// An empty name and "Web" both pass here, so this does not replace the stricter checks below.
errors::Status ValidatePathSegmentName(std::string_view name) {
  if (name == "." || name == "..") {
    return errors::Fail("invalid resource name {}: may not be '{}'", Quoted(name), name);
  }
  for (std::string_view bad : {"/", "%"}) {
    if (name.find(bad) != std::string_view::npos) {
      return errors::Fail("invalid resource name {}: may not contain '{}'", Quoted(name), bad);
    }
  }
  return {};
}

errors::Status ValidateObjectName(std::string_view name) {
  if (IsRFC1123(name, 253, true)) return {};
  return errors::Fail(
      "invalid name {}: a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
      "characters, '-' or '.', must start and end with an alphanumeric character and be at most "
      "253 characters long",
      Quoted(name));
}

errors::Status ValidateNamespaceName(std::string_view name) {
  if (IsRFC1123(name, 63, false)) return {};
  return errors::Fail(
      "invalid namespace {}: a lowercase RFC 1123 label must consist of lower case alphanumeric "
      "characters or '-', must start and end with an alphanumeric character and be at most 63 "
      "characters long",
      Quoted(name));
}

}  // namespace vuvedu::kube
