// The project service at scale, against the fake control plane over loopback HTTP:
//
// - Update of a project whose namespace holds 10,000 applications, their destinations given by
//   server and by name over 50 stored clusters (the storage's cluster cache warm): the whole
//   call, and apart from it the listing of the applications (the rest is the checks);
// - List of 1,000 projects through the RBAC filter (half of them visible).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"
#include "platform/keylock/keylock.h"
#include "platform/kube/informer.h"
#include "server/project/applications.h"
#include "server/project/project.h"
#include "test/controlplane/controlplane.h"
#include "util/base64/base64.h"
#include "util/db/db.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/session/state.h"
#include "util/settings/settings.h"
#include "util/vorn/project.h"

namespace vuvedu::server::project {
namespace {

using nlohmann::json;

constexpr int kClusters = 50;
constexpr int kApplications = 10'000;
constexpr int kProjects = 1'000;

std::string ServerURL(int i) { return "https://cluster-" + std::to_string(i) + ".example:6443"; }
std::string ClusterName(int i) { return "cluster-" + std::to_string(i); }

struct Fixture {
  testcp::ControlPlane cp;
  std::shared_ptr<kube::DynamicClient> client = *kube::DynamicClient::New(cp.kube().RestConfig());
  context::Context ctx;
  std::unique_ptr<::vuvedu::settings::SettingsManager> settings;
  std::unique_ptr<::vuvedu::db::VornDB> db;
  std::unique_ptr<kube::SharedIndexInformer> informer;
  std::jthread runner;
  std::unique_ptr<vorn::ProjectLister> lister;
  rbac::Enforcer enf{nullptr, "vorncd", rbac::kConfigMapName};
  std::unique_ptr<rbac::RBACPolicyEnforcer> claims_enforcer;
  std::unique_ptr<::vuvedu::session::SessionManager> sessions;
  std::shared_ptr<Server> service;

  Fixture() {
    // 50 clusters; the project's destinations name each, half by server and half by name.
    json destinations = json::array();
    for (int i = 0; i < kClusters; ++i) {
      cp.api().Create({{"apiVersion", "v1"},
                       {"kind", "Secret"},
                       {"metadata",
                        {{"name", "cluster-" + std::to_string(i)},
                         {"namespace", cp.ns()},
                         {"labels", {{::vuvedu::settings::kSecretTypeLabel, "cluster"}}}}},
                       {"data",
                        {{"server", base64::Encode(ServerURL(i))},
                         {"name", base64::Encode(ClusterName(i))},
                         {"config", base64::Encode(R"({"bearerToken":"t"})")}}}});
      if (i % 2 == 0) {
        destinations.push_back({{"server", ServerURL(i)}, {"namespace", "*"}});
      } else {
        destinations.push_back({{"name", ClusterName(i)}, {"namespace", "*"}});
      }
    }
    cp.AddProject("big",
                  {{"sourceRepos", {"https://git.example/*"}}, {"destinations", destinations}});
    for (int i = 0; i < kApplications; ++i) {
      json destination = {{"namespace", "ns-" + std::to_string(i % 20)}};
      if (i % 2 == 0) {
        destination["server"] = ServerURL(i % kClusters);
      } else {
        destination["name"] = ClusterName(i % kClusters);
      }
      cp.api().Create(
          {{"apiVersion", "dovivudu.re/v1alpha1"},
           {"kind", "Application"},
           {"metadata", {{"name", "app-" + std::to_string(i)}, {"namespace", cp.ns()}}},
           {"spec",
            {{"project", i % 10 == 9 ? "other" : "big"},
             {"source",
              {{"repoURL", "https://git.example/app-" + std::to_string(i % 100) + ".git"},
               {"path", "deploy"},
               {"targetRevision", "HEAD"}}},
             {"destination", destination}}},
           {"status", {{"sync", {{"status", "Synced"}}}, {"health", {{"status", "Healthy"}}}}}});
    }
    for (int i = 0; i < kProjects; ++i) {
      cp.AddProject(
          (i % 2 == 0 ? "team-" : "hidden-") + std::to_string(i),
          {{"sourceRepos", {"*"}}, {"description", "project number " + std::to_string(i)}});
    }

    settings = std::make_unique<::vuvedu::settings::SettingsManager>(ctx, client, cp.ns());
    (void)settings->InitializeSettings(true);
    db = std::make_unique<::vuvedu::db::VornDB>(cp.ns(), *settings, client);
    informer = std::make_unique<kube::SharedIndexInformer>(
        kube::NewListWatch(client->Resource(kAppProjectsResource).Namespace(cp.ns())),
        std::chrono::nanoseconds(0));
    runner = std::jthread([this](std::stop_token) { informer->Run(context::Background()); });
    kube::WaitForCacheSync(ctx, {informer.get()});
    lister = vorn::NewProjectLister(informer->MakeLister({"dovivudu.re", "appprojects"}));
    claims_enforcer = std::make_unique<rbac::RBACPolicyEnforcer>(&enf, nullptr);
    (void)enf.SetUserPolicy(
        "p, alice, projects, *, *, allow\n"
        "p, alice, clusters, update, *, allow\n"
        "p, bob, projects, get, team-*, allow\n");
    enf.SetClaimsEnforcerFunc(claims_enforcer->Func());
    sessions = std::move(*::vuvedu::session::SessionManager::New(
        settings.get(), lister.get(), cp.ns(), ::vuvedu::session::NewUserStateStorage(nullptr)));
    service = NewServer(cp.ns(), client, client, &enf, std::make_shared<keylock::KeyLock>(),
                        sessions.get(), claims_enforcer.get(), informer.get(), settings.get(),
                        db.get(), {"none"});
    // The storage's cluster cache warm.
    (void)db->ListClusters(ctx);
  }

  context::Context As(const std::string& sub) const {
    return context::WithValue(ctx, ::vuvedu::session::kClaimsKey, json{{"sub", sub}});
  }
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();  // never destroyed: the informer runs until exit
  return *fixture;
}

// The whole Update: read, checks (10,000 applications listed, 9,000 of them the project's),
// write. Each iteration changes the description, so every call writes.
void BM_UpdateWith10000Applications(benchmark::State& state) {
  Fixture& f = Shared();
  const auto ctx = f.As("alice");
  int n = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto stored = codec::FromJSONValue<v1alpha1::AppProject>(
        *f.client->Resource(kAppProjectsResource).Namespace(f.cp.ns()).Get(ctx, "big"));
    stored->spec.description = "change " + std::to_string(++n);
    state.ResumeTiming();
    auto updated = f.service->Update(ctx, {.project = *stored});
    if (!updated) ++failures;
  }
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_UpdateWith10000Applications)->Unit(benchmark::kMillisecond)->UseRealTime();

// The listing part of the Update alone: the API's list of the namespace's applications and the
// specs of the project's decoded.
void BM_ListProjectApplications(benchmark::State& state) {
  Fixture& f = Shared();
  size_t kept = 0;
  for (auto _ : state) {
    auto specs = ListProjectApplications(f.ctx, *f.client, f.cp.ns(), "big");
    kept = specs ? specs->size() : 0;
  }
  state.counters["applications"] = static_cast<double>(kept);
}
BENCHMARK(BM_ListProjectApplications)->Unit(benchmark::kMillisecond)->UseRealTime();

// List of 1,000 projects (and "big" and "default") through the RBAC filter: bob sees half.
void BM_List1000Projects(benchmark::State& state) {
  Fixture& f = Shared();
  const auto ctx = f.As("bob");
  size_t visible = 0;
  for (auto _ : state) {
    auto list = f.service->List(ctx, {});
    visible = list ? list->items.size() : 0;
  }
  state.counters["visible"] = static_cast<double>(visible);
}
BENCHMARK(BM_List1000Projects)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vuvedu::server::project
