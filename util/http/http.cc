/*
 * Sends HTTP requests over libcurl and supplies the text handling around them: query escaping,
 * hiding credentials in URLs, error wording and cookies. CurlTransport::RoundTrip configures a
 * handle per request, callbacks fill the Response through a CurlState during the transfer, and a
 * pool can keep handles so that their connections are reused. Other round trippers wrap an inner
 * one to add headers, retry or log, and so can be stacked. MakeCookieMetadata splits a long token
 * over several cookies and JoinCookies puts it together again, both under the same limit on their
 * number.
 */
#include "util/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>

#include "util/env/env.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::http {

using errors::Error;
using errors::Result;
using errors::Status;

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  // Header names are ASCII: folding A-Z here is what std::tolower does in the "C" locale, at
  // a fraction of its cost (every header lookup of every request comes through here).
  auto fold = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // One unsigned comparison covers both ends of the range: for '@' (64) the difference is -1,
    // which wraps to a huge value and fails the test, while 'A' (65) gives 0 and becomes 97, 'a'.
    return static_cast<unsigned char>(unsigned(u - 'A') < 26u ? u + ('a' - 'A') : u);
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return fold(x) < fold(y); });
}

// Gives the first value when a header was sent several times. A missing header and one with an
// empty value both come back as "", so use find() to tell them apart.
std::string HeaderGet(const Header& header, std::string_view name) {
  auto it = header.find(name);
  if (it == header.end() || it->second.empty()) return "";
  return it->second.front();
}

// Codes outside the table give "", so callers must cope with a missing text.
std::string_view StatusText(int code) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [number, text] : kTexts) {
    if (number == code) return text;
  }
  return "";
}

// Form encoding: a blank becomes "+", and bytes other than letters, digits and "-_.~" become
// "%XX". For example "a b/c" gives "a+b%2Fc", since '/' is 0x2F and its halves 2 and 15 index
// kHex.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned on purpose: a negative char would be invalid for isalnum and would index kHex out of
  // range after the shift.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Lenient decoding: a "%" without two hex digits after it is kept as it stands, so "100%" and
// "%zz" come back unchanged. Use QueryUnescapeStrict where that has to be an error.
std::string QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Checks each "%" first and then leaves the decoding to QueryUnescape, whose lenient branch is
// therefore not reached from here. The error quotes up to three characters, for example "%G1", or
// less at the end of the text.
errors::Result<std::string> QueryUnescapeStrict(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) {
      return std::unexpected(
          errors::Error(gofmt::Sprintf("invalid URL escape %q", text.substr(i, 3))));
    }
  }
  return QueryUnescape(text);
}

// Fields keep their order and duplicates stay, which a map would lose. "a=1&&b" gives ("a", "1")
// and ("b", ""): the empty field is dropped, and a field without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (field.empty()) continue;
    size_t eq = field.find('=');
    // Split at the first "=" before decoding, so an escaped "%3D" in a name or value is not taken
    // for the separator, and "a=b=c" gives the value "b=c".
    fields.emplace_back(QueryUnescape(field.substr(0, eq)),
                        eq == std::string_view::npos ? "" : QueryUnescape(field.substr(eq + 1)));
  }
  return fields;
}

// ---------------------------------------------------------------------------------------------
// Limits and names.

errors::Error BodyTooLarge(std::string_view url, std::size_t limit) {
  if (limit < (std::size_t{1} << 20)) {
    return Error(fmt::format("response body of {} is larger than {} bytes", RedactURL(url), limit));
  }
  return Error(
      fmt::format("response body of {} is larger than {} MiB", RedactURL(url), limit >> 20));
}

std::string RedactURL(std::string_view url) { return RedactURLs(url); }

namespace {

// Where the user information of `url` (the text after "scheme://" up to a blank or a quote) ends
// when its password holds a raw "/", "?" or "#" ("u:pa/ss@host/r.git"), which cut the authority
// short ("u:pa"): a colon there that no port follows can only start a password, which runs to the
// last "@" before the host's end after its first "@". npos when there is no such colon or no "@"
// follows it.
size_t RawPasswordEnd(std::string_view url, std::string_view authority) {
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || authority.size() == url.size()) {
    return std::string_view::npos;
  }
  const std::string_view port = authority.substr(colon + 1);
  const bool is_port =
      !port.empty() && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  // "[" opens an IPv6 literal, whose colons are not a password's.
  if (is_port || authority.find('[') != std::string_view::npos) return std::string_view::npos;
  const size_t first_at = url.find('@', authority.size());
  if (first_at == std::string_view::npos) return std::string_view::npos;
  return url.substr(0, url.find_first_of("/?#", first_at)).rfind('@');
}

}  // namespace

std::string RedactURLs(std::string_view text) {
  auto is_scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  std::string out;
  // End of the input already handled: what lies before it is in `out` or was replaced. It stays 0
  // until something is hidden, which the shortcut at the end relies on.
  size_t copied = 0;
  for (size_t scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", scheme + 3)) {
    // A "://" inside user information already hidden is part of it.
    if (scheme < copied || scheme == 0 || !is_scheme_char(text[scheme - 1])) continue;
    const size_t start = scheme + 3;
    // A URL ends at a blank, quote or angle bracket, so URLs embedded in log lines and error
    // messages are found one by one.
    size_t end = text.find_first_of("'\"` \t\r\n<>", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view url = text.substr(start, end - start);
    const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    // The last "@" counts, because a raw "@" may be part of the password: in "u:p@ss@host" all of
    // "p@ss" is hidden.
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) at = RawPasswordEnd(url, authority);
    if (at == std::string_view::npos) continue;
    // A user name alone is often a token.
    std::string_view user_info = url.substr(0, at);
    auto colon = user_info.find(':');
    out.append(text, copied, start - copied);
    if (colon != std::string_view::npos) out.append(user_info.substr(0, colon + 1));
    out += "xxxxx";
    // Points at the "@" itself, so that it is copied along with the host in the next round or at
    // the end.
    copied = start + at;
  }
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

// Prefers the text in the handle's error buffer, which has more detail than the general text for
// the code. Replies that are not HTTP and stalled transfers get wording of their own, the latter
// with the idle time in seconds.
std::string CurlErrorText(int code, const char* error_buffer, std::chrono::seconds idle_timeout) {
  std::string text = error_buffer != nullptr && error_buffer[0] != '\0'
                         ? std::string(error_buffer)
                         : std::string(curl_easy_strerror(static_cast<CURLcode>(code)));
  if (text.find("HTTP/0.9") != std::string::npos || code == CURLE_WEIRD_SERVER_REPLY) {
    return "the server's reply is not HTTP";
  }
  if (code == CURLE_OPERATION_TIMEDOUT && text.find("Operation too slow") != std::string::npos) {
    return fmt::format("the server sent nothing for {} s", idle_timeout.count());
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// libcurl transport.

namespace {

// curl_global_init has to run before other libcurl calls and once per process, however many
// transports are created.
std::once_flag curl_once;

// Passed to OnBody and OnHeader as their user pointer. It lives on the stack of RoundTrip, which
// is enough because the callbacks run inside curl_easy_perform.
struct CurlState {
  Response* response;
  std::size_t max_body = kMaxBodyBytes;
  bool status_line_seen = false;
  bool too_large = false;
};

// The limit is checked before appending, so the stored body does not grow past max_body. Returning
// less than was offered makes libcurl stop with a write error, and too_large lets RoundTrip tell
// this case from other failures.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* state = static_cast<CurlState*>(user);
  if (state->response->body.size() + size * n > state->max_body) {
    state->too_large = true;
    return 0;
  }
  state->response->body.append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, status line and closing blank line included. It must
// return the full size, or the transfer is aborted.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* state = static_cast<CurlState*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue) replaces the headers seen so far.
    state->response->header.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Repeated headers add to the list, so two Set-Cookie lines stay two values. The value is cut
    // at the first colon, which keeps later ones, as in a URL.
    state->response->header[std::string(line.substr(0, colon))].emplace_back(value);
  }
  return size * n;
}

// libcurl calls this regularly during a transfer, and a non-zero result aborts it. This is how
// cancelling the context stops a request that is already running.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<context::Context*>(user)->Done() ? 1 : 0;
}

}  // namespace

// Builds the text for CURLOPT_CAINFO_BLOB: the pool's own certificates, followed by the default
// bundle if the pool includes the system's. The blob takes the place of the default bundle, so
// without that second part the public authorities would no longer be accepted.
std::string CurlTrustBundlePEM(const tls::CertPool& pool) {
  std::string pem;
  for (const auto& der : pool.certificates) {
    pem += tls::EncodeX509KeyPair(tls::KeyPair{.certificates = {der}}).first;
  }
  if (pool.system) {
    // libcurl's default authority bundle, read once ("" when there is none).
    static const std::string system_pem = [] {
      const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      if (info == nullptr || info->cainfo == nullptr) return std::string();
      std::ifstream in(info->cainfo, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    pem += system_pem;
  }
  return pem;
}

// Copies the TLS settings alone; timeouts, proxy and pool size in `options` keep their values.
// Call it before the transport is constructed, since the constructor moves the options in and
// looks at the pinned certificate.
void ApplyTLSConfig(const tls::ClientConfig& config, CurlOptions& options) {
  options.insecure = config.insecure_skip_verify;
  options.roots = config.roots;
  options.client_cert_pem = config.client_cert_pem;
  options.client_key_pem = config.client_key_pem;
  options.pinned_certificate = config.pinned_certificate;
}

// RoundTrip attaches this as the cause of its error, so callers can recognise a wrong certificate
// without comparing message text.
const errors::Error& ErrCertificateNotPinned() {
  static const Error err =
      Error::Sentinel("the server's certificate is not the certificate it must present");
  return err;
}

namespace {

// The DER of the leaf certificate libcurl saw, from its certificate information.
std::string LeafCertificateDER(CURL* curl) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return "";
  }
  for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
    std::string_view entry(item->data);
    if (entry.starts_with("Cert:")) {
      auto certs = tls::ParsePEMCertificates(entry.substr(5));
      return certs.empty() ? "" : certs.front();
    }
  }
  return "";
}

}  // namespace

const errors::Error& ErrServerSilent() {
  static const Error err = Error::Sentinel("the server sent nothing in time");
  return err;
}

// A libcurl handle keeps the connections it made; handing handles from one request to the next
// reuses them.
struct CurlTransport::HandlePool {
  explicit HandlePool(size_t max) : max_idle(max) {}
  ~HandlePool() {
    for (CURL* curl : idle) curl_easy_cleanup(curl);
  }
  // Gives the handle returned last, whose connections are the most likely to be still open. A new
  // handle is made outside the lock when none is idle, and it may be null.
  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* curl = idle.back();
        idle.pop_back();
        return curl;
      }
    }
    return curl_easy_init();
  }
  // Takes over the handle, which the caller must not touch afterwards. The reset also drops the
  // pointers to the finished request's stack data, such as the error buffer and the context.
  void Give(CURL* curl) {
    // Options go back to their defaults; the open connections stay.
    curl_easy_reset(curl);
    {
      std::lock_guard lock(mu);
      if (idle.size() < max_idle) {
        idle.push_back(curl);
        return;
      }
    }
    curl_easy_cleanup(curl);
  }

  // Bounds the idle handles, not those in use: any number of requests can run at once, and surplus
  // handles are closed on return.
  const size_t max_idle;
  std::mutex mu;
  std::vector<CURL*> idle;
};

// Without idle connections, or with a pinned certificate, pool_ stays null and RoundTrip creates
// and destroys a handle per request.
CurlTransport::CurlTransport(CurlOptions options) : options_(std::move(options)) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // A pinned certificate is checked against the handshake of each request, so those requests
  // never reuse a connection (a reused one has no handshake to check).
  if (options_.max_idle_connections > 0 && options_.pinned_certificate.empty()) {
    pool_ = std::make_shared<HandlePool>(static_cast<size_t>(options_.max_idle_connections));
  }
}

// Runs one request to its end and returns a Response for any HTTP status, 4xx and 5xx included; an
// error means that no usable answer arrived. Strings and lists given to libcurl by pointer
// (request body, header list, CA text, error buffer) have to live until curl_easy_perform returns.
Result<Response> CurlTransport::RoundTrip(Request& request) {
  if (auto err = request.ctx.Err()) return std::unexpected(*err);
  CURL* curl = pool_ ? pool_->Take() : curl_easy_init();
  if (curl == nullptr) return errors::Fail("curl_easy_init failed");
  auto release = [this](CURL* handle) {
    if (pool_) {
      pool_->Give(handle);
    } else {
      curl_easy_cleanup(handle);
    }
  };
  Response response;
  CurlState state{&response};
  if (options_.max_body_bytes > 0) state.max_body = options_.max_body_bytes;
  curl_slist* headers = nullptr;
  for (const auto& [name, values] : request.header) {
    for (const auto& v : values) headers = curl_slist_append(headers, (name + ": " + v).c_str());
  }
  // libcurl adds "Expect: 100-continue" to large bodies; servers here answer at once.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Set for every method, because POSTFIELDS below would otherwise turn a PUT or PATCH with a body
  // into a POST.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Without NOBODY libcurl would wait for the body that a HEAD answer announces but does not
  // carry.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    // The explicit size lets the body hold zero bytes; without it libcurl would measure it with
    // strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  // Keeps libcurl from using signals for its timeouts, which do not work well in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The progress callback is not called while NOPROGRESS is on, and cancelling would then go
  // unnoticed during a transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.ctx);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }
  if (auto deadline = request.ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::system_clock::now());
    // At least 1 ms, because libcurl reads 0 as "no timeout": with 0.4 ms left the cast gives 0,
    // which would let the request run without a limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count()));
  }
  if (options_.insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Declared out here because the blob refers to its bytes without copying them (NOCOPY), so the
  // text must outlive the transfer.
  std::string ca_pem;
  // A system-only pool is libcurl's default; anything else replaces the default bundle.
  if (options_.roots && (!options_.roots->system || !options_.roots->certificates.empty())) {
    ca_pem = CurlTrustBundlePEM(*options_.roots);
    curl_blob blob{ca_pem.data(), ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!options_.client_cert_pem.empty()) {
    curl_blob cert{options_.client_cert_pem.data(), options_.client_cert_pem.size(),
                   CURL_BLOB_COPY};
    curl_blob key{options_.client_key_pem.data(), options_.client_key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!options_.pinned_certificate.empty()) {
    // The pin covers the public key and is checked by libcurl during the handshake, before the
    // request is sent. CERTINFO is switched on as well, so that the whole certificate can be
    // compared after the transfer.
    auto pin = tls::PublicKeyPin(options_.pinned_certificate);
    if (!pin) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      return std::unexpected(Error::WithCause(pin.error().message(), ErrCertificateNotPinned()));
    }
    curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, pin->c_str());
    curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  }
  // A proxy function takes precedence over the fixed proxy. With neither, CURLOPT_PROXY is left
  // unset and libcurl follows the proxy variables of the environment.
  std::string proxy = options_.proxy;
  if (options_.proxy_func) {
    auto picked = options_.proxy_func(request);
    if (!picked) {
      curl_slist_free_all(headers);
      release(curl);
      return std::unexpected(
          Error::WithCause(gofmt::Sprintf("%s %q: %s", request.method, RedactURL(request.url),
                                          picked.error().message()),
                           picked.error()));
    }
    // "" turns off the proxy, and the environment's no-proxy list has no say either way.
    proxy = picked->value_or("");
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  } else if (!proxy.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  }
  auto connect_timeout = options_.connect_timeout.count() > 0
                             ? options_.connect_timeout
                             : std::chrono::milliseconds(kConnectTimeout);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  const std::chrono::seconds idle_timeout =
      options_.idle_timeout.count() > 0 ? options_.idle_timeout : kIdleTimeout;
  // Fewer than 1 byte per second over the idle time aborts the transfer. Streams are exempt, since
  // they may be quiet for long stretches without being broken.
  if (!options_.stream) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idle_timeout.count()));
  }
  // A kept connection older than this is not used for a new request.
  if (options_.idle_connection_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(options_.idle_connection_timeout.count()));
  }
  if (options_.keep_alive.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keep_alive.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keep_alive.count()));
  }
  if (options_.expect_continue_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(options_.expect_continue_timeout.count()));
  }
  // Zeroed so that CurlErrorText can see when libcurl wrote nothing and fall back to the general
  // text for the code.
  char error_buf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buf);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Worked out before the handle is released, because the certificate information belongs to the
  // handle. A new certificate with the same key passes the key pin, so the leaf is also compared
  // byte for byte after a successful transfer.
  const bool not_pinned =
      !options_.pinned_certificate.empty() &&
      (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH ||
       (rc == CURLE_OK && LeafCertificateDER(curl) != options_.pinned_certificate));
  curl_slist_free_all(headers);
  release(curl);
  if (not_pinned) {
    return std::unexpected(
        Error::WithCause(gofmt::Sprintf("%s %q: %s", request.method, RedactURL(request.url),
                                        ErrCertificateNotPinned().message()),
                         ErrCertificateNotPinned()));
  }
  // Comes before the general check of rc, where the stop caused by OnBody would show up as a plain
  // write error.
  if (state.too_large) return std::unexpected(BodyTooLarge(request.url, state.max_body));
  if (rc != CURLE_OK) {
    // Cancelling and a passed deadline reach us as libcurl errors; the context's own error is
    // returned instead, so callers can tell them from a network failure.
    if (auto err = request.ctx.Err()) return std::unexpected(*err);
    // The speed check runs only once connected: a connection that could not be made fails
    // with its own text.
    if (rc == CURLE_OPERATION_TIMEDOUT && !options_.stream &&
        std::string_view(error_buf).find("Operation too slow") != std::string_view::npos) {
      return std::unexpected(Error::WithCause(
          gofmt::Sprintf("%s %q: the server sent nothing for %d s", request.method,
                         RedactURL(request.url), static_cast<int64_t>(idle_timeout.count())),
          ErrServerSilent()));
    }
    return std::unexpected(Error(gofmt::Sprintf("%s %q: %s", request.method, RedactURL(request.url),
                                                CurlErrorText(rc, error_buf))));
  }
  response.status = static_cast<int>(status);
  return response;
}

// ---------------------------------------------------------------------------------------------
// Wrapping transports.

Result<Response> TransportWithHeader::RoundTrip(Request& request) {
  if (!header_.empty()) {
    Header merged = header_;
    for (const auto& [name, values] : request.header) {
      auto& target = merged[name];
      target.insert(target.end(), values.begin(), values.end());
    }
    request.header = std::move(merged);
  }
  return inner_->RoundTrip(request);
}

// Holds for 429, for a status of 0 and for 5xx except 501, which says that the server does not
// support the request, so that asking again would not help.
bool IsRetriable(const Response& response) {
  int s = response.status;
  return s == 429 || s == 0 || (s >= 500 && s != 501);
}

namespace {

// Repeats a request after a transport error or a retriable status. max_retries counts the repeats,
// so 3 means up to 4 attempts, and the last result is returned whatever it is. The wait doubles
// each time up to 10 s: starting at 1 s it is 1, 2, 4, 8, 10 s.
class RetryTransport final : public RoundTripper {
 public:
  RetryTransport(RoundTripperPtr inner, std::int64_t max_retries, std::chrono::nanoseconds backoff)
      : inner_(std::move(inner)), max_retries_(max_retries), backoff_(backoff) {}

  Result<Response> RoundTrip(Request& request) override {
    // The inner transport gets a request it may change, so the body is kept here and put back
    // before each attempt.
    const std::optional<std::string> body = request.body;
    auto backoff = backoff_;
    for (std::int64_t i = 0;; ++i) {
      request.body = body;
      auto resp = inner_->RoundTrip(request);
      bool retry = i < max_retries_ && (!resp || IsRetriable(*resp));
      if (!retry) return resp;
      // The body of a response we drop was read in full already; nothing is left to drain.
      auto wait = std::min<std::chrono::nanoseconds>(backoff, std::chrono::seconds(10));
      // The wait ends early when the context does, and its error is then returned in place of the
      // last response.
      if (!request.ctx.WaitFor(wait)) return std::unexpected(*request.ctx.Err());
      backoff *= 2;
    }
  }

 private:
  RoundTripperPtr inner_;
  std::int64_t max_retries_;
  std::chrono::nanoseconds backoff_;
};

// Headers whose values are credentials: dumps show them masked.
bool SecretHeader(std::string_view name) {
  static constexpr std::string_view kSecret[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                                 "Set-Cookie", "Token"};
  HeaderLess less;
  for (auto s : kSecret) {
    // Names are equal when neither sorts before the other, so "authorization" is masked like
    // "Authorization".
    if (!less(name, s) && !less(s, name)) return true;
  }
  return false;
}

void AppendHeaders(std::string& out, const Header& header) {
  for (const auto& [name, values] : header) {
    for (const auto& v : values) out += name + ": " + (SecretHeader(name) ? "******" : v) + "\r\n";
  }
}

}  // namespace

// Returns a function that wraps a transport, so that it can be passed on as one layer. Each call
// makes a separate RetryTransport with the same limits.
std::function<RoundTripperPtr(RoundTripperPtr)> WithRetry(std::int64_t max_retries,
                                                          std::chrono::nanoseconds backoff) {
  return [max_retries, backoff](RoundTripperPtr inner) -> RoundTripperPtr {
    return std::make_shared<RetryTransport>(std::move(inner), max_retries, backoff);
  };
}

// The version in the first line is fixed text, not the one used on the wire. Values of credential
// headers are masked by AppendHeaders, while the URL and the body are written out in full.
std::string DumpRequest(const Request& request) {
  std::string out = request.method + " " + request.url + " HTTP/1.1\r\n";
  AppendHeaders(out, request.header);
  out += "\r\n";
  if (request.body) out += *request.body;
  return out;
}

std::string DumpResponse(const Response& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + "\r\n";
  AppendHeaders(out, response.header);
  out += "\r\n" + response.body;
  return out;
}

// The request is logged before it is sent, so it shows up even when the call fails. A failed call
// logs no response and passes its error on.
Result<Response> DebugTransport::RoundTrip(Request& request) {
  log::Info(DumpRequest(request));
  auto resp = inner_->RoundTrip(request);
  if (!resp) return resp;
  log::Info(DumpResponse(*resp));
  return resp;
}

// ---------------------------------------------------------------------------------------------
// Cookies.

std::int64_t MaxCookieNumber() {
  static const std::int64_t value =
      env::ParseInt64FromEnv("VUVEDU_MAX_COOKIE_NUMBER", 20, 0, INT64_MAX);
  return value;
}

// Splits the value into parts that fit beside the key and the attributes, which are repeated on
// every cookie. With key "k", no attributes and 10000 characters, a part holds 4089, so 3 cookies
// come out: "k=3:...", "k-1=..." and "k-2=..." with the last 1822 characters. A value that fits in
// one cookie is stored without a count, and an empty value yields no cookie.
Result<std::vector<std::string>> MakeCookieMetadata(std::string_view key, std::string_view value,
                                                    const std::vector<std::string>& attributes) {
  std::string attrs;
  for (const auto& a : attributes) attrs += (attrs.empty() ? "" : "; ") + a;
  std::int64_t part_len = attrs.empty() ? 4090 - static_cast<std::int64_t>(key.size())
                                        : 4088 - static_cast<std::int64_t>(key.size()) -
                                              static_cast<std::int64_t>(attrs.size());
  // Must come before the division below: a long key or long attributes can leave no room for the
  // value.
  if (part_len <= 0) return errors::Fail("cookie key and attributes are too long");
  auto count = static_cast<std::int64_t>(
      std::ceil(static_cast<double>(value.size()) / static_cast<double>(part_len)));
  if (count > MaxCookieNumber()) {
    return errors::Fail(
        "the authentication token is {} characters long and requires {} cookies but the max "
        "number of cookies is {}. Contact your Vorn CD administrator to increase the max number "
        "of cookies",
        value.size(), count, MaxCookieNumber());
  }
  std::vector<std::string> cookies;
  for (std::int64_t i = 0; i < count; ++i) {
    std::string_view part = value.substr(i * part_len, part_len);
    std::string cookie;
    if (count == 1) {
      cookie = fmt::format("{}={}", key, part);
    } else if (i == 0) {
      cookie = fmt::format("{}={}:{}", key, count, part);
    } else {
      cookie = fmt::format("{}-{}={}", key, i, part);
    }
    if (!attrs.empty()) cookie = fmt::format("{}; {}", cookie, attrs);
    cookies.push_back(std::move(cookie));
  }
  return cookies;
}

// Pairs without "=" or without a name are skipped rather than reported. The split is at the first
// "=", so a value may contain more of them, and one pair of surrounding quotes is removed.
// Repeated names are kept in order.
std::vector<Cookie> ParseCookieHeader(std::string_view header) {
  std::vector<Cookie> out;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    auto eq = part.find('=');
    if (part.empty() || eq == 0 || eq == std::string_view::npos) continue;
    std::string_view value = part.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.push_back(Cookie{std::string(part.substr(0, eq)), std::string(value)});
  }
  return out;
}

// Reverses MakeCookieMetadata. "k=3:ab", "k-1=cd" and "k-2=ef" give "abcdef", and a first cookie
// without a colon is returned as it is. The order of the cookies does not matter, and of two with
// the same name the later one wins.
Result<std::string> JoinCookies(std::string_view key, const std::vector<Cookie>& cookies) {
  std::map<std::string, std::string, std::less<>> by_name;
  for (const auto& c : cookies) {
    // The prefix test may let in unrelated names such as "kx"; they do no harm, because below just
    // the exact names are looked up.
    if (c.name.starts_with(key)) by_name[c.name] = c.value;
  }
  auto first = by_name.find(key);
  if (first == by_name.end()) {
    return std::unexpected(Error(gofmt::Sprintf("failed to retrieve cookie %s", key)));
  }
  const std::string& token = first->second;
  auto colon = token.find(':');
  if (colon == std::string::npos) return token;
  // The colon separates the count from the value, so a value that itself contains one cannot be
  // read back.
  if (token.find(':', colon + 1) != std::string::npos) {
    return std::unexpected(Error(gofmt::Sprintf("invalid cookie for key %s", key)));
  }
  auto count = env::Atoi(std::string_view(token).substr(0, colon));
  if (!count) return std::unexpected(count.error());
  // No writer splits a value over more cookies than the limit, and a value with a part missing
  // is no value: the count comes from the client, so neither may make the join work past what
  // the request holds.
  if (*count > MaxCookieNumber()) {
    return std::unexpected(Error(gofmt::Sprintf("invalid cookie for key %s", key)));
  }
  std::string joined = token.substr(colon + 1);
  // Starts at 1, as part 0 is the text after the count in the first cookie.
  for (std::int64_t i = 1; i < *count; ++i) {
    const std::string name = fmt::format("{}-{}", key, i);
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      return std::unexpected(Error(gofmt::Sprintf("failed to retrieve cookie %s", name)));
    }
    joined += it->second;
  }
  return joined;
}

Status SetTokenCookie(std::string_view token, std::string_view base_path, bool secure,
                      Header& response_header) {
  std::string_view path = base_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Slashes at both ends are stripped first, so "/vorn/" gives "path=/vorn" and an empty base path
  // or "/" gives "path=/".
  std::vector<std::string> attrs = {fmt::format("path=/{}", path), "SameSite=lax", "httpOnly"};
  if (secure) attrs.emplace_back("Secure");
  auto cookies = MakeCookieMetadata(kAuthCookieName, token, attrs);
  if (!cookies) {
    return std::unexpected(Error::Wrap("error creating cookie metadata", cookies.error()));
  }
  auto& set = response_header["Set-Cookie"];
  // Added to what is there, so Set-Cookie values put in the response earlier are kept.
  set.insert(set.end(), cookies->begin(), cookies->end());
  return {};
}

}  // namespace vuvedu::http
