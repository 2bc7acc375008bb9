/*
 * Drives a fake Kubernetes API server, mostly by running the real kubectl binary against it, and
 * compares what kubectl prints with what the server's store holds. Each test builds its own
 * Server, so no objects pass from one test to another. server.api() reads or changes the store
 * directly, to confirm or provoke an effect. Tests that depend on kubectl skip themselves when it
 * is absent; the reachability test uses the project's own client and skips just its last step.
 */
#include "test/fakekube/server.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/kube/status.h"
#include "test/env/eventually.h"
#include "test/fakekube/kubectl.h"

namespace vuvedu::fakekube {
namespace {

KubectlRun Kubectl(const Server& server, const std::string& args, const std::string& input = "") {
  return RunKubectl(server, args, input);
}

// Two documents in one stream, so a single apply covers a core and a grouped resource.
// GetApplyDeleteAgreeWithTheFake edits this text by searching for "mode: fast" and "image:
// nginx:1"; if either were reworded, find would give npos and replace would throw
// std::out_of_range.
constexpr char kManifest[] = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: settings
  namespace: default
  labels: {app: demo}
data:
  mode: fast
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  namespace: default
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - name: web
        image: nginx:1
)";

// The manifests are applied to one shared server, and kubectl checks each against the schema it
// fetched from there before it sends the object. The object names differ, a to e, so an accepted
// one does not collide with an earlier one.
TEST(KubectlTest, ValidatesAgainstTheServedOpenAPIDocument) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Server server({.tls = true});
  struct Case {
    const char* manifest;
    const char* error;  // empty: accepted
  } cases[] = {
      {"apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: a, namespace: default}\n"
       "spec:\n  replica: 2\n  selector: {matchLabels: {app: a}}\n"
       "  template: {metadata: {labels: {app: a}}, spec: {containers: [{name: a, image: x}]}}\n",
       "unknown field \"replica\" in io.k8s.api.apps.v1.DeploymentSpec"},
      {"apiVersion: v1\nkind: ConfigMap\nmetadata: {name: b, namespace: default}\ndata: [1]\n",
       "data"},
      {"apiVersion: networking.k8s.io/v1\nkind: Ingress\nmetadata: {name: c, namespace: default}\n"
       "spec:\n  ingressClassName: nginx\n  rules:\n  - host: a.example\n    http:\n      paths:\n"
       "      - {path: /, pathType: Prefix, backend: {service: {name: s, port: {number: 80}}}}\n",
       ""},
      // Fields of current Kubernetes releases.
      {"apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d, namespace: default}\n"
       "spec:\n  selector: {matchLabels: {app: d}}\n  template:\n"
       "    metadata: {labels: {app: d}}\n    spec:\n      hostUsers: false\n"
       "      os: {name: linux}\n      schedulingGates: [{name: quota}]\n"
       "      initContainers:\n      - {name: proxy, image: p, restartPolicy: Always}\n"
       "      containers:\n      - name: d\n        image: x\n"
       "        livenessProbe: {grpc: {port: 9000, service: health}}\n"
       "        lifecycle: {preStop: {sleep: {seconds: 5}}}\n"
       "        resizePolicy: [{resourceName: cpu, restartPolicy: NotRequired}]\n"
       "      volumes:\n      - {name: secrets, csi: {driver: secrets-store.csi.k8s.io}}\n"
       "      - name: scratch\n        ephemeral:\n          volumeClaimTemplate:\n"
       "            spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Gi}}}\n",
       ""},
      {"apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: e, namespace: default}\n"
       "spec:\n  selector: {matchLabels: {app: e}}\n  template:\n"
       "    metadata: {labels: {app: e}}\n    spec:\n"
       "      containers: [{name: e, image: x, lifecycle: {preStop: {sleep: {second: 5}}}}]\n",
       "unknown field \"second\" in io.k8s.api.core.v1.SleepAction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    KubectlRun apply = Kubectl(server, "apply -f -", c.manifest);
    if (*c.error == 0) {
      EXPECT_EQ(apply.code, 0) << apply.output;
      continue;
    }
    EXPECT_NE(apply.code, 0) << apply.output;
    // kubectl puts this text in front of client-side schema failures, so a refusal that came from
    // the server would not satisfy the test.
    EXPECT_NE(apply.output.find("error validating"), std::string::npos) << apply.output;
    EXPECT_NE(apply.output.find(c.error), std::string::npos) << apply.output;
  }
}

TEST(KubectlTest, GetApplyDeleteAgreeWithTheFake) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Server server({.tls = true});

  // Client-side schema validation runs on the OpenAPI document the fake serves.
  KubectlRun apply = Kubectl(server, "apply -f -", kManifest);
  ASSERT_EQ(apply.code, 0) << apply.output;
  EXPECT_NE(apply.output.find("configmap/settings created"), std::string::npos) << apply.output;
  EXPECT_NE(apply.output.find("deployment.apps/web created"), std::string::npos) << apply.output;
  auto cm = server.api().Get("v1", "ConfigMap", "default", "settings");
  ASSERT_FALSE(cm.is_null());
  EXPECT_EQ(cm["data"]["mode"], "fast");

  std::string changed = kManifest;
  // The counts are the lengths of the searched texts, 10 for "mode: fast" and 14 for "image:
  // nginx:1"; another count would leave behind or eat into part of the YAML.
  changed.replace(changed.find("mode: fast"), 10, "mode: slow");
  changed.replace(changed.find("image: nginx:1"), 14, "image: nginx:2");
  apply = Kubectl(server, "apply -f -", changed);
  ASSERT_EQ(apply.code, 0) << apply.output;
  EXPECT_NE(apply.output.find("configmap/settings configured"), std::string::npos) << apply.output;
  EXPECT_EQ(server.api().Get("v1", "ConfigMap", "default", "settings")["data"]["mode"], "slow");
  auto deploy = server.api().Get("apps/v1", "Deployment", "default", "web");
  // kubectl patches built-in kinds with a strategic merge, which matches containers by name. One
  // entry with the new image shows that the container was changed in place; a merge that appended
  // would leave two.
  ASSERT_EQ(deploy["spec"]["template"]["spec"]["containers"].size(), 1u);
  EXPECT_EQ(deploy["spec"]["template"]["spec"]["containers"][0]["image"], "nginx:2");
  apply = Kubectl(server, "apply -f -", changed);
  EXPECT_NE(apply.output.find("configmap/settings unchanged"), std::string::npos) << apply.output;

  KubectlRun get = Kubectl(server, "get configmaps");
  ASSERT_EQ(get.code, 0) << get.output;
  EXPECT_NE(get.output.find("NAME"), std::string::npos) << get.output;
  EXPECT_NE(get.output.find("settings"), std::string::npos) << get.output;
  get = Kubectl(server, "get cm settings -o json");
  ASSERT_EQ(get.code, 0) << get.output;
  // The parser is told not to throw, so output that is not JSON comes back as a discarded value
  // and the assertion can print it.
  auto obj = nlohmann::json::parse(get.output, nullptr, false);
  ASSERT_FALSE(obj.is_discarded()) << get.output;
  EXPECT_EQ(obj["data"]["mode"], "slow");
  get = Kubectl(server, "get deploy -l app=nothing -o name");
  EXPECT_EQ(get.code, 0) << get.output;
  get = Kubectl(server, "get cm missing");
  EXPECT_NE(get.code, 0);
  EXPECT_NE(get.output.find("configmaps \"missing\" not found"), std::string::npos) << get.output;

  KubectlRun del = Kubectl(server, "delete configmap settings");
  ASSERT_EQ(del.code, 0) << del.output;
  EXPECT_NE(del.output.find("configmap \"settings\" deleted"), std::string::npos) << del.output;
  EXPECT_TRUE(server.api().Get("v1", "ConfigMap", "default", "settings").is_null());
  // settings is already gone here, so the manifest names one missing object and one live one.
  // kubectl goes on past the missing one, and the exit code is left unchecked.
  del = Kubectl(server, "delete -f -", changed);
  EXPECT_NE(del.output.find("deployment.apps \"web\" deleted"), std::string::npos) << del.output;
}

// kubectl's watch (list, then watch from the list's version) sees a change made after it began.
TEST(KubectlTest, WaitFollowsTheWatch) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Server server;
  nlohmann::json cm = {{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "flag"}, {"namespace", "default"}}},
                       {"data", {{"state", "old"}}}};
  ASSERT_EQ(server.api().Create(cm).value("kind", ""), "ConfigMap");
  // Written by the thread below and read only after join, which orders the two accesses.
  KubectlRun wait;
  // kubectl wait blocks until the condition is met or 60 s pass, so it runs beside the test, which
  // makes the change it waits for.
  std::thread kubectl([&] {
    wait = Kubectl(server, "wait --for=jsonpath={.data.state}=new configmap/flag --timeout=60s");
  });
  // Looks for the watch in the request log. Without this step the update could land before
  // kubectl's first list, which would then show "new" at once, and the watch would go untested.
  auto watching = [&] {
    for (const auto& line : server.api().RequestLog()) {
      if (line.starts_with("WATCH /api/v1/namespaces/default/configmaps")) return true;
    }
    return false;
  };
  // EXPECT rather than ASSERT here and for the update: an early return would destroy a joinable
  // std::thread and end the process through std::terminate.
  EXPECT_TRUE(testenv::Eventually(watching, std::chrono::seconds(60)));
  cm["data"]["state"] = "new";
  EXPECT_EQ(server.api().Update(cm).value("kind", ""), "ConfigMap");
  kubectl.join();
  EXPECT_EQ(wait.code, 0) << wait.output;
  EXPECT_NE(wait.output.find("configmap/flag condition met"), std::string::npos) << wait.output;
}

TEST(KubectlTest, ReactorsAnswerBeforeTheStore) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Server server;
  // nullopt passes a request on to the usual handling, so just the POST that creates a secret is
  // answered here, and the other requests kubectl makes work as before.
  server.api().AddReactor([](const Request& r) -> std::optional<Response> {
    if (r.method != "POST" || !r.path.ends_with("/secrets")) return std::nullopt;
    return Response{.status = 409,
                    .body = kube::ConflictStatus("secrets", "s", "injected by the test").dump()};
  });
  // (kubectl's "create secret" speaks protobuf, which the fake does not: use a manifest.)
  constexpr char kSecret[] = "apiVersion: v1\nkind: Secret\nmetadata: {name: s}\ndata: {k: dg==}\n";
  KubectlRun create = Kubectl(server, "create --validate=false -f -", kSecret);
  EXPECT_NE(create.code, 0);
  EXPECT_NE(create.output.find("injected by the test"), std::string::npos) << create.output;
  EXPECT_TRUE(server.api().Get("v1", "Secret", "default", "s").is_null());
  server.api().ClearReactors();
  create = Kubectl(server, "create --validate=false -f -", kSecret);
  ASSERT_EQ(create.code, 0) << create.output;
}

// A silent server holds what it reads until it answers again; from the request a hook chooses
// on, a refusing one drops that request and refuses every connection after it, as kubectl sees
// too.
TEST(ReachabilityTest, SilentHoldsRefusingRefusesFromTheChosenRequest) {
  Server server;
  context::Context bg;
  auto configmaps = server.Client()->Resource(kube::kConfigMaps).Namespace("default");
  server.SetReachability(Reachability::kSilent);
  // The async policy starts List on its own thread. With the default policy the call might be
  // deferred, and wait_for would then report deferred instead of timeout.
  auto held = std::async(std::launch::async, [&] { return configmaps.List(bg); });
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  server.SetReachability(Reachability::kAnswers);
  EXPECT_TRUE(held.get());

  // The hook runs before the request is answered, so the request that trips it is itself lost: the
  // secrets list below fails, while the config map list before it still succeeds.
  server.OnRequest([&server](const Request& r) {
    if (r.path.ends_with("/secrets")) server.SetReachability(Reachability::kRefuses);
  });
  EXPECT_TRUE(configmaps.List(bg));
  EXPECT_FALSE(server.Client()->Resource(kube::kSecrets).Namespace("default").List(bg));
  // The client may send this on a connection it kept from before, which the server now drops
  // unanswered; a new connection is refused (kubectl below always makes one).
  auto after = configmaps.List(bg);
  ASSERT_FALSE(after);
  const std::string& why = after.error().message();
  // Which text appears depends on the connection used: a refused new one gives the first, while a
  // kept one that the server drops gives a reset or an empty reply.
  EXPECT_TRUE(why.find("Couldn't connect to server") != std::string::npos ||
              why.find("Connection reset by peer") != std::string::npos ||
              why.find("Empty reply from server") != std::string::npos)
      << why;
  if (HaveKubectl()) {
    KubectlRun get = Kubectl(server, "get configmaps");
    EXPECT_NE(get.code, 0);
    EXPECT_NE(get.output.find("connection refused"), std::string::npos) << get.output;
  }
}

}  // namespace
}  // namespace vuvedu::fakekube
