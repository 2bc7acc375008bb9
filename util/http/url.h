// URLs as the system reads and writes them: parsed into their parts and written back in the
// standard text form, with the same rules wherever a URL crosses the program (repository URLs,
// proxy settings, API addresses).
//
//   auto url = http::ParseURL("https://user:pw@git.example.com:8443/org/repo.git?x=1");
//   if (!url) return errors::Fail(url->error());   // parse "<text>": <reason>
//   url->scheme;      // "https"
//   url->Hostname();  // "git.example.com"
//   url->Port();      // "8443"
//   url->String();    // the text again, escapes normalised
//
// The reader is strict where a loose reading would change what the URL means (control
// characters, a bad percent escape, a port that is not a number, characters that cannot stand
// in a host name) and lenient elsewhere: "host/path" without a scheme is a relative reference
// whose path is "host/path".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::http {

// The user information of a URL: a name and, when the URL gave one, a password (which may be
// empty: "user:@host" has an empty password, "user@host" none).
struct UserInfo {
  std::string username;
  std::optional<std::string> password;

  // As a URL writes it: the name, and ":" and the password when there is one, escaped.
  std::string String() const;
};

struct URL {
  std::string scheme;  // lower case
  // The part after "scheme:" of a URL whose path does not begin with "/" ("mailto:a@b").
  std::string opaque;
  std::optional<UserInfo> user;  // unescaped
  std::string host;              // host or host:port; IPv6 addresses keep their brackets
  std::string path;              // unescaped
  std::string raw_path;          // the path as written, when that differs from the default escape
  bool omit_host = false;        // "scheme:/path": no "//" is written back
  bool force_query = false;      // a "?" without a query
  std::string raw_query;         // without the "?"
  std::string fragment;          // unescaped
  std::string raw_fragment;      // as written, when that differs from the default escape

  // The host without its port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  // The port of `host` when it has a valid one, else "".
  std::string Port() const;
  // The path, escaped: as written when that was a valid escape of it.
  std::string EscapedPath() const;
  // The standard text form: scheme, "//", user information, host, path, query, fragment, each
  // escaped as needed.
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Errors read `parse "<text>": <reason>` with
// reasons such as "net/url: invalid control character in URL", "missing protocol scheme",
// "first path segment in URL cannot contain colon", `invalid port ":x" after host`,
// `invalid URL escape "%zz"`, `invalid character " " in host name` and
// "net/url: invalid userinfo".
errors::Result<URL> ParseURL(std::string_view text);

// Splits "host:port" (or "[v6]:port") into its two parts, brackets removed. Errors:
// "address <a>: missing port in address", "address <a>: too many colons in address".
errors::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// "host:port", with brackets around a host that holds a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vuvedu::http
