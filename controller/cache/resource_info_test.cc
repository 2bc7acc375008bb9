/*
 * Feeds hand-built JSON objects to populateNodeInfo and generateManifestHash and compares the
 * resulting records and hashes. Small builders supply the common parts of an object, and the tests
 * patch in what matters to them. The pod and Ingress tests are tables of cases; each case starts
 * with an empty ResourceInfo, because items are appended and would otherwise pile up from one case
 * to the next.
 */
#include "controller/cache/resource_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vuvedu::controller::cache {
namespace {

using nlohmann::json;

// The marker tells a missing item from one whose value is empty, a difference the "Node" checks
// depend on.
std::string Item(const ResourceInfo& info, const std::string& name) {
  for (const auto& i : info.info) {
    if (i.name == name) return i.value;
  }
  return "<none>";
}

// Name and namespace are set over whatever metadata was passed. Spec and status are taken as any
// JSON, which lets a test pass a spec of the wrong type.
json Pod(json spec, json status, json metadata = json::object()) {
  metadata["name"] = "p";
  metadata["namespace"] = "default";
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", metadata},
          {"spec", spec},
          {"status", status}};
}

// The patch is merged over the defaults, so `extra` can add requests or replace the image.
json Container(const std::string& name, json extra = json::object()) {
  json c = {{"name", name}, {"image", name + ":1"}};
  c.merge_patch(extra);
  return c;
}

json Waiting(const std::string& name, const std::string& reason, int restarts = 0) {
  return {
      {"name", name}, {"restartCount", restarts}, {"state", {{"waiting", {{"reason", reason}}}}}};
}
// Sets no "started" field, so an init container with a restart policy of "Always" counts as not
// yet started unless Started wraps it.
json Running(const std::string& name, bool ready, int restarts = 0) {
  return {{"name", name},
          {"ready", ready},
          {"restartCount", restarts},
          {"state", {{"running", {{"startedAt", "2026-01-01T00:00:00Z"}}}}}};
}
json Started(json status) {
  status["started"] = true;
  return status;
}
// `how` becomes the whole "terminated" state, so a case chooses freely between reason, signal and
// exit code.
json Terminated(const std::string& name, json how, int restarts = 0) {
  return {{"name", name}, {"restartCount", restarts}, {"state", {{"terminated", how}}}};
}

TEST(PopulateNodeInfoTest, PodStatusReasons) {
  json two = {{"containers", {Container("a"), Container("b")}}, {"nodeName", "n1"}};
  // Two plain init steps before one app container: the total stays 1, since plain init containers
  // are not counted.
  json two_init = {{"initContainers", {Container("i1"), Container("i2")}},
                   {"containers", {Container("a")}}};
  // One sidecar and one app container: the total is 2, and the sidecar can count as ready.
  json sidecar = {{"initContainers", {Container("s", {{"restartPolicy", "Always"}})}},
                  {"containers", {Container("a")}}};
  json deleting = {{"deletionTimestamp", "2026-01-01T00:00:00Z"}};
  struct Case {
    std::string name;
    json pod;
    std::string reason;
    std::string containers;
    // The default expects no "Restart Count" item at all, as none is added for zero restarts.
    std::string restarts = "<none>";
  };
  // The "restarts of init and app containers" case adds 3 + 0 from the init steps and 2 from the
  // app container, giving 5. The last case has 1 restart in the running init step and 4 in the app
  // container, but shows 1, because app containers are not read while the pod initialises. In
  // "sidecar not started" the same early stop gives "Init:0/1", with 0 ready out of one app
  // container plus one sidecar. The two "crash loop" cases differ in which container waits: its
  // reason wins over an error in a later container and is not hidden by an earlier one that runs.
  std::vector<Case> cases = {
      {"running, one of two ready",
       Pod(two, {{"phase", "Running"},
                 {"containerStatuses", {Running("a", true), Running("b", false)}}}),
       "Running", "1/2"},
      {"second init container pulls",
       Pod(two_init, {{"phase", "Pending"},
                      {"initContainerStatuses",
                       {Terminated("i1", {{"exitCode", 0}}), Waiting("i2", "ImagePullBackOff")}}}),
       "Init:ImagePullBackOff", "0/1"},
      {"first init container runs",
       Pod(two_init, {{"phase", "Pending"}, {"initContainerStatuses", {Running("i1", false)}}}),
       "Init:0/2", "0/1"},
      {"init exit code",
       Pod(two_init, {{"phase", "Pending"},
                      {"initContainerStatuses", {Terminated("i1", {{"exitCode", 1}})}}}),
       "Init:ExitCode:1", "0/1"},
      {"init signal",
       Pod(two_init,
           {{"phase", "Pending"},
            {"initContainerStatuses", {Terminated("i1", {{"exitCode", 137}, {"signal", 9}})}}}),
       "Init:Signal:9", "0/1"},
      {"started sidecar",
       Pod(sidecar, {{"phase", "Running"},
                     {"initContainerStatuses", {Started(Running("s", true))}},
                     {"containerStatuses", {Running("a", true)}}}),
       "Running", "2/2"},
      {"sidecar not started",
       Pod(sidecar, {{"phase", "Pending"}, {"initContainerStatuses", {Running("s", false)}}}),
       "Init:0/1", "0/2"},
      {"second completed, first ready",
       Pod(two,
           {{"phase", "Running"},
            {"containerStatuses",
             {Running("a", true), Terminated("b", {{"reason", "Completed"}, {"exitCode", 0}})}}}),
       "Running", "1/2"},
      {"second completed, first not ready",
       Pod(two,
           {{"phase", "Running"},
            {"containerStatuses",
             {Running("a", false), Terminated("b", {{"reason", "Completed"}, {"exitCode", 0}})}}}),
       "Completed", "0/2"},
      {"crash loop before error",
       Pod(two, {{"phase", "Running"},
                 {"containerStatuses",
                  {Waiting("a", "CrashLoopBackOff"),
                   Terminated("b", {{"reason", "Error"}, {"exitCode", 1}})}}}),
       "CrashLoopBackOff", "0/2"},
      {"crash loop after running",
       Pod(two, {{"phase", "Running"},
                 {"containerStatuses", {Running("a", true), Waiting("b", "CrashLoopBackOff")}}}),
       "CrashLoopBackOff", "1/2"},
      {"terminating", Pod(two, {{"phase", "Running"}}, deleting), "Terminating", "0/2"},
      {"node lost", Pod(two, {{"phase", "Running"}, {"reason", "NodeLost"}}, deleting), "Unknown",
       "0/2"},
      {"succeeded while deleted",
       Pod(two,
           {{"phase", "Succeeded"},
            {"containerStatuses",
             {Terminated("a", {{"reason", "Completed"}}),
              Terminated("b", {{"reason", "Completed"}})}}},
           deleting),
       "Completed", "0/2"},
      {"scheduling gated",
       Pod(two, {{"phase", "Pending"},
                 {"conditions", {{{"type", "PodScheduled"}, {"reason", "SchedulingGated"}}}}}),
       "SchedulingGated", "0/2"},
      {"restarts of init and app containers",
       Pod(two_init,
           {{"phase", "Running"},
            {"initContainerStatuses",
             {Terminated("i1", {{"exitCode", 0}}, 3), Terminated("i2", {{"exitCode", 0}})}},
            {"containerStatuses", {Running("a", true, 2)}}}),
       "Running", "1/1", "5"},
      {"app restarts not counted while initialising",
       Pod(two_init, {{"phase", "Pending"},
                      {"initContainerStatuses", {Running("i1", false, 1)}},
                      {"containerStatuses", {Waiting("a", "PodInitializing", 4)}}}),
       "Init:0/2", "0/1", "1"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the expectations below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    ResourceInfo info;
    populateNodeInfo(c.pod, info, {});
    EXPECT_EQ(Item(info, "Status Reason"), c.reason);
    EXPECT_EQ(Item(info, "Containers"), c.containers);
    EXPECT_EQ(Item(info, "Restart Count"), c.restarts);
  }
}

TEST(PopulateNodeInfoTest, PodItemsRequestsAndImages) {
  // Container "b" overrides its image with that of "a", so the pod has three containers but two
  // distinct images.
  json spec = {
      {"nodeName", "n1"},
      {"initContainers", {Container("init", {{"resources", {{"requests", {{"cpu", "2"}}}}}})}},
      {"containers",
       {Container("a", {{"resources", {{"requests", {{"cpu", "250m"}, {"memory", "1Mi"}}}}}}),
        Container("b", {{"image", "a:1"}, {"resources", {{"requests", {{"cpu", "500m"}}}}}})}}};
  json pod = Pod(
      spec, {{"phase", "Running"}, {"containerStatuses", {Running("a", true), Running("b", true)}}},
      {{"labels", {{"app", "web"}}}});
  ResourceInfo info;
  populateNodeInfo(pod, info, {});
  std::vector<std::string> names;
  for (const auto& i : info.info) names.push_back(i.name);
  // Checks the exact order of the items, and that zero restarts leave no item between "Containers"
  // and "cpu".
  EXPECT_EQ(names,
            (std::vector<std::string>{"Status Reason", "Node", "Containers", "cpu", "memory"}));
  EXPECT_EQ(Item(info, "Node"), "n1");
  // The init container's 2 CPUs outweigh the app containers' 750m.
  EXPECT_EQ(Item(info, "cpu"), "2000");
  // Memory is asked for by one container only: 1Mi is 1048576 bytes, times 1000 for thousandths.
  // The init step requests none, so it does not alter the figure.
  EXPECT_EQ(Item(info, "memory"), "1048576000");
  // Sorted and without the duplicate: the init container's image comes last although that
  // container is read first.
  EXPECT_EQ(info.images, (std::vector<std::string>{"a:1", "init:1"}));
  ASSERT_TRUE(info.pod_info);
  EXPECT_EQ(info.pod_info->phase, "Running");
  ASSERT_TRUE(info.networking_info);
  EXPECT_EQ(info.networking_info->labels, (std::map<std::string, std::string>{{"app", "web"}}));

  // A pod not yet placed still has a "Node" item, with an empty value, and a cpu of "0" where
  // nothing is requested.
  ResourceInfo unscheduled;
  populateNodeInfo(Pod({{"containers", {Container("a")}}}, {{"phase", "Pending"}}), unscheduled,
                   {});
  EXPECT_EQ(Item(unscheduled, "Node"), "");
  EXPECT_EQ(Item(unscheduled, "cpu"), "0");

  // A finished pod shows no cpu item, which is not the same as showing "0".
  ResourceInfo done;
  populateNodeInfo(Pod({{"containers", {Container("a")}}}, {{"phase", "Succeeded"}}), done, {});
  EXPECT_EQ(Item(done, "cpu"), "<none>");

  // A spec that is a string fails the shape test, so neither items nor a pod record appear; the
  // call itself still returns normally.
  ResourceInfo broken;
  populateNodeInfo(Pod("not a spec", {{"phase", "Running"}}), broken, {});
  EXPECT_TRUE(broken.info.empty());
  EXPECT_FALSE(broken.pod_info);
}

// The body is merged as a patch: it adds to the default metadata instead of replacing it, and a
// null value removes a key.
json Object(const std::string& api, const std::string& kind, json body) {
  json o = {
      {"apiVersion", api}, {"kind", kind}, {"metadata", {{"name", "x"}, {"namespace", "ns"}}}};
  o.merge_patch(body);
  return o;
}

TEST(PopulateNodeInfoTest, Services) {
  ResourceInfo cluster_ip;
  populateNodeInfo(
      Object("v1", "Service", {{"spec", {{"type", "ClusterIP"}, {"selector", {{"app", "web"}}}}}}),
      cluster_ip, {});
  ASSERT_TRUE(cluster_ip.networking_info);
  EXPECT_EQ(cluster_ip.networking_info->target_labels,
            (std::map<std::string, std::string>{{"app", "web"}}));
  EXPECT_TRUE(cluster_ip.networking_info->ingress.empty());

  // Three entries go in and two come out: the bare string is not an object and is skipped, while
  // the others keep their order.
  ResourceInfo lb;
  populateNodeInfo(
      Object(
          "v1", "Service",
          {{"spec", {{"type", "LoadBalancer"}}},
           {"status",
            {{"loadBalancer",
              {{"ingress", json::array({{{"ip", "10.0.0.1"}}, {{"hostname", "L"}}, "junk"})}}}}}}),
      lb, {});
  ASSERT_TRUE(lb.networking_info);
  ASSERT_EQ(lb.networking_info->ingress.size(), 2u);
  EXPECT_EQ(lb.networking_info->ingress[0].ip, "10.0.0.1");
  EXPECT_EQ(lb.networking_info->ingress[1].hostname, "L");
}

// Every table case routes to the service "api", so the target is checked in the shared loop and
// only the URLs vary.
TEST(PopulateNodeInfoTest, Ingresses) {
  json rule = {
      {"host", "H"},
      {"http", {{"paths", {{{"path", "/api/*"}, {"backend", {{"service", {{"name", "api"}}}}}}}}}}};
  // The same rule without a host, so that the address has to come from the load balancer status.
  json no_host = {
      {"http", {{"paths", {{{"path", "/api/*"}, {"backend", {{"service", {{"name", "api"}}}}}}}}}}};
  struct Case {
    std::string name;
    json ingress;
    std::vector<std::string> urls;
  };
  std::vector<Case> cases = {
      {"tls secret",
       Object("networking.k8s.io/v1", "Ingress",
              {{"spec", {{"rules", {rule}}, {"tls", {{{"secretName", "s"}}}}}}}),
       {"https://H/api/"}},
      {"no tls",
       Object("networking.k8s.io/v1", "Ingress", {{"spec", {{"rules", {rule}}}}}),
       {"http://H/api/"}},
      {"tls host list",
       Object("networking.k8s.io/v1", "Ingress",
              {{"spec", {{"rules", {rule}}, {"tls", {{{"hosts", {"H"}}}}}}}}),
       {"https://H/api/"}},
      {"load balancer ip",
       Object("networking.k8s.io/v1", "Ingress",
              {{"spec", {{"rules", {no_host}}}},
               {"status", {{"loadBalancer", {{"ingress", {{{"ip", "10.0.0.1"}}}}}}}}}),
       {"http://10.0.0.1/api/"}},
      {"default links ignored",
       Object("networking.k8s.io/v1", "Ingress",
              {{"metadata",
                {{"annotations",
                  {{"zuzure.redodire.re/ignore-default-links", "true"},
                   {"link.zuzure.redodire.re/docs", "https://docs"}}}}},
               {"spec", {{"rules", {rule}}}}}),
       {"https://docs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceInfo info;
    populateNodeInfo(c.ingress, info, {});
    ASSERT_TRUE(info.networking_info);
    EXPECT_EQ(info.networking_info->external_urls, c.urls);
    // Also holds for the case that ignores default links: the annotation removes URLs, not
    // targets.
    ASSERT_EQ(info.networking_info->target_refs.size(), 1u);
    EXPECT_EQ(info.networking_info->target_refs[0],
              (v1alpha1::ResourceRef{"", "", "Service", "ns", "api", ""}));
  }
  // Old API versions name the service directly; unknown versions give no target.
  ResourceInfo old;
  populateNodeInfo(Object("extensions/v1beta1", "Ingress",
                          {{"spec", {{"backend", {{"serviceName", "legacy"}}}}}}),
                   old, {});
  ASSERT_EQ(old.networking_info->target_refs.size(), 1u);
  EXPECT_EQ(old.networking_info->target_refs[0].name, "legacy");
  ResourceInfo unknown;
  // The group is known but the version is not, so no service name is read. The networking record
  // is made all the same, which the check below relies on when it dereferences it.
  populateNodeInfo(
      Object("networking.k8s.io/v2", "Ingress", {{"spec", {{"backend", {{"serviceName", "x"}}}}}}),
      unknown, {});
  EXPECT_TRUE(unknown.networking_info->target_refs.empty());
}

TEST(PopulateNodeInfoTest, IstioKinds) {
  // Four destinations are given: "ratings" twice, which must collapse into one, and one under
  // "tcp", which must not show up.
  ResourceInfo vs;
  populateNodeInfo(
      Object("networking.istio.io/v1", "VirtualService",
             {{"spec",
               {{"http",
                 {{{"route",
                    {{{"destination", {{"host", "reviews.prod.svc.cluster.local"}}}},
                     {{"destination", {{"host", "ratings"}}}},
                     {{"destination", {{"host", "ratings"}}}}}}}}},
                {"tcp", {{{"route", {{{"destination", {{"host", "tcp-only"}}}}}}}}}}}}),
      vs, {});
  ASSERT_TRUE(vs.networking_info);
  auto refs = vs.networking_info->target_refs;
  ASSERT_EQ(refs.size(), 2u);
  // Namespace sorts before name, so "ns" precedes "prod" whatever order the routes had.
  EXPECT_EQ(refs[0], (v1alpha1::ResourceRef{"", "", "Service", "ns", "ratings", ""}));
  EXPECT_EQ(refs[1], (v1alpha1::ResourceRef{"", "", "Service", "prod", "reviews", ""}));

  // The link annotation is a valid one, placed here to show that a ServiceEntry with selector
  // labels ends up with no external URLs.
  ResourceInfo se;
  populateNodeInfo(
      Object("networking.istio.io/v1", "ServiceEntry",
             {{"metadata", {{"annotations", {{"link.zuzure.redodire.re/a", "https://a"}}}}},
              {"spec", {{"workloadSelector", {{"labels", {{"app", "db"}}}}}}}}),
      se, {});
  ASSERT_TRUE(se.networking_info);
  EXPECT_EQ(se.networking_info->target_labels, (std::map<std::string, std::string>{{"app", "db"}}));
  EXPECT_EQ(se.networking_info->target_refs,
            (std::vector<v1alpha1::ResourceRef>{{"", "", "Pod", "", "", ""}}));
  EXPECT_TRUE(se.networking_info->external_urls.empty());
}

TEST(PopulateNodeInfoTest, LinksLabelsRevisionAndApplications) {
  // Of the three link annotations only the titled one should survive: the other two have an ftp
  // address and one without a scheme.
  json deploy = Object("apps/v1", "Deployment",
                       {{"metadata",
                         {{"labels", {{"team", "a"}, {"tier", "web"}}},
                          {"annotations",
                           {{"deployment.kubernetes.io/revision", "3"},
                            {"link.zuzure.redodire.re/title", "Docs|https://docs.example.com"},
                            {"link.zuzure.redodire.re/ftp", "ftp://files"},
                            {"link.zuzure.redodire.re/bad", "://no-scheme"}}}}}});
  ResourceInfo info;
  populateNodeInfo(deploy, info, {"tier", "missing", "team"});
  // The labels appear in the order asked for, tier before team, and the missing one leaves no gap.
  // The revision comes before them.
  std::vector<v1alpha1::InfoItem> want = {{"Revision", "Rev:3"}, {"tier", "web"}, {"team", "a"}};
  EXPECT_EQ(info.info, want);
  ASSERT_TRUE(info.networking_info);
  EXPECT_EQ(info.networking_info->external_urls,
            (std::vector<std::string>{"Docs|https://docs.example.com"}));

  // A blank annotation must still produce an item, with an empty value.
  ResourceInfo app;
  populateNodeInfo(
      Object("dovivudu.re/v1alpha1", "Application",
             {{"metadata", {{"annotations", {{"zuzure.redodire.re/managed-by-url", ""}}}}}}),
      app, {});
  EXPECT_EQ(app.info, (std::vector<v1alpha1::InfoItem>{{"managed-by-url", ""}}));

  // The null namespace takes the default one out of the metadata, as a Node belongs to no
  // namespace.
  ResourceInfo node;
  populateNodeInfo(
      Object(
          "v1", "Node",
          {{"metadata", {{"namespace", nullptr}, {"labels", {{"zone", "a"}}}}},
           {"status", {{"capacity", {{"cpu", "4"}}}, {"nodeInfo", {{"kernelVersion", "6.1"}}}}}}),
      node, {});
  ASSERT_TRUE(node.node_info);
  EXPECT_EQ(node.node_info->capacity.at("cpu"), "4");
  // Shows that "nodeInfo" went through the decoder into typed fields, whereas capacity is kept as
  // plain text.
  EXPECT_EQ(node.node_info->system_info.kernel_version, "6.1");
  EXPECT_EQ(node.node_info->labels.at("zone"), "a");
}

TEST(ManifestHashTest, IgnoredFieldsDoNotChangeTheHash) {
  std::map<std::string, v1alpha1::ResourceOverride> overrides;
  overrides["*/*"].ignore_differences.json_pointers = {"/metadata/resourceVersion",
                                                       "/metadata/generation"};
  json a = Object(
      "apps/v1", "Deployment",
      {{"metadata", {{"resourceVersion", "1"}, {"generation", 1}}}, {"spec", {{"replicas", 1}}}});
  // `b` differs from `a` in an ignored field alone and `c` in a field that counts, so one pair
  // must match and the other must not.
  json b = a;
  b["metadata"]["resourceVersion"] = "2";
  json c = a;
  c["spec"]["replicas"] = 2;
  auto ha = generateManifestHash(a, {}, overrides, {});
  auto hb = generateManifestHash(b, {}, overrides, {});
  auto hc = generateManifestHash(c, {}, overrides, {});
  ASSERT_TRUE(ha && hb && hc);
  EXPECT_EQ(*ha, *hb);
  EXPECT_NE(*ha, *hc);
  EXPECT_EQ(a["metadata"]["resourceVersion"], "1");  // the object itself is left alone

  // A JSON pointer that is not empty has to begin with a slash, so this one fails while the
  // normaliser is being made, before anything is hashed. The message prefix tells the two stages
  // apart.
  overrides["*/*"].ignore_differences.json_pointers = {"no-leading-slash"};
  auto bad = generateManifestHash(a, {}, overrides, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("error creating normalizer: "));
}

TEST(ManifestHashTest, HexWithoutLeadingZeros) {
  // XXH64 of the empty input, seed 0.
  EXPECT_EQ(hash(""), "ef46db3751d8e999");
  // About one 64-bit hash in sixteen has a zero as its top hexadecimal digit, so 200 inputs should
  // include around a dozen that padded output would show with a leading zero. A lone "0" is
  // allowed, being the proper form of the value zero.
  for (int i = 0; i < 200; ++i) {
    auto h = hash(std::to_string(i));
    EXPECT_TRUE(h == "0" || h[0] != '0') << h;
  }
}

}  // namespace
}  // namespace vuvedu::controller::cache
