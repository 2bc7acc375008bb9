/*
 * Carries HTTP requests to a Kubernetes API server through libcurl, or hands them to an in-process
 * server when the configuration holds one. New checks the configuration and loads the TLS
 * material; after that Do and Stream both run Perform, which asks Credentials for headers and
 * certificates, drives one transfer and reports it to the metric hooks. Do gathers the body in
 * memory, Stream passes it to callbacks, and both send the request once more after a 401 if an
 * exec plugin supplies the credential. Transfers share connections, DNS answers and TLS sessions
 * through a curl share locked by mutexes in Impl. Neither calls Throttle, so rate limiting is a
 * separate step.
 */
#include "platform/kube/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/kube/client_metrics.h"
#include "platform/kube/exec_credential.h"
#include "platform/kube/in_process.h"
#include "platform/kube/rate_limiter.h"
#include "util/base64/base64.h"
#include "util/http/http.h"
#include "util/io/io.h"

namespace vuvedu::kube {

namespace {

// Several threads may create transports at once; call_once makes the later ones wait until libcurl
// is ready.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

errors::Result<std::string> ReadFile(const std::string& path, std::string_view what) {
  auto text = io::ReadFile(path);
  if (!text) return errors::Fail(errors::Wrap(text.error(), "unable to read {} {:?}", what, path));
  return text;
}

// Turns "GET" into "Get" for error messages; the first character is left alone and an empty method
// passes through.
std::string MethodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(out[i]));
  return out;
}

}  // namespace

// Splits an address into its parts and fills in defaults: "api:6443/k8s/" gives scheme https, host
// api, port 6443 and prefix /k8s. Nothing is rejected here; New checks the scheme afterwards.
ServerAddress ParseServerAddress(const std::string& url) {
  ServerAddress s;
  std::string rest = url;
  auto scheme_end = rest.find("://");
  if (scheme_end != std::string::npos) {
    s.scheme = rest.substr(0, scheme_end);
    rest = rest.substr(scheme_end + 3);
  } else {
    s.scheme = "https";
  }
  auto slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) s.prefix = rest.substr(slash);
  while (s.prefix.ends_with("/")) s.prefix.pop_back();
  // A last colon that still has a bracket after it belongs to an IPv6 address: "[::1]" gets the
  // default port, while "[::1]:6443" is split at the colon behind the bracket.
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    s.host = authority.substr(0, colon);
    s.port = authority.substr(colon + 1);
  } else {
    s.host = authority;
    s.port = s.scheme == "https" ? "443" : "80";
  }
  // The host is kept without brackets, the form inet_pton reads; URL puts them back.
  if (s.host.starts_with("[") && s.host.ends_with("]"))
    s.host = s.host.substr(1, s.host.size() - 2);
  return s;
}

// What a Transport keeps between requests. The share's lock callbacks hold a raw pointer to this
// object, so it must not move in memory and has to outlive the transfers that use the share.
struct Transport::Impl {
  RestConfig config;
  ServerAddress split;
  std::string server;         // scheme://host[:port] as the config names it, for request reports
  std::string ca, cert, key;  // PEM contents resolved from data or files
  CURLSH* share = nullptr;
  // One mutex for each kind of data curl can share, indexed by the value curl passes to the lock
  // callbacks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  RateLimiter limiter;
  // Guards credential and is also held while the plugin runs.
  std::mutex cred_mu;
  std::optional<ExecCredential> credential;

  explicit Impl(const RestConfig& c) : config(c), limiter(c.qps, c.burst) {}
  ~Impl() {
    // Still null for an in-process transport, or when New failed before creating the share.
    if (share) curl_share_cleanup(share);
  }

  // Gives an empty optional when no plugin is configured, otherwise the cached credential or a
  // fresh one. Requests that meet an expired credential together wait on the lock; the first runs
  // the plugin and the others find its result. A failed run stores nothing, so the next request
  // tries again.
  errors::Result<std::optional<ExecCredential>> Credential() {
    if (!config.exec) return std::optional<ExecCredential>();
    std::lock_guard lock(cred_mu);
    auto now = std::chrono::system_clock::now();
    // A credential without an expiration stays in use until InvalidateCredentials drops it.
    if (credential && (!credential->expiration || *credential->expiration > now)) return credential;
    auto fresh = RunExecPlugin(*config.exec, config);
    if (!fresh) return errors::Fail(errors::Wrap(fresh.error(), "getting credentials"));
    credential = std::move(*fresh);
    return credential;
  }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

errors::Result<std::shared_ptr<Transport>> Transport::New(const RestConfig& config) {
  // An in-process transport skips the curl setup and the checks on host and TLS files. The address
  // is still parsed, because URL and address() use it.
  if (config.in_process) {
    auto impl = std::make_unique<Impl>(config);
    impl->split = ParseServerAddress(config.host);
    impl->server = config.host;
    return std::shared_ptr<Transport>(new Transport(std::move(impl)));
  }
  GlobalInit();
  if (config.host.empty()) {
    return errors::Fail(
        "invalid configuration: no configuration has been provided, try setting "
        "KUBERNETES_MASTER environment variable");
  }
  auto impl = std::make_unique<Impl>(config);
  impl->split = ParseServerAddress(config.host);
  // Uses the parsed scheme, so a host configured without one is reported with https.
  impl->server = impl->split.scheme + "://" + std::string(URLHost(config.host));
  if (impl->split.scheme != "http" && impl->split.scheme != "https") {
    return errors::Fail("host must be a URL or a host:port pair: {:?}", config.host);
  }
  const TLSClientConfig& tls = config.tls;
  // Inline data wins over a file, for the CA as for the certificate and key below. The files are
  // read once, here, so a later change on disk needs a new Transport, unlike the token file, which
  // Credentials reads each time.
  impl->ca = tls.ca_data;
  if (impl->ca.empty() && !tls.ca_file.empty()) {
    auto text = ReadFile(tls.ca_file, "certificate authority file");
    if (!text) return std::unexpected(text.error());
    impl->ca = *text;
  }
  // Comes after the file was read, so it catches a CA given either way.
  if (tls.insecure && !impl->ca.empty()) {
    return errors::Fail(
        "specifying a root certificates file with the insecure flag is not allowed");
  }
  impl->cert = tls.cert_data;
  if (impl->cert.empty() && !tls.cert_file.empty()) {
    auto text = ReadFile(tls.cert_file, "client certificate file");
    if (!text) return std::unexpected(text.error());
    impl->cert = *text;
  }
  impl->key = tls.key_data;
  if (impl->key.empty() && !tls.key_file.empty()) {
    auto text = ReadFile(tls.key_file, "client key file");
    if (!text) return std::unexpected(text.error());
    impl->key = *text;
  }
  // True when exactly one of the two is present; both or neither is fine.
  if (impl->cert.empty() != impl->key.empty()) {
    return errors::Fail("client certificate and key must both be given");
  }
  impl->share = curl_share_init();
  // The access mode curl passes is ignored: a std::mutex is exclusive for readers too.
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  };
  // The plus turns the captureless lambda into a function pointer. curl_share_setopt is variadic
  // and would otherwise be handed the closure object itself.
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, +lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, +unlock);
  // Stays valid after the move into Transport below, since moving the unique_ptr leaves the Impl
  // where it is.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // Each Perform creates and destroys a multi handle of its own. Without a shared connection cache
  // its open connections would go with it, and the next request would have to connect again.
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

const RestConfig& Transport::config() const { return impl_->config; }
const ServerAddress& Transport::address() const { return impl_->split; }

// A configured server_name takes the host's place in the URL, so curl verifies that name; Perform
// then uses CURLOPT_CONNECT_TO to send the connection to the real host.
std::string Transport::URL(std::string_view path) const {
  const ServerAddress& s = impl_->split;
  std::string host = impl_->config.tls.server_name.empty() ? s.host : impl_->config.tls.server_name;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}://{}:{}{}{}", s.scheme, host, s.port, s.prefix, path);
}

// Waits for the rate limiter. The wait is timed when a hook, a request and an enabled limiter are
// all there, and it is reported even if it ended in an error.
errors::Status Transport::Throttle(const context::Context& ctx, const HttpRequest* request) {
  const auto& report = CurrentClientMetrics().rate_limiter_latency;
  if (!report || !request || !impl_->limiter.enabled()) return impl_->limiter.Wait(ctx);
  auto start = std::chrono::steady_clock::now();
  auto st = impl_->limiter.Wait(ctx);
  report(request->method, URL(request->path), std::chrono::steady_clock::now() - start);
  return st;
}

// Makes the next request run the plugin again; Do and Stream call it after a 401. It blocks while
// a plugin run holds the lock.
void Transport::InvalidateCredentials() {
  std::lock_guard lock(impl_->cred_mu);
  impl_->credential.reset();
}

// Builds the authentication for one attempt. A token from the plugin beats one from the token
// file, which beats bearer_token; user name and password count when no token is left.
errors::Result<RequestCredentials> Transport::Credentials(const context::Context& ctx) {
  (void)ctx;
  const RestConfig& c = impl_->config;
  if (c.in_process) {
    // Only the websocket protocols ask: they open connections of their own.
    return errors::Fail("{} serves no streaming connections (exec, attach, port forwarding)",
                        c.host);
  }
  RequestCredentials out;
  std::string token = c.bearer_token;
  // Read on every call, so a token replaced on disk is used from the next request on.
  if (!c.bearer_token_file.empty()) {
    auto text = ReadFile(c.bearer_token_file, "token file");
    if (!text) return std::unexpected(text.error());
    token = *text;
    // Token files often end in a newline, which must not get into the Authorization header.
    while (!token.empty() &&
           (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
      token.pop_back();
    }
  }
  out.cert = impl_->cert;
  out.key = impl_->key;
  // One look at the plugin's credential per request: an expired one runs the plugin once.
  auto cred = impl_->Credential();
  if (!cred) return std::unexpected(cred.error());
  if (*cred && !(*cred)->token.empty()) token = (*cred)->token;
  // Certificate and key are replaced together, so the plugin's certificate is not paired with the
  // configured key.
  if (*cred && !(*cred)->client_certificate_data.empty()) {
    out.cert = (*cred)->client_certificate_data;
    out.key = (*cred)->client_key_data;
  }
  auto& headers = out.headers;
  if (!token.empty()) {
    headers.emplace_back("Authorization", "Bearer " + token);
  } else if (!c.username.empty() || !c.password.empty()) {
    headers.emplace_back("Authorization", "Basic " + base64::Encode(c.username + ":" + c.password));
  }
  if (!c.impersonate.user_name.empty())
    headers.emplace_back("Impersonate-User", c.impersonate.user_name);
  if (!c.impersonate.uid.empty()) headers.emplace_back("Impersonate-Uid", c.impersonate.uid);
  // One header per group. The name repeats, which is why the headers are a list of pairs and not a
  // map.
  for (const auto& g : c.impersonate.groups) headers.emplace_back("Impersonate-Group", g);
  for (const auto& [k, values] : c.impersonate.extra) {
    for (const auto& v : values) headers.emplace_back("Impersonate-Extra-" + k, v);
  }
  headers.emplace_back(
      "User-Agent", c.user_agent.empty() ? "vuvedu (linux/amd64) kubernetes/v1.32" : c.user_agent);
  return out;
}

namespace {

// State shared by one transfer and the callbacks curl calls.
struct Transfer {
  // Headers of the latest block, with names in lower case; a repeated name keeps its last value.
  std::map<std::string, std::string> headers;
  int status = 0;
  // Keeps on_status to one call per transfer, whichever of the three places that can make it comes
  // first.
  bool status_sent = false;
  bool stopped = false;    // a callback asked to stop
  bool too_large = false;  // the body passed http::kMaxBodyBytes
  bool proxy_connect = false;
  int64_t received = 0;  // body bytes
  // When the status of a final answer arrived.
  std::optional<std::chrono::steady_clock::time_point> status_at;
  // Do sets body and leaves the callbacks null; Stream sets the callbacks and leaves body null.
  // The pointers are borrowed from the caller's frame, which outlasts Perform.
  const std::function<bool(int, const std::map<std::string, std::string>&)>* on_status = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  std::string* body = nullptr;
};

// curl passes one header line per call, with the status line first and an empty line closing the
// block. A transfer can bring several blocks, for instance a 100 Continue or a proxy's answer
// before the final one. Returning less than the given size makes curl abort the transfer.
size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new block, so the headers of an earlier one are dropped.
    t->headers.clear();
    // The first letter is left out of the search so that either case of it matches. Such a block
    // answers the CONNECT sent to a proxy and must not pass for the server's own status.
    t->proxy_connect = line.find("onnection established") != std::string_view::npos;
    // In "HTTP/1.1 200 OK" the three characters after the first space give 200; the same works for
    // "HTTP/2 200".
    auto sp = line.find(' ');
    if (sp != std::string_view::npos)
      t->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    // Codes below 200 are interim, so the clock stops at the first final answer.
    if (t->status >= 200 && !t->proxy_connect && !t->status_at) {
      t->status_at = std::chrono::steady_clock::now();
    }
    // The end of a header block: streams learn the status now, before any body arrives.
    if (t->status >= 200 && !t->proxy_connect && !t->status_sent && t->on_status && !t->body) {
      t->status_sent = true;
      if (!(*t->on_status)(t->status, t->headers)) {
        t->stopped = true;
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Cut at the first colon, so a value that contains colons stays whole.
    std::string name(line.substr(0, colon));
    // HTTP/2 sends names in lower case and HTTP/1.1 in whatever case the server chose; folding
    // lets one lookup serve both.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(ch));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    t->headers[name] = std::string(value);
  }
  return size * n;
}

// Returning 0 for a piece of data makes curl end the transfer with a write error; too_large and
// stopped tell Perform the real cause.
size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->received += static_cast<int64_t>(len);
  if (t->body) {
    // Tested before appending, so the stored body stays within the limit; a body of exactly the
    // limit still passes.
    if (t->body->size() + len > http::kMaxBodyBytes) {
      t->too_large = true;
      return 0;
    }
    t->body->append(data, len);
    return len;
  }
  // Reached when no header block has announced the status, so that on_status still comes before
  // the first on_data.
  if (!t->status_sent) {
    t->status_sent = true;
    if (t->on_status && !(*t->on_status)(t->status, t->headers)) {
      t->stopped = true;
      return 0;
    }
  }
  if (t->on_data && !(*t->on_data)(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

// Wakes a multi handle's poll when the context ends; safe against the handle going away.
struct Waker {
  // Perform sets multi to null under this mutex before it frees the handle, so a context callback
  // that comes late finds null and does nothing.
  std::mutex mu;
  CURLM* multi = nullptr;
};

// Expects the host without brackets. The buffer has room for the larger IPv6 form, and its content
// is not used.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Tells the process's metric hooks and the config's reporters how one attempt went.
void ReportAttempt(const Transport::Impl& impl, CURL* easy, const HttpRequest& request,
                   const std::string& url, const Transfer& t,
                   std::chrono::steady_clock::time_point start, bool stream) {
  const ClientMetrics& hooks = CurrentClientMetrics();
  const auto& reporters = impl.config.request_reporters;
  // Stays 0 when no final answer arrived, even if an interim code was seen; the result hook then
  // gets "error".
  int status = t.status_at ? t.status : 0;
  std::string_view host = URLHost(url);
  if (hooks.request_latency) {
    // A stream may stay open for hours, so its latency ends when the status arrives. A stream
    // without a status, like a plain request, is measured up to now.
    auto end = stream && t.status_at ? *t.status_at : std::chrono::steady_clock::now();
    hooks.request_latency(request.method, url, end - start);
  }
  if (hooks.request_size) {
    hooks.request_size(request.method, host, static_cast<int64_t>(request.body.size()));
  }
  if (hooks.response_size && status) hooks.response_size(request.method, host, t.received);
  if (hooks.request_result) {
    hooks.request_result(status ? std::to_string(status) : "error", request.method, host);
  }
  if (hooks.resolver_latency && !IsIPLiteral(impl.split.host)) {
    long connects = 0;
    curl_off_t lookup_us = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup_us);
    // A reused connection makes no lookup, so a time is reported just for attempts that opened
    // one.
    if (connects > 0 && lookup_us > 0) {
      hooks.resolver_latency(impl.split.host, std::chrono::microseconds(lookup_us));
    }
  }
  if (reporters.empty()) return;
  RequestReport report{.method = request.method, .url = url, .server = impl.server};
  ParseResourcePath(request.path, report);
  report.status = status;
  for (const auto& reporter : reporters) reporter(report);
}

void ReportRetry(const Transport& transport, const HttpRequest& request, int status) {
  if (const auto& hook = CurrentClientMetrics().request_retry) {
    hook(std::to_string(status), request.method, URLHost(transport.URL(request.path)));
  }
}

}  // namespace

// Makes one attempt and blocks until it finishes or the context ends. Success means that an answer
// came or a callback stopped the transfer: a 404 is no error here but is left in transfer.status.
// Repeating after a 401 is up to Do and Stream.
static errors::Status Perform(Transport::Impl& impl, Transport& transport,
                              const context::Context& ctx, const HttpRequest& request,
                              Transfer& transfer, bool stream) {
  // Comes first, so that an ended context does not start the credential plugin.
  if (auto err = ctx.Err()) return errors::Fail(*err);
  auto creds = transport.Credentials(ctx);
  if (!creds) return std::unexpected(creds.error());
  const auto* auth = &creds->headers;
  // References into creds, which lives to the end of the function; the certificate blobs below
  // point at these strings without copying them.
  std::string& cert = creds->cert;
  std::string& key = creds->key;
  const RestConfig& c = impl.config;
  std::string url = transport.URL(request.path);

  CURL* easy = curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for time-outs, which does not go well with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, impl.share);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (!c.disable_compression) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A DELETE without a body sends none, while another method with an empty body still announces
    // a length of 0. curl does not copy POSTFIELDS, so request.body has to stay unchanged until
    // the transfer is over.
    if (!request.body.empty() || request.method != "DELETE") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
  curl_slist* headers = nullptr;
  // A header name without a value removes that header: curl would otherwise send "Expect:
  // 100-continue" with larger bodies and wait for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [k, v] : *auth) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  for (const auto& [k, v] : request.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // TLS
  curl_blob ca_blob{}, cert_blob{}, key_blob{};
  if (impl.split.scheme == "https") {
    if (c.tls.insecure) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!impl.ca.empty()) {
      ca_blob = {impl.ca.data(), impl.ca.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca_blob);
    }
    if (!cert.empty()) {
      cert_blob = {cert.data(), cert.size(), CURL_BLOB_NOCOPY};
      key_blob = {key.data(), key.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert_blob);
      curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key_blob);
      curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    }
  }
  curl_slist* connect_to = nullptr;
  if (!c.tls.server_name.empty()) {
    // Verify (and send SNI for) the configured name while connecting to the real address.
    std::string host = impl.split.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // The format is name:port:real host:port. With server_name api, host node1 and port 6443 the
    // entry is "api:6443:node1:6443", so requests for api:6443 connect to node1.
    connect_to = curl_slist_append(connect_to, fmt::format("{}:{}:{}:{}", c.tls.server_name,
                                                           impl.split.port, host, impl.split.port)
                                                   .c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  }
  if (!c.proxy_url.empty()) curl_easy_setopt(easy, CURLOPT_PROXY, c.proxy_url.c_str());
  // A non-zero time-out on the request replaces the configured one; if both are 0 there is no
  // total limit.
  auto timeout = request.timeout.count() ? request.timeout : c.timeout;
  if (!stream && timeout.count() > 0) {
    curl_easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  }
  // Without a time-out of its own, a request still fails when the server goes quiet; streams
  // (watches, followed logs) may rest for long and count on TCP keep-alive instead.
  const std::chrono::seconds idle_timeout =
      c.idle_timeout.count() > 0 ? c.idle_timeout : http::kIdleTimeout;
  if (!stream) {
    // Less than 1 byte per second for idle_timeout seconds ends the transfer with the same curl
    // code as the total time-out, so both turn into kDeadlineExceeded below.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idle_timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  auto start = std::chrono::steady_clock::now();
  // A multi handle is used for a single transfer because its poll can be woken from another
  // thread, which curl_easy_perform does not offer.
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  // The callback owns a share of the Waker, so the mutex is still there if it runs after Perform
  // has returned.
  auto handle = ctx.OnDone([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });
  CURLcode result = CURLE_OK;
  bool canceled = false;
  while (true) {
    int running = 0;
    curl_multi_perform(multi, &running);
    // Looked at before the context, so a transfer that finishes in the same round counts as
    // finished and not as cancelled.
    if (!running) break;
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    // The wakeup cuts this short when the context ends; without one the loop looks again after at
    // most a second.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  if (!canceled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  ctx.RemoveOnDone(handle);
  {
    // Taking the mutex waits out a wakeup in progress, so this has to come before
    // curl_multi_cleanup.
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  // For an answer that neither callback has announced. The return value is ignored, since nothing
  // is left to stop.
  if (!transfer.status_sent && !canceled && result == CURLE_OK && transfer.on_status) {
    transfer.status_sent = true;
    (*transfer.on_status)(transfer.status, transfer.headers);
  }
  // Has to run before the cleanup, because it reads connection figures from the easy handle.
  ReportAttempt(impl, easy, request, url, transfer, start, stream);
  // The easy handle leaves the multi handle before either is freed, and the header lists go last
  // because the easy handle refers to them.
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  // The order matters: a stop by a callback or an oversized body also shows up as a curl write
  // error, so the flags are read before result. A stop asked for by a callback counts as success.
  if (canceled) return errors::Fail(*ctx.Err());
  if (transfer.too_large) return errors::Fail(http::BodyTooLarge(url));
  if (transfer.stopped) return {};
  if (result != CURLE_OK) {
    std::string detail = http::CurlErrorText(result, errbuf, idle_timeout);
    std::string shown = http::RedactURL(url);
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return errors::Fail(errors::Error(errors::Code::kDeadlineExceeded,
                                        fmt::format("{} {:?}: {} (Client.Timeout exceeded)",
                                                    MethodTitle(request.method), shown, detail)));
    }
    return errors::Fail("{} {:?}: {}", MethodTitle(request.method), shown, detail);
  }
  return {};
}

// Returns whatever HTTP status the server sent; an error means that no complete answer was
// received. The loop runs at most twice, since attempt 1 no longer meets the condition for a
// retry.
errors::Result<HttpResponse> Transport::Do(const context::Context& ctx,
                                           const HttpRequest& request) {
  if (impl_->config.in_process) {
    return in_process_internal::Do(*impl_->config.in_process, ctx, request);
  }
  for (int attempt = 0;; ++attempt) {
    // Created anew in each round, so the body and headers of a 401 do not leak into the second
    // answer.
    HttpResponse response;
    Transfer transfer;
    transfer.body = &response.body;
    if (auto st = Perform(*impl_, *this, ctx, request, transfer, false); !st) {
      return std::unexpected(st.error());
    }
    response.status = transfer.status;
    response.headers = std::move(transfer.headers);
    if (response.status == 401 && impl_->config.exec && attempt == 0) {
      ReportRetry(*this, request, response.status);
      InvalidateCredentials();
      continue;
    }
    return response;
  }
}

errors::Status Transport::Stream(
    const context::Context& ctx, const HttpRequest& request,
    const std::function<bool(int, const std::map<std::string, std::string>&)>& on_status,
    const std::function<bool(std::string_view)>& on_data) {
  if (impl_->config.in_process) {
    return in_process_internal::Stream(impl_->config.in_process, ctx, request, on_status, on_data);
  }
  for (int attempt = 0;; ++attempt) {
    // A 401 to an exec plugin's credential is not passed on: the plugin runs again and the
    // request is sent once more, as Do does.
    bool refresh = false;
    std::function<bool(int, const std::map<std::string, std::string>&)> check =
        [&](int status, const std::map<std::string, std::string>& headers) {
          if (status == 401 && impl_->config.exec && attempt == 0) {
            // Returning false ends the transfer as stopped, which Perform reports as success; this
            // flag sets it apart from a stop by the caller.
            refresh = true;
            return false;
          }
          return on_status(status, headers);
        };
    Transfer transfer;
    // Both callbacks are lent by pointer and stay alive for the round, as Perform returns only
    // after curl is done with the transfer.
    transfer.on_status = &check;
    transfer.on_data = &on_data;
    auto st = Perform(*impl_, *this, ctx, request, transfer, true);
    // Normal ends, failures and stops by the caller leave here. On attempt 1 a 401 goes to
    // on_status like any other status, so there is no third round.
    if (!refresh || !st) return st;
    ReportRetry(*this, request, 401);
    InvalidateCredentials();
  }
}

}  // namespace vuvedu::kube
