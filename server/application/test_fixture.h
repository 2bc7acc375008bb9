// The application service over a fake control plane, for the service's tests: projects
// "default" and "team" (applications in namespaces "team-*" and "elsewhere" allowed; the
// server serves "team-*" only), five applications, the
// real RBAC enforcer with a small policy, an in-memory application state cache, and a
// repository server on loopback.
//
//   ServiceFixture f;                                  // a gtest fixture
//   auto got = f.service().Get(f.As("alice"), {.name = "guestbook"});
//
// Users: "admin" may do anything with applications; "alice" may get, create, update and
// delete those of project "default"; "carol" may get and create them only; anyone else (and a
// call without claims) nothing.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "platform/keylock/keylock.h"
#include "reposerver/apiclient/clientset.h"
#include "server/application/application.h"
#include "server/cache/cache.h"
#include "test/controlplane/controlplane.h"
#include "test/env/scoped_env.h"
#include "test/manifestpeers/peers.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/inmemory.h"
#include "util/db/db.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/settings/settings.h"
#include "util/vorn/project.h"

namespace vuvedu::server::application {

class ServiceFixture : public ::testing::Test {
 protected:
  static nlohmann::json OpenProjectSpec() {
    return nlohmann::json::parse(R"({"sourceRepos":["*"],
        "destinations":[{"server":"*","namespace":"*"}],
        "sourceNamespaces":["team-*","elsewhere"]})");
  }

  void SetUp() override {
    cp_.AddProject("default", OpenProjectSpec());
    cp_.AddProject("team", OpenProjectSpec());
    cp_.AddApplication("guestbook");
    cp_.AddApplication("billing", "team");
    cp_.AddApplication("billing", "team", "team-a");       // same name, enabled namespace
    cp_.AddApplication("hidden", "default", "elsewhere");  // namespace not enabled
    cp_.AddApplication("legacy", "");
    client_ = *kube::DynamicClient::New(cp_.kube().RestConfig());
    settings_ = std::make_unique<::vuvedu::settings::SettingsManager>(ctx_, client_, cp_.ns());
    db_ = std::make_unique<::vuvedu::db::VornDB>(cp_.ns(), *settings_, client_);
    apps_ = std::make_unique<kube::SharedIndexInformer>(
        kube::NewListWatch(client_->Resource(kApplicationsResource)), std::chrono::nanoseconds(0));
    projects_ = std::make_unique<kube::SharedIndexInformer>(
        kube::NewListWatch(
            client_->Resource({"dovivudu.re", "v1alpha1", "appprojects"}).Namespace(cp_.ns())),
        std::chrono::nanoseconds(0));
    for (auto* informer : {apps_.get(), projects_.get()}) {
      threads_.emplace_back([informer, this] { informer->Run(ctx_); });
    }
    ASSERT_TRUE(kube::WaitForCacheSync(ctx_, {apps_.get(), projects_.get()}));
    project_lister_ = vorn::NewProjectLister(projects_->MakeLister({"dovivudu.re", "appprojects"}));

    enf_ = rbac::NewEnforcer(nullptr, cp_.ns(), rbac::kConfigMapName);
    ASSERT_TRUE(
        enf_->SetUserPolicy("p, admin, applications, *, *, allow\n"
                            "p, alice, applications, get, default/*, allow\n"
                            "p, alice, applications, create, default/*, allow\n"
                            "p, alice, applications, update, default/*, allow\n"
                            "p, alice, applications, delete, default/*, allow\n"
                            "p, carol, applications, get, default/*, allow\n"
                            "p, carol, applications, create, default/*, allow\n"));
    claims_ = rbac::NewRBACPolicyEnforcer(enf_.get(), nullptr);
    enf_->SetClaimsEnforcerFunc(claims_->Func());

    app_state_ = ::vuvedu::cache::appstate::NewCache(
        ::vuvedu::cache::NewCache(::vuvedu::cache::NewInMemoryCache(::vuvedu::cache::Duration(0))),
        std::chrono::hours(1));
    StartRepoServer({});
    lock_ = std::make_shared<keylock::KeyLock>();
    NewService();
  }

  // Replaces the repository server; NewService then uses the new one.
  void StartRepoServer(manifestpeers::RepoServerOptions options) {
    repo_server_ = std::make_unique<manifestpeers::RepoServer>(std::move(options));
    ASSERT_TRUE(repo_server_->Start());
  }

  // (Re)builds the service, e.g. after a test changed an option.
  void NewService(std::vector<std::string> event_reasons = {"all"}) {
    service_.reset();
    service_ = std::make_unique<Server>(ServerOptions{
        .ns = cp_.ns(),
        .kubeclientset = client_,
        .appclientset = client_,
        .app_lister = apps_->MakeLister({"dovivudu.re", "applications"}),
        .app_informer = apps_.get(),
        .repo_clientset = reposerver::apiclient::NewRepoServerClientset(repo_server_->Address(), 0,
                                                                        {.disable_tls = true}),
        .cache = server::cache::NewCache(app_state_, ::vuvedu::cache::Duration(0),
                                         ::vuvedu::cache::Duration(0)),
        .kubectl = kubectl_
                       ? kubectl_
                       : std::make_shared<engine::kubectl::KubectlCmd>(
                             log::NewServiceLoggerAdapter(log::Default()), engine::tracing::Nop()),
        .db = db_.get(),
        .enf = enf_.get(),
        .project_lock = lock_,
        .settings_mgr = settings_.get(),
        .project_lister = project_lister_.get(),
        .enabled_namespaces = {"team-*"},
        .enabled_event_reasons = std::move(event_reasons),
        .controller_wait_limit = controller_wait_limit_,
        .controller_wait_notice = controller_wait_notice_});
  }

  void TearDown() override {
    service_.reset();
    cancel_();
  }

  Server& service() { return *service_; }

  // A request context of the user `sub` (a local account's session).
  context::Context As(const std::string& sub) const {
    return context::WithValue(ctx_, ::vuvedu::session::kClaimsKey,
                              nlohmann::json{{"sub", sub}, {"iss", "vuvedu"}});
  }

  // The stored application, read through the API.
  nlohmann::json Stored(const std::string& name, const std::string& ns = "") {
    auto got = client_->Resource(kApplicationsResource)
                   .Namespace(ns.empty() ? cp_.ns() : ns)
                   .Get(ctx_, name);
    return got ? *got : nlohmann::json();
  }

  // Stores an application whose desired state is the control plane's default one with `spec` merged
  // over it (a JSON merge patch), and waits until the informer has it.
  void StoreApp(const std::string& name, const nlohmann::json& spec,
                const std::string& project = "default", const std::string& ns = "") {
    nlohmann::json app = cp_.AddApplication(name, project, ns);
    app["spec"].merge_patch(spec);
    const std::string want = cp_.api().Update(app)["metadata"]["resourceVersion"];
    auto lister =
        apps_->MakeLister({"dovivudu.re", "applications"}).Namespace(ns.empty() ? cp_.ns() : ns);
    for (int i = 0; i < 2000; ++i) {
      auto cached = lister.Get(name);
      if (cached && (**cached)["metadata"]["resourceVersion"] == want) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the informer did not see " << name;
  }

  // How many requests of `method` (e.g. "PUT") the fake has seen for paths containing `path`.
  size_t Requests(const std::string& method, const std::string& path) {
    return cp_.api().CountRequests(method, path);
  }

  testcp::ControlPlane cp_;
  testenv::ScopedEnv kubeconfig_{"KUBECONFIG", cp_.KubeconfigPath()};
  // The in-cluster destination is reached through the kubeconfig, as in core mode.
  testenv::ScopedEnv fake_in_cluster_{"VUVEDU_FAKE_IN_CLUSTER", "true"};
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
  std::shared_ptr<kube::DynamicClient> client_;
  std::unique_ptr<::vuvedu::settings::SettingsManager> settings_;
  std::unique_ptr<::vuvedu::db::VornDB> db_;
  std::unique_ptr<kube::SharedIndexInformer> apps_;
  std::unique_ptr<kube::SharedIndexInformer> projects_;
  std::unique_ptr<vorn::ProjectLister> project_lister_;
  std::shared_ptr<rbac::Enforcer> enf_;
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims_;
  std::shared_ptr<::vuvedu::cache::appstate::Cache> app_state_;
  std::unique_ptr<manifestpeers::RepoServer> repo_server_;
  std::shared_ptr<keylock::KeyLock> lock_;
  // The cluster access NewService gives the service (null: a KubectlCmd).
  std::shared_ptr<engine::kubectl::Kubectl> kubectl_;
  // The bound and the notice of the refresh waits that NewService gives the service.
  std::chrono::nanoseconds controller_wait_limit_{0};
  std::function<void(const std::string&)> controller_wait_notice_;
  std::vector<std::jthread> threads_;
  std::unique_ptr<Server> service_;
};

}  // namespace vuvedu::server::application
