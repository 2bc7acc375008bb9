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
#include "server/account/account.h"
#include "server/application/application.h"
#include "server/auth.h"
#include "server/logout/logout.h"
#include "server/project/project.h"
#include "server/server.h"
#include "server/session/session.h"
#include "server/settings/settings.h"
#include "server/version/version.h"
#include "util/grpc/interceptors.h"
#include "util/log/log.h"
#include "util/rbac/builtin.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/settings/settings.h"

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

void RegisterUnimplemented(grpc::Registry& registry) {
  auto add_all = [&registry](const auto& methods) {
    for (const grpc::MethodInfo& info : methods) {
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

namespace {

// The session manager over the server's Redis, the enforcer and authentication step, and the
// session and account services.
void AddSessionServices(VuveDUServer& server, const context::Context& ctx, VuveDUServiceSet& set) {
  const VuveDUServerOpts& opts = server.opts();
  set.user_state = ::vuvedu::session::NewUserStateStorage(opts.redis_client);
  set.user_state->Init(ctx);
  auto mgr = ::vuvedu::session::SessionManager::New(
      &server.settings_manager(), &server.ProjectLister(), opts.namespace_, set.user_state);
  if (!mgr) throw std::runtime_error(mgr.error().message());
  set.session_mgr = std::move(*mgr);

  set.enforcer = rbac::NewEnforcer(opts.kube_clientset, opts.namespace_, rbac::kConfigMapName);
  if (auto st = set.enforcer->SetBuiltinPolicy(std::string(rbac::BuiltinPolicyCSV())); !st) {
    log::Warnf("failed to load the built-in RBAC policy: %v", st.error().message());
  }
  set.policy_enforcer = rbac::NewRBACPolicyEnforcer(set.enforcer.get(), nullptr);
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
  set.account_service = std::make_shared<account::Server>(
      set.session_mgr.get(), &server.settings_manager(), set.enforcer.get(), opts.namespace_);

  auto logout_handler = std::make_shared<logout::Handler>(
      &server.settings_manager(), set.session_mgr.get(), opts.root_path, opts.base_href);
  server.router().Handle(
      "/auth/logout", [logout_handler](const httpserver::Request& req, httpserver::Response& res) {
        logout_handler->ServeHTTP(req, res);
      });
}

}  // namespace

std::shared_ptr<VuveDUServiceSet> NewServiceSet(VuveDUServer& server, const context::Context& ctx) {
  grpc::Registry& registry = server.registry();
  const VuveDUServerOpts& opts = server.opts();
  auto set = std::make_shared<VuveDUServiceSet>();
  AddSessionServices(server, ctx, *set);
  if (!opts.access_token.empty())
    registry.AddInterceptor(AccessTokenInterceptor(opts.access_token));
  registry.AddInterceptor(AuthInterceptor(*set->authenticator));
  registry.AddInterceptor(grpc::ErrorCodeK8sInterceptor());
  registry.AddInterceptor(grpc::RecoveryInterceptor(log::Entry(&log::Default())));

  set->version_service = std::make_shared<version::Server>();
  set->settings_service = std::make_shared<settings::Server>(
      server.settings_manager(),
      settings::Switches{.disable_auth = opts.disable_auth,
                         .apps_in_any_namespace_enabled = !opts.application_namespaces.empty(),
                         .hydrator_enabled = opts.hydrator_enabled,
                         .sync_with_replace_allowed = opts.sync_with_replace_allowed});
  set->project_service = std::make_shared<project::Server>(opts.app_clientset, opts.namespace_);
  set->application_service = std::make_shared<application::Server>(
      application::ServerOptions{.ns = opts.namespace_,
                                 .appclientset = opts.app_clientset,
                                 .app_lister = server.ApplicationLister(),
                                 .app_informer = &server.ApplicationInformer(),
                                 .project_lister = &server.ProjectLister(),
                                 .settings_mgr = &server.settings_manager(),
                                 .db = &server.db(),
                                 .enabled_namespaces = opts.application_namespaces});

  set->version_service->Register(registry);
  set->session_service->Register(registry);
  set->account_service->Register(registry);
  set->application_service->Register(registry);
  set->settings_service->Register(registry);
  set->project_service->Register(registry);
  RegisterUnimplemented(registry);
  return set;
}

}  // namespace vuvedu::server
