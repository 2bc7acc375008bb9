/*
 * Turns URL text into a URL and back, and splits or joins "host:port" strings. Parsing cuts from
 * the outside in: the fragment first, then scheme, query, authority and path, with the separators
 * found before percent escapes are undone, so an escaped "/" or "?" can't act as one. ShouldEscape
 * holds the character rules for both directions: Escape, Unescape and ValidEncoded all consult it,
 * so a change there alters what is accepted as well as what is written. The parsed URL keeps
 * unescaped text, plus the original spelling where the default escape would differ, and String
 * uses that spelling only while it still matches.
 */
#include "util/http/url.h"

#include "util/gofmt/gofmt.h"

namespace vuvedu::http {
namespace {

// Which part of a URL a text belongs to: each has its own set of characters that stand for
// themselves.
enum class Part { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Returns 0 to 15, or -1 for a byte that is no hex digit, so the result may be shifted or combined
// only after IsHexDigit has passed.
int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHexDigit(unsigned char c) { return Unhex(c) >= 0; }

// Whether `c` must be written as a percent escape in `part`.
bool ShouldEscape(unsigned char c, Part part) {
  auto in = [c](std::string_view set) {
    return set.find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (IsAlnum(c) || in("-_.~")) return false;
  // Sub-delimiters and the characters some hosts carry stand for themselves in a host.
  if ((part == Part::kHost || part == Part::kZone) && in("!$&'()*+,;=:[]<>\"")) return false;
  // These characters can separate the parts of a URL, so the answer depends on where they stand. A
  // "?" in a path would start the query when read back, and a ":" in a user name would start the
  // password.
  if (in("$&+,/:;=?@")) {
    switch (part) {
      case Part::kPath:
        return c == '?';
      case Part::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Part::kFragment:
        return false;
      default:
        return true;
    }
  }
  // What is left, such as a space, "%", or a byte of 0x80 and above, is escaped; only a fragment
  // keeps these four as they are.
  return !(part == Part::kFragment && in("!()*"));
}

std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned loop variable matters: with a signed char, a byte such as 0xE9 would be negative
  // and c >> 4 would index outside kHex. Here it gives "%E9".
  for (unsigned char c : s) {
    if (ShouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Undoes percent escapes. In a host only "%25" (the zone separator) and escapes of bytes of
// 0x80 and above are allowed, and only the characters a host name may hold.
errors::Result<std::string> Unescape(std::string_view s, Part part) {
  // The first pass only checks, so that the second can decode without testing bounds or digits
  // again.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The length test comes first and guards the two reads after it: for "%4", i + 2 is 2, which
      // equals the size, so the text is refused before s[2] is touched.
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return errors::Fail("invalid URL escape {}", gofmt::Quote(bad));
      }
      // A first digit below 8 means a byte below 0x80, so "%41" is refused in a host while "%C3"
      // passes. A zone is not held to this.
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return errors::Fail("invalid URL escape {}", gofmt::Quote(s.substr(i, 3)));
      }
      i += 2;
    } else if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && ShouldEscape(c, part)) {
      return errors::Fail("invalid character {} in host name", gofmt::Quote(s.substr(i, 1)));
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The shift binds tighter than the "|": "%2F" gives 2 << 4 | 15, which is 47, the "/".
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether `s` is an acceptable escaped form for `part` (sub-delimiters, ":", "@", brackets and
// escapes are left as written).
bool ValidEncoded(std::string_view s, Part part) {
  for (unsigned char c : s) {
    // A "%" passes here without a look at its digits; callers still run Unescape on the text to
    // check them.
    if (std::string_view("!$&'()*+,;=:@[]%").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    if (ShouldEscape(c, part)) return false;
  }
  return true;
}

// Expects the colon as part of `port`: "" and ":" both count as valid, ":80" too, but "80" does
// not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs on the still escaped text. "@" is allowed because the authority is split at its last "@",
// which can leave earlier ones in the user information.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) ==
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

errors::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return errors::Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return errors::Fail("invalid port {} after host", gofmt::Quote(colon_port));
    }
    // An IPv6 zone ("%25eth0") may hold characters a host name may not.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces follow different rules, so they are unescaped apart and joined again:
      // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80", and gives
      // "[fe80::1%en0]:80".
      auto before = Unescape(host.substr(0, zone), Part::kHost);
      if (!before) return std::unexpected(before.error());
      auto in_zone = Unescape(host.substr(zone, close - zone), Part::kZone);
      if (!in_zone) return std::unexpected(in_zone.error());
      auto after = Unescape(host.substr(close), Part::kHost);
      if (!after) return std::unexpected(after.error());
      return *before + *in_zone + *after;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return errors::Fail("invalid port {} after host", gofmt::Quote(colon_port));
    }
  }
  return Unescape(host, Part::kHost);
}

errors::Status ParseAuthority(std::string_view authority, URL& url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return errors::Fail("net/url: invalid userinfo");
  UserInfo user;
  // The first colon divides name from password, so "u:p:q" has the password "p:q". Splitting
  // before unescaping lets a name hold a colon written as "%3A".
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Part::kUserPassword);
  if (!name) return std::unexpected(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Part::kUserPassword);
    if (!password) return std::unexpected(password.error());
    user.password = std::move(*password);
  }
  url.user = std::move(user);
  return {};
}

// Splits off the scheme: letters first, then letters, digits, "+", "-" or "."; "" when the
// text does not begin with one.
errors::Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme can't begin with one of these, so the whole text is returned as the rest, with no
      // scheme.
      if (i == 0) return std::pair{std::string_view(), s};
      continue;
    }
    if (c == ':') {
      if (i == 0) return errors::Fail("missing protocol scheme");
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    // Any other character before a colon rules out a scheme: "a/b:c" stops at the "/" and is
    // returned whole.
    return std::pair{std::string_view(), s};
  }
  return std::pair{std::string_view(), s};
}

errors::Status ParseWithoutFragment(std::string_view text, URL& url) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return errors::Fail("net/url: invalid control character in URL");
  }
  if (text == "*") {
    url.path = "*";
    return {};
  }
  auto split = SplitScheme(text);
  if (!split) return std::unexpected(split.error());
  auto [scheme, rest] = *split;
  url.scheme = std::string(scheme);
  for (char& c : url.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t question = rest.find('?');
  if (rest.ends_with('?') && question == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    // "host:port/path" without a scheme would read as scheme "host".
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return errors::Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, url); !st) return st;
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }
  auto path = Unescape(rest, Part::kPath);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  // "/a%2Fb" unescapes to "/a/b", which would be written back without the escape, so the original
  // is kept. "/a%20b" comes out the same again and leaves raw_path empty.
  if (Escape(url.path, Part::kPath) != rest) url.raw_path = std::string(rest);
  return {};
}

}  // namespace

errors::Result<URL> ParseURL(std::string_view text) {
  URL url;
  size_t hash = text.find('#');
  std::string_view before = text.substr(0, hash);
  auto st = ParseWithoutFragment(before, url);
  // The fragment is read only if the rest parsed, so the earlier error is the one reported.
  if (st && hash != std::string_view::npos) {
    std::string_view raw = text.substr(hash + 1);
    auto fragment = Unescape(raw, Part::kFragment);
    if (fragment) {
      url.fragment = std::move(*fragment);
      if (Escape(url.fragment, Part::kFragment) != raw) url.raw_fragment = std::string(raw);
    } else {
      st = std::unexpected(fragment.error());
    }
  }
  if (!st) {
    return std::unexpected(errors::Error::WithCause(
        gofmt::Sprintf("parse %q: %s", text, st.error().message()), st.error()));
  }
  return url;
}

namespace {

// The host and port of an authority; the port only when it is a valid one.
std::pair<std::string_view, std::string_view> SplitAuthorityHost(std::string_view host) {
  std::string_view port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(SplitAuthorityHost(host).first); }

std::string URL::Port() const { return std::string(SplitAuthorityHost(host).second); }

std::string URL::EscapedPath() const {
  // The fields are public, so path may have changed since parsing; raw_path is used only if it
  // still unescapes to path.
  if (!raw_path.empty() && ValidEncoded(raw_path, Part::kPath)) {
    auto unescaped = Unescape(raw_path, Part::kPath);
    if (unescaped && *unescaped == path) return raw_path;
  }
  // Escape would turn this into "%2A".
  if (path == "*") return "*";
  return Escape(path, Part::kPath);
}

std::string UserInfo::String() const {
  std::string out = Escape(username, Part::kUserPassword);
  // Tests presence, not emptiness, so an empty password still writes its colon.
  if (password) out += ":" + Escape(*password, Part::kUserPassword);
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      // omit_host counts only while there is neither host nor user; once either is set, "//" is
      // needed to mark the authority.
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) out += user->String() + "@";
        // The bare "%" before an IPv6 zone becomes "%25" again here, the form ParseHost looks for.
        out += Escape(host, Part::kHost);
      }
    }
    std::string escaped = EscapedPath();
    // Without this slash, host "h" and path "a" would run together as "//ha".
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += "/";
    if (out.empty()) {
      // "./" keeps "a:b" from reading back as scheme "a".
      if (escaped.substr(0, escaped.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += escaped;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) {
    out += "#";
    if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Part::kFragment)) {
      auto unescaped = Unescape(raw_fragment, Part::kFragment);
      out += unescaped && *unescaped == fragment ? raw_fragment : Escape(fragment, Part::kFragment);
    } else {
      out += Escape(fragment, Part::kFragment);
    }
  }
  return out;
}

errors::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return errors::Fail("address {}: {}", address, why); };
  size_t last = address.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  // Where the searches for stray brackets begin; a bracketed host moves them past its own "[" and
  // "]".
  size_t open_from = 0, close_from = 0;
  if (address.starts_with('[')) {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    // The last colon must directly follow the "]". In "[::1]80" the last colon lies inside the
    // brackets, so the port is missing; in "[::1]:80:90" a colon does follow, so there are too
    // many. The size check above makes address[end + 1] readable.
    if (end + 1 != last) {
      return fail(address[end + 1] == ':' ? "too many colons in address"
                                          : "missing port in address");
    }
    host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = address.substr(0, last);
    // Without brackets, "::1:80" doesn't show where the host ends, so it is refused.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.substr(open_from).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (address.substr(close_from).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(address.substr(last + 1))};
}

// Takes the host without brackets, as SplitHostPort returns it: "::1" and "80" give "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace vuvedu::http
