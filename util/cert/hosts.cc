#include <openssl/sha.h>
#include <re2/re2.h>

#include "util/base64/base64.h"
#include "util/cert/cert.h"

namespace vuvedu::cert {
namespace {

const RE2& HostnamePattern() {
  static const RE2 re(
      R"(^([a-zA-Z0-9]|[a-zA-Z0-9_][a-zA-Z0-9-_]{0,61}[a-zA-Z0-9_])(\.([a-zA-Z0-9]|[a-zA-Z0-9_][a-zA-Z0-9-_]{0,61}[a-zA-Z0-9]))*(\.){0,1}$)");
  return re;
}

const RE2& FQDNPattern() {
  static const RE2 re(
      R"(^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]{0,61}[a-zA-Z0-9]))*(\.){1}$)");
  return re;
}

const RE2& IPv6Pattern() {
  static const RE2 re(
      R"((([0-9a-fA-F]{1,4}:){7,7}[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-fA-F]{1,4}){1,2}|([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|([0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|[0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}){1,6})|:((:[0-9a-fA-F]{1,4}){1,7}|:)|fe80:(:[0-9a-fA-F]{0,4}){0,4}%[0-9a-zA-Z]{1,}|::(ffff(:0{1,4}){0,1}:){0,1}((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|([0-9a-fA-F]{1,4}:){1,4}:((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])))");
  return re;
}

// Shell-style matching of the whole name: "*" and "?" stop at "/", "\" escapes. An unescaped
// "[" (a character class) never occurs after the bracket escaping and is treated as malformed.
enum class Match { kYes, kNo, kBad };
Match Glob(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  while (true) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (c == '[') return Match::kBad;
      if (si < s.size()) {
        if (c == '?' && s[si] != '/') {
          ++pi, ++si;
          continue;
        }
        if (c == '\\') {
          if (pi + 1 >= p.size()) return Match::kBad;
          if (p[pi + 1] == s[si]) {
            pi += 2, ++si;
            continue;
          }
        } else if (c != '?' && c == s[si]) {
          ++pi, ++si;
          continue;
        }
      } else if (c == '\\' && pi + 1 >= p.size()) {
        return Match::kBad;
      }
    } else if (si == s.size()) {
      return Match::kYes;
    }
    // Let the last star take one more character, unless that would cross a "/".
    if (star_p != std::string_view::npos && star_s < s.size() && s[star_s] != '/') {
      pi = star_p;
      si = ++star_s;
      continue;
    }
    // A malformed rest of the pattern makes the whole pattern malformed.
    for (size_t i = pi; i < p.size(); ++i) {
      if (p[i] == '[') return Match::kBad;
      if (p[i] == '\\' && ++i >= p.size()) return Match::kBad;
    }
    return Match::kNo;
  }
}

}  // namespace

bool IsValidHostname(std::string_view name, bool fqdn) {
  if (fqdn) return RE2::FullMatch(name, FQDNPattern());
  return RE2::FullMatch(name, HostnamePattern()) || RE2::PartialMatch(name, IPv6Pattern());
}

bool IsValidHostnameExact(std::string_view name) {
  return RE2::FullMatch(name, HostnamePattern()) || RE2::FullMatch(name, IPv6Pattern());
}

bool MatchHostName(std::string_view name, std::string_view pattern) {
  if (pattern.empty()) return true;
  std::string escaped;
  for (char c : pattern) {
    if (c == '[' || c == ']') escaped += '\\';
    escaped += c;
  }
  return Glob(escaped, name) == Match::kYes;
}

std::string SSHFingerprintSHA256(std::string_view public_key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size(), digest);
  std::string b64 =
      base64::Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
  while (b64.ends_with('=')) b64.pop_back();
  return b64;
}

std::string SSHFingerprintSHA256FromString(std::string_view line) {
  // Known-hosts parsing already checks a key blob; an authorized-keys line is the same without
  // host names, so give it a placeholder host and, when it starts with options, try without.
  auto try_key = [](std::string_view text) -> std::string {
    auto parsed = KnownHostsLineToPublicKey("x " + std::string(text));
    if (!parsed) return {};
    return SSHFingerprintSHA256(parsed->public_key);
  };
  std::string fp = try_key(line);
  if (!fp.empty()) return fp;
  size_t sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return {};
  return try_key(line.substr(sp + 1));
}

}  // namespace vuvedu::cert
