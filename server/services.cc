#include "server/services.h"

#include <openssl/crypto.h>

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
#include "reposerver/repository/jsonnet.h"
#include "server/application/application.h"
#include "server/escaped_path.h"
#include "server/grpc_metrics.h"
#include "server/health.h"
#include "server/metrics/metrics.h"
#include "server/project/project.h"
#include "server/request_log.h"
#include "server/server.h"
#include "server/settings/settings.h"
#include "server/version/version.h"
#include "util/env/env.h"
#include "util/grpc/interceptors.h"
#include "util/kustomize/kustomize.h"
#include "util/log/log.h"
#include "util/settings/settings.h"

namespace vuvedu::server {

grpc::ServerInterceptor AccessTokenInterceptor(std::string token) {
  return [token = std::move(token)](grpc::ServerCall& call, const grpc::Next& next) {
    auto given = call.MetadataValue(apiclient::kAccessTokenKey);
    if (!given || given->size() != token.size() ||
        CRYPTO_memcmp(given->data(), token.data(), token.size()) != 0) {
      return errors::Status(std::unexpected(
          errors::Error(errors::Code::kUnauthenticated,
                        "this server answers only the program that started it")));
    }
    return next(call);
  };
}

void RegisterUnimplemented(grpc::Registry& registry) {
  auto add_all = [&registry](const auto& methods) {
    for (const grpc::MethodInfo& info : methods) {
      if (registry.Find(info.full_name) != nullptr) continue;
      grpc::MethodHandler handler;
      handler.info = info;
      const std::string message = fmt::format("method {} of {} is not implemented", info.Name(),
                                              info.Service());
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

int LoginRequestLimit(int count, int replicas) {
  if (replicas > 0) return count / replicas;
  return count;
}

int LoginRequestLimitFromEnv() {
  constexpr int64_t kMax = 2147483647;
  const auto count =
      env::ParseNumFromEnv("VUVEDU_MAX_CONCURRENT_LOGIN_REQUESTS_COUNT", 50, 0, kMax);
  const auto replicas = env::ParseNumFromEnv("VUVEDU_API_SERVER_REPLICAS", 1, 0, kMax);
  return LoginRequestLimit(static_cast<int>(count), static_cast<int>(replicas));
}

void AddInterceptorChain(grpc::Registry& registry, ChainOptions options) {
  log::Entry entry(&log::Default());
  registry.AddInterceptor(Bug21955WorkaroundInterceptor());
  registry.AddInterceptor(RequestLogInterceptor(grpc::InterceptorLogger(log::Default())));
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

namespace {

// The server's authentication of a call. Core mode serves with authentication off and guards
// the port with its access token (checked before this); request authentication plugs in here.
AuthenticateFunc ServerAuthenticate(VuveDUServer&) { return {}; }

// Whether a call's caller is logged in: nobody is until request authentication reads claims.
LoggedInFunc ServerLoggedIn(VuveDUServer&) { return {}; }

// The Helm program's version. The Helm tool wrapper plugs in here; until then the answer says
// that the version cannot be asked.
errors::Result<std::string> HelmVersion() {
  return std::unexpected(
      errors::Error("could not get helm version: no Helm tool support in "
                    "this server"));
}

}  // namespace

std::shared_ptr<VuveDUServiceSet> NewServiceSet(VuveDUServer& server) {
  grpc::Registry& registry = server.registry();
  const VuveDUServerOpts& opts = server.opts();
  const AuthenticateFunc authenticate = ServerAuthenticate(server);
  const LoggedInFunc logged_in = ServerLoggedIn(server);

  auto set = std::make_shared<VuveDUServiceSet>();
  const bool disable_auth = opts.disable_auth;
  auto* settings_mgr = &server.settings_manager();
  set->version_service = std::make_shared<version::Server>(
      version::Options{.kustomize_version = [] { return kustomize::Version(); },
                       .helm_version = HelmVersion,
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
  set->project_service = std::make_shared<project::Server>(opts.app_clientset, opts.namespace_);
  set->application_service = std::make_shared<application::Server>(application::ServerOptions{
      .ns = opts.namespace_,
      .appclientset = opts.app_clientset,
      .app_lister = server.ApplicationLister(),
      .app_informer = &server.ApplicationInformer(),
      .project_lister = &server.ProjectLister(),
      .settings_mgr = &server.settings_manager(),
      .db = &server.db(),
      .enabled_namespaces = opts.application_namespaces});

  // The chain, outermost first.
  set->grpc_metrics = std::make_shared<ServerMetrics>(
      env::ParseBoolFromEnv("VUVEDU_ENABLE_GRPC_TIME_HISTOGRAM", false));
  if (auto st = set->grpc_metrics->Register(server.metrics_server().registry()); !st) {
    log::Warnf("failed to register the gRPC metrics: %v", st.error().message());
  }
  ChainOptions chain{.metrics = set->grpc_metrics,
                     .access_token = opts.access_token,
                     .authenticate = authenticate};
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
  set->application_service->Register(registry);
  set->settings_service->Register(registry);
  set->project_service->Register(registry);
  RegisterUnimplemented(registry);
  RegisterReflectionService(registry);
  set->grpc_metrics->InitializeMetrics(registry);
  return set;
}

}  // namespace vuvedu::server
