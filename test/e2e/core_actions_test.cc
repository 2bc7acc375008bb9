// `app actions list` and `app actions run` in core mode, end to end: the built program runs the
// API server in its own process against a fake cluster whose Redis holds the resource tree the
// cluster's controller would have published; what the actions changed is read back with kubectl.
// (Core mode records no Kubernetes events: the service's tests check those.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/redis/client.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/core_cluster.h"
#include "test/e2e/program.h"
#include "test/redisserver/server.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/redis.h"
#include "util/exec/exec.h"

namespace vuvedu::e2e {
namespace {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using nlohmann::json;
using ::testing::HasSubstr;

// Fixture for the two tests below: one stored application, a Redis server standing in for the
// cluster's, and the program pointed at both through KUBECONFIG. A test first calls AddManaged,
// then runs commands, then reads the result back with Kubectl, since the state under test lives in
// the cluster and not in this process.
class CoreActionsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.AddApplication("guestbook");
    redis_ = StartClusterRedis(cp_);
    // The pointer is dereferenced on the next line, so a failed start has to end the set-up here;
    // a fatal failure in SetUp also skips the test body.
    ASSERT_TRUE(redis_);
    app_state_ = ClusterAppState(*redis_);
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  // Stores `object` and publishes it as the application's one managed resource.
  void AddManaged(const json& object) {
    // The object the fake returns is used from here on, because the node below needs the uid in
    // its metadata, which the tests' literals do not set.
    json stored = cp_.api().Create(object);
    const std::string api_version = stored["apiVersion"];
    const size_t slash = api_version.find('/');
    const std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
    // For "apps/v1" the slash is at 4, giving group "apps" and version "v1". For a core "v1" there
    // is none: npos + 1 wraps to 0, so the version is the whole string and the group is empty.
    const std::string version = api_version.substr(slash + 1);
    v1alpha1::ResourceNode node;
    node.resource_ref = {.group = group,
                         .version = version,
                         .kind = stored["kind"],
                         .namespace_ = stored["metadata"]["namespace"],
                         .name = stored["metadata"]["name"],
                         .uid = stored["metadata"]["uid"]};
    v1alpha1::ApplicationTree tree{.nodes = {node}};
    // Tree and managed resources go under the same application name, and must describe the same
    // object. A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(app_state_->SetAppResourcesTree("guestbook", &tree));
    std::vector<v1alpha1::ResourceDiff> managed = {{.group = group,
                                                    .kind = stored["kind"],
                                                    .namespace_ = stored["metadata"]["namespace"],
                                                    .name = stored["metadata"]["name"],
                                                    .live_state = stored.dump()}};
    // The live state published here is a snapshot from creation; later actions on the object do
    // not update it.
    ASSERT_TRUE(app_state_->SetAppManagedResources("guestbook", &managed));
  }

  // Returns a value, so it cannot use a fatal assertion: a failed kubectl marks the test failed
  // and hands back null.
  json Kubectl(const std::vector<std::string>& args) {
    json out = KubectlJSON(cp_, args);
    if (out.is_null()) ADD_FAILURE() << "kubectl failed";
    return out;
  }

  Result Run(std::vector<std::string> args) {
    args.push_back("--core");
    return vuvedu_.Run(args);
  }

  // Members are destroyed in reverse order, so the cache client goes before the Redis server, and
  // that before the control plane.
  testcp::ControlPlane cp_;
  std::unique_ptr<testredis::Server> redis_;
  std::shared_ptr<cache::appstate::Cache> app_state_;
  Program vuvedu_;
};

// The built-in actions of a Deployment: listed with their state, run, and listed again.
TEST_F(CoreActionsE2E, ListAndRunOnALiveResource) {
  // The spec leaves "paused" unset, which is why the first listing has resume disabled and pause
  // enabled.
  AddManaged({{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", {{"name", "web"}, {"namespace", "default"}}},
              {"spec",
               {{"replicas", 1},
                {"selector", {{"matchLabels", {{"app", "web"}}}}},
                {"template",
                 {{"metadata", {{"labels", {{"app", "web"}}}}},
                  {"spec", {{"containers", {{{"name", "web"}, {"image", "nginx"}}}}}}}}}}});

  auto listed = Run({"app", "actions", "list", "guestbook"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, ::testing::StartsWith("GROUP"));
  // Compared as a set, so row order does not matter, but an extra or missing action fails. The
  // last word of each row is the disabled flag.
  EXPECT_EQ(TableRows(listed.out),
            (std::set<std::string>{
                "apps Deployment web pause false", "apps Deployment web restart false",
                "apps Deployment web resume true", "apps Deployment web scale false"}));

  auto restarted = Run({"app", "actions", "run", "guestbook", "restart", "--kind", "Deployment",
                        "--resource-name", "web", "--namespace", "default", "--group", "apps"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "");
  json web = Kubectl({"get", "deployment", "web", "-n", "default"});
  // The eight characters after the T are the time with its colons, as in 09:30:05.
  EXPECT_THAT(web["spec"]["template"]["metadata"]["annotations"].value(
                  "kubectl.kubernetes.io/restartedAt", ""),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));

  // Kind alone is enough to select the target here, as the application manages a single
  // Deployment.
  auto paused = Run({"app", "actions", "run", "guestbook", "pause", "--kind", "Deployment"});
  ASSERT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(Kubectl({"get", "deployment", "web", "-n", "default"})["spec"]["paused"], true);
  // The actions are read from the live object: the rollout is paused now.
  auto relisted =
      Run({"app", "actions", "list", "guestbook", "--kind", "Deployment", "-o", "json"});
  ASSERT_EQ(relisted.status, 0) << relisted.err;
  std::map<std::string, bool> disabled;
  for (const auto& a : json::parse(relisted.out)) disabled[a["Action"]] = a["Disabled"];
  // Against the first listing exactly two flags flip: pause becomes disabled and resume enabled.
  EXPECT_EQ(disabled,
            (std::map<std::string, bool>{
                {"pause", true}, {"restart", false}, {"resume", false}, {"scale", false}}));

  auto unknown = Run({"app", "actions", "run", "guestbook", "explode", "--kind", "Deployment"});
  EXPECT_EQ(unknown.status, 20);
  EXPECT_THAT(unknown.err, HasSubstr("error getting Lua resource action"));
}

// A configured action on the application itself changes the application resource.
TEST_F(CoreActionsE2E, RunOnTheApplicationItself) {
  // The config map adds no rows of its own, so the listing below can hold just the application's
  // action.
  AddManaged({{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", "settings"}, {"namespace", "default"}}}});
  json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
  // The key's suffix is group and kind joined by an underscore. Discovery returns an empty table
  // for "label", which lists it as enabled, and the script creates the labels table when it is
  // nil, since indexing nil is an error in Lua.
  cm["data"]["resource.customizations.actions.dovivudu.re_Application"] = R"(discovery.lua: |
  return {label = {}}
definitions:
- name: label
  action.lua: |
    obj.metadata.labels = obj.metadata.labels or {}
    obj.metadata.labels["example.com/labelled"] = "yes"
    return obj
)";
  // Must come before the first Run, so that the program finds the customization when it starts.
  cp_.api().Update(cm);

  auto listed = Run({"app", "actions", "list", "guestbook"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(TableRows(listed.out),
            (std::set<std::string>{"dovivudu.re Application guestbook label false"}));
  auto ran = Run({"app", "actions", "run", "guestbook", "label", "--kind", "Application"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The application lives in the control-plane namespace, unlike the managed config map in
  // "default".
  json app = Kubectl({"get", "applications", "guestbook", "-n", cp_.ns()});
  EXPECT_EQ(app["metadata"]["labels"]["example.com/labelled"], "yes");
}

}  // namespace
}  // namespace vuvedu::e2e
