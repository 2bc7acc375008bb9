/*
 * Builds a client for the API server and opens the connections that its calls use. NewClient
 * merges configuration file, environment and options into one Settings object, probes the version
 * service to choose between plain gRPC and gRPC-web, renews a spent token and applies the extra
 * headers last. The service client methods all go through NewConn, which adds the token by
 * interceptors and dials either the server or the local forwarder. Direct dials share a clock,
 * guarded by a mutex, that limits the total wait for a silent server. For an in-process server
 * that has stopped, further interceptors replace failures with its own message.
 */
#include "pkg/apiclient/apiclient.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/version.h"
#include "pkg/apiclient/grpcproxy.h"
#include "pkg/apiclient/headers.h"
#include "pkg/apiclient/settings/settings.h"
#include "pkg/apiclient/version/version.h"
#include "util/base64/base64.h"
#include "util/cli/fatal.h"
#include "util/duration/duration.h"
#include "util/gofmt/gofmt.h"
#include "util/grpc/dial.h"
#include "util/grpc/retry.h"
#include "util/io/io.h"
#include "util/localconfig/localconfig.h"
#include "util/log/log.h"
#include "util/tls/tls.h"

namespace vuvedu::apiclient {

using errors::Error;
using errors::Result;
using errors::Status;

// The state behind Client, which NewClient still changes after the client exists. ResetProxy
// copies most of these fields into the forwarder, so a later change to one of them reaches
// gRPC-web calls only after another ResetProxy.
struct Client::Settings {
  std::string server_addr;
  bool plain_text = false;
  bool insecure = false;
  std::string cert_pem_data;
  // Client certificate and key, PEM; empty when none.
  std::string client_cert_pem;
  // Set together with the certificate or not at all: NewClient refuses one without the other, from
  // the configuration and from the options alike.
  std::string client_key_pem;
  std::string auth_token;
  std::string refresh_token;
  std::string user_agent;
  bool grpc_web = false;
  std::string grpc_web_root_path;
  // Stays empty until the end of NewClient, so the probes and the token renewal run without these
  // headers.
  std::vector<std::string> headers;
  int http_retry_max = 0;
  // The in-process server's access token: sent with every call and request, from the first.
  std::string access_token;
  // When the in-process server stops for good (ClientOptions::core_server_end).
  std::optional<CoreServerEnd> server_end;
};

int MaxGRPCMessageSize() {
  // A function-local static is initialised once even when several threads arrive first together,
  // so send limit, receive limit and the forwarder's frame size agree for the whole run.
  static const int size = grpc::MaxMessageSizeFromEnv(200);
  return size;
}

namespace {

// An unset variable and one set to nothing both give "", so callers that test empty() treat them
// alike and keep the earlier value.
std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string TrimSpace(std::string_view s) {
  // Taking the character as unsigned matters: std::isspace is undefined for negative values, which
  // bytes from 0x80 up would be where char is signed.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Trusted authorities: the system's store, plus the extra PEM certificates when given.
Result<std::optional<tls::CertPool>> Roots(const std::string& cert_pem_data) {
  // Without extra PEM data this is a success that holds nullopt, meaning no pool of our own. It
  // differs from an error, so callers test the Result before they look at the optional.
  if (cert_pem_data.empty()) return std::optional<tls::CertPool>();
  tls::CertPool pool = tls::BestEffortSystemCertPool();
  auto certs = tls::ParsePEMCertificates(cert_pem_data);
  // Text without a single certificate is an error, since going on with the system's store alone
  // would hide that the given file had no effect.
  if (certs.empty()) return errors::Fail("credentials: failed to append certificates");
  pool.certificates.insert(pool.certificates.end(), certs.begin(), certs.end());
  return std::optional<tls::CertPool>(std::move(pool));
}

}  // namespace

// The extra headers with the access token added as one more header, when there is one.
std::vector<std::string> Client::WithAccessToken(const std::vector<std::string>& headers) const {
  if (s_->access_token.empty()) return headers;
  std::vector<std::string> out = headers;
  out.push_back(std::string(kAccessTokenKey) + ": " + s_->access_token);
  return out;
}

namespace {

// The error of the calls to a server that stopped for good; nullopt while it serves.
std::optional<errors::Error> StoppedError(const CoreServerEnd& end) {
  if (!end.stopped.Done()) return std::nullopt;
  // The retry interceptors repeat only Unavailable and ResourceExhausted, so an error with this
  // code reaches the caller after one attempt.
  return errors::Error(errors::Code::kFailedPrecondition, end.message);
}

// Calls to a server that stopped for good fail at once, and a call in flight when it stops is
// ended then: its own failure (a refused connection, a call cancelled at the end of the
// server's shutdown, a long time later) would not tell the user why.
grpc::UnaryInterceptor StoppedServerUnaryInterceptor(CoreServerEnd end) {
  return [end = std::move(end)](const grpc::CallInfo& call, const grpc::CallOptions& opts,
                                const std::string& request,
                                const grpc::UnaryInvoker& next) -> Result<std::string> {
    if (auto err = StoppedError(end)) return std::unexpected(*err);
    // The new context is a child of the caller's, so the caller's own deadline or cancellation
    // still ends the call, while the server's end cancels this call alone.
    auto [call_ctx, cancel] = context::WithCancel(opts.ctx);
    auto handle = end.stopped.OnDone(cancel);
    grpc::CallOptions scoped = opts;
    scoped.ctx = call_ctx;
    auto reply = next(call, scoped, request);
    // Without this, each finished call would leave its callback registered on the server's context
    // for as long as that context lives.
    end.stopped.RemoveOnDone(handle);
    cancel();
    if (!reply) {
      // Only a failure is replaced. A reply that arrived is returned as it is, even when the
      // server stopped in the meantime.
      if (auto err = StoppedError(end)) return std::unexpected(*err);
    }
    return reply;
  };
}

// A stream that is cancelled when the server stops for good, and whose failures then read as
// that.
class StoppedServerStream final : public grpc::ClientStream {
 public:
  // Takes over the stream and keeps it in a shared_ptr, because the callback needs a weak
  // reference and a unique_ptr cannot give one.
  StoppedServerStream(std::unique_ptr<grpc::ClientStream> inner, CoreServerEnd end)
      : inner_(std::move(inner)), end_(std::move(end)) {
    // Cancel is the one member safe from another thread; a callback running while this goes
    // keeps the stream until it returns.
    handle_ = end_.stopped.OnDone([weak = std::weak_ptr<grpc::ClientStream>(inner_)] {
      if (auto stream = weak.lock()) stream->Cancel();
    });
  }
  // The destructor body runs before the members go, so end_ is still whole when the callback is
  // removed, and the stream is released after that.
  ~StoppedServerStream() override { end_.stopped.RemoveOnDone(handle_); }
  Status Send(const std::string& message) override { return Explain(inner_->Send(message)); }
  Status CloseSend() override { return Explain(inner_->CloseSend()); }
  Result<std::optional<std::string>> Recv() override { return Explain(inner_->Recv()); }
  void Cancel() override { inner_->Cancel(); }

 private:
  template <typename T>
  T Explain(T result) const {
    // Tests for an error, not for an empty value: a Recv that returns nullopt is a success and
    // passes unchanged, even after the server has stopped.
    if (!result) {
      if (auto err = StoppedError(end_)) return std::unexpected(*err);
    }
    return result;
  }
  std::shared_ptr<grpc::ClientStream> inner_;
  CoreServerEnd end_;
  context::Context::OnDoneHandle handle_ = 0;
};

// Checks for the stop before opening and again when opening fails. A stream that did open is
// wrapped, so that its later failures are explained in the same way.
grpc::StreamInterceptor StoppedServerStreamInterceptor(CoreServerEnd end) {
  return [end = std::move(end)](
             const grpc::CallInfo& call, const grpc::CallOptions& opts,
             const grpc::StreamOpener& next) -> Result<std::unique_ptr<grpc::ClientStream>> {
    if (auto err = StoppedError(end)) return std::unexpected(*err);
    auto stream = next(call, opts);
    if (!stream) {
      if (auto err = StoppedError(end)) return std::unexpected(*err);
      return stream;
    }
    // The captured end is copied rather than moved, because the same interceptor opens further
    // streams on this connection.
    return std::make_unique<StoppedServerStream>(std::move(*stream), end);
  };
}

// A stand-by that fails with a message, so NewClient can call deps.port_forward without testing
// for an empty function, which would throw.
PortForwardFunc NoPortForward() {
  return [](int, const std::string&, const kube::ConfigOverrides&,
            const std::vector<std::string>&) -> Result<int> {
    return errors::Fail("port forwarding is not available in this build");
  };
}

}  // namespace

ServiceClient& ServiceClient::operator=(ServiceClient&& other) noexcept {
  if (this != &other) {
    // What this object held is closed before it is overwritten, or its forwarder hold would be
    // lost. The move constructor comes through here as well, with an empty connection that Close
    // has to accept.
    Close();
    // The explicit template argument makes the exchange work on the base part only. Afterwards
    // `other` has an empty connection and no release function, so its destructor gives nothing
    // back a second time.
    grpc::ServiceClient::operator=(std::exchange<grpc::ServiceClient>(other, {}));
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

Status ServiceClient::Close() {
  // The member is set to null before the function runs, so a second Close, such as the
  // destructor's after an explicit one, does not release the hold again.
  if (auto r = std::exchange(release_, nullptr)) r();
  connection().Close();
  grpc::ServiceClient::operator=({});
  return {};
}

Client::Client(std::unique_ptr<Settings> settings, ClientDeps deps)
    : s_(std::move(settings)), deps_(std::move(deps)) {}

Client::~Client() = default;

const std::string& Client::server_addr() const { return s_->server_addr; }
bool Client::grpc_web() const { return s_->grpc_web; }
const std::string& Client::auth_token() const { return s_->auth_token; }
const std::string& Client::refresh_token() const { return s_->refresh_token; }

apiclient::ClientOptions Client::ClientOptions() const {
  // CA data, client certificate, gRPC-web settings, extra headers and refresh token are not
  // carried over, so a caller that needs them has to add them to the result.
  apiclient::ClientOptions o;
  o.server_addr = s_->server_addr;
  o.plain_text = s_->plain_text;
  o.insecure = s_->insecure;
  o.auth_token = s_->auth_token;
  o.core_access_token = s_->access_token;
  o.core_server_end = s_->server_end;
  return o;
}

std::optional<errors::Error> Client::ServerStopped() const {
  return s_->server_end ? StoppedError(*s_->server_end) : std::nullopt;
}

// Builds a fresh forwarder from the present settings. NewClient calls it twice: before the probes,
// which may need a forwarder, and again once the extra headers are set.
void Client::ResetProxy() {
  grpcweb::Target target{.server_addr = s_->server_addr,
                         .plain_text = s_->plain_text,
                         .root_path = s_->grpc_web_root_path,
                         .insecure = s_->insecure,
                         .client_cert_pem = s_->client_cert_pem,
                         .client_key_pem = s_->client_key_pem,
                         .retry_max = s_->http_retry_max,
                         .max_frame_size = static_cast<std::uint32_t>(MaxGRPCMessageSize())};
  // Validated at creation; an unparsable set cannot reach this point.
  target.roots = Roots(s_->cert_pem_data).value_or(std::nullopt);
  proxy_ = std::make_shared<GRPCWebProxy>(std::move(target), WithAccessToken(s_->headers));
}

Result<http::RoundTripperPtr> Client::HTTPClient() const {
  auto roots = Roots(s_->cert_pem_data);
  if (!roots) return std::unexpected(roots.error());
  // Reads the plain headers instead of going through WithAccessToken, which keeps the in-process
  // server's access token out of requests to an identity provider.
  auto headers = ParseHeaders(s_->headers);
  if (!headers) return std::unexpected(headers.error());
  // Set after parsing, so the client's user agent replaces a "User-Agent" entry among the extra
  // headers.
  if (!s_->user_agent.empty()) (*headers)["User-Agent"] = {s_->user_agent};
  // libcurl has one limit for the connection and its TLS handshake: 30 s to dial, 10 s for the
  // handshake.
  http::CurlOptions curl{.insecure = s_->insecure,
                         .roots = *roots,
                         .client_cert_pem = s_->client_cert_pem,
                         .client_key_pem = s_->client_key_pem,
                         .connect_timeout = std::chrono::seconds(40),
                         .keep_alive = std::chrono::seconds(30),
                         .expect_continue_timeout = std::chrono::seconds(1)};
  http::RoundTripperPtr transport = std::make_shared<http::CurlTransport>(std::move(curl));
  return http::RoundTripperPtr(
      std::make_shared<http::TransportWithHeader>(std::move(transport), std::move(*headers)));
}

Result<ServiceClient> Client::NewConn(const context::Context& ctx) const {
  if (auto stopped = ServerStopped()) return std::unexpected(*stopped);
  // A root path alone is enough to use the forwarder. With grpc_web off and a root path set, even
  // the first probe in NewClient goes that way.
  const bool via_proxy = s_->grpc_web || !s_->grpc_web_root_path.empty();
  // Parsed on both routes, although only a direct connection uses the result, so a malformed
  // header fails here before anything is dialled.
  auto extra = ParseGRPCHeaders(s_->headers);
  if (!extra) return std::unexpected(extra.error());

  grpc::ConnectionOptions options;
  options.max_send_message_size = MaxGRPCMessageSize();
  options.max_receive_message_size = MaxGRPCMessageSize();
  options.user_agent = s_->user_agent;
  // The forwarder adds the extra headers itself.
  std::vector<std::pair<std::string, std::string>> metadata{{"token", s_->auth_token}};
  if (!via_proxy) {
    metadata.insert(metadata.end(), extra->begin(), extra->end());
    if (!s_->access_token.empty()) metadata.emplace_back(kAccessTokenKey, s_->access_token);
  }
  // Works on a copy of the options and holds the metadata by value: the interceptors run long
  // after NewConn has returned, and the caller's options stay untouched.
  auto with_metadata = [metadata](grpc::CallOptions opts) {
    opts.metadata.insert(opts.metadata.end(), metadata.begin(), metadata.end());
    return opts;
  };
  grpc::RetryOptions retry = grpc::ServiceRetryPolicy();
  // The first entry is the outermost. Metadata is therefore added once per call, and the retry
  // inside it repeats the attempt with the same list instead of adding the token again.
  options.unary_interceptors = {
      [with_metadata, via_proxy](const grpc::CallInfo& call, const grpc::CallOptions& opts,
                                 const std::string& request, const grpc::UnaryInvoker& next) {
        grpc::CallOptions with = with_metadata(opts);
        // The forwarder bounds a unary call's silence; streams it leaves alone.
        if (via_proxy) with.metadata.emplace_back(std::string(grpcweb::kUnaryCallKey), "1");
        return next(call, with, request);
      },
      grpc::RetryUnaryInterceptor(retry)};
  options.stream_interceptors = {
      [with_metadata](const grpc::CallInfo& call, const grpc::CallOptions& opts,
                      const grpc::StreamOpener& next) { return next(call, with_metadata(opts)); },
      grpc::RetryOnlyForServerStreamInterceptor(retry)};
  if (s_->server_end) {
    // Innermost, so that the retries see its answer, which they do not retry.
    options.unary_interceptors.push_back(StoppedServerUnaryInterceptor(*s_->server_end));
    options.stream_interceptors.push_back(StoppedServerStreamInterceptor(*s_->server_end));
  }

  context::Context dial_ctx = ctx;
  context::CancelFunc cancel = [] {};
  std::chrono::milliseconds bound = deps_.ready_timeout;
  // Applies only when the caller set no deadline. With the default 20 s per dial and 30 s in all,
  // a first silent dial takes 20 s, one straight after it gets the remaining 10 s, and a third
  // fails at once.
  if (!ctx.Deadline()) {
    if (auto left = UnansweredLeft()) {
      if (left->count() <= 0) return std::unexpected(UnansweredError());
      bound = std::min(bound, *left);
    }
    std::tie(dial_ctx, cancel) = context::WithTimeout(ctx, bound);
  }

  if (via_proxy) {
    // The hold keeps the forwarder running for as long as this connection needs it, so each way
    // out from here must release it or pass it on to the ServiceClient.
    auto hold = proxy_->Use();
    if (!hold) {
      cancel();
      return std::unexpected(hold.error());
    }
    // A std::function needs copyable captures, which a shared_ptr provides. It also lets the
    // failure path below and the release callback refer to the same hold.
    auto shared_hold = std::make_shared<GRPCWebProxy::Hold>(std::move(*hold));
    auto conn = grpc::BlockingNewClient(dial_ctx, "unix", shared_hold->address, std::nullopt,
                                        std::move(options));
    cancel();
    if (!conn) {
      shared_hold->Release();
      // The forwarder's socket means nothing to the user: name the server instead.
      return std::unexpected(Error::WithCause(
          fmt::format("gRPC-web forwarder for {} not ready", s_->server_addr), conn.error()));
    }
    return ServiceClient(std::move(*conn), [shared_hold] { shared_hold->Release(); });
  }
  // Left empty for plain text. Otherwise ALPN offers only "h2", since gRPC runs over HTTP/2.
  std::optional<tls::ClientConfig> tls_config;
  if (!s_->plain_text) {
    auto roots = Roots(s_->cert_pem_data);
    if (!roots) {
      cancel();
      return std::unexpected(roots.error());
    }
    tls_config = tls::ClientConfig{.insecure_skip_verify = s_->insecure,
                                   .roots = *roots,
                                   .client_cert_pem = s_->client_cert_pem,
                                   .client_key_pem = s_->client_key_pem,
                                   .alpn = {"h2"}};
  }
  // Taken before the dial, so the time spent waiting in it counts towards the unanswered limit.
  const auto dialled = std::chrono::steady_clock::now();
  auto conn = grpc::BlockingNewClient(dial_ctx, "tcp", s_->server_addr, tls_config,
                                      std::move(options));
  // Our own bound ended it, not the caller: the server did not answer in that time.
  const bool unanswered = !conn && dial_ctx.Done() && !ctx.Done();
  // Must come after `unanswered` is worked out: cancelling ends dial_ctx, and a refused connection
  // would then look like a server that kept silent.
  cancel();
  {
    std::lock_guard lock(unanswered_mu_);
    // Only the first silent dial sets the clock; later ones keep its start. A quick refusal
    // neither starts nor clears it, while a connection that succeeds clears it. The forwarder
    // route does not touch it.
    if (!conn && unanswered && !unanswered_since_) unanswered_since_ = dialled;
    if (conn) unanswered_since_.reset();
  }
  if (!conn) {
    if (unanswered) {
      return std::unexpected(
          Error::Wrap(gofmt::Sprintf("the server %s has not answered for %s", s_->server_addr,
                                     duration::FormatDuration(bound)),
                      conn.error()));
    }
    return std::unexpected(conn.error());
  }
  // A direct connection has no forwarder hold, hence no release function.
  return ServiceClient(std::move(*conn), nullptr);
}

std::optional<std::chrono::milliseconds> Client::UnansweredLeft() const {
  std::lock_guard lock(unanswered_mu_);
  if (!unanswered_since_) return std::nullopt;
  // Goes below zero once the limit is spent: a clock started 35 s ago under a 30 s limit gives -5
  // s. NewConn tests for that, and ProbeVersion raises it to zero.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      *unanswered_since_ + deps_.unanswered_limit - std::chrono::steady_clock::now());
}

Error Client::UnansweredError() const {
  // Names the whole limit, whereas the message in NewConn names the bound of the single dial that
  // just failed.
  return Error(gofmt::Sprintf("the server %s has not answered for %s", s_->server_addr,
                              duration::FormatDuration(deps_.unanswered_limit)));
}

ServiceClient Client::OrDie(Result<ServiceClient> conn) const {
  if (!conn) {
    // Ends the program, so the dereference below is reached only with a connection in hand.
    cli::Fatal(1, gofmt::Sprintf("Failed to establish connection to %s: %v", s_->server_addr,
                                 conn.error()));
  }
  return std::move(*conn);
}

// Defines both forms for one service. The services differ only in the method name, since the
// service itself is chosen by the method passed to Call. The background context has no deadline,
// so NewConn applies its own bounds. A new service needs a line below and two declarations in the
// class.
#define VUVEDU_SERVICE_CLIENT(Name)                                              \
  Result<ServiceClient> Client::New##Name##Client() const {                     \
    return NewConn(context::Background());                                      \
  }                                                                             \
  ServiceClient Client::New##Name##ClientOrDie() const { return OrDie(New##Name##Client()); }

VUVEDU_SERVICE_CLIENT(Account)
VUVEDU_SERVICE_CLIENT(Application)
VUVEDU_SERVICE_CLIENT(ApplicationSet)
VUVEDU_SERVICE_CLIENT(Cert)
VUVEDU_SERVICE_CLIENT(Cluster)
VUVEDU_SERVICE_CLIENT(GPGKey)
VUVEDU_SERVICE_CLIENT(Notification)
VUVEDU_SERVICE_CLIENT(Project)
VUVEDU_SERVICE_CLIENT(Repo)
VUVEDU_SERVICE_CLIENT(RepoCreds)
VUVEDU_SERVICE_CLIENT(Session)
VUVEDU_SERVICE_CLIENT(Settings)
VUVEDU_SERVICE_CLIENT(Version)

#undef VUVEDU_SERVICE_CLIENT

bool Client::ProbeVersion(bool or_die) const {
  // With or_die a failed connection ends the program, while a failed version call still only
  // returns false. NewClient uses that form for its second probe.
  auto conn = or_die ? Result<ServiceClient>(NewVersionClientOrDie()) : NewVersionClient();
  if (!conn) return false;
  // A server that answered nothing so far gets only what is left of its time.
  context::Context ctx = context::Background();
  context::CancelFunc cancel = [] {};
  // A direct connection that succeeded has cleared the clock, so this matters for the probe
  // through the forwarder, whose socket can answer while the server stays silent. After 20 s lost
  // on the direct dial, about 10 s of the default 30 s remain.
  if (auto left = UnansweredLeft()) {
    std::tie(ctx, cancel) =
        context::WithTimeout(ctx, std::max(*left, std::chrono::milliseconds(0)));
  }
  auto reply = conn->Call(ctx, version::kVersion, grpc::Empty{});
  cancel();
  conn->Close();
  // Any reply counts as a working transport; the version in it is not looked at.
  return reply.has_value();
}

Result<OIDCSetup> Client::OIDCConfig(const context::Context& ctx, const settings::Settings& s,
                                     http::RoundTripperPtr http_client) const {
  std::string client_id;
  std::string issuer;
  std::vector<std::string> scopes;
  // When both are configured, the OIDC provider wins over Dex. An OIDC configuration without an
  // issuer counts as absent, and so does a Dex configuration without connectors.
  if (s.oidc_config && !s.oidc_config->issuer.empty()) {
    client_id = s.oidc_config->cli_client_id.empty() ? s.oidc_config->client_id
                                                     : s.oidc_config->cli_client_id;
    issuer = s.oidc_config->issuer;
    scopes = oidc::GetScopesOrDefault(s.oidc_config->scopes);
  } else if (s.dex_config && !s.dex_config->connectors.empty()) {
    issuer = s.url + "/api/dex";
    client_id = "vorn-cd-cli";
    scopes = oidc::GetScopesOrDefault({});
    scopes.push_back("federated:id");
  } else {
    return errors::Fail("{} is not configured with SSO", s_->server_addr);
  }
  if (!http_client) {
    auto made = HTTPClient();
    if (!made) return std::unexpected(made.error());
    http_client = *made;
  }
  auto provider = oidc::Discover(ctx, *http_client, issuer);
  if (!provider) {
    return std::unexpected(gofmt::Errorf("failed to query provider %q: %w", issuer, provider.error()));
  }
  auto config = oidc::ParseConfig(*provider);
  if (!config) return std::unexpected(Error::Wrap("failed to parse provider config", config.error()));
  if (oidc::OfflineAccess(config->scopes_supported)) scopes.push_back("offline_access");
  OIDCSetup out;
  out.config.client_id = client_id;
  out.config.scopes = std::move(scopes);
  out.config.endpoint = provider->endpoint;
  // Moved last, because the parsed configuration and the endpoint above are both read from the
  // provider.
  out.provider = std::move(*provider);
  return out;
}

Status Client::RefreshAuthToken(localconfig::LocalConfig& config, const std::string& context_name,
                                const std::string& config_path) {
  // Without a refresh token there is nothing to renew with, so the present token is kept
  // unchecked, and a spent one shows only when a call is refused.
  if (s_->refresh_token.empty()) return {};
  auto ctx_ref = config.ResolveContext(context_name);
  if (!ctx_ref) return std::unexpected(ctx_ref.error());
  // The stored user's token is examined, not s_->auth_token, which the environment or an option
  // may have replaced. If the stored one is spent, the renewed token takes precedence over those
  // as well.
  auto claims = ctx_ref->user.Claims();
  if (!claims) return std::unexpected(claims.error());
  // Registered claims without leeway: at or after "exp", or before "nbf", the token is spent.
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  bool valid = true;
  // A claim that is missing or not a number sets no limit. With "exp" at 1000, the token still
  // holds at 999.5 and is spent at 1000.
  if (auto it = claims->find("exp"); it != claims->end() && it->is_number() && now >= it->get<double>()) {
    valid = false;
  }
  if (auto it = claims->find("nbf"); it != claims->end() && it->is_number() && now < it->get<double>()) {
    valid = false;
  }
  if (valid) return {};
  log::Debug("Auth token no longer valid. Refreshing");

  // This call still carries the old token, and it tells which identity provider to ask for a new
  // one.
  auto settings_conn = NewSettingsClient();
  if (!settings_conn) return std::unexpected(settings_conn.error());
  auto http_client = HTTPClient();
  if (!http_client) return std::unexpected(http_client.error());
  auto ctx = context::Background();
  auto server_settings = settings_conn->Call(ctx, settings::kGet, settings::SettingsQuery{});
  // Closed before the result is tested, so the connection is given back on failure too.
  settings_conn->Close();
  if (!server_settings) return std::unexpected(server_settings.error());
  auto setup = OIDCConfig(ctx, *server_settings, *http_client);
  if (!setup) return std::unexpected(setup.error());
  auto token = oidc::RefreshToken(ctx, **http_client, setup->config, s_->refresh_token);
  if (!token) return std::unexpected(token.error());
  auto id_token = token->extra.find("id_token");
  // The ID token becomes the session token, so a response with only an access token is of no use
  // here.
  if (id_token == token->extra.end() || !id_token->is_string()) {
    return errors::Fail("no id_token in token response");
  }
  s_->auth_token = id_token->get<std::string>();
  // A provider may issue a new refresh token with each renewal. When it sends none, or an empty
  // one, the old one stays in use.
  if (auto rt = token->extra.find("refresh_token"); rt != token->extra.end() && rt->is_string() &&
                                                    !rt->get<std::string>().empty()) {
    s_->refresh_token = rt->get<std::string>();
  }
  // Stored under the user the context names, where the next run reads it back.
  localconfig::User user{
      .name = ctx_ref->user.name, .auth_token = s_->auth_token, .refresh_token = s_->refresh_token};
  // Updates the caller's copy. The file is changed separately, by applying the same user to the
  // configuration handed to the callback, so this copy is not written over it.
  config.UpsertUser(user);
  return localconfig::UpdateLocalConfig(config_path,
                                        [&](localconfig::LocalConfig& latest) -> errors::Status {
                                          latest.UpsertUser(user);
                                          return {};
                                        });
}

// Later steps overwrite earlier ones, so the order of the assignments is the precedence. With
// server "a" in the context, "b" in VUVEDU_SERVER and "c" in the options, "c" is used.
Result<std::shared_ptr<Client>> NewClient(const ClientOptions& opts, ClientDeps deps) {
  if (!deps.port_forward) deps.port_forward = NoPortForward();
  auto s = std::make_unique<Client::Settings>();

  // 1-2. The local configuration and its context.
  auto read = localconfig::ReadLocalConfig(opts.config_path);
  if (!read) return std::unexpected(read.error());
  std::optional<localconfig::LocalConfig> local = std::move(*read);
  std::string context_name;
  // A configuration may be absent without error. The address must then come from the environment,
  // a port forward or the options, and token renewal is skipped.
  if (local) {
    auto ctx_ref = local->ResolveContext(opts.context);
    if (!ctx_ref) return std::unexpected(ctx_ref.error());
    // The resolved name is kept, so that the renewal in step 14 looks up the same context again.
    context_name = ctx_ref->name;
    const auto& server = ctx_ref->server;
    s->server_addr = server.server;
    s->plain_text = server.plain_text;
    s->insecure = server.insecure;
    s->grpc_web = server.grpc_web;
    s->grpc_web_root_path = server.grpc_web_root_path;
    if (!server.ca_certificate_authority_data.empty()) {
      auto pem = base64::Decode(server.ca_certificate_authority_data, base64::kLenient);
      if (!pem) return errors::Fail("illegal base64 data in certificate-authority-data");
      s->cert_pem_data = std::move(*pem);
    }
    bool has_cert = !server.client_certificate_data.empty();
    bool has_key = !server.client_certificate_key_data.empty();
    if (has_cert && has_key) {
      auto cert = base64::Decode(server.client_certificate_data, base64::kLenient);
      auto key = base64::Decode(server.client_certificate_key_data, base64::kLenient);
      if (!cert || !key) return errors::Fail("illegal base64 data in client certificate data");
      // Parsed here only to check it, so a broken or mismatched pair fails at creation and not at
      // the first handshake.
      if (auto pair = tls::ParseX509KeyPair(*cert, *key); !pair) return std::unexpected(pair.error());
      s->client_cert_pem = std::move(*cert);
      s->client_key_pem = std::move(*key);
    } else if (has_cert || has_key) {
      return errors::Fail(
          "ClientCertificateData and ClientCertificateKeyData must always be specified together");
    }
    s->auth_token = ctx_ref->user.auth_token;
    s->refresh_token = ctx_ref->user.refresh_token;
  }
  s->access_token = opts.core_access_token;
  s->server_end = opts.core_server_end;
  // 3. User agent.
  s->user_agent = !opts.user_agent.empty()
                      ? opts.user_agent
                      : fmt::format("{}/{}", "vuvedu-client", common::GetVersion().String());
  // 4-7. Server address.
  if (auto env = GetEnv("VUVEDU_SERVER"); !env.empty()) s->server_addr = env;
  bool insecure_option = opts.insecure;
  if (opts.port_forward || !opts.port_forward_namespace.empty()) {
    auto port = deps.port_forward(8080, opts.port_forward_namespace, opts.kube_overrides,
                                  {"app.kubernetes.io/name=" + opts.server_name});
    if (!port) return std::unexpected(port.error());
    s->server_addr = fmt::format("127.0.0.1:{}", *port);
    insecure_option = true;
  }
  if (!opts.server_addr.empty()) s->server_addr = opts.server_addr;
  if (s->server_addr.empty()) return errors::Fail("Vorn CD server address unspecified");
  // 8. Token.
  if (auto env = GetEnv("VUVEDU_AUTH_TOKEN"); !env.empty()) s->auth_token = env;
  // Only the option is trimmed: " abc\n" becomes "abc", while the environment's value is used as
  // it stands.
  if (!opts.auth_token.empty()) s->auth_token = TrimSpace(opts.auth_token);
  // 9-10. TLS material of the options.
  if (!opts.cert_file.empty()) {
    auto pem = io::ReadFile(opts.cert_file);
    if (!pem) return std::unexpected(pem.error());
    // Replaces the authority data of the context; the two are not merged.
    s->cert_pem_data = std::move(*pem);
  }
  if (!opts.client_cert_file.empty() && !opts.client_cert_key_file.empty()) {
    auto cert = io::ReadFile(opts.client_cert_file);
    if (!cert) return std::unexpected(cert.error());
    auto key = io::ReadFile(opts.client_cert_key_file);
    if (!key) return std::unexpected(key.error());
    if (auto pair = tls::ParseX509KeyPair(*cert, *key); !pair) return std::unexpected(pair.error());
    // The pair replaces the context's pair as a whole, and only after both files were read and
    // parsed together.
    s->client_cert_pem = std::move(*cert);
    s->client_key_pem = std::move(*key);
  } else if (!opts.client_cert_file.empty() || !opts.client_cert_key_file.empty()) {
    return errors::Fail("--client-crt and --client-crt-key must always be specified together");
  }
  // 11. Switches: the options only switch on.
  s->plain_text = s->plain_text || opts.plain_text;
  s->insecure = s->insecure || insecure_option;
  s->grpc_web = s->grpc_web || opts.grpc_web;
  if (!opts.grpc_web_root_path.empty()) s->grpc_web_root_path = opts.grpc_web_root_path;
  // 12. gRPC-web requests retry as asked.
  s->http_retry_max = std::max(0, opts.http_retry_max);
  // Checks the certificates once more in their final form. ResetProxy relies on this, because it
  // drops the error and would go on without the extra certificates.
  if (auto roots = Roots(s->cert_pem_data); !roots) return std::unexpected(roots.error());

  // 13. Transport choice.
  if (!s->grpc_web && s->server_addr.find(':') == std::string::npos) s->server_addr += ":443";
  auto client = std::make_shared<Client>(std::move(s), std::move(deps));
  // Has to precede the probes: NewConn dereferences proxy_ whenever a call goes through the
  // forwarder.
  client->ResetProxy();
  if (!client->s_->grpc_web && !client->ProbeVersion(false)) {
    // Set before the second probe, because NewConn reads this flag to pick the route. An address
    // that was given ":443" for plain gRPC keeps it.
    client->s_->grpc_web = true;
    if (client->ProbeVersion(true)) {
      log::Warn(kGRPCWebWarning);
    } else {
      // Neither route worked, so the choice goes back to plain gRPC and creation goes on; later
      // calls then report the connection's own error.
      client->s_->grpc_web = false;
    }
  }
  // 14. Token renewal.
  if (local) {
    if (auto st = client->RefreshAuthToken(*local, context_name, opts.config_path); !st) {
      return std::unexpected(st.error());
    }
  }
  // 15. The extra headers apply from here on, to direct calls and to the forwarder.
  client->s_->headers = opts.headers;
  // The forwarder copied its headers when it was built, so without a new one gRPC-web calls would
  // leave without the extra headers.
  client->ResetProxy();
  return client;
}

}  // namespace vuvedu::apiclient
