// urlParse and urlJoin: URLs read and written by the rules of the library's URL parser, with
// its errors ("parse \"http://h:port/\": invalid port \":port\" after host").
#include <optional>

#include "platform/template/library.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::tmpl {

namespace urlfn {

constexpr Param S = Param::kString;

// The parts of a URL that its escapes and characters are checked against.
enum class Part : std::uint8_t { kPath, kHost, kZone, kUser, kFragment };

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Whether a host (or an IPv6 zone) may hold the ASCII character `c` as it is.
bool HostChar(unsigned char c) {
  return Unreserved(c) || std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
                              std::string_view::npos;
}

// Whether `c` is written as it is in `part` (else as "%XX").
bool Keep(unsigned char c, Part part) {
  if (Unreserved(c)) return true;
  if (c >= 0x80) return false;
  switch (part) {
    case Part::kHost:
    case Part::kZone:
      return HostChar(c);
    case Part::kUser:
      return std::string_view("$&+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    case Part::kPath:
      return std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    case Part::kFragment:
      return std::string_view("$&+,/:;=?@!()*").find(static_cast<char>(c)) !=
             std::string_view::npos;
  }
  return false;
}

std::string Escape(std::string_view s, Part part) {
  std::string out;
  for (unsigned char c : s) {
    if (Keep(c, part)) {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` with its escapes decoded. A host takes escapes of non-ASCII bytes and "%25" only, and
// no character a host cannot hold; a zone takes escapes of what a host holds.
errors::Result<std::string> Unescape(std::string_view s, Part part) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      std::string_view esc = s.substr(i, 3);
      if (esc.size() < 3 || Hex(esc[1]) < 0 || Hex(esc[2]) < 0)
        return errors::Fail("invalid URL escape {}", gofmt::Quote(esc));
      auto v = static_cast<unsigned char>(Hex(esc[1]) * 16 + Hex(esc[2]));
      if (part == Part::kHost && v < 0x80 && esc != "%25")
        return errors::Fail("invalid URL escape {}", gofmt::Quote(esc));
      if (part == Part::kZone && esc != "%25" && v != ' ' && !Keep(v, Part::kHost))
        return errors::Fail("invalid URL escape {}", gofmt::Quote(esc));
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && !HostChar(c))
      return errors::Fail("invalid character {} in host name",
                          gofmt::Quote(std::string_view(s).substr(i, 1)));
    out += static_cast<char>(c);
  }
  return out;
}

struct URL {
  std::string scheme, opaque, host, path, query, fragment;
  std::optional<std::pair<std::string, std::optional<std::string>>> user;  // name, password
};

bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

errors::Result<std::string> ParseHost(std::string_view host) {
  std::string_view colon_port;
  if (host.starts_with("[")) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return errors::Fail("missing ']' in host");
    colon_port = host.substr(close + 1);
    if (!ValidPort(colon_port))
      return errors::Fail("invalid port {} after host", gofmt::Quote(colon_port));
    // An IPv6 zone ("[fe80::1%25en0]") has escapes of its own.
    if (std::size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      auto a = Unescape(host.substr(0, zone), Part::kHost);
      if (!a) return a;
      auto b = Unescape(host.substr(zone, close - zone), Part::kZone);
      if (!b) return b;
      auto c = Unescape(host.substr(close), Part::kHost);
      if (!c) return c;
      return *a + *b + *c;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
    if (!ValidPort(colon_port))
      return errors::Fail("invalid port {} after host", gofmt::Quote(colon_port));
  }
  return Unescape(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s)
    if (!Unreserved(c) &&
        std::string_view(":!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

errors::Status ParseAuthority(std::string_view authority, URL& u) {
  std::size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return errors::Fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return errors::Fail("net/url: invalid userinfo");
  std::size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Part::kUser);
  if (!name) return errors::Fail(name.error());
  u.user.emplace(std::move(*name), std::nullopt);
  if (colon != std::string_view::npos) {
    auto password = Unescape(info.substr(colon + 1), Part::kUser);
    if (!password) return errors::Fail(password.error());
    u.user->second = std::move(*password);
  }
  return {};
}

// The URL without its fragment.
errors::Status ParseMain(std::string_view s, URL& u) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return errors::Fail("net/url: invalid control character in URL");
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')))
      continue;
    if (c == ':') {
      if (i == 0) return errors::Fail("missing protocol scheme");
      u.scheme = std::string(s.substr(0, i));
      for (auto& ch : u.scheme)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      s.remove_prefix(i + 1);
    }
    break;
  }
  if (std::size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (!s.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(s);
      return {};
    }
    if (s.substr(0, s.find('/')).find(':') != std::string_view::npos)
      return errors::Fail("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || !s.starts_with("///")) && s.starts_with("//")) {
    s.remove_prefix(2);
    std::size_t slash = s.find('/');
    if (auto st = ParseAuthority(s.substr(0, slash), u); !st) return st;
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  auto path = Unescape(s, Part::kPath);
  if (!path) return errors::Fail(path.error());
  u.path = std::move(*path);
  return {};
}

// Errors read "parse \"RAW\": CAUSE", RAW without the fragment unless the fragment failed.
errors::Result<URL> Parse(std::string_view raw) {
  URL u;
  std::size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  if (auto st = ParseMain(main, u); !st)
    return errors::Fail("parse {}: {}", gofmt::Quote(main), st.error().message());
  if (hash != std::string_view::npos) {
    auto fragment = Unescape(raw.substr(hash + 1), Part::kFragment);
    if (!fragment)
      return errors::Fail("parse {}: {}", gofmt::Quote(raw), fragment.error().message());
    u.fragment = std::move(*fragment);
  }
  return u;
}

std::string UserText(const URL& u) {
  if (!u.user) return "";
  std::string out = Escape(u.user->first, Part::kUser);
  if (u.user->second) out += ":" + Escape(*u.user->second, Part::kUser);
  return out;
}

// The host without its port and IPv6 brackets.
std::string Hostname(std::string_view host) {
  if (std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidPort(host.substr(colon)))
    host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

Result ParseURL(std::string_view raw) {
  auto u = Parse(raw);
  if (!u) return errors::Fail("unable to parse url: {}", u.error().message());
  ValueMap parts;
  parts["scheme"] = Value::String(u->scheme);
  parts["userinfo"] = Value::String(UserText(*u));
  parts["host"] = Value::String(u->host);
  parts["hostname"] = Value::String(Hostname(u->host));
  parts["path"] = Value::String(u->path);
  parts["query"] = Value::String(u->query);
  parts["fragment"] = Value::String(u->fragment);
  parts["opaque"] = Value::String(u->opaque);
  return Value::NewMap(Elem::kAny, std::move(parts));
}

Result JoinURL(const Value& d) {
  URL u;
  std::optional<std::string> userinfo;
  for (const char* key : {"scheme", "host", "path", "query", "opaque", "fragment", "userinfo"}) {
    Value v;
    if (!d.Find(key, &v)) continue;
    v = v.Unboxed();
    if (v.IsNilish())
      return errors::Fail("runtime error: invalid memory address or nil pointer dereference");
    if (v.type() != Type::kString)
      return errors::Fail("unable to parse {} key, must be of type string, but {} found", key,
                          KindName(v));
    std::string text(v.AsString());
    std::string_view k = key;
    if (k == "scheme") u.scheme = std::move(text);
    if (k == "host") u.host = std::move(text);
    if (k == "path") u.path = std::move(text);
    if (k == "query") u.query = std::move(text);
    if (k == "opaque") u.opaque = std::move(text);
    if (k == "fragment") u.fragment = std::move(text);
    if (k == "userinfo") userinfo = std::move(text);
  }
  // The user is read as the user part of a URL would be.
  if (userinfo && !userinfo->empty()) {
    auto parsed = Parse("proto://" + *userinfo + "@host");
    if (!parsed)
      return errors::Fail("unable to parse userinfo in dict: {}", parsed.error().message());
    u.user = std::move(parsed->user);
  }

  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!u.host.empty() || !u.path.empty() || u.user) out += "//";
      if (u.user) out += UserText(u) + "@";
      out += Escape(u.host, Part::kHost);
    }
    std::string escaped = Escape(u.path, Part::kPath);
    if (!escaped.empty() && escaped[0] != '/' && !u.host.empty()) out += '/';
    if (out.empty()) {
      std::string_view first = std::string_view(escaped).substr(0, escaped.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped;
  }
  if (!u.query.empty()) out += "?" + u.query;
  if (!u.fragment.empty()) out += "#" + Escape(u.fragment, Part::kFragment);
  return Value::String(std::move(out));
}

}  // namespace urlfn

void AddURLFunctions(FuncMap& f) {
  using namespace urlfn;
  AddNative(f, "urlParse", {S}, [](Args a) { return ParseURL(a[0].AsString()); });
  AddNative(f, "urlJoin", {Param::kMap}, [](Args a) -> Result {
    if (a[0].IsNilish()) return Value::String("");
    return JoinURL(a[0]);
  });
}

}  // namespace vuvedu::tmpl
