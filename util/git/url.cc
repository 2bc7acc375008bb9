#include "util/git/url.h"

#include <cctype>

namespace vuvedu::git {
namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(unsigned char c) { return IsDigit(c) || IsAlpha(c); }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool ValidPercentEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidUserInfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(static_cast<unsigned char>(c)) ||
        std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos ||
        static_cast<unsigned char>(c) >= 0x80) {
      continue;
    }
    return false;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view port = host.substr(close + 1);
    return port.empty() || (port[0] == ':' && AllDigits(port.substr(1)));
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!AllDigits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || IsAlnum(u) ||
        std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos) {
      continue;
    }
    return false;
  }
  return ValidPercentEscapes(host);
}

// Parses `url` the way the system's URL parser accepts it: no control characters, valid
// percent escapes, a valid scheme when one is given, a valid authority (user information,
// host, numeric port), and no colon in the first path segment of a reference without scheme.
// On success `host` is the authority's host with its port (empty when there is none).
errors::Status ParseURL(std::string_view url, std::string_view* host) {
  *host = {};
  auto invalid = [&](std::string_view why) { return errors::Fail("parse \"{}\": {}", url, why); };
  for (char c : url) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return invalid("net/url: invalid control character in URL");
  }
  if (!ValidPercentEscapes(url)) return invalid("invalid URL escape");
  std::string_view rest = url.substr(0, url.find('#'));

  // A scheme is a letter followed by letters, digits, "+", "-" or "." up to a ":".
  bool has_scheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return invalid("missing protocol scheme");
      has_scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with('/')) {
    if (has_scheme) return {};  // opaque, such as mailto:x
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return invalid("first path segment in URL cannot contain colon");
    }
    return {};
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2, rest.find('/', 2) - 2);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      if (!ValidUserInfo(authority.substr(0, at))) return invalid("net/url: invalid userinfo");
      authority = authority.substr(at + 1);
    }
    if (!ValidHost(authority)) return invalid("invalid host or port");
    *host = authority;
  }
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

SSHURL IsSSHURL(std::string_view url) {
  // The form "^(ssh://)?([^/:]*?)@[^@]+$": the user part runs up to the last "@" and holds no
  // "/" or ":"; something follows that "@".
  std::string_view rest = url.starts_with("ssh://") ? url.substr(6) : url;
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos || at + 1 == rest.size()) return {};
  std::string_view user = rest.substr(0, at);
  if (user.find_first_of("/:") != std::string_view::npos) return {};
  return {true, std::string(user)};
}

std::string NormalizeGitURL(std::string_view url) {
  std::string normal = Lower(Trim(url));
  if (IsSSHURL(normal).is_ssh && !normal.starts_with("ssh://")) {
    size_t colon = normal.find(':');
    if (colon != std::string::npos) normal[colon] = '/';
    normal.insert(0, "ssh://");
  }
  if (normal.ends_with(".git")) normal.resize(normal.size() - 4);
  std::string_view host;
  if (!ParseURL(normal, &host)) return "";
  if (normal.starts_with("ssh://")) normal.erase(0, 6);
  return normal;
}

bool SameURL(std::string_view a, std::string_view b) {
  std::string na = NormalizeGitURL(a);
  std::string nb = NormalizeGitURL(b);
  if (na.empty()) na = a;
  if (nb.empty()) nb = b;
  return !na.empty() && na == nb;
}

bool IsHTTPSURL(std::string_view url) { return url.starts_with("https://"); }

errors::Result<std::string> Hostname(std::string_view url) {
  std::string_view host;
  if (auto st = ParseURL(url, &host); !st) return errors::Fail(st.error());
  if (host.starts_with('[')) return std::string(host.substr(1, host.find(']') - 1));
  return std::string(host.substr(0, host.rfind(':')));
}

}  // namespace vuvedu::git
