/*
 * Carries the work that the hosting-service clients share: finding a service's endpoint, adding
 * credentials, sending requests and following pages. A request runs through Send, which applies
 * the Auth, calls the transport and turns a non-2xx status into an error; GetJSON adds the
 * decoding. FollowPages and FollowLinks drive a caller's fetch function, which can get its next
 * step from NextPage or NextLink. The endpoint and transport overrides are process-wide state,
 * each behind its own mutex, and are read when an endpoint or default transport is asked for.
 */
#include "platform/scm/scm.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/http/url.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::platform::scm {
namespace {

std::string_view DefaultEndpoint(Service service) {
  switch (service) {
    case Service::kBitbucketCloud:
      return "https://api.bitbucket.org/2.0";
    case Service::kGitHub:
      return "https://api.github.com";
    case Service::kGitLab:
      return "https://gitlab.com/api/v4";
    case Service::kAzureDevOps:
      return "https://dev.azure.com";
  }
  return "";
}

// `mu` guards `urls`; a service without an entry uses its built-in address.
struct Overrides {
  std::mutex mu;
  std::map<Service, std::string> urls;
};

// Never freed, so an override or lookup that runs during program exit still finds a live mutex and
// map.
Overrides& TheOverrides() {
  static auto* overrides = new Overrides();
  return *overrides;
}

std::string EffectivePort(const http::URL& url) {
  std::string port = url.Port();
  if (!port.empty()) return port;
  if (url.scheme == "https") return "443";
  if (url.scheme == "http") return "80";
  return "";
}

// Changes ASCII letters only, independent of the locale, which suits host names.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Base64(std::string_view data) {
  // Base64 writes 4 characters for each started group of 3 bytes: 7 bytes need 4 * ((7 + 2) / 3) =
  // 12. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator. Its
  // return value leaves that NUL out.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// The service's own error text in an answer: {"error": {"message": ...}} or {"message": ...}.
std::string ServiceMessage(std::string_view body) {
  // An error body need not be JSON, a proxy's HTML page for instance. The empty result then makes
  // Send report the status alone.
  auto doc = jsonread::Parse(body);
  if (!doc) return "";
  std::string message = jsonread::String(*doc, {"error", "message"});
  if (message.empty()) message = jsonread::String(*doc, "message");
  return message;
}

}  // namespace

std::string PublicEndpoint(Service service) {
  auto& o = TheOverrides();
  // The lock is held until the returned string has been copied, so the caller never refers to a
  // map entry that an ending override erases.
  std::lock_guard lock(o.mu);
  if (auto it = o.urls.find(service); it != o.urls.end()) return it->second;
  return std::string(DefaultEndpoint(service));
}

bool OnPublicEndpoint(Service service, std::string_view url) {
  auto given = http::ParseURL(url);
  auto want = http::ParseURL(PublicEndpoint(service));
  if (!given || !want || given->scheme.empty() || given->host.empty()) return false;
  return given->scheme == want->scheme && Lower(given->Hostname()) == Lower(want->Hostname()) &&
         EffectivePort(*given) == EffectivePort(*want);
}

ScopedEndpointOverride::ScopedEndpointOverride(Service service, std::string url)
    : service_(service) {
  auto& o = TheOverrides();
  std::lock_guard lock(o.mu);
  o.urls[service] = std::move(url);
}

ScopedEndpointOverride::~ScopedEndpointOverride() {
  auto& o = TheOverrides();
  std::lock_guard lock(o.mu);
  // Erasing brings back the built-in address, not an earlier override, which is why overrides of
  // one service must not overlap.
  o.urls.erase(service_);
}

void Auth::Apply(http::Header& header) const {
  switch (kind) {
    case Kind::kNone:
      return;
    case Kind::kBasic:
      // Assignment replaces an Authorization value already in the request. Unlike the token kinds,
      // Basic is sent even when both username and password are empty.
      header["Authorization"] = {"Basic " + Base64(username + ":" + password)};
      return;
    case Kind::kBearer:
      if (!token.empty()) header["Authorization"] = {"Bearer " + token};
      return;
    case Kind::kToken:
      if (!token.empty()) header["Authorization"] = {"token " + token};
      return;
    case Kind::kHeader:
      if (!token.empty() && !header_name.empty()) header[header_name] = {token};
      return;
  }
}

struct TransportOverride {
  std::mutex mu;
  http::RoundTripperPtr transport;
};

TransportOverride& TheTransportOverride() {
  static auto* o = new TransportOverride();
  return *o;
}

// The override is looked up on each call, but a client keeps the pointer it got when it was
// created. An override therefore has to exist before the client does, and that client goes on
// using it after the override ends.
http::RoundTripperPtr DefaultTransport() {
  {
    auto& o = TheTransportOverride();
    std::lock_guard lock(o.mu);
    if (o.transport) return o.transport;
  }
  // Built on the first call that finds no override, then shared, so clients reuse each other's
  // connections. It is never destroyed.
  static const auto* transport = new http::RoundTripperPtr(NewTransport({}));
  return *transport;
}

ScopedTransportOverride::ScopedTransportOverride(http::RoundTripperPtr transport) {
  auto& o = TheTransportOverride();
  std::lock_guard lock(o.mu);
  o.transport = std::move(transport);
}

ScopedTransportOverride::~ScopedTransportOverride() {
  auto& o = TheTransportOverride();
  std::lock_guard lock(o.mu);
  o.transport.reset();
}

http::RoundTripperPtr NewTransport(const TransportOptions& options) {
  http::CurlOptions curl{.connect_timeout = http::kConnectTimeout,
                         .idle_timeout = options.idle_timeout,
                         .max_idle_connections = 8};
  // The TLS settings are written into `curl`, so this must come before the options are moved into
  // the transport.
  http::ApplyTLSConfig(options.tls, curl);
  return std::make_shared<http::CurlTransport>(std::move(curl));
}

// Takes the request by value because it adds headers to its own copy.
errors::Result<http::Response> Send(http::RoundTripper& transport, http::Request request,
                                    const Auth& auth) {
  if (request.header.find("Accept") == request.header.end()) {
    request.header["Accept"] = {"application/json"};
  }
  auth.Apply(request.header);
  // The errors below use this redacted text, never request.url itself.
  const std::string shown = request.method + " " + http::RedactURL(request.url);
  auto response = transport.RoundTrip(request);
  if (!response) return errors::Fail(errors::Wrap(response.error(), "{}", shown));
  if (response->status < 200 || response->status > 299) {
    std::string text =
        fmt::format("{}: {} {}", shown, response->status, http::StatusText(response->status));
    if (std::string message = ServiceMessage(response->body); !message.empty()) {
      text += ": " + message;
    }
    if (response->status == 404) return errors::Fail(errors::Error(errors::Code::kNotFound, text));
    return errors::Fail(errors::Error(text));
  }
  return std::move(*response);
}

errors::Result<nlohmann::json> GetJSON(http::RoundTripper& transport, const context::Context& ctx,
                                       const std::string& url, const Auth& auth) {
  auto response = Send(transport, {.method = "GET", .url = url, .ctx = ctx}, auth);
  // Send has already put the method and URL in its error, so nothing is added here.
  if (!response) return std::unexpected(response.error());
  auto doc = jsonread::Parse(response->body);
  if (!doc) return errors::Fail("GET {}: invalid JSON answer", http::RedactURL(url));
  return std::move(*doc);
}

bool IsNotFound(const errors::Error& err) { return errors::HasCode(err, errors::Code::kNotFound); }

const errors::Error& ErrTooManyPages() {
  static const auto* err =
      new errors::Error(errors::Error::Sentinel(fmt::format("more than {} pages", kMaxPages)));
  return *err;
}

errors::Status FollowPages(std::string_view what, int first,
                           const std::function<errors::Result<int>(int page)>& fetch) {
  int page = first;
  // Counts calls, not page numbers, so a service that keeps naming the same page is stopped as
  // well. A listing of exactly kMaxPages pages succeeds if the last fetch returns 0; if it names
  // another page, the listing fails.
  for (int fetched = 0; fetched < kMaxPages; ++fetched) {
    auto next = fetch(page);
    if (!next) return std::unexpected(next.error());
    if (*next <= 0) return {};
    page = *next;
  }
  return errors::Fail(errors::Wrap(ErrTooManyPages(), "{}", what));
}

errors::Status FollowLinks(
    std::string_view what, std::string first,
    const std::function<errors::Result<std::string>(const std::string&)>& fetch) {
  std::string url = std::move(first);
  for (int fetched = 0; fetched < kMaxPages; ++fetched) {
    auto next = fetch(url);
    if (!next) return std::unexpected(next.error());
    if (next->empty()) return {};
    // Replaced only after fetch has returned, since fetch receives a reference to this string.
    url = std::move(*next);
  }
  return errors::Fail(errors::Wrap(ErrTooManyPages(), "{}", what));
}

std::string NextLink(std::string_view link_header) {
  // <url>; rel="next", <url>; rel="last"
  size_t pos = 0;
  while (pos < link_header.size()) {
    const size_t open = link_header.find('<', pos);
    if (open == std::string_view::npos) return "";
    const size_t close = link_header.find('>', open);
    if (close == std::string_view::npos) return "";
    // The comma is searched from the ">" on, so commas inside the URL do not split an entry. In
    // `<a,b>; rel="last", <c>; rel="next"` the first entry's parameters are `; rel="last"`, the
    // scan moves past the comma, and the result is "c".
    size_t end = link_header.find(',', close);
    if (end == std::string_view::npos) end = link_header.size();
    std::string_view params = link_header.substr(close + 1, end - close - 1);
    if (params.find("rel=\"next\"") != std::string_view::npos ||
        params.find("rel=next") != std::string_view::npos) {
      return std::string(link_header.substr(open + 1, close - open - 1));
    }
    pos = end + 1;
  }
  return "";
}

int NextPage(std::string_view link_header) {
  const std::string url = NextLink(link_header);
  const auto q = url.find('?');
  if (q == std::string::npos) return 0;
  for (const auto& [key, value] : http::ParseQuery(std::string_view(url).substr(q + 1))) {
    // Keys are compared whole, so "?per_page=50&page=3" skips per_page and gives 3. The first
    // "page" decides.
    if (key != "page") continue;
    char* stop = nullptr;
    const long page = std::strtol(value.c_str(), &stop, 10);
    // Text after the digits, as in "3x", and zero or negative numbers give 0, which FollowPages
    // takes as the end. The upper bound keeps the cast to int from changing the value.
    if (value.empty() || *stop != '\0' || page <= 0 || page > INT32_MAX) return 0;
    return static_cast<int>(page);
  }
  return 0;
}

// The input must be unescaped text, since "%" itself becomes "%25". A "/" is byte 0x2F, so kHex[2]
// and kHex[15] make "%2F".
std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // unsigned char matters for bytes from 0x80 up: as negative values they would index outside
  // kHex. Text in UTF-8 is escaped byte by byte, so "é" becomes "%C3%A9".
  for (unsigned char c : segment) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace vuvedu::platform::scm
