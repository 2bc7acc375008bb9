/*
 * Checks discovery, kind mapping, the REST client and the rate limiter against a fake API server.
 * Each test starts its own server, so no server state passes between them. The first test depends
 * on its order: it fills the caches, misses a kind, then defines that kind and looks again. The
 * second goes through response decoding, request headers, time-outs and waiting on the limiter.
 */
#include "platform/kube/discovery.h"

#include <gtest/gtest.h>

#include "platform/kube/dynamic.h"
#include "platform/kube/rate_limiter.h"
#include "platform/kube/status.h"
#include "test/fakekube/server.h"

namespace vuvedu::kube {
namespace {

using nlohmann::json;

// Kubernetes requires the definition's name to be the plural, a dot and the group: "widgets" and
// "example.com" here.
const json kWidgetCRD = json::parse(R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "widgets.example.com"},
  "spec": {"group": "example.com", "scope": "Namespaced",
           "names": {"plural": "widgets", "singular": "widget", "kind": "Widget", "shortNames": ["wd"]},
           "versions": [{"name": "v1", "served": true, "storage": true,
                         "subresources": {"status": {}}}]}})");

TEST(DiscoveryTest, VersionGroupsResourcesAndMapping) {
  fakekube::Server server;
  context::Context ctx;
  auto rest = *RestClient::New(server.RestConfig());
  auto discovery = std::make_shared<Discovery>(rest);
  auto version = discovery->ServerVersion(ctx);
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["major"], "1");
  auto groups = discovery->ServerGroups(ctx);
  ASSERT_TRUE(groups);
  // The core group leads the list, and its preferred version is the first one under /api.
  EXPECT_EQ(groups->front().preferred_version, "v1");
  auto preferred = discovery->ServerPreferredResources(ctx);
  ASSERT_TRUE(preferred);
  EXPECT_GT(preferred->size(), 5u);

  RestMapper mapper(discovery);
  struct Case {
    GroupKind gk;
    GroupVersionResource want;
    bool namespaced;
  };
  // The cases cover a namespaced kind in a named group, the core group with its empty name, and
  // cluster scope both inside and outside the core group.
  const Case cases[] = {{{"apps", "Deployment"}, {"apps", "v1", "deployments"}, true},
                        {{"", "Namespace"}, {"", "v1", "namespaces"}, false},
                        {{"rbac.authorization.k8s.io", "ClusterRole"},
                         {"rbac.authorization.k8s.io", "v1", "clusterroles"},
                         false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gk.String());
    auto m = mapper.RESTMapping(ctx, c.gk);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->resource, c.want);
    EXPECT_EQ(m->namespaced, c.namespaced);
  }
  // Group and version are left empty, so the search runs through the groups until the short name
  // matches.
  EXPECT_EQ(*mapper.ResourceFor(ctx, {"", "", "deploy"}),
            (GroupVersionResource{"apps", "v1", "deployments"}));
  EXPECT_EQ(mapper.KindFor(ctx, {"", "", "cm"})->kind, "ConfigMap");

  // A custom resource defined after the first look-up is found once the cache is refreshed.
  auto unknown = mapper.RESTMapping(ctx, {"example.com", "Widget"});
  // This miss already goes through the mapper's retry, which leaves a cached group list without
  // example.com. The later success therefore needs another refresh and does not come from empty
  // caches.
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsNotFound(unknown.error()));
  EXPECT_EQ(unknown.error().message(), R"(no matches for kind "Widget" in group "example.com")");
  auto client = DynamicClient(rest);
  ASSERT_TRUE(client.Resource(kCustomResourceDefinitions).Create(ctx, kWidgetCRD));
  auto widget = mapper.RESTMapping(ctx, {"example.com", "Widget"});
  ASSERT_TRUE(widget) << widget.error().message();
  EXPECT_EQ(widget->resource.resource, "widgets");
  // Creating and listing through the mapped resource shows that the mapping leads to a path the
  // server accepts.
  auto widgets = client.Resource(widget->resource).Namespace("default");
  ASSERT_TRUE(widgets.Create(ctx, {{"apiVersion", "example.com/v1"},
                                   {"kind", "Widget"},
                                   {"metadata", {{"name", "w1"}}},
                                   {"spec", {{"size", 3}}}}));
  EXPECT_EQ((*widgets.List(ctx))["items"].size(), 1u);
}

TEST(RestClientTest, NonJSONBodyAndRateLimit) {
  fakekube::Server server;
  context::Context ctx;
  auto rest = *RestClient::New(server.RestConfig());
  auto health = rest->Get().AbsPath("/healthz").Do(ctx);
  // /healthz answers in plain text, so Do fails to decode it, while DoRaw returns the body as it
  // is.
  ASSERT_FALSE(health);
  EXPECT_NE(health.error().message().find("unable to decode the server's response as JSON"),
            std::string::npos);
  EXPECT_EQ(*rest->Get().AbsPath("/healthz").DoRaw(ctx), "ok");

  RestConfig as_bob = server.RestConfig();
  as_bob.impersonate = {.user_name = "bob", .groups = {"devs"}};
  as_bob.user_agent = "tests/1.0";
  ASSERT_TRUE((*RestClient::New(as_bob))->Get().AbsPath("/version").Do(ctx));
  EXPECT_EQ(server.LastHeader("Impersonate-User"), "bob");
  EXPECT_EQ(server.LastHeader("Impersonate-Group"), "devs");
  EXPECT_EQ(server.LastHeader("User-Agent"), "tests/1.0");

  // A request that outlives its time-out fails as a time-out, not as a hang.
  auto slow = rest->Get()
                  .Resource("configmaps")
                  .Param("watch", "true")
                  .Timeout(std::chrono::milliseconds(300))
                  .DoRaw(ctx);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(IsTimeout(slow.error())) << slow.error().message();

  RateLimiter limiter(20, 2);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(limiter.Wait(ctx));
  auto took = std::chrono::steady_clock::now() - start;
  // The expected wait is 4 × 50 = 200 ms; the bound of 150 leaves room for timing differences.
  EXPECT_GE(took, std::chrono::milliseconds(150));  // 2 at once, then 4 at 50 ms each
  auto [done, cancel] = context::WithCancel(ctx);
  cancel();
  // The first Wait uses up the single token, so the second would have to wait about a second and
  // meets the cancelled context instead.
  RateLimiter empty(1, 1);
  ASSERT_TRUE(empty.Wait(ctx));
  EXPECT_FALSE(empty.Wait(done));
}

}  // namespace
}  // namespace vuvedu::kube
