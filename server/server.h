// The Vorn CD API server: one object that owns the settings, the resource informers, the API
// services and the servers that expose them on one port (native gRPC, and HTTP for everything
// else), with a second port for metrics. In this program it runs only inside the command's
// own process: in core mode (cmd/vuvedu/commands/headless) and for the dashboard.
//
//   server::VuveDUServerOpts opts{.disable_auth = true, .insecure = true, .listen_host =
//                                 "localhost", .namespace_ = "vorncd", ...clients...};
//   auto srv = server::NewServer(ctx, opts, {});    // ends the process on a broken cluster
//   srv->Init(ctx);                                   // informers start (some on demand)
//   auto listeners = srv->Listen();                   // ports open (retried while busy)
//   std::thread([&] { srv->Run(ctx, std::move(*listeners)); });
//   while (!srv->Initialized()) ...                   // projects listed
//   srv->Shutdown();                                  // up to 20 s for the servers to stop
//
// Life: built -> informers started (Init) -> listening (Listen) -> serving (Run; `available`
// once the project and cluster informers synced) -> shutting down -> stopped (Run returned).
// The application and application set informers run on demand: they list when a call first
// reads their caches (a lister read waits for that list), so that a call that needs one
// application or none never pays for listing them all. The context given to
// Init and Run bounds it: its end stops Run. While a server runs, SIGINT and SIGTERM stop it
// instead of ending the process. A stopped server is not started again.
//
// How the parts of the server fit together (for whoever adds to it):
//
// - Services. Each API service lives in a folder of its own under server/ (server/application,
//   server/version, ...) as a class that takes what it needs in its constructor and registers
//   its methods on a grpc::Registry (util/grpc/server.h):
//
//     void Register(grpc::Registry& registry) const {
//       registry.Unary(version::kVersion, [this](grpc::ServerCall& call, const grpc::Empty&) {
//         return Version(call.context());
//       });
//     }
//
//   The service set (services.cc, VuveDUServiceSet) builds every service from the server's
//   parts and registers it during Run; every method of the API that no service registered is
//   answered Unimplemented with its name. Services must not include this header: they take
//   the pieces below as constructor arguments, so that they can be built in tests from a fake
//   cluster alone.
// - The interceptor chain wraps every handler (Registry::AddInterceptor, outermost first). The
//   first link, always, refuses calls that lack the server's access token (see `access_token`
//   below); the chain proper is added behind it in services.cc.
// - HTTP. The API port's HTTP/1 connections (and, with TLS, its HTTPS connections) reach,
//   after the connection multiplexer sorted them and the root path was taken off, the handler
//   switcher (http_server.h): exact paths of their own first (HandleURL: "/api/badge",
//   "/auth/logout"), then gRPC-web by content type, then router(), the path multiplexer, where
//   every other route hangs (httpserver::ServeMux, util/httpserver):
//
//     server.router().Handle("/auth/login", handler);       // exact path
//     server.router().Handle("/api/dex/", handler);         // the subtree below it
//
//   RegisterHTTPRoutes adds the REST gateway ("/api/"), the documentation, the health check,
//   the extensions script and the static UI ("/") during Run, after the services; routes are
//   chosen by the longest matching pattern, so a part may add its own before or after. A REST
//   method needs no route of its own: the gateway (gateway()) serves every method of the API
//   that the registry holds, and a method's answer can be written its own way with
//   gateway().Override. The metrics port has metrics_router().
// - Cluster state. settings_manager() and Settings() (the current record, replaced whole when
//   the settings change), db() for clusters, repositories and credentials, and the informers
//   with their listers: ProjectInformer()/ProjectLister(), ApplicationInformer()/
//   ApplicationLister(), ApplicationSetInformer()/ApplicationSetLister(), ClusterInformer().
//   Writes go through the clients in opts().
// - Connections. listener.h (ports), net.h (the multiplexer, TLS with ALPN and the certificate
//   of the moment), grpc_sink.h (gRPC connections into the gRPC server).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/dynamic.h"
#include "platform/kube/informer.h"
#include "server/listener.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"
#include "util/httpserver/httpserver.h"

struct ssl_ctx_st;

namespace vuvedu::settings {
class SettingsManager;
class ClusterInformer;
struct VuveDUSettings;
}  // namespace vuvedu::settings
namespace vuvedu::db {
class VornDB;
}  // namespace vuvedu::db
namespace vuvedu::vorn {
class ProjectLister;
}
namespace vuvedu::reposerver::apiclient {
class Clientset;
}
namespace vuvedu::platform::redis {
class Client;
}
namespace vuvedu::server::cache {
class Cache;
}
namespace vuvedu::server::metrics {
class MetricsServer;
}
namespace vuvedu::dex {
struct DexTLSConfig;
}
namespace vuvedu::settingswatch {
class SettingsWatch;
}
namespace vuvedu::notifications {
class Factory;
}
namespace vuvedu::notification {
class Service;
}

namespace vuvedu::server {

struct RunState;
struct StopSignal;
struct VuveDUServiceSet;
class HandlerSwitcher;
class Gateway;

// The options of a server. Nothing has a default of its own: the caller sets what it needs.
struct VuveDUServerOpts {
  // No authentication and no RBAC enforcement.
  bool disable_auth = false;
  // Content types that REST requests must carry; empty turns the check off.
  std::vector<std::string> content_types;
  // Compress HTTP responses.
  bool enable_gzip = false;
  // No TLS on the listener (and no certificate made at settings initialisation).
  bool insecure = false;
  // Further user-interface assets, consulted after the embedded ones.
  std::string static_assets_dir;
  int listen_port = 0;
  // Host of the main listener and of the metrics listener.
  std::string listen_host;
  // Port of the metrics listener (0: any free port).
  int metrics_port = 0;
  // Host given to the metrics server.
  std::string metrics_host;
  // The control-plane namespace: settings, projects, clusters, notifications.
  std::string namespace_;
  // Address of the Dex server for single sign-on, and how to reach it (null: plain HTTP).
  std::string dex_server_addr;
  std::shared_ptr<const ::vuvedu::dex::DexTLSConfig> dex_tls_config;
  // Base reference of the user interface, and the path prefix of everything served.
  std::string base_href;
  std::string root_path;
  // The clients of the cluster: of any resource, of the core kinds, and of the service's own
  // resources (all three are dynamic clients here); the generic client whose writes are dry
  // runs, given to the application set service (may be null).
  std::shared_ptr<kube::DynamicClient> dynamic_clientset;
  std::shared_ptr<kube::DynamicClient> kube_controller_clientset;
  std::shared_ptr<kube::DynamicClient> kube_clientset;
  std::shared_ptr<kube::DynamicClient> app_clientset;
  // The repository server.
  std::shared_ptr<reposerver::apiclient::Clientset> repo_clientset;
  // The shared application state cache, as the services read it.
  std::shared_ptr<server::cache::Cache> cache;
  // Session state, the single sign-on user-information cache and the Redis metrics (may be
  // null).
  std::shared_ptr<platform::redis::Client> redis_client;
  // Applied to every TLS context the server makes (may be empty).
  std::function<void(ssl_ctx_st*)> tls_config_customizer;
  // Response headers of the user interface.
  std::string x_frame_options;
  std::string content_security_policy;
  // Further namespaces (names or patterns) in which applications may live; empty: the
  // control-plane namespace only.
  std::vector<std::string> application_namespaces;
  bool enable_proxy_extension = false;
  // Workers of the Git webhook handler.
  int webhook_parallelism = 0;
  // Reasons for which audit events are also recorded as Kubernetes events ("all": every one).
  std::vector<std::string> enable_k8s_event;
  bool hydrator_enabled = false;
  bool sync_with_replace_allowed = false;
  // When set, every gRPC call must carry this value as metadata `apiclient::kAccessTokenKey`
  // and every HTTP request (both ports) as a header of that name; others are refused. Core
  // mode sets a random one that only the command's own client knows, because it serves with
  // authentication off and the user's cluster credentials behind it.
  std::string access_token;
  // Also take the access token on the main port from a cookie of the same name, for a browser,
  // which cannot send the header. A browser gets the cookie (HttpOnly, SameSite=Strict, path
  // "/") by a first visit to any URL whose query carries the token as the parameter of that
  // name; the answer is a redirect to the same URL without the parameter. The dashboard sets
  // it; a wrong token in the query or the cookie is refused as a missing one.
  bool access_token_cookie = false;
  // How long building the server waits for the first sync of the settings caches (0: until the
  // context ends); the build fails with the last listing error after it, and at once when the
  // API server does not answer (SettingsManager::SetFirstSyncLimit). Core mode bounds it by the
  // command's request time-out, so that a cluster that does not answer ends the command.
  std::chrono::nanoseconds settings_sync_limit{0};
  // For a server whose calls may come without a deadline while nothing answers them (core
  // mode): the bound of such a wait, and whom to tell once one has gone unanswered for a few
  // seconds. It bounds a refresh wait for the cluster's controller
  // (application::ServerOptions::controller_wait_limit and controller_wait_notice) and a read
  // of the applications or application sets that waits for their cache's first list; such a
  // read ends at its call's deadline, at this bound, or at once when the list fails for good
  // (kube::IsFinalListFailure). Zero: only the call's end ends these waits.
  std::chrono::nanoseconds unanswered_wait_limit{0};
  std::function<void(const std::string&)> unanswered_wait_notice;
  // The caller prints the error of every call that fails (core mode: the command in the same
  // process): the per-call log line is written at info level at most, with the server's other
  // lines, so that the user reads each error once (ChainOptions::caller_reports_failures).
  bool caller_reports_failures = false;
};

// The options of the application set service, passed to it whole.
struct ApplicationSetOpts {
  bool git_submodule_enabled = false;
  bool enable_new_git_file_globbing = false;
  std::string scm_root_ca_path;
  std::vector<std::string> allowed_scm_providers;
  bool enable_scm_providers = false;
  bool enable_github_api_metrics = false;
};

// The project every server guarantees: sources "*", one destination "*"/"*", and cluster
// resources of any group and kind.
inline constexpr char kDefaultProjectName[] = "default";

class VuveDUServer {
 public:
  // Stops the informers, and waits for a running Run to return (it returns once its context
  // ends or a stop signal came), for the steps of its shutdown and for HTTP handlers that
  // outlived the shutdown's time limit to end: they were told to, and they use the server's
  // parts until they return.
  ~VuveDUServer();
  VuveDUServer(const VuveDUServer&) = delete;
  VuveDUServer& operator=(const VuveDUServer&) = delete;

  // Starts the six informers (projects, clusters, and the notification config map and secret
  // at once; applications and application sets on demand, kube::RunOnDemand), each on a thread
  // of its own until `ctx` ends, Run returns or the server is destroyed, whichever comes first.
  void Init(const context::Context& ctx);

  // Opens the API port on listen_host:listen_port and the metrics port on
  // listen_host:metrics_port (each retried on the schedule of StartListener). On failure
  // everything opened so far is closed again and the error returned. A caller that already holds
  // the API port's socket (bound to listen_port, e.g. to learn a port the system chose) hands it
  // in as `main`, so that nobody else can take the port in between.
  errors::Result<Listeners> Listen(std::unique_ptr<Listener> main = nullptr);

  // Serves until a stop signal or the end of `ctx`, then shuts the servers down (Shutdown),
  // stops the informers and returns. The process ends with status 1 ("Timed out waiting for
  // project cache to sync") when `ctx` ends before the project and cluster informers synced.
  void Run(const context::Context& ctx, Listeners listeners);

  // True once the project informer has synced.
  bool Initialized() const;
  // Whether a stop (as opposed to a restart) was asked for.
  bool TerminateRequested() const { return terminate_requested_; }
  // Whether the settings watch asked for a restart: the server stops, or has stopped, and
  // nothing in this program starts it again.
  bool RestartRequested() const { return restarting_.Done(); }
  // A context that ends when the settings watch asks for a restart (before the stop begins).
  const context::Context& Restarting() const { return restarting_; }
  // The shutdown in force: before Run installed the real one, only logs the error "API Server
  // Shutdown function called but server is not started yet.". The real one gives the servers
  // 20 seconds to stop, then returns whether or not they did; it never ends the process.
  void Shutdown();

  // The readiness check behind the health endpoint, given the request's query text
  // ("full=true"): fails while the server is terminating or not (yet) serving; with full=true
  // it also fails while the stored RBAC policy does not load (every check is denied then:
  // "RBAC policy does not load, every request is denied: <why>") and lists the stored
  // clusters, failing when that fails.
  errors::Status HealthCheck(const context::Context& ctx, std::string_view query) const;

  // The control-plane namespace, followed by ", " and the application namespaces when there
  // are any.
  std::string AllowedApplicationNamespacesAsString() const;
  // TLS is in use: the server is not insecure and its current settings hold a certificate.
  bool UseTLS() const;
  // Logs the end of a serving task: at error level "Error received from server %s: %v" for an
  // unexpected error, else "Graceful shutdown of %s initiated" at info level.
  static void CheckServeErr(std::string_view name, const errors::Status& status);

  // --- The parts that services and routes are built from ---------------------------------
  const VuveDUServerOpts& opts() const { return opts_; }
  const ApplicationSetOpts& appset_opts() const { return appset_opts_; }
  ::vuvedu::settings::SettingsManager& settings_manager() { return *settings_mgr_; }
  // The current settings record.
  std::shared_ptr<const ::vuvedu::settings::VuveDUSettings> Settings() const;
  ::vuvedu::db::VornDB& db() { return *db_; }
  kube::SharedIndexInformer& ProjectInformer() { return *proj_informer_; }
  const ::vuvedu::vorn::ProjectLister& ProjectLister() const { return *proj_lister_; }
  kube::SharedIndexInformer& ApplicationInformer() { return *app_informer_; }
  kube::Lister ApplicationLister() const;
  kube::SharedIndexInformer& ApplicationSetInformer() { return *appset_informer_; }
  kube::Lister ApplicationSetLister() const;
  ::vuvedu::settings::ClusterInformer& ClusterInformer() { return *cluster_informer_; }
  // The notifications toolkit's factory over the notification config map and secret, and the
  // template data service its variables use.
  const std::shared_ptr<notifications::Factory>& NotificationFactory() const {
    return api_factory_;
  }
  grpc::Registry& registry() { return registry_; }
  // The API port's path multiplexer (see HTTP above).
  httpserver::ServeMux& router() { return *router_; }
  // Answers requests for exactly `path` before the content-type and path dispatch.
  void HandleURL(std::string path, httpserver::Handler handler);
  HandlerSwitcher& http_switcher() { return *switcher_; }
  // The REST gateway over registry().
  Gateway& gateway() { return *gateway_; }
  httpserver::ServeMux& metrics_router() { return *metrics_router_; }
  // The metrics server: its registry (where the gRPC request metrics go) and counters; its
  // "/metrics" route hangs on metrics_router().
  metrics::MetricsServer& metrics_server() { return *metrics_server_; }
  std::shared_ptr<metrics::MetricsServer> shared_metrics_server() const { return metrics_server_; }

  // How long the shutdown waits for the servers: 20 seconds unless a test says otherwise.
  // Any thread, also while the server runs: a shutdown that begins afterwards uses it.
  void set_shutdown_timeout(std::chrono::milliseconds timeout) { shutdown_timeout_ = timeout; }
  // The built-in RBAC policy the run installs: the embedded one unless a test replaced it
  // (before Run). One that does not load ends the process through the shared fatal check.
  const std::string& BuiltinPolicy() const { return builtin_policy_; }
  void set_builtin_policy_for_testing(std::string policy) { builtin_policy_ = std::move(policy); }

 private:
  friend errors::Result<std::unique_ptr<VuveDUServer>> BuildServer(const context::Context&,
                                                                   VuveDUServerOpts,
                                                                   ApplicationSetOpts);
  struct Serving;
  VuveDUServer(VuveDUServerOpts opts, ApplicationSetOpts appset_opts);
  errors::Status LogInClusterWarnings();
  // How a read of the applications or application sets (`kind`, as the texts name them) waits
  // for their cache's first list: VuveDUServerOpts::unanswered_wait_limit and _notice, worded
  // with the cluster's address.
  kube::FirstListWait ReadWait(std::string_view kind) const;
  void RunServing(const context::Context& ctx, Listeners& listeners);
  // Subscribes the settings watch and records its starting values from the settings as they
  // are now, which become the current ones; ends the process (status 20) when the Dex
  // configuration cannot be generated.
  std::shared_ptr<::vuvedu::settingswatch::SettingsWatch> StartSettingsWatch();
  void ShutdownServing(const context::Context& run_ctx, std::shared_ptr<Serving> serving);

  VuveDUServerOpts opts_;
  ApplicationSetOpts appset_opts_;
  std::shared_ptr<::vuvedu::settings::SettingsManager> settings_mgr_;
  // Replaced whole by the settings watch while requests read it.
  void SetSettings(std::shared_ptr<const ::vuvedu::settings::VuveDUSettings> next);
  mutable std::mutex settings_mu_;
  std::shared_ptr<const ::vuvedu::settings::VuveDUSettings> settings_;
  // Shared with the threads that run them, which end with the context given to Init.
  std::shared_ptr<kube::SharedIndexInformer> proj_informer_;
  std::unique_ptr<::vuvedu::vorn::ProjectLister> proj_lister_;
  std::shared_ptr<::vuvedu::settings::ClusterInformer> cluster_informer_;
  std::shared_ptr<kube::SharedIndexInformer> app_informer_;
  std::shared_ptr<kube::SharedIndexInformer> appset_informer_;
  std::shared_ptr<kube::SharedIndexInformer> secret_informer_;
  std::shared_ptr<kube::SharedIndexInformer> configmap_informer_;
  std::shared_ptr<::vuvedu::notification::Service> notification_service_;
  std::shared_ptr<notifications::Factory> api_factory_;
  std::shared_ptr<::vuvedu::db::VornDB> db_;
  std::shared_ptr<context::Channel<StopSignal>> stop_ch_;
  grpc::Registry registry_;
  std::shared_ptr<httpserver::ServeMux> router_;
  std::shared_ptr<HandlerSwitcher> switcher_;
  std::shared_ptr<Gateway> gateway_;
  std::shared_ptr<httpserver::ServeMux> metrics_router_;
  std::shared_ptr<metrics::MetricsServer> metrics_server_;
  std::shared_ptr<VuveDUServiceSet> service_set_;

  void StopInformers();

  mutable std::mutex shutdown_mu_;
  std::function<void()> shutdown_;
  // Ends the informers Init started (empty before Init and once called).
  context::CancelFunc stop_informers_;
  // Set while Run runs, its servers serve, and the steps of the last shutdown still run: the
  // destructor waits for all of them, so that nothing they use goes away under them.
  std::shared_ptr<RunState> run_state_;
  std::atomic<std::chrono::milliseconds> shutdown_timeout_{std::chrono::seconds(20)};
  std::string builtin_policy_;
  std::atomic<bool> terminate_requested_{false};
  context::Context restarting_;
  context::CancelFunc request_restart_;
  std::atomic<bool> available_{false};
};

// Builds a server (see the steps in server.cc): settings initialised, the default project
// ensured, informers and storage made, in-cluster warnings logged. Errors name the failed step.
errors::Result<std::unique_ptr<VuveDUServer>> BuildServer(const context::Context& ctx,
                                                          VuveDUServerOpts opts,
                                                          ApplicationSetOpts appset_opts);

// BuildServer, ending the process on failure through the shared fatal check (status 20).
std::unique_ptr<VuveDUServer> NewServer(const context::Context& ctx, VuveDUServerOpts opts,
                                        ApplicationSetOpts appset_opts);

}  // namespace vuvedu::server
