#include "server/services.h"

#include <openssl/crypto.h>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "engine/pkg/utils/tracing/tracing.h"
#include "pkg/apiclient/account/account.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/applicationset/applicationset.h"
#include "pkg/apiclient/certificate/certificate.h"
#include "pkg/apiclient/client_options.h"
#include "pkg/apiclient/cluster/cluster.h"
#include "pkg/apiclient/gpgkey/gpgkey.h"
#include "pkg/apiclient/notification/notification.h"
#include "pkg/apiclient/project/project.h"
#include "pkg/apiclient/repocreds/repocreds.h"
#include "pkg/apiclient/repository/repository.h"
#include "pkg/apiclient/session/session.h"
#include "pkg/apiclient/settings/settings.h"
#include "pkg/apiclient/version/version.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/codec/codec.h"
#include "platform/keylock/keylock.h"
#include "reposerver/cache/cache.h"
#include "reposerver/repository/jsonnet.h"
#include "server/account/account.h"
#include "server/application/application.h"
#include "server/application/terminal.h"
#include "server/applicationset/applicationset.h"
#include "server/auth.h"
#include "server/cache/cache.h"
#include "server/certificate/certificate.h"
#include "server/cluster/cluster.h"
#include "server/escaped_path.h"
#include "server/extension/manager.h"
#include "server/extension_route.h"
#include "server/gpgkey/gpgkey.h"
#include "server/grpc_metrics.h"
#include "server/health.h"
#include "server/logout/logout.h"
#include "server/metrics/metrics.h"
#include "server/notification/notification.h"
#include "server/project/project.h"
#include "server/repocreds/repocreds.h"
#include "server/repository/repository.h"
#include "server/request_log.h"
#include "server/server.h"
#include "server/session/session.h"
#include "server/settings/settings.h"
#include "server/version/version.h"
#include "util/cache/inmemory.h"
#include "util/cache/redis.h"
#include "util/cache/redis_hook.h"
#include "util/cli/fatal.h"
#include "util/dex/proxy.h"
#include "util/env/env.h"
#include "util/grpc/interceptors.h"
#include "util/helm/helm.h"
#include "util/kustomize/kustomize.h"
#include "util/log/log.h"
#include "util/oidc/client_app.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/projects.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/settings/settings.h"
#include "util/webhook/webhook.h"

namespace vuvedu::server {

grpc::ServerInterceptor AccessTokenInterceptor(std::string token) {
  return [token = std::move(token)](grpc::ServerCall& call, const grpc::Next& next) {
    auto given = call.MetadataValue(apiclient::kAccessTokenKey);
    if (!given || given->size() != token.size() ||
        CRYPTO_memcmp(given->data(), token.data(), token.size()) != 0) {
      return errors::Status(std::unexpected(errors::Error(
          errors::Code::kUnauthenticated, "this server answers only the program that started it")));
    }
    return next(call);
  };
}

const std::vector<grpc::MethodInfo>& APIMethods() {
  static const auto* methods = [] {
    auto* out = new std::vector<grpc::MethodInfo>();
    auto add_all = [out](const auto& service) {
      out->insert(out->end(), service.begin(), service.end());
    };
    add_all(apiclient::version::kMethods);
    add_all(apiclient::cluster::kMethods);
    add_all(apiclient::application::kMethods);
    add_all(apiclient::applicationset::kMethods);
    add_all(apiclient::notification::kMethods);
    add_all(apiclient::repository::kMethods);
    add_all(apiclient::repocreds::kMethods);
    add_all(apiclient::session::kMethods);
    add_all(apiclient::settings::kMethods);
    add_all(apiclient::project::kMethods);
    add_all(apiclient::account::kMethods);
    add_all(apiclient::certificate::kMethods);
    add_all(apiclient::gpgkey::kMethods);
    return out;
  }();
  return *methods;
}

void RegisterUnimplemented(grpc::Registry& registry) {
  for (const grpc::MethodInfo& info : APIMethods()) {
    if (registry.Find(info.full_name) != nullptr) continue;
    grpc::MethodHandler handler;
    handler.info = info;
    const std::string message =
        fmt::format("method {} of {} is not implemented", info.Name(), info.Service());
    handler.run = [message](grpc::ServerCall&) -> errors::Status {
      return std::unexpected(errors::Error(errors::Code::kUnimplemented, message));
    };
    handler.request_from_json = [](const nlohmann::json&) -> errors::Result<std::string> {
      return std::string();
    };
    handler.response_to_json = [](std::string_view) -> errors::Result<nlohmann::json> {
      return nlohmann::json::object();
    };
    registry.Add(std::move(handler));
  }
}

grpc::ServerInterceptor AuthenticationInterceptor(
    std::string access_token, AuthenticateFunc authenticate,
    std::map<std::string, AuthOverride, std::less<>> overrides) {
  grpc::ServerInterceptor guard;
  if (!access_token.empty()) guard = AccessTokenInterceptor(std::move(access_token));
  return [guard = std::move(guard), authenticate = std::move(authenticate),
          overrides = std::move(overrides)](grpc::ServerCall& call,
                                            const grpc::Next& next) -> errors::Status {
    auto authenticated = [&](grpc::ServerCall& c) -> errors::Status {
      errors::Status st;
      if (auto it = overrides.find(c.method().Service()); it != overrides.end()) {
        st = it->second(c, authenticate);
      } else if (authenticate) {
        st = authenticate(c);
      }
      if (!st) return st;
      return next(c);
    };
    if (guard) return guard(call, authenticated);
    return authenticated(call);
  };
}

const std::set<std::string, std::less<>>& PayloadLoggingExclusions() {
  static const auto* excluded = new std::set<std::string, std::less<>>{
      "/cluster.ClusterService/Create",
      "/cluster.ClusterService/Update",
      "/session.SessionService/Create",
      "/account.AccountService/UpdatePassword",
      "/gpgkey.GPGKeyService/CreateGnuPGPublicKey",
      "/repository.RepositoryService/Create",
      "/repository.RepositoryService/Update",
      "/repository.RepositoryService/CreateRepository",
      "/repository.RepositoryService/UpdateRepository",
      "/repository.RepositoryService/ValidateAccess",
      "/repository.RepositoryService/CreateWriteRepository",
      "/repository.RepositoryService/UpdateWriteRepository",
      "/repository.RepositoryService/ValidateWriteAccess",
      "/repocreds.RepoCredsService/CreateRepositoryCredentials",
      "/repocreds.RepoCredsService/UpdateRepositoryCredentials",
      "/repocreds.RepoCredsService/CreateWriteRepositoryCredentials",
      "/repocreds.RepoCredsService/UpdateWriteRepositoryCredentials",
      "/application.ApplicationService/PatchResource",
      "/application.ApplicationService/GetManifestsWithFiles",
  };
  return *excluded;
}

void AddInterceptorChain(grpc::Registry& registry, ChainOptions options) {
  log::Entry entry(&log::Default());
  registry.AddInterceptor(Bug21955WorkaroundInterceptor());
  registry.AddInterceptor(RequestLogInterceptor(grpc::InterceptorLogger(log::Default()),
                                                options.caller_reports_failures
                                                    ? grpc::MiddlewareLevel::kInfo
                                                    : grpc::MiddlewareLevel::kError));
  if (options.metrics) registry.AddInterceptor(options.metrics->Interceptor());
  registry.AddInterceptor(AuthenticationInterceptor(std::move(options.access_token),
                                                    std::move(options.authenticate),
                                                    std::move(options.auth_overrides)));
  registry.AddInterceptor(grpc::UserAgentInterceptor("vuvedu-client", ">= 1.4.0"));
  registry.AddInterceptor(grpc::PayloadInterceptor(entry, true, [](const grpc::ServerCall& call) {
    return !PayloadLoggingExclusions().contains(call.method().full_name);
  }));
  registry.AddInterceptor(grpc::ErrorCodeK8sInterceptor());
  registry.AddInterceptor(grpc::ErrorCodeGitInterceptor());
  registry.AddInterceptor(grpc::RecoveryInterceptor(entry));
}

// The server's metrics as the session manager (login outcomes) and the Redis client (requests)
// report to them.
class MetricsReporter final : public ::vuvedu::session::MetricsRegistry,
                              public ::vuvedu::cache::MetricsRegistry {
 public:
  explicit MetricsReporter(std::shared_ptr<metrics::MetricsServer> metrics)
      : metrics_(std::move(metrics)) {}
  void IncLoginRequestCounter(const std::string& status) override {
    metrics_->IncLoginRequestCounter(status);
  }
  void IncRedisRequest(bool failed) override { metrics_->IncRedisRequest(failed); }
  void ObserveRedisRequestDuration(::vuvedu::cache::Duration duration) override {
    metrics_->ObserveRedisRequestDuration(duration);
  }

 private:
  std::shared_ptr<metrics::MetricsServer> metrics_;
};

namespace {

// The server's authentication of a call: the caller's claims go into the call's context; a
// failure ends the call unless its method is one the authenticator lets go on.
AuthenticateFunc ServerAuthenticate(const Authenticator& auth) {
  return [&auth](grpc::ServerCall& call) { return auth.Check(call); };
}

// ---------------------------------------------------------------------------------------------
// Single sign-on routes: "/auth/login" and "/auth/callback" (the client application, util/oidc)
// and "/api/dex/" (the Dex proxy, util/dex), mounted only when the settings configure single
// sign-on (a change of that restarts the server). The handlers live in their own folders; this
// is the one place that hangs them on the router.
void AddSSO(VuveDUServer& server, VuveDUServiceSet& set) {
  const VuveDUServerOpts& opts = server.opts();
  // With authentication off (core mode, the dashboard) no token is checked: single sign-on
  // would only cost every start its key derivation.
  if (opts.disable_auth) return;
  // The settings as they are now: those the server was built with may be older.
  auto read = server.settings_manager().GetSettings();
  const auto& current = read.settings;
  if (!current || !current->IsSSOConfigured()) return;
  // Tokens and user-info answers live beside the session state, uncompressed: every value is
  // encrypted, and encrypted bytes do not compress.
  std::shared_ptr<::vuvedu::cache::CacheClient> sso_cache =
      opts.redis_client
          ? ::vuvedu::cache::NewRedisCache(opts.redis_client, current->UserInfoCacheExpiration(),
                                           ::vuvedu::cache::RedisCompressionType::kNone)
          : std::make_shared<::vuvedu::cache::InMemoryCache>(current->UserInfoCacheExpiration());
  auto app = oidc::ClientApp::New(*current, opts.dex_server_addr, opts.dex_tls_config.get(),
                                  opts.base_href, std::move(sso_cache));
  cli::CheckError(app);
  set.sso_client_app = *app;
  set.authenticator->SetSSOClient(*app);
  auto proxy =
      dex::NewDexHTTPReverseProxy(opts.dex_server_addr, opts.base_href, opts.dex_tls_config.get());
  cli::CheckError(proxy);
  server.router().Handle("/api/dex/", *proxy);
  server.router().Handle("/auth/login",
                         [app = *app](const httpserver::Request& req, httpserver::Response& res) {
                           app->HandleLogin(req, res);
                         });
  server.router().Handle("/auth/callback",
                         [app = *app](const httpserver::Request& req, httpserver::Response& res) {
                           app->HandleCallback(req, res);
                         });
}
// ---------------------------------------------------------------------------------------------

// The session manager over the server's Redis, the enforcer and authentication step, and the
// session and account services.
void AddSessionServices(VuveDUServer& server, const context::Context& ctx, VuveDUServiceSet& set) {
  const VuveDUServerOpts& opts = server.opts();
  set.user_state = ::vuvedu::session::NewUserStateStorage(opts.redis_client);
  set.metrics_reporter = std::make_shared<MetricsReporter>(server.shared_metrics_server());
  if (opts.redis_client) {
    // Before the storage starts, so that its first scan is counted too.
    ::vuvedu::cache::CollectMetrics(*opts.redis_client, set.metrics_reporter,
                                    &set.user_state->GetLockObject());
  }
  set.user_state->Init(ctx);
  auto mgr = ::vuvedu::session::SessionManager::New(
      &server.settings_manager(), &server.ProjectLister(), opts.namespace_, set.user_state,
      {.dex_server_addr = opts.dex_server_addr, .dex_tls = opts.dex_tls_config});
  if (!mgr) throw std::runtime_error(mgr.error().message());
  set.session_mgr = std::move(*mgr);
  set.session_mgr->CollectMetrics(set.metrics_reporter.get());

  set.enforcer = rbac::NewEnforcer(opts.kube_clientset, opts.namespace_, rbac::kConfigMapName);
  // A built-in policy that does not load would deny every check for the server's whole life.
  cli::CheckError(set.enforcer->SetBuiltinPolicy(server.BuiltinPolicy()));
  // A project role token is checked against its own project's role policy, and groups bound to
  // project roles apply: the claims enforcer reads the roles from the server's project cache.
  set.policy_enforcer = rbac::NewRBACPolicyEnforcer(
      set.enforcer.get(), rbac::NewInformerProjectPolicies(
                              server.ProjectInformer(), opts.namespace_,
                              [](const nlohmann::json& object) -> errors::Result<std::string> {
                                using ::vuvedu::application::v1alpha1::AppProject;
                                auto project = codec::FromJSONValue<AppProject>(object);
                                if (!project) return std::unexpected(project.error());
                                return project->ProjectPoliciesString();
                              }));
  set.enforcer->SetClaimsEnforcerFunc(set.policy_enforcer->Func());
  set.enforcer->EnableEnforce(!opts.disable_auth);

  set.authenticator = std::make_shared<Authenticator>(
      set.session_mgr.get(), &server.settings_manager(), opts.disable_auth);
  set.authenticator->SetOptional(std::string(apiclient::session::kServiceName));
  set.authenticator->SetOptional(std::string(apiclient::version::kServiceName));
  set.authenticator->SetOptional(std::string(apiclient::settings::kServiceName),
                                 {std::string(apiclient::settings::kGet.full_name())});

  const int64_t capacity = session::LoginCapacity();
  set.session_service = std::make_shared<session::Server>(
      set.session_mgr.get(), &server.settings_manager(),
      [pe = set.policy_enforcer] { return pe->GetScopes(); },
      capacity > 0 ? session::NewLoginRateLimiter(capacity) : session::LoginRateLimiter());
  set.account_service =
      std::make_shared<account::Server>(set.session_mgr.get(), &server.settings_manager(),
                                        set.enforcer.get(), opts.namespace_, opts.disable_auth);

  auto logout_handler = std::make_shared<logout::Handler>(
      &server.settings_manager(), set.session_mgr.get(), opts.root_path, opts.base_href);
  server.HandleURL("/auth/logout",
                   [logout_handler](const httpserver::Request& req, httpserver::Response& res) {
                     logout_handler->ServeHTTP(req, res);
                   });
  AddSSO(server, set);
}

// The Git webhook handler at "/api/webhook". The server keeps no manifest cache of its own: the
// handler moves entries in the repository server's, over the client of the server's state
// cache, with the repository server's lifetimes.
void AddWebhook(VuveDUServer& server, VuveDUServiceSet& set) {
  const VuveDUServerOpts& opts = server.opts();
  std::shared_ptr<reposerver::cache::Cache> repo_cache;
  if (opts.cache) {
    repo_cache = reposerver::cache::NewCache(opts.cache->GetCache(), std::chrono::hours(24),
                                             std::chrono::minutes(3), std::chrono::seconds(10));
  }
  set.webhook_handler = ::vuvedu::webhook::NewHandler(
      opts.namespace_, opts.application_namespaces, opts.webhook_parallelism, opts.app_clientset,
      server.Settings(), server.ApplicationLister(),
      ::vuvedu::webhook::SettingsSourceOf(server.settings_manager()), std::move(repo_cache),
      opts.cache, &server.db(), server.settings_manager().GetMaxWebhookPayloadSize());
  server.router().Handle(
      "/api/webhook",
      [handler = set.webhook_handler](const httpserver::Request& req, httpserver::Response& res) {
        handler->Handler(req, res);
      });
}

}  // namespace

std::shared_ptr<VuveDUServiceSet> NewServiceSet(VuveDUServer& server, const context::Context& ctx) {
  grpc::Registry& registry = server.registry();
  const VuveDUServerOpts& opts = server.opts();
  auto set = std::make_shared<VuveDUServiceSet>();
  AddSessionServices(server, ctx, *set);
  // HTTP route: proxy extensions ("/extensions/"), behind the session check.
  set->extension_manager = RegisterExtensionRoute(server, *set);
  const AuthenticateFunc authenticate = ServerAuthenticate(*set->authenticator);
  const LoggedInFunc logged_in = [](const context::Context& c) {
    return ::vuvedu::session::LoggedIn(c);
  };

  const bool disable_auth = opts.disable_auth;
  auto* settings_mgr = &server.settings_manager();
  set->version_service = std::make_shared<version::Server>(
      version::Options{.kustomize_version = [] { return kustomize::Version(); },
                       .helm_version = [] { return helm::Version(); },
                       .jsonnet_version =
                           [] {
                             auto v = reposerver::repository::JsonnetVM::LibraryVersion();
                             return v ? *v : v.error().message();
                           },
                       .full_info = [disable_auth, settings_mgr]() -> errors::Result<bool> {
                         if (disable_auth) return true;
                         auto current = settings_mgr->GetSettings();
                         if (!current) return std::unexpected(*current.err);
                         return current.settings->anonymous_user_enabled;
                       },
                       .logged_in = logged_in});
  set->settings_service = std::make_shared<settings::Server>(
      server.settings_manager(), opts.repo_clientset,
      settings::Switches{.disable_auth = opts.disable_auth,
                         .apps_in_any_namespace_enabled = !opts.application_namespaces.empty(),
                         .hydrator_enabled = opts.hydrator_enabled,
                         .sync_with_replace_allowed = opts.sync_with_replace_allowed},
      logged_in);
  set->project_lock = std::make_shared<keylock::KeyLock>();
  set->project_service = project::NewServer(
      opts.namespace_, opts.kube_clientset, opts.app_clientset, set->enforcer.get(),
      set->project_lock, set->session_mgr.get(), set->policy_enforcer.get(),
      &server.ProjectInformer(), &server.settings_manager(), &server.db(), opts.enable_k8s_event);
  set->repository_service = std::make_shared<repository::Server>(
      opts.repo_clientset, &server.db(), set->enforcer.get(), opts.cache,
      server.ApplicationLister(), &server.ProjectLister(), &server.settings_manager(),
      opts.namespace_, opts.hydrator_enabled);
  set->repocreds_service = std::make_shared<repocreds::Server>(&server.db(), set->enforcer.get());
  set->notification_service = std::make_shared<notification::Server>(server.NotificationFactory());
  auto kubectl = std::make_shared<engine::kubectl::KubectlCmd>(
      log::NewServiceLoggerAdapter(log::Default()), engine::tracing::Nop());
  set->cluster_service =
      std::make_shared<cluster::Server>(&server.db(), set->enforcer.get(), opts.cache, kubectl);
  set->certificate_service =
      std::make_shared<certificate::Server>(&server.db(), set->enforcer.get());
  set->gpgkey_service = std::make_shared<gpgkey::Server>(&server.db(), set->enforcer.get());
  set->application_service = std::make_shared<application::Server>(
      application::ServerOptions{.ns = opts.namespace_,
                                 .kubeclientset = opts.kube_clientset,
                                 .appclientset = opts.app_clientset,
                                 .app_lister = server.ApplicationLister(),
                                 .app_informer = &server.ApplicationInformer(),
                                 .repo_clientset = opts.repo_clientset,
                                 .cache = opts.cache,
                                 .kubectl = kubectl,
                                 .db = &server.db(),
                                 .enf = set->enforcer.get(),
                                 .project_lock = set->project_lock,
                                 .settings_mgr = &server.settings_manager(),
                                 .project_lister = &server.ProjectLister(),
                                 .enabled_namespaces = opts.application_namespaces,
                                 .enabled_event_reasons = opts.enable_k8s_event,
                                 .sync_with_replace_allowed = opts.sync_with_replace_allowed,
                                 .controller_wait_limit = opts.unanswered_wait_limit,
                                 .controller_wait_notice = opts.unanswered_wait_notice});

  const ApplicationSetOpts& appset_opts = server.appset_opts();
  set->applicationset_service =
      std::make_shared<applicationset::Server>(applicationset::ServerOptions{
          .ns = opts.namespace_,
          .db = &server.db(),
          .enf = set->enforcer.get(),
          .k8s_client = opts.kube_clientset,
          .dynamic_client = opts.dynamic_clientset,
          .client = opts.kube_controller_clientset ? opts.kube_controller_clientset
                                                   : opts.kube_clientset,
          .repo_clientset = opts.repo_clientset,
          .appclientset = opts.app_clientset,
          .appset_informer = &server.ApplicationSetInformer(),
          .appset_lister = server.ApplicationSetLister(),
          .project_lock = set->project_lock,
          .enabled_namespaces = opts.application_namespaces,
          .cluster_informer = &server.ClusterInformer(),
          .enabled_event_reasons = opts.enable_k8s_event,
          .git_submodule_enabled = appset_opts.git_submodule_enabled,
          .enable_new_git_file_globbing = appset_opts.enable_new_git_file_globbing,
          .scm_root_ca_path = appset_opts.scm_root_ca_path,
          .allowed_scm_providers = appset_opts.allowed_scm_providers,
          .enable_scm_providers = appset_opts.enable_scm_providers,
          .enable_github_api_metrics = appset_opts.enable_github_api_metrics});

  // HTTP route: the pod terminal ("/terminal"), behind the session check and the exec switch.
  {
    const auto current = server.Settings();
    set->terminal_handler = application::NewTerminalHandler(
        {.service = set->application_service.get(),
         .allowed_shells = current ? current->exec_shells : std::vector<std::string>{},
         .session_manager = set->session_mgr.get(),
         .disable_auth = opts.disable_auth});
    auto protect = set->session_mgr->AuthMiddlewareFunc(
        opts.disable_auth, current && current->IsSSOConfigured(), /*set_groups=*/{});
    server.router().Handle(
        "/terminal",
        protect(set->terminal_handler->WithFeatureFlagMiddleware(
            [settings_mgr]()
                -> errors::Result<std::shared_ptr<const ::vuvedu::settings::VuveDUSettings>> {
              auto read = settings_mgr->GetSettings();
              if (!read) return std::unexpected(*read.err);
              return read.settings;
            })));
  }

  AddWebhook(server, *set);

  // The chain, outermost first.
  set->grpc_metrics = std::make_shared<ServerMetrics>(
      env::ParseBoolFromEnv("VUVEDU_ENABLE_GRPC_TIME_HISTOGRAM", false));
  if (auto st = set->grpc_metrics->Register(server.metrics_server().registry()); !st) {
    log::Warnf("failed to register the gRPC metrics: %v", st.error().message());
  }
  ChainOptions chain{.metrics = set->grpc_metrics,
                     .access_token = opts.access_token,
                     .authenticate = authenticate,
                     .caller_reports_failures = opts.caller_reports_failures};
  chain.auth_overrides.emplace(
      std::string(apiclient::settings::kServiceName),
      [svc = set->settings_service](grpc::ServerCall& call, const AuthenticateFunc& auth) {
        return svc->AuthFuncOverride(call, auth);
      });
  chain.auth_overrides.emplace(
      std::string(apiclient::version::kServiceName),
      [svc = set->version_service](grpc::ServerCall& call, const AuthenticateFunc& auth) {
        return svc->AuthFuncOverride(call, auth);
      });
  AddInterceptorChain(registry, std::move(chain));

  RegisterHealthService(registry);
  set->version_service->Register(registry);
  set->session_service->Register(registry);
  set->account_service->Register(registry);
  set->application_service->Register(registry);
  set->applicationset_service->Register(registry);
  set->notification_service->Register(registry);
  set->settings_service->Register(registry);
  set->project_service->Register(registry);
  set->repository_service->Register(registry);
  set->repocreds_service->Register(registry);
  set->cluster_service->Register(registry);
  set->certificate_service->Register(registry);
  set->gpgkey_service->Register(registry);
  RegisterUnimplemented(registry);
  RegisterReflectionService(registry);
  set->grpc_metrics->InitializeMetrics(registry);
  return set;
}

}  // namespace vuvedu::server
