// HTTP building blocks: a small request/response model with a libcurl transport, wrapping
// transports (fixed extra headers, retry with back-off, request and response dumping), and the
// session token's cookie form (split over several cookies when it is long).
//
//   auto transport = http::WithRetry(3, std::chrono::milliseconds(100))(
//       std::make_shared<http::CurlTransport>(http::CurlOptions{.insecure = false}));
//   http::Request req{.method = "GET", .url = "https://cd.example.com/api/version"};
//   auto resp = transport->RoundTrip(req);
//
//   auto cookies = http::MakeCookieMetadata("vuvedu.token", token, {"path=/", "httpOnly"});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/tls/tls.h"

namespace vuvedu::http {

// Header names compare without regard to case.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Header = std::map<std::string, std::vector<std::string>, HeaderLess>;

// The first value of a header, or "".
std::string HeaderGet(const Header& header, std::string_view name);

// The standard reason phrase of an HTTP status code ("Unauthorized" for 401), or "" for a code
// without one.
std::string_view StatusText(int code);

// Escapes text for a URL query or a form body as Go's url.QueryEscape does: letters, digits and
// "-_.~" stay, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// Reverses QueryEscape: "+" becomes a space and "%XX" (either case of hex) its byte. Lenient
// where Go's url.QueryUnescape fails: a "%" not followed by two hex digits stays as it is.
std::string QueryUnescape(std::string_view text);

// Reverses QueryEscape as Go's url.QueryUnescape does: "%XX" to its byte, "+" to a space, and
// the error `invalid URL escape "%zz"` on a "%" not followed by two hexadecimal digits.
errors::Result<std::string> QueryUnescapeStrict(std::string_view text);

// The fields of a URL query or a form body ("a=1&b=x+y&c"), decoded with QueryUnescape and in
// their order; empty fields are skipped and a field without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// ---------------------------------------------------------------------------------------------
// Limits every HTTP client of the program keeps, and how it names what it fetched.

// The largest response body read into memory: 200 MiB, as the default limit on a gRPC message.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{200} << 20;
// Connecting, TLS handshake included, when the caller sets no limit of its own.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// A request that is not a stream fails when the server sends nothing for this long.
inline constexpr std::chrono::seconds kIdleTimeout{30};

// The error of a body past kMaxBodyBytes (or `limit`): "response body of <url> is larger than
// 200 MiB" (the URL redacted; limits below 1 MiB are given in bytes).
errors::Error BodyTooLarge(std::string_view url, std::size_t limit = kMaxBodyBytes);

// `url` with its user information hidden, for every URL the program prints: the password
// becomes "xxxxx" ("https://user:xxxxx@host/x"), and a user name alone, which is often a token,
// becomes "xxxxx" too. Text that is not a URL with user information is returned unchanged.
std::string RedactURL(std::string_view url);
// RedactURL for every URL in a free text (a log line, an error message): each "scheme://"
// whose authority, up to the first "/", "?", "#", blank or quote, holds user information; and
// one whose password holds a raw "/", "?" or "#" (`https://u:pa/ss@host/r.git`), which ends the
// authority early: a colon there that no port follows starts a password that runs to the "@"
// before the host. The rest of the text is unchanged. A user name written with a raw "/" cannot
// be told from a path and stays as it is.
std::string RedactURLs(std::string_view text);

// The text of a libcurl failure (its error buffer when filled, else the code's text), with
// libcurl's own phrasing of a reply that is not HTTP, and of a server that sent nothing for the
// idle bound `idle_timeout` (libcurl's speed check), replaced by one a user can act on.
std::string CurlErrorText(int code, const char* error_buffer,
                          std::chrono::seconds idle_timeout = kIdleTimeout);

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body; absent for requests without one.
  std::optional<std::string> body;
  context::Context ctx;
};

struct Response {
  int status = 0;
  Header header;
  std::string body;
};

// Sends one request and returns the response, or the transport's error (no response).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual errors::Result<Response> RoundTrip(Request& request) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// Settings of the libcurl transport.
struct CurlOptions {
  // Skip verification of the server's certificate and name.
  bool insecure = false;
  // Authorities to trust: the pool's certificates, plus the system's store when it is marked
  // `system`. Unset trusts the system's store alone.
  std::optional<tls::CertPool> roots;
  // Client certificate and key, PEM.
  std::string client_cert_pem;
  std::string client_key_pem;
  // When set (DER), the server's leaf certificate must be exactly this one, on top of the
  // usual verification: its public key is checked during the handshake (so nothing is sent to
  // a server that lacks the key) and its bytes once the answer came. A mismatch fails the
  // request with ErrCertificateNotPinned.
  std::string pinned_certificate;
  // Proxy URL; empty uses the environment (HTTPS_PROXY, NO_PROXY, ...) as libcurl does.
  std::string proxy;
  // Picks the proxy of each request instead of `proxy` and the environment: a proxy URL, or
  // nullopt to connect directly. An error fails the request.
  std::function<errors::Result<std::optional<std::string>>(const Request&)> proxy_func;
  // Whole-request time-out; zero for none (the request's context still applies).
  std::chrono::milliseconds timeout{0};
  // Limit on establishing a connection, TLS handshake included; zero for libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Idle time before TCP keep-alive probes and the time between them; zero for none.
  std::chrono::seconds keep_alive{0};
  // How long a request with a body waits for "100 Continue"; zero for libcurl's default.
  std::chrono::milliseconds expect_continue_timeout{0};
  bool follow_redirects = false;
  // Whether the response is a stream that may go quiet for long (a watch, followed logs):
  // without it a request fails when the server sends nothing for kIdleTimeout, and connecting
  // is bounded by kConnectTimeout when connect_timeout is zero.
  bool stream = false;
  // For a request that is not a stream: how long the server may send nothing before the request
  // fails with ErrServerSilent(); zero for kIdleTimeout. Whole seconds.
  std::chrono::seconds idle_timeout{0};
  // The largest response body read, for answers that are only a status to the caller; zero for
  // kMaxBodyBytes. A longer body fails the request with BodyTooLarge.
  std::size_t max_body_bytes = 0;
  // Connections kept open between requests, for reuse by later requests to the same server;
  // zero keeps none (every request opens and closes its own), as does a pinned certificate.
  int max_idle_connections = 0;
  // How long a kept connection may stay unused before it is closed; zero for libcurl's default.
  std::chrono::seconds idle_connection_timeout{0};
};

// Takes the TLS settings of `config` (verification, authorities, client certificate, pinned
// certificate) into `options`.
void ApplyTLSConfig(const tls::ClientConfig& config, CurlOptions& options);

// The error of a server whose certificate is not the pinned one (compare with errors::Is).
const errors::Error& ErrCertificateNotPinned();

// The cause of a request that failed because the server sent nothing for the idle time-out
// after the connection was made (compare with errors::Is): the server was reached but did not
// answer in time, as opposed to one that could not be reached.
const errors::Error& ErrServerSilent();

// The PEM bundle libcurl needs to trust `pool`: its certificates, followed by the system's
// default bundle when the pool includes the system store. libcurl's own bundle option replaces
// the default store, so a pool of both must carry both.
std::string CurlTrustBundlePEM(const tls::CertPool& pool);

// The transport that sends requests with libcurl. Safe for concurrent requests. A body past
// kMaxBodyBytes (or the options' limit) fails with BodyTooLarge; errors name the URL redacted.
class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(CurlOptions options = {});
  errors::Result<Response> RoundTrip(Request& request) override;

  struct HandlePool;

 private:
  CurlOptions options_;
  // Idle handles with their open connections (max_idle_connections > 0 only).
  std::shared_ptr<HandlePool> pool_;
};

// Adds fixed headers to every request: the fixed values first, then the request's own values
// of the same name.
class TransportWithHeader final : public RoundTripper {
 public:
  TransportWithHeader(RoundTripperPtr inner, Header header)
      : inner_(std::move(inner)), header_(std::move(header)) {}
  errors::Result<Response> RoundTrip(Request& request) override;

 private:
  RoundTripperPtr inner_;
  Header header_;
};

// Whether a response is worth retrying: 429, 0, or 500 and above except 501.
bool IsRetriable(const Response& response);

// Returns a function that wraps a transport into one that retries failed requests (transport
// errors and retriable responses) up to `max_retries` times, waiting `backoff`, then twice
// that, and so on, each wait at most 10 s. The request's context ending during a wait ends the
// request with the context's error.
std::function<RoundTripperPtr(RoundTripperPtr)> WithRetry(std::int64_t max_retries,
                                                          std::chrono::nanoseconds backoff);

// Logs each request and response in full at info level, except the values of credential
// headers (Authorization, Proxy-Authorization, Cookie, Set-Cookie, Token), which show as
// "******". Use for debugging only: bodies are written as they are.
class DebugTransport final : public RoundTripper {
 public:
  explicit DebugTransport(RoundTripperPtr inner) : inner_(std::move(inner)) {}
  errors::Result<Response> RoundTrip(Request& request) override;

 private:
  RoundTripperPtr inner_;
};

// The request's text as it goes on the wire (request line, headers, body), credential header
// values masked.
std::string DumpRequest(const Request& request);
// The response's text as it came (status line, headers, body), credential header values
// masked.
std::string DumpResponse(const Response& response);

// ---------------------------------------------------------------------------------------------
// Cookies.

// The cookie name of the session token.
inline constexpr std::string_view kAuthCookieName = "vuvedu.token";

// Maximum number of cookies one value may be split over: VUVEDU_MAX_COOKIE_NUMBER (default 20),
// read once.
std::int64_t MaxCookieNumber();

// The cookie strings that carry `value` under `key`: "key=value" when it fits one cookie, else
// "key=n:part0", "key-1=part1", ..., each followed by "; " and the joined attributes when there
// are any. An empty value gives no cookies. Error when more than MaxCookieNumber() cookies are
// needed.
errors::Result<std::vector<std::string>> MakeCookieMetadata(
    std::string_view key, std::string_view value, const std::vector<std::string>& attributes = {});

struct Cookie {
  std::string name;
  std::string value;
};

// The cookies of a "Cookie" request header ("a=1; b=2").
std::vector<Cookie> ParseCookieHeader(std::string_view header);

// Joins a value split by MakeCookieMetadata. Errors: "failed to retrieve cookie %s" (the key's
// cookie, or the first part the count names that is missing), "invalid cookie for key %s" (more
// than one ":", or a count above MaxCookieNumber()), or the count's parse error. Costs at most
// MaxCookieNumber() look-ups whatever the count says.
errors::Result<std::string> JoinCookies(std::string_view key, const std::vector<Cookie>& cookies);

// Adds the token's cookies as "Set-Cookie" headers: path from `base_path`, SameSite=lax,
// httpOnly, and Secure when `secure`. Error: "error creating cookie metadata: %w".
errors::Status SetTokenCookie(std::string_view token, std::string_view base_path, bool secure,
                              Header& response_header);

}  // namespace vuvedu::http
