// The API client: how every Vorn CD command reaches the API server.
//
// A client is built once per command from the shared ClientOptions, the local configuration
// file and the environment. It settles the server address, transport security, session token
// and whether calls travel as plain gRPC or as gRPC-web, renews an expired session token with
// the stored refresh token, and hands out one service client per API service, each over a
// connection of its own:
//
//   auto client = apiclient::NewClient(opts);            // commands use NewClientOrDie
//   if (!client) return client.error();
//   auto apps = (*client)->NewApplicationClient();
//   if (!apps) return apps.error();
//   auto app = apps->Call(ctx, application::kGet, application::ApplicationQuery{.name = "x"});
//   apps->Close();                                       // also done by the destructor
//
//   auto events = (*client)->WatchApplicationWithRetry(ctx, "ns/guestbook", "");
//   while (auto event = events->Recv()) { ... }          // ends when ctx ends
//
// Precedence. Server address, lowest first: the local context's server, VUVEDU_SERVER, a port
// forward (`port_forward` or `port_forward_namespace`), the `server` option. Token, lowest
// first: the context's user, VUVEDU_AUTH_TOKEN, the `auth_token` option (trimmed), a token
// renewed at creation. The context's plain-text, insecure and gRPC-web switches can only be
// switched on by the options, never off.
//
// In-process server. The options' `core_access_token` (set by core mode) goes with every call
// as the metadata entry kAccessTokenKey, and as a header of that name over gRPC-web (never to
// the login flows' identity providers).
//
// Transport. Unless gRPC-web is on, an address without a colon gets ":443" and creation probes
// the version service over gRPC; when that fails and the same probe over gRPC-web works, the
// client keeps gRPC-web and logs a warning to pass --grpc-web. gRPC-web calls (and all calls
// when a gRPC-web root path is set) go through the client's own local forwarder (grpcproxy.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/apiclient/client_options.h"
#include "util/context/channel.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/client.h"
#include "util/grpc/service_client.h"
#include "util/http/http.h"
#include "util/oidc/oauth2.h"

namespace vuvedu::application::v1alpha1 {
struct ApplicationWatchEvent;
struct ApplicationSetWatchEvent;
}  // namespace vuvedu::application::v1alpha1

namespace vuvedu::apiclient {

namespace settings {
struct Settings;
}
}  // namespace vuvedu::apiclient

namespace vuvedu::localconfig {
struct LocalConfig;
}

namespace vuvedu::apiclient {

class GRPCWebProxy;

// The warning written when the server answers gRPC-web only.
inline constexpr std::string_view kGRPCWebWarning =
    "Failed to invoke grpc call. Use flag --grpc-web in grpc calls. To avoid this warning "
    "message, use flag --grpc-web.";

// The largest message sent or received: VUVEDU_GRPC_MAX_SIZE_MB (default 200) mebibytes, read
// once; the program reads it at start-up so that a bad value is warned about there.
int MaxGRPCMessageSize();

// Opens a port forward to `port` of the first running and ready pod that matches one of
// `selectors` (in order) in `namespace_` (the kubeconfig's namespace when empty), and returns
// the local port once it accepts connections on 127.0.0.1.
using PortForwardFunc = std::function<errors::Result<int>(
    int port, const std::string& namespace_, const kube::ConfigOverrides& overrides,
    const std::vector<std::string>& selectors)>;

// What NewClient takes from its surroundings besides the options.
struct ClientDeps {
  // The Kubernetes port forward; the default reports that none is available.
  PortForwardFunc port_forward;
  // Bound of the wait for a connection to become ready when the caller's context has none.
  std::chrono::milliseconds ready_timeout{20000};
  // How long in all a server that answers nothing is given: from the first connection that got
  // no answer within `ready_timeout`, the later connections and the creation's probe have what
  // is left of this, and once it is spent they fail at once (until a connection is answered).
  std::chrono::milliseconds unanswered_limit{30000};
};

// One service's connection: the calls carry the session token (metadata "token") and, on a
// direct connection, the extra headers; unary and server-streaming calls are retried up to 3
// attempts, 1 s apart, on Unavailable and ResourceExhausted. The calls are those of
// grpc::ServiceClient; this one also owns the connection: move-only, the destructor closes.
class ServiceClient : public grpc::ServiceClient {
 public:
  ServiceClient(grpc::Connection conn, std::function<void()> release)
      : grpc::ServiceClient(std::move(conn)), release_(std::move(release)) {}
  ServiceClient(ServiceClient&& other) noexcept { *this = std::move(other); }
  ServiceClient& operator=(ServiceClient&& other) noexcept;
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;
  ~ServiceClient() { Close(); }

  // Releases the forwarder hold (if any), then closes the connection. Idempotent; reports no
  // error of its own.
  errors::Status Close();

 private:
  std::function<void()> release_;
};

// The OAuth2 configuration of the login flows and the provider it came from.
struct OIDCSetup {
  oidc::OAuth2Config config;
  oidc::DiscoveredProvider provider;
};

using ApplicationWatchEvent = application::v1alpha1::ApplicationWatchEvent;
using ApplicationSetWatchEvent = application::v1alpha1::ApplicationSetWatchEvent;

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Settings;
  Client(std::unique_ptr<Settings> settings, ClientDeps deps);
  ~Client();

  // Options holding only this client's server address, plain-text and insecure switches and
  // token.
  apiclient::ClientOptions ClientOptions() const;

  // The HTTP client of the login flows: the client's TLS settings, the environment's proxy,
  // the extra headers and the user agent. Errors: the TLS settings' or the headers'.
  errors::Result<http::RoundTripperPtr> HTTPClient() const;

  // Each opens a new connection to its service; the OrDie forms log "Failed to establish
  // connection to <server>: <error>" at fatal level and end the program with status 1.
  errors::Result<ServiceClient> NewAccountClient() const;
  ServiceClient NewAccountClientOrDie() const;
  errors::Result<ServiceClient> NewApplicationClient() const;
  ServiceClient NewApplicationClientOrDie() const;
  errors::Result<ServiceClient> NewApplicationSetClient() const;
  ServiceClient NewApplicationSetClientOrDie() const;
  errors::Result<ServiceClient> NewCertClient() const;
  ServiceClient NewCertClientOrDie() const;
  errors::Result<ServiceClient> NewClusterClient() const;
  ServiceClient NewClusterClientOrDie() const;
  errors::Result<ServiceClient> NewGPGKeyClient() const;
  ServiceClient NewGPGKeyClientOrDie() const;
  errors::Result<ServiceClient> NewNotificationClient() const;
  ServiceClient NewNotificationClientOrDie() const;
  errors::Result<ServiceClient> NewProjectClient() const;
  ServiceClient NewProjectClientOrDie() const;
  errors::Result<ServiceClient> NewRepoClient() const;
  ServiceClient NewRepoClientOrDie() const;
  errors::Result<ServiceClient> NewRepoCredsClient() const;
  ServiceClient NewRepoCredsClientOrDie() const;
  errors::Result<ServiceClient> NewSessionClient() const;
  ServiceClient NewSessionClientOrDie() const;
  errors::Result<ServiceClient> NewSettingsClient() const;
  ServiceClient NewSettingsClientOrDie() const;
  errors::Result<ServiceClient> NewVersionClient() const;
  ServiceClient NewVersionClientOrDie() const;

  // The OAuth2 configuration for the server's SSO: the OIDC configuration's issuer and CLI
  // client ID (else client ID) and scopes (default scopes when none), or else Dex at
  // "<url>/api/dex" with client ID "vorn-cd-cli" and the default scopes plus "federated:id";
  // "offline_access" is added when the provider supports it. `http_client` carries the
  // discovery (HTTPClient() when null). Errors: "<server> is not configured with SSO",
  // "failed to query provider %q: %w", "failed to parse provider config: %w".
  errors::Result<OIDCSetup> OIDCConfig(const context::Context& ctx, const settings::Settings& s,
                                       http::RoundTripperPtr http_client = nullptr) const;

  // Follows an application ("namespace/name" or "name") from `version` on, reconnecting one
  // second after any end but cancellation and resuming from the last received resource
  // version. The channel delivers events one at a time and closes when `ctx` ends.
  std::shared_ptr<context::Channel<ApplicationWatchEvent>> WatchApplicationWithRetry(
      const context::Context& ctx, std::string_view qualified_name, std::string_view version);
  // The same for an application set; it reconnects without a resource version.
  std::shared_ptr<context::Channel<ApplicationSetWatchEvent>> WatchApplicationSetWithRetry(
      const context::Context& ctx, std::string_view qualified_name, std::string_view version);

  // The error every call of this client fails with once the in-process server it calls has
  // stopped for good (ClientOptions::core_server_end); nullopt while it serves, and always
  // for other servers. The watches above end then, rather than reconnect for ever.
  std::optional<errors::Error> ServerStopped() const;

  // What creation settled, for callers and tests.
  const std::string& server_addr() const;
  bool grpc_web() const;
  const std::string& auth_token() const;
  const std::string& refresh_token() const;
  // The forwarder (always present; it runs only while connections hold it).
  const std::shared_ptr<GRPCWebProxy>& proxy() const { return proxy_; }

 private:
  friend errors::Result<std::shared_ptr<Client>> NewClient(const apiclient::ClientOptions&,
                                                           ClientDeps);
  errors::Result<ServiceClient> NewConn(const context::Context& ctx) const;
  std::vector<std::string> WithAccessToken(const std::vector<std::string>& headers) const;
  ServiceClient OrDie(errors::Result<ServiceClient> conn) const;
  void ResetProxy();
  bool ProbeVersion(bool or_die) const;
  errors::Status RefreshAuthToken(localconfig::LocalConfig& config, const std::string& context_name,
                                  const std::string& config_path);

  // What is left of ClientDeps::unanswered_limit; nullopt while the server answers.
  std::optional<std::chrono::milliseconds> UnansweredLeft() const;
  // "the server <address> has not answered for <unanswered_limit>".
  errors::Error UnansweredError() const;

  std::unique_ptr<Settings> s_;
  ClientDeps deps_;
  std::shared_ptr<GRPCWebProxy> proxy_;
  // When the first connection that got no answer began; cleared by an answered one.
  mutable std::mutex unanswered_mu_;
  mutable std::optional<std::chrono::steady_clock::time_point> unanswered_since_;
};

// Builds a client; see the file comment for the order of the steps. Errors: those of the local
// configuration (reading, resolving the context), "ClientCertificateData and
// ClientCertificateKeyData must always be specified together", the port forward's, "Vorn CD
// server address unspecified", reading --server-crt, "--client-crt and --client-crt-key must
// always be specified together", the client certificate's, and those of token renewal. A
// failed transport probe is not an error.
errors::Result<std::shared_ptr<Client>> NewClient(const ClientOptions& options,
                                                  ClientDeps deps = {});

}  // namespace vuvedu::apiclient
