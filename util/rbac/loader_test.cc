/*
 * Tests the RBAC policy loader and the project policy source against a fake Kubernetes server. The
 * fixture runs the loader on its own thread, edits the config map through the server's client and
 * polls the enforcer, since changes reach it asynchronously; log text and the claims enforcer's
 * scopes give further evidence of what was applied. Checks that nothing changes sleep for a fixed
 * time instead, because there is no event to wait for. The scope parser is tested over a table
 * without a server, and the project source with an informer of its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/codec/codec.h"
#include "platform/kube/informer.h"
#include "test/env/eventually.h"
#include "test/env/log_capture.h"
#include "test/fakekube/server.h"
#include "util/rbac/builtin.h"
#include "util/rbac/policy_loader.h"
#include "util/rbac/projects.h"
#include "util/rbac/rbac.h"

namespace vuvedu::rbac {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kNs[] = "vorncd";

using testenv::Eventually;
using testenv::LogCapture;

json ConfigMapObject(const std::map<std::string, std::string>& data) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", kConfigMapName}, {"namespace", kNs}}},
          {"data", data}};
}

// Declaration order matters: enf_ takes its client from server_, and claims_ holds a pointer to
// enf_. TearDown joins the loader thread before these members are destroyed, so a test that
// returns early on a failed ASSERT leaves no thread using them.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enf_.EnableEnforce(true);
    ASSERT_TRUE(enf_.SetBuiltinPolicy(std::string(BuiltinPolicyCSV())));
    enf_.SetClaimsEnforcerFunc(claims_.Func());
  }
  void TearDown() override { Stop(); }

  void Start() {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    // The lambda takes its own copy of ctx because the thread outlives this function's locals.
    // result_ is written on that thread, so read it only through Stop, after the join.
    loader_ =
        std::jthread([this, ctx = ctx] { result_ = RunRBACPolicyLoader(ctx, enf_, claims_); });
  }
  // Cancelling has to come before the join, as a running loader returns only once its context
  // ends. A second call is harmless: the thread is no longer joinable and the stored result is
  // returned again, which is what happens when a test calls Stop and TearDown follows.
  errors::Status Stop() {
    if (cancel_) cancel_();
    if (loader_.joinable()) loader_.join();
    return result_;
  }
  // Creates the config map on first use and updates it afterwards, replacing the whole data map: a
  // key left out of `data` is gone from the stored object. A failed ASSERT here ends only this
  // helper, not the calling test.
  void Put(const std::map<std::string, std::string>& data) {
    auto cms = server_.Client()->Resource(kube::kConfigMaps).Namespace(kNs);
    if (cms.Get(context::Background(), kConfigMapName)) {
      ASSERT_TRUE(cms.Update(context::Background(), ConfigMapObject(data)));
    } else {
      ASSERT_TRUE(cms.Create(context::Background(), ConfigMapObject(data)));
    }
  }
  // Asks the enforcer afresh on each call, so it can be used as the condition of Eventually.
  bool Can(const std::string& subject, const std::string& object = "https://kube") {
    return enf_.Enforce(subject, "clusters", "get", object);
  }

  fakekube::Server server_;
  Enforcer enf_{server_.Client(), kNs, kConfigMapName};
  RBACPolicyEnforcer claims_{&enf_, nullptr};
  context::CancelFunc cancel_;
  std::jthread loader_;
  errors::Status result_;
};

TEST_F(LoaderTest, FollowsTheConfigMap) {
  LogCapture logs;
  Start();
  // No config map yet: the built-in policy alone.
  EXPECT_TRUE(Can("admin"));
  EXPECT_FALSE(Can("alice"));

  Put({{"policy.csv", "p, alice, clusters, get, *, allow"}, {"scopes", "[teams]"}});
  ASSERT_TRUE(Eventually([&] { return Can("alice"); })) << logs.Text();
  // The log line is polled separately, since the policy may already answer before the line is
  // written. The scopes are then checked without polling, so they must be in place by the time
  // "added" is logged.
  EXPECT_TRUE(Eventually([&] {
    return logs.Text().find("RBAC ConfigMap 'vuvedu-rbac-cm' added") != std::string::npos;
  }));
  EXPECT_EQ(claims_.GetScopes(), (std::vector<std::string>{"teams"}));

  // An edit with a bad line takes away what it removes and grants nothing until a policy
  // loads; its other keys apply.
  Put({{"policy.csv", "p, bob, clusters, get, *, allow\np, bob, clusters"},
       {"policy.default", "role:readonly"},
       {"scopes", "[orgs]"}});
  EXPECT_TRUE(Eventually([&] {
    return logs.Text().find("invalid RBAC policy: p, bob, clusters") != std::string::npos;
  }));
  // No polling from here on: the old policy has to be out of force before the error is logged, or
  // these checks would race with the loader.
  EXPECT_FALSE(Can("alice"));
  EXPECT_FALSE(Can("bob"));
  // The built-in rights are withdrawn too, and the new default role grants nothing, although
  // neither of them contains the bad line.
  EXPECT_FALSE(Can("admin"));
  EXPECT_FALSE(enf_.Enforce("nobody", "projects", "get", "x"));
  // Loading again reports the same error, so the enforcer still holds the bad text and has not
  // fallen back to the earlier policy.
  EXPECT_EQ(enf_.LoadPolicy().error().message(), "invalid RBAC policy: p, bob, clusters");
  EXPECT_EQ(claims_.GetScopes(), (std::vector<std::string>{"orgs"}));

  // The rules are split over two keys to show that "policy.csv" and "policy.team.csv" are merged:
  // bob comes from the first, carol and role:x from the second. The update also leaves out
  // "scopes", which brings the default ["groups"] back in place of ["orgs"].
  Put({{"policy.csv", "p, bob, clusters, get, *, allow"},
       {"policy.team.csv", "p, carol, clusters, get, *, allow\np, role:x, projects, get, *, allow"},
       {"policy.default", "role:x"}});
  EXPECT_TRUE(Eventually([&] { return Can("bob"); }));
  EXPECT_TRUE(Can("carol"));
  EXPECT_FALSE(Can("alice"));
  EXPECT_TRUE(enf_.Enforce("nobody", "projects", "get", "x"));  // the default role
  EXPECT_EQ(claims_.GetScopes(), (std::vector<std::string>{"groups"}));
  EXPECT_TRUE(Eventually([&] {
    return logs.Text().find("RBAC ConfigMap 'vuvedu-rbac-cm' updated") != std::string::npos;
  }));

  // Deleting the config map keeps the last policy in force.
  ASSERT_TRUE(server_.Client()
                  ->Resource(kube::kConfigMaps)
                  .Namespace(kNs)
                  .Delete(context::Background(), kConfigMapName));
  // A wrongly handled delete would need time to show, so the test gives the watch a moment before
  // checking that bob is still allowed.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Can("bob"));

  // Joining the loader first means its closing log line is already captured when the text is
  // searched.
  EXPECT_TRUE(Stop());
  EXPECT_NE(logs.Text().find("rbac configmap informer cancelled"), std::string::npos);
}

// Objects as the cluster may hand them out: one whose kind is a number is no config map, and
// entries and versions of another type read as absent.
TEST_F(LoaderTest, FieldsOfAnotherTypeReadAsAbsent) {
  json not_a_config_map = ConfigMapObject({{"policy.csv", "p, eve, clusters, get, *, allow"}});
  // Everything else in this object is well formed, so a grant to eve could only come from the
  // loader accepting an object of the wrong kind.
  not_a_config_map["kind"] = 9;
  json config_map = ConfigMapObject({{"policy.csv", "p, alice, clusters, get, *, allow"}});
  config_map["data"]["policy.default"] = 5;
  config_map["data"]["scopes"] = json::array({"teams"});
  config_map["metadata"]["resourceVersion"] = 4;
  // The inner braces hold two JSON objects rather than key and value pairs, so nlohmann makes
  // "items" an array of both.
  json list = {{"metadata", {{"resourceVersion", 4}}}, {"items", {not_a_config_map, config_map}}};
  server_.api().AddReactor([list](const fakekube::Request& r) -> std::optional<fakekube::Response> {
    // Only the plain list request of this namespace gets the prepared answer. Watches and other
    // paths return nullopt and so are left to the server.
    if (r.method != "GET" || r.query.contains("watch") ||
        r.path != std::string("/api/v1/namespaces/") + kNs + "/configmaps")
      return std::nullopt;
    return fakekube::Response{.body = list.dump()};
  });
  LogCapture logs;
  Start();
  ASSERT_TRUE(Eventually([&] { return Can("alice"); })) << logs.Text();
  EXPECT_FALSE(Can("eve"));
  EXPECT_FALSE(enf_.Enforce("nobody", "projects", "get", "x"));  // no default role
  // The scopes entry was a JSON array instead of a text, so the default applies as if the key were
  // missing.
  EXPECT_EQ(claims_.GetScopes(), (std::vector<std::string>{"groups"}));
  EXPECT_TRUE(Stop());
}

TEST_F(LoaderTest, FirstReadingErrorsStopTheStart) {
  struct Case {
    std::map<std::string, std::string> data;
    std::string error;
  };
  // The first two cases pair the bad value with a good one (a default role, a valid rule for
  // alice) to prove that no part of a rejected config map takes effect. The third has unclosed
  // YAML.
  const Case cases[] = {
      {{{"policy.csv", "g, alice"}, {"policy.default", "role:readonly"}},
       "invalid RBAC policy: g, alice"},
      {{{"policy.csv", "p, alice, clusters, get, *, allow"}, {"scopes", "groups: [a]"}},
       "error unmarshalling scopes: the value is not a list of claim names"},
      {{{"scopes", "[a"}}, "error unmarshalling scopes: yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Put(c.data);
    // The timeout keeps a loader that wrongly accepts the data from blocking the test forever,
    // since the call runs on the test's own thread.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 20s);
    bool reported = false;
    auto result = RunRBACPolicyLoader(ctx, enf_, claims_, [&] { reported = true; });
    cancel();
    EXPECT_FALSE(reported);
    ASSERT_FALSE(result);
    // Only the prefix is compared, because the rest of the third message comes from the YAML
    // parser. For that case the first 34 or so characters, up to "yaml: ", have to match.
    EXPECT_EQ(result.error().message().substr(0, c.error.size()), c.error);
    EXPECT_FALSE(Can("alice"));
    EXPECT_FALSE(enf_.Enforce("nobody", "projects", "get", "x"));
  }
}

// A server waits for the first reading before it serves: when it is reported, what it read is
// in force; without a config map there is nothing to wait for.
TEST_F(LoaderTest, TheFirstReadingIsReportedOnceApplied) {
  // The case without a config map must come first: once Put has stored one, it stays in the server
  // for the next round.
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "config map" : "no config map");
    if (stored) Put({{"policy.csv", "p, alice, clusters, get, *, allow"}, {"scopes", "[email]"}});
    auto [ctx, cancel] = context::WithCancel(context::Background());
    std::atomic<int> reported = 0;
    std::atomic<bool> in_force = false;
    std::jthread loader([&, ctx = ctx] {
      EXPECT_TRUE(RunRBACPolicyLoader(ctx, enf_, claims_, [&] {
        // Sampled inside the callback, at the very moment of the report. It is stored before the
        // counter is raised, so a test thread that sees reported == 1 also sees the final value.
        in_force = Can("alice") && claims_.GetScopes() == std::vector<std::string>{"email"};
        ++reported;
      }));
    });
    EXPECT_TRUE(Eventually([&] { return reported == 1; }));
    EXPECT_EQ(in_force, stored);
    cancel();
    loader.join();
    // Checked again after the join, when no further report can arrive.
    EXPECT_EQ(reported, 1);
  }
}

TEST_F(LoaderTest, ResyncDoesNotReload) {
  // With a resync every 50ms, the 400ms sleep below spans about eight periods, so a reload per
  // resync would push the count well past 2.
  enf_.SetResyncForTesting(50ms);
  Put({{"policy.csv", "p, alice, clusters, get, *, allow"}});
  std::atomic<int> applied = 0;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::jthread loader([&, ctx = ctx] {
    // Runs the enforcer's loader directly, so that the callback can count applied config maps
    // instead of installing scopes.
    EXPECT_TRUE(enf_.RunPolicyLoader(ctx, [&](const ConfigMap&) -> errors::Status {
      ++applied;
      return {};
    }));
  });
  // The first reading and the informer's first add.
  EXPECT_TRUE(Eventually([&] { return applied == 2; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(applied, 2);
  Put({{"policy.csv", "p, bob, clusters, get, *, allow"}});
  EXPECT_TRUE(Eventually([&] { return applied == 3; }));
  EXPECT_TRUE(Can("bob"));
  // The loader's destructor joins the thread at the end of the test, which needs the context
  // cancelled first.
  cancel();
}

TEST(ScopesTest, FromConfigMap) {
  struct Case {
    std::map<std::string, std::string> data;
    std::optional<std::vector<std::string>> scopes;
    std::string error;
  };
  // The expected values keep "not set" apart from "set to nothing": an absent or empty key gives
  // nullopt, while "[]" gives an empty list. Both YAML list styles are accepted; a bare scalar and
  // a nested list are not.
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{{"scopes", ""}}, std::nullopt, ""},
      {{{"scopes", "[]"}}, std::vector<std::string>{}, ""},
      {{{"scopes", "[groups, email]"}}, std::vector<std::string>{"groups", "email"}, ""},
      {{{"scopes", "- teams\n- orgs\n"}}, std::vector<std::string>{"teams", "orgs"}, ""},
      {{{"scopes", "groups"}},
       std::nullopt,
       "error unmarshalling scopes: the value is not a list of claim names"},
      {{{"scopes", "[[a]]"}},
       std::nullopt,
       "error unmarshalling scopes: the value is not a list of claim names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    auto scopes = ScopesFromConfigMap(c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(scopes);
      EXPECT_EQ(scopes.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(scopes) << scopes.error().message();
    // Compares optionals, so nullopt and an empty list count as different.
    EXPECT_EQ(*scopes, c.scopes);
  }
}

TEST(InformerProjectPoliciesTest, FollowsTheProjects) {
  namespace v1alpha1 = ::vuvedu::application::v1alpha1;
  fakekube::Server server;
  server.api().Register({.group = "dovivudu.re",
                         .version = "v1alpha1",
                         .kind = "AppProject",
                         .resource = "appprojects",
                         .status = false});
  auto projects =
      server.Client()->Resource({"dovivudu.re", "v1alpha1", "appprojects"}).Namespace(kNs);
  // Builds a project with one role held by the group "devs". The role name shows up in the policy
  // text, so changing it makes an update visible.
  auto project = [](const std::string& name, const std::string& role) {
    return json{
        {"apiVersion", "dovivudu.re/v1alpha1"},
        {"kind", "AppProject"},
        {"metadata", {{"name", name}, {"namespace", kNs}}},
        {"spec", {{"roles", json::array({{{"name", role}, {"groups", json::array({"devs"})}}})}}}};
  };
  ASSERT_TRUE(projects.Create(context::Background(), project("a", "ci")));

  kube::SharedIndexInformer informer(kube::NewListWatch(projects), 0s,
                                     {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::jthread runner([&, ctx = ctx] { informer.Run(ctx); });
  // After the sync the cache holds project "a", so the source can answer for it even if its
  // handler has not run yet.
  ASSERT_TRUE(kube::WaitForCacheSync(ctx, {&informer}));
  auto source = NewInformerProjectPolicies(
      informer, kNs, [](const json& object) -> errors::Result<std::string> {
        auto decoded = codec::FromJSONValue<v1alpha1::AppProject>(object);
        if (!decoded) return std::unexpected(decoded.error());
        return decoded->ProjectPoliciesString();
      });

  // Turns the null pointer of an unknown project into nullopt and copies the text, so that
  // EXPECT_EQ compares contents rather than pointers.
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto policy = source->ProjectPolicy(name);
    if (!policy) return std::nullopt;
    return *policy;
  };
  EXPECT_EQ(text("a"), "p, proj:a:ci, projects, get, a, allow\ng, devs, proj:a:ci");
  EXPECT_EQ(text("missing"), std::nullopt);
  auto changed = project("a", "deploy");
  ASSERT_TRUE(projects.Update(context::Background(), changed));
  EXPECT_TRUE(Eventually([&] {
    return text("a") == "p, proj:a:deploy, projects, get, a, allow\ng, devs, proj:a:deploy";
  }));
  ASSERT_TRUE(projects.Delete(context::Background(), "a"));
  // Null needs both the handler's map and the informer's cache to have dropped the project, since
  // a miss in the map falls through to the cache.
  EXPECT_TRUE(Eventually([&] { return source->ProjectPolicy("a") == nullptr; }));
  // The source goes first because its destructor removes its handler from the informer, which must
  // still exist then.
  source.reset();
  cancel();
}

}  // namespace
}  // namespace vuvedu::rbac
