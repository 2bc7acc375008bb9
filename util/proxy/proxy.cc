/*
 * Turns proxy settings into an edited environment for child processes and into a proxy choice per
 * request for HTTP clients. A Selector parses a Config once, and its For method matches the
 * scheme, host and port of a request against the parsed forms. GetCallback shares one constant
 * Selector among the copies of its callback, while ProxyForURL builds one for each call. Addresses
 * are held in a single 16-byte form, so IPv4 and IPv6 entries go through the same comparisons.
 */
#include "util/proxy/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/pkg/utils/text/text.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::proxy {
namespace {

using text::AsciiLower;
using text::TrimSpace;

// An IP address as 16 bytes (IPv4 in its IPv6-mapped form).
using IP = std::array<unsigned char, 16>;

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IP ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IsV4(const IP& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  IP one{};
  one[15] = 1;
  return ip == one;
}

// A network "address/bits": its address and prefix length counted over the 16-byte form.
struct Network {
  IP base{};
  int bits = 0;
  bool Contains(const IP& ip) const {
    // Compares the leading bits, the most significant of each byte first: i = 9 is bit 6 of byte
    // 1. A length of 0 matches any address.
    for (int i = 0; i < bits; ++i) {
      int byte = i / 8, bit = 7 - i % 8;
      if (((ip[byte] >> bit) & 1) != ((base[byte] >> bit) & 1)) return false;
    }
    return true;
  }
};

std::optional<Network> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  auto ip = ParseIP(addr);
  // Three digits are enough for the longest prefix, 128, and the limit keeps the sum below from
  // overflowing.
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4 = addr.find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Network{*ip, v4 ? bits + 96 : bits};
}

// The entries of a no-proxy list, sorted by kind.
struct NoProxyList {
  bool all = false;
  struct IPEntry {
    IP ip;
    std::string port;
  };
  struct DomainEntry {
    std::string suffix;  // begins with "."
    std::string port;
    bool match_host;  // the name itself matches too
  };
  std::vector<Network> networks;
  std::vector<IPEntry> ips;
  std::vector<DomainEntry> domains;
};

// Adds one lower-cased, trimmed, non-empty entry of a no-proxy list.
void AddNoProxyEntry(NoProxyList& out, std::string entry) {
  if (entry == "*") {
    out.all = true;
    return;
  }
  // Ranges are tried before a port is split off, because one such as "fd00::/8" has colons of its
  // own.
  if (auto net = ParseCIDR(entry)) {
    out.networks.push_back(*net);
    return;
  }
  std::string host = entry, port;
  if (auto hp = http::SplitHostPort(entry)) {
    if (hp->first.empty()) return;  // ":80" names no host
    host = hp->first;
    port = hp->second;
  }
  if (auto ip = ParseIP(host)) {
    out.ips.push_back({*ip, port});
    return;
  }
  // "*.a.org" and ".a.org" both become ".a.org" and match subdomains only; "a.org" becomes the
  // same suffix with match_host set. The leading dot is what keeps "badexample.com" from matching
  // "example.com".
  if (host.starts_with("*.")) host.erase(0, 1);
  bool match_host = host[0] != '.';
  if (match_host) host.insert(0, ".");
  out.domains.push_back({host, port, match_host});
}

NoProxyList ParseNoProxy(std::string_view list) {
  NoProxyList out;
  // Entries after a "*" are not read, as they could exclude nothing more.
  while (!out.all) {
    size_t comma = list.find(',');
    std::string entry = AsciiLower(TrimSpace(list.substr(0, comma)));
    if (!entry.empty()) AddNoProxyEntry(out, std::move(entry));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Whether a request to host:port goes through the proxy.
bool UseProxy(const NoProxyList& no_proxy, std::string_view host_in, std::string_view port) {
  if (host_in == "localhost") return false;
  auto ip = ParseIP(host_in);
  if (ip && IsLoopback(*ip)) return false;
  if (no_proxy.all) return false;
  std::string host = AsciiLower(TrimSpace(host_in));
  if (ip) {
    for (const auto& net : no_proxy.networks) {
      if (net.Contains(*ip)) return false;
    }
    for (const auto& entry : no_proxy.ips) {
      if (entry.ip == *ip && (entry.port.empty() || entry.port == port)) return false;
    }
  }
  // An address that matched no entry above also comes here, and its text is compared like a name.
  for (const auto& d : no_proxy.domains) {
    if (host.ends_with(d.suffix) ||
        (d.match_host && host == std::string_view(d.suffix).substr(1))) {
      if (d.port.empty() || d.port == port) return false;
    }
  }
  return true;
}

// A proxy setting as a URL: nullopt when empty; a value without a scheme or host is tried
// again as "http://" followed by it.
errors::Result<std::optional<http::URL>> ParseProxy(std::string_view proxy) {
  if (proxy.empty()) return std::nullopt;
  auto url = http::ParseURL(proxy);
  if (!url || url->scheme.empty() || url->host.empty()) {
    // When the retry fails too, the first result decides: its error is reported, or its URL is
    // returned as parsed.
    if (auto with_scheme = http::ParseURL("http://" + std::string(proxy))) return *with_scheme;
  }
  if (!url) {
    return std::unexpected(
        errors::Error(gofmt::Sprintf("invalid proxy address %q: %v", proxy, url.error())));
  }
  return *url;
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "";
}

// The proxy selection of one configuration, ready to answer requests.
struct Selector {
  std::optional<http::URL> http_proxy;
  std::optional<http::URL> https_proxy;
  NoProxyList no_proxy;
  bool cgi = false;

  explicit Selector(const Config& config)
      : no_proxy(ParseNoProxy(config.no_proxy)), cgi(config.cgi) {
    // A proxy that does not parse means no proxy.
    if (auto p = ParseProxy(config.http_proxy)) http_proxy = *p;
    if (auto p = ParseProxy(config.https_proxy)) https_proxy = *p;
  }

  errors::Result<std::optional<http::URL>> For(const http::URL& url) const {
    // Null marks a scheme other than http and https, an empty optional a setting without a usable
    // proxy; both connect directly.
    const std::optional<http::URL>* chosen = nullptr;
    if (url.scheme == "https") {
      chosen = &https_proxy;
    } else if (url.scheme == "http") {
      chosen = &http_proxy;
      // Comes before the no-proxy list, so under CGI an http request is refused even for a host on
      // that list.
      if (*chosen && cgi) {
        return errors::Fail("refusing to use HTTP_PROXY value in CGI environment");
      }
    }
    if (chosen == nullptr || !*chosen) return std::nullopt;
    std::string port = url.Port();
    if (port.empty()) port = DefaultPort(url.scheme);
    if (!UseProxy(no_proxy, url.Hostname(), port)) return std::nullopt;
    return **chosen;
  }
};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string GetenvAny(const char* upper, const char* lower) {
  // A variable that is set but empty counts as unset, so the lower-case form is read.
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

}  // namespace

std::optional<std::vector<std::string>> UpsertEnv(const exec::Cmd& cmd, std::string_view proxy,
                                                  std::string_view no_proxy) {
  if (proxy.empty()) return cmd.env;
  std::vector<std::string> env;
  for (auto& entry : cmd.env ? *cmd.env : exec::Environ()) {
    // Lower-cased for the comparison only; entries that stay keep their own spelling.
    std::string lower = AsciiLower(entry);
    if (lower.starts_with("http_proxy") || lower.starts_with("https_proxy") ||
        lower.starts_with("no_proxy")) {
      continue;
    }
    env.push_back(std::move(entry));
  }
  env.push_back("http_proxy=" + std::string(proxy));
  env.push_back("https_proxy=" + std::string(proxy));
  env.push_back("no_proxy=" + std::string(no_proxy));
  return env;
}

Config FromEnvironment() {
  return Config{.http_proxy = GetenvAny("HTTP_PROXY", "http_proxy"),
                .https_proxy = GetenvAny("HTTPS_PROXY", "https_proxy"),
                .no_proxy = GetenvAny("NO_PROXY", "no_proxy"),
                .cgi = !Getenv("REQUEST_METHOD").empty()};
}

errors::Result<std::optional<http::URL>> ProxyForURL(const Config& config, const http::URL& url) {
  return Selector(config).For(url);
}

Callback GetCallback(std::string_view proxy, std::string_view no_proxy) {
  // A config made from the arguments leaves `cgi` false, so the CGI refusal applies to environment
  // settings only.
  Config config = proxy.empty() ? FromEnvironment()
                                : Config{.http_proxy = std::string(proxy),
                                         .https_proxy = std::string(proxy),
                                         .no_proxy = std::string(no_proxy)};
  auto selector = std::make_shared<const Selector>(config);
  return [selector, proxy = std::string(proxy)](
             const http::Request* request) -> errors::Result<std::optional<http::URL>> {
    if (request == nullptr) {
      if (proxy.empty()) return std::nullopt;
      auto url = http::ParseURL(proxy);
      if (!url) return std::unexpected(url.error());
      return *url;
    }
    auto url = http::ParseURL(request->url);
    if (!url) return std::unexpected(url.error());
    return selector->For(*url);
  };
}

}  // namespace vuvedu::proxy
