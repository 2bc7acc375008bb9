// The repository service over a fake control plane, for the service's tests: projects
// "default" (every source) and "team" (sources of "https://git.example.com/*" only), the real
// RBAC enforcer with the users below, an in-memory server cache, settings with Kustomize build
// options and Helm value-file schemes, and the test repository server on loopback.
//
//   RepositoryFixture f;                                       // a gtest fixture
//   f.Store({.repo = "https://git.example.com/a.git", .password = "s3cret"});
//   auto list = f.service().ListRepositories(f.As("admin"), {});
//
// Users: "admin" may do anything; "creator" may get and create repositories and write
// repositories but not update them; "team" may get the repositories of project "team"; "composer"
// may get repositories and get and create applications of "default" (not update them); "viewer" may
// get repositories and the applications of "default"; anyone else nothing.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/dynamic.h"
#include "platform/kube/informer.h"
#include "reposerver/apiclient/clientset.h"
#include "server/cache/cache.h"
#include "server/repository/repository.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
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

namespace vuvedu::server::repository {

inline constexpr char kPolicy[] =
    "p, admin, repositories, *, *, allow\n"
    "p, admin, write-repositories, *, *, allow\n"
    "p, admin, applications, *, *, allow\n"
    "p, creator, repositories, get, *, allow\n"
    "p, creator, repositories, create, *, allow\n"
    "p, creator, write-repositories, get, *, allow\n"
    "p, creator, write-repositories, create, *, allow\n"
    "p, team, repositories, get, team/*, allow\n"
    "p, composer, repositories, get, *, allow\n"
    "p, composer, applications, get, default/*, allow\n"
    "p, composer, applications, create, default/*, allow\n"
    "p, viewer, repositories, get, *, allow\n"
    "p, viewer, applications, get, default/*, allow\n";

class RepositoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.AddProject("default", nlohmann::json::parse(R"({"sourceRepos":["*"],
        "destinations":[{"server":"*","namespace":"*"}]})"));
    cp_.AddProject("team", nlohmann::json::parse(R"({"sourceRepos":["https://git.example.com/*"],
        "destinations":[{"server":"*","namespace":"*"}]})"));
    auto cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
    cm["data"]["kustomize.buildOptions"] = "--enable-helm";
    cm["data"]["helm.valuesFileSchemes"] = "https";
    cp_.api().Update(cm);

    client_ = *kube::DynamicClient::New(cp_.kube().RestConfig());
    settings_ = std::make_unique<::vuvedu::settings::SettingsManager>(ctx_, client_, cp_.ns());
    db_ = std::make_unique<::vuvedu::db::VornDB>(cp_.ns(), *settings_, client_);
    apps_ = std::make_unique<kube::SharedIndexInformer>(
        kube::NewListWatch(client_->Resource({"dovivudu.re", "v1alpha1", "applications"})),
        std::chrono::nanoseconds(0));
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
    ASSERT_TRUE(enf_->SetUserPolicy(kPolicy));
    claims_ = rbac::NewRBACPolicyEnforcer(enf_.get(), nullptr);
    enf_->SetClaimsEnforcerFunc(claims_->Func());

    cache_ = server::cache::NewCache(
        ::vuvedu::cache::appstate::NewCache(
            ::vuvedu::cache::NewCache(
                ::vuvedu::cache::NewInMemoryCache(::vuvedu::cache::Duration(0))),
            std::chrono::hours(1)),
        ::vuvedu::cache::Duration(0), ::vuvedu::cache::Duration(0));
    StartRepoServer({});
  }

  // Replaces the repository server and rebuilds the service over it.
  void StartRepoServer(manifestpeers::RepoServerOptions options, bool hydrator = false) {
    service_.reset();
    repo_server_ = std::make_unique<manifestpeers::RepoServer>(std::move(options));
    ASSERT_TRUE(repo_server_->Start());
    service_ = std::make_unique<Server>(reposerver::apiclient::NewRepoServerClientset(
                                            repo_server_->Address(), 0, {.disable_tls = true}),
                                        db_.get(), enf_.get(), cache_,
                                        apps_->MakeLister({"dovivudu.re", "applications"}),
                                        project_lister_.get(), settings_.get(), cp_.ns(), hydrator);
  }

  void TearDown() override {
    service_.reset();
    cancel_();
  }

  Server& service() { return *service_; }
  manifestpeers::RepoRecord Received() const { return repo_server_->Received(); }

  // A request context of the user `sub` (a local account's session).
  context::Context As(const std::string& sub) const {
    return context::WithValue(ctx_, ::vuvedu::session::kClaimsKey,
                              nlohmann::json{{"sub", sub}, {"iss", "vuvedu"}});
  }

  // Stores a repository (or a write repository) directly.
  void Store(const v1alpha1::Repository& repo, bool write = false) {
    auto stored =
        write ? db_->CreateWriteRepository(ctx_, repo) : db_->CreateRepository(ctx_, repo);
    ASSERT_TRUE(stored) << stored.error().message();
  }
  void StoreTemplate(const v1alpha1::RepoCreds& creds, bool write = false) {
    auto stored = write ? db_->CreateWriteRepositoryCredentials(ctx_, creds)
                        : db_->CreateRepositoryCredentials(ctx_, creds);
    ASSERT_TRUE(stored) << stored.error().message();
  }

  // Stores the application `name` of `project` with `spec` and `status` merged over the control
  // plane's default one, and waits until the informer has it.
  void StoreApp(const std::string& name, const std::string& project, const nlohmann::json& spec,
                const nlohmann::json& status = nlohmann::json::object()) {
    nlohmann::json app = cp_.AddApplication(name, project);
    app["spec"].merge_patch(spec);
    app["status"] = status;
    const std::string want = cp_.api().Update(app)["metadata"]["resourceVersion"];
    auto lister = apps_->MakeLister({"dovivudu.re", "applications"}).Namespace(cp_.ns());
    EXPECT_TRUE(testenv::Eventually([&] {
      auto cached = lister.Get(name);
      return cached && (**cached)["metadata"]["resourceVersion"] == want;
    })) << "the informer did not see "
        << name;
  }

  testcp::ControlPlane cp_;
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
  std::shared_ptr<server::cache::Cache> cache_;
  std::unique_ptr<manifestpeers::RepoServer> repo_server_;
  std::vector<std::jthread> threads_;
  std::unique_ptr<Server> service_;
};

}  // namespace vuvedu::server::repository
