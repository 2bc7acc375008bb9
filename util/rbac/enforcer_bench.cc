// A filtered application list as the API server checks it: 10,000 applications in 100
// projects, a user policy of about 2,000 lines with groups, and project roles bound to groups
// beside a role whose policy has 100 lines (each project's role policy about 100 lines), read
// from the project informer as the server wires it. One check per application, with every cache
// warm.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/codec/codec.h"
#include "platform/kube/informer.h"
#include "test/fakekube/server.h"
#include "util/rbac/builtin.h"
#include "util/rbac/claims.h"
#include "util/rbac/projects.h"
#include "util/rbac/rbac.h"

namespace vuvedu::rbac {
namespace {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using nlohmann::json;

constexpr int kProjects = 100;
constexpr int kApplications = 10'000;
constexpr char kNs[] = "vorncd";

std::string UserPolicy(int* lines) {
  std::string policy;
  int n = 0;
  auto line = [&](const std::string& text) {
    policy += text + "\n";
    ++n;
  };
  for (int team = 0; team < 200; ++team) {
    const std::string role = "role:team-" + std::to_string(team);
    line("g, team-" + std::to_string(team) + ", " + role);
    for (int k = 0; k < 6; ++k) {
      const std::string project = "proj-" + std::to_string((team * 7 + k) % kProjects);
      static const char* kActions[] = {"get", "sync", "update", "delete", "action/*", "override"};
      line("p, " + role + ", applications, " + kActions[k] + ", " + project + "/*, allow");
    }
    if (team % 2 == 0) {
      line("p, " + role + ", applications, delete, proj-" + std::to_string(team % kProjects) +
           "/prod-*, deny");
    }
  }
  for (int user = 0; user < 500; ++user) {
    line("g, user-" + std::to_string(user) + ", role:team-" + std::to_string(user % 200));
  }
  *lines = n;
  return policy;
}

// Two roles bound to groups, and an "ops" role whose own policy has 100 lines.
json ProjectObject(int i) {
  const std::string name = "proj-" + std::to_string(i);
  json roles = json::array();
  for (const char* role : {"deployer", "viewer"}) {
    roles.push_back({{"name", role},
                     {"policies", json::array({"p, proj:" + name + ":" + role +
                                               ", applications, get, " + name + "/*, allow"})},
                     {"groups", json::array({"team-" + std::to_string(i % 200), "devs"})}});
  }
  json ops = json::array();
  static const char* kActions[] = {"get", "sync", "update", "delete", "action/*"};
  for (int k = 0; k < 100; ++k) {
    ops.push_back("p, proj:" + name + ":ops, applications, " + kActions[k % 5] + ", " + name +
                  "/app-" + std::to_string(k) + "*, " + (k % 7 == 3 ? "deny" : "allow"));
  }
  roles.push_back({{"name", "ops"}, {"policies", ops}});
  return {{"apiVersion", "dovivudu.re/v1alpha1"},
          {"kind", "AppProject"},
          {"metadata", {{"name", name}, {"namespace", kNs}}},
          {"spec", {{"roles", roles}}}};
}

struct Fixture {
  fakekube::Server server;
  kube::ResourceClient projects =
      server.Client()->Resource({"dovivudu.re", "v1alpha1", "appprojects"}).Namespace(kNs);
  kube::SharedIndexInformer informer{kube::NewListWatch(projects),
                                     std::chrono::nanoseconds(0),
                                     {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}}};
  std::jthread runner;
  Enforcer enf{nullptr, kNs, kConfigMapName};
  std::shared_ptr<const ProjectPolicySource> source;
  std::unique_ptr<RBACPolicyEnforcer> claims_enforcer;
  std::vector<std::string> objects;
  json claims = json::parse(R"({"sub": "user-7", "groups": ["team-3", "team-42", "devs"]})");
  int policy_lines = 0;

  Fixture() {
    server.api().Register({.group = "dovivudu.re",
                           .version = "v1alpha1",
                           .kind = "AppProject",
                           .resource = "appprojects",
                           .status = false});
    for (int i = 0; i < kProjects; ++i)
      (void)projects.Create(context::Background(), ProjectObject(i));
    runner = std::jthread([this](std::stop_token) { informer.Run(context::Background()); });
    kube::WaitForCacheSync(context::Background(), {&informer});
    source = NewInformerProjectPolicies(
        informer, kNs, [](const json& object) -> errors::Result<std::string> {
          auto project = codec::FromJSONValue<v1alpha1::AppProject>(object);
          if (!project) return std::unexpected(project.error());
          return project->ProjectPoliciesString();
        });
    claims_enforcer = std::make_unique<RBACPolicyEnforcer>(&enf, source);
    enf.EnableEnforce(true);
    (void)enf.SetBuiltinPolicy(std::string(BuiltinPolicyCSV()));
    (void)enf.SetUserPolicy(UserPolicy(&policy_lines));
    enf.SetClaimsEnforcerFunc(claims_enforcer->Func());
    for (int i = 0; i < kApplications; ++i) {
      objects.push_back("proj-" + std::to_string(i % kProjects) + "/app-" + std::to_string(i));
    }
    for (const auto& object : objects) {  // warm every cache
      enf.Enforce(Value::Claims(claims), "applications", "get", object);
    }
  }
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();  // never destroyed: the informer runs until exit
  return *fixture;
}

// Claims with three groups: per-project instances, group lookups, the project source.
void BM_FilteredListClaims(benchmark::State& state) {
  Fixture& f = Shared();
  int64_t allowed = 0;
  for (auto _ : state) {
    for (const auto& object : f.objects) {
      allowed += f.enf.Enforce(Value::Claims(f.claims), "applications", "get", object);
    }
  }
  state.SetItemsProcessed(state.iterations() * kApplications);
  state.counters["allowed"] = static_cast<double>(allowed) / state.iterations();
  state.counters["policy_lines"] = f.policy_lines;
}
BENCHMARK(BM_FilteredListClaims)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A token of the 100-line role: objects of its own project are checked against its role policy
// alone (every one of the 100 rules reachable), those of other projects are denied.
void BM_FilteredListRoleToken(benchmark::State& state) {
  Fixture& f = Shared();
  const json token = json::parse(R"({"sub": "proj:proj-3:ops", "iss": "vuvedu"})");
  int64_t allowed = 0;
  for (auto _ : state) {
    for (const auto& object : f.objects) {
      allowed += f.enf.Enforce(Value::Claims(token), "applications", "get", object);
    }
  }
  state.SetItemsProcessed(state.iterations() * kApplications);
  state.counters["allowed"] = static_cast<double>(allowed) / state.iterations();
}
BENCHMARK(BM_FilteredListRoleToken)->Threads(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A text subject on the global instance.
void BM_FilteredListText(benchmark::State& state) {
  Fixture& f = Shared();
  int64_t allowed = 0;
  for (auto _ : state) {
    for (const auto& object : f.objects) {
      allowed += f.enf.Enforce("user-7", "applications", "get", object);
    }
  }
  state.SetItemsProcessed(state.iterations() * kApplications);
  state.counters["allowed"] = static_cast<double>(allowed) / state.iterations();
}
BENCHMARK(BM_FilteredListText)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The cost of one instance build (the whole built-in and user policy parsed).
void BM_BuildInstance(benchmark::State& state) {
  Fixture& f = Shared();
  int i = 0;
  for (auto _ : state) {
    const std::string policy =
        "p, proj:x:r, applications, get, x/" + std::to_string(i++) + ", allow";
    benchmark::DoNotOptimize(f.enf.CreateEnforcerWithRuntimePolicy("bench-project", policy));
  }
}
BENCHMARK(BM_BuildInstance)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::rbac
