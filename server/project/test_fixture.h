// The project service over a fake control plane, for the service's tests: the real RBAC
// enforcer (with the project role policies of the informer's cache, as the server wires them),
// a session manager that signs role tokens, the settings and the storage of the control plane.
//
//   ProjectFixture f;                                   // a gtest fixture
//   f.Policy("p, carol, projects, get, team, allow");   // the user policy of the test
//   auto got = f.service().Get(f.As("carol"), {.name = "team"});
//
// Every check a call asks of the enforcer with claims is recorded ("<resource> <action>
// <object>", in order): Checks() reads them, ClearChecks() forgets them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/codec/codec.h"
#include "platform/keylock/keylock.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/informer.h"
#include "server/project/project.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/env/scoped_env.h"
#include "util/db/db.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/projects.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/session/state.h"
#include "util/settings/settings.h"
#include "util/vorn/project.h"

namespace vuvedu::server::project {

class ProjectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *kube::DynamicClient::New(cp_.kube().RestConfig());
    settings_ = std::make_unique<::vuvedu::settings::SettingsManager>(ctx_, client_, cp_.ns());
    ASSERT_TRUE(settings_->InitializeSettings(true).settings);
    db_ = std::make_unique<::vuvedu::db::VornDB>(cp_.ns(), *settings_, client_);
    projects_ = std::make_unique<kube::SharedIndexInformer>(
        kube::NewListWatch(client_->Resource(kAppProjectsResource).Namespace(cp_.ns())),
        std::chrono::nanoseconds(0));
    thread_ = std::jthread([this] { projects_->Run(ctx_); });
    ASSERT_TRUE(kube::WaitForCacheSync(ctx_, {projects_.get()}));
    lister_ = vorn::NewProjectLister(projects_->MakeLister({"dovivudu.re", "appprojects"}));

    enf_ = rbac::NewEnforcer(nullptr, cp_.ns(), rbac::kConfigMapName);
    claims_ = rbac::NewRBACPolicyEnforcer(
        enf_.get(),
        rbac::NewInformerProjectPolicies(
            *projects_, cp_.ns(), [](const nlohmann::json& object) -> errors::Result<std::string> {
              auto p = codec::FromJSONValue<v1alpha1::AppProject>(object);
              if (!p) return std::unexpected(p.error());
              return p->ProjectPoliciesString();
            }));
    enf_->SetClaimsEnforcerFunc(
        [this, decide = claims_->Func()](const nlohmann::json& claims,
                                         std::span<const rbac::Value> values) {
          if (values.size() == 4) {
            std::lock_guard lock(checks_mu_);
            checks_.push_back(std::string(values[1].text()) + " " + std::string(values[2].text()) +
                              " " + std::string(values[3].text()));
          }
          return decide(claims, values);
        });
    auto mgr = ::vuvedu::session::SessionManager::New(
        settings_.get(), lister_.get(), cp_.ns(), ::vuvedu::session::NewUserStateStorage(nullptr));
    ASSERT_TRUE(mgr) << mgr.error().message();
    session_mgr_ = std::move(*mgr);
    lock_ = std::make_shared<keylock::KeyLock>();
    service_ = NewServer(cp_.ns(), client_, client_, enf_.get(), lock_, session_mgr_.get(),
                         claims_.get(), projects_.get(), settings_.get(), db_.get(), {"all"});
  }

  void TearDown() override {
    service_.reset();
    cancel_();
  }

  Server& service() { return *service_; }

  // Replaces the user policy.
  void Policy(const std::string& csv) { ASSERT_TRUE(enf_->SetUserPolicy(csv)); }

  // A request context of the local user `sub`, with `groups` when given.
  context::Context As(const std::string& sub, std::vector<std::string> groups = {}) const {
    nlohmann::json claims = {{"sub", sub}, {"iss", "vuvedu"}};
    if (!groups.empty()) claims["groups"] = groups;
    return context::WithValue(ctx_, ::vuvedu::session::kClaimsKey, claims);
  }

  std::vector<std::string> Checks() {
    std::lock_guard lock(checks_mu_);
    return checks_;
  }
  void ClearChecks() {
    std::lock_guard lock(checks_mu_);
    checks_.clear();
  }

  // Stores a project with `spec` (and `extra` merged over the whole object).
  nlohmann::json AddProject(const std::string& name, const nlohmann::json& spec,
                            const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json object = {{"apiVersion", "dovivudu.re/v1alpha1"},
                             {"kind", "AppProject"},
                             {"metadata", {{"name", name}, {"namespace", cp_.ns()}}},
                             {"spec", spec}};
    object.merge_patch(extra);
    return cp_.api().Create(object);
  }

  // The stored project as the API holds it (null when missing).
  nlohmann::json Stored(const std::string& name) {
    auto got = client_->Resource(kAppProjectsResource).Namespace(cp_.ns()).Get(ctx_, name);
    return got ? *got : nlohmann::json();
  }
  v1alpha1::AppProject StoredProject(const std::string& name) {
    return codec::FromJSONValue<v1alpha1::AppProject>(Stored(name))
        .value_or(v1alpha1::AppProject{});
  }

  // Waits until the informer's cache holds the project at its stored version.
  void WaitForCache(const std::string& name) {
    const nlohmann::json stored = Stored(name);
    auto lister = projects_->MakeLister({"dovivudu.re", "appprojects"}).Namespace(cp_.ns());
    EXPECT_TRUE(testenv::Eventually([&] {
      auto cached = lister.Get(name);
      return cached &&
             (**cached)["metadata"]["resourceVersion"] == stored["metadata"]["resourceVersion"];
    }));
  }

  // How many requests of `method` (e.g. "PUT") the fake has seen for paths containing `path`.
  size_t Requests(const std::string& method, const std::string& path) {
    return cp_.api().CountRequests(method, path);
  }
  size_t ProjectWrites() {
    return Requests("PUT", "/appprojects/") + Requests("POST", "/appprojects");
  }
  size_t EventsRecorded() { return Requests("POST", "/events"); }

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
  std::unique_ptr<kube::SharedIndexInformer> projects_;
  std::jthread thread_;
  std::unique_ptr<vorn::ProjectLister> lister_;
  std::shared_ptr<rbac::Enforcer> enf_;
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims_;
  std::unique_ptr<::vuvedu::session::SessionManager> session_mgr_;
  std::shared_ptr<keylock::KeyLock> lock_;
  std::shared_ptr<Server> service_;
  std::mutex checks_mu_;
  std::vector<std::string> checks_;
};

}  // namespace vuvedu::server::project
