/*
 * Checks the verb rules as a table and then the whole path from a real client request to the
 * exposition text. The second test installs the hooks, registers the process-wide vectors in a
 * fresh registry, lists config maps on a fake API server and looks for the resulting lines.
 * Because the vectors outlive a single test, it resets them before counting.
 */
#include "util/metrics/kubectl/kubectl.h"

#include <gtest/gtest.h>

#include "platform/kube/client_metrics.h"
#include "platform/kube/dynamic.h"
#include "platform/metrics/text.h"
#include "test/fakekube/server.h"

namespace vuvedu::util::metrics::kubectl {
namespace {

TEST(KubectlMetricsTest, RequestVerbs) {
  struct Case {
    std::string method, url, verb;
  };
  const std::string base = "https://10.0.0.1:6443";
  // The repeated "watch" cases show that the first value wins, "/version" and "/api/v1" fall
  // outside the resource pattern, and the last case has no scheme or host.
  const Case cases[] = {
      {"POST", base + "/api/v1/namespaces/default/pods", "Create"},
      {"DELETE", base + "/api/v1/namespaces/default/pods/web-0", "Delete"},
      {"PATCH", base + "/api/v1/namespaces/default/pods/web-0", "Patch"},
      {"PUT", base + "/api/v1/namespaces/default/pods/web-0", "Update"},
      {"HEAD", base + "/api/v1/pods", "Unknown"},
      {"get", base + "/api/v1/pods", "Unknown"},
      {"GET", base + "/api/v1/pods", "List"},
      {"GET", base + "/api/v1/pods?watch=true", "Watch"},
      {"GET", base + "/api/v1/pods?watch=false", "List"},
      {"GET", base + "/api/v1/pods?watch=1", "List"},
      {"GET", base + "/api/v1/pods?watch=true&watch=false", "Watch"},
      {"GET", base + "/api/v1/pods?watch=false&watch=true", "List"},
      {"GET", base + "/api/v1/namespaces/default/pods", "List"},
      {"GET", base + "/api/v1/namespaces/default/pods/web-0", "Get"},
      {"GET", base + "/api/v1/namespaces/default", "Get"},
      {"GET", base + "/apis/apps/v1/namespaces/default/deployments/web/status", "Get"},
      {"GET", base + "/apis/apps/v1beta1/deployments?watch=true", "Watch"},
      {"GET", base + "/version", "Get"},
      {"GET", base + "/api/v1", "Get"},
      {"GET", "/api/v1/pods", "List"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    EXPECT_EQ(ResolveK8sRequestVerb(c.method, c.url), c.verb);
  }
}

// Returns what an endpoint would serve. The check is an EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::string Scrape(const vuvedu::metrics::Registry& registry) {
  auto gathered = registry.Gather();
  EXPECT_FALSE(gathered.err);
  return vuvedu::metrics::ExpositionText(gathered.families);
}

// The adapters record what the real client reports about real requests; a reset empties every
// vector until the client reports again.
TEST(KubectlMetricsTest, ClientTrafficIsRecordedAndReset) {
  RegisterWithClientGo();
  const kube::ClientMetrics* installed = &kube::CurrentClientMetrics();
  RegisterWithClientGo();
  // The same address shows that the second registration did not install a new set of hooks.
  EXPECT_EQ(&kube::CurrentClientMetrics(), installed);

  vuvedu::metrics::Registry registry;
  RegisterWithPrometheus(registry);
  EXPECT_THROW(RegisterWithPrometheus(registry), std::logic_error);
  ResetAll();
  // A vector without series contributes no text, not even its help lines.
  EXPECT_EQ(Scrape(registry), "");

  fakekube::Server server;
  auto client = kube::DynamicClient::New(server.RestConfig());
  ASSERT_TRUE(client);
  context::Context ctx;
  // One GET on a collection path, so the verb is "List" while the method label stays "GET".
  ASSERT_TRUE((*client)->Resource(kube::kConfigMaps).Namespace("default").List(ctx));
  // Called directly, since this needs no real plugin to run.
  kube::CurrentClientMetrics().exec_plugin_calls(1, "plugin_execution_error");

  std::string host(kube::URLHost(server.URL()));
  std::string text = Scrape(registry);
  // The line break in the searched text makes the value exactly 1; without it 10 would match as
  // well.
  EXPECT_NE(text.find("vuvedu_kubectl_requests_total{host=\"" + host +
                      "\",method=\"GET\",code=\"200\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("vuvedu_kubectl_request_duration_seconds_count{host=\"" + host +
                      "\",verb=\"List\"} 1\n"),
            std::string::npos)
      << text;
  // A list request falls into the lowest size bucket.
  EXPECT_NE(text.find("vuvedu_kubectl_request_size_bytes_bucket{host=\"" + host +
                      "\",method=\"GET\",le=\"64\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("vuvedu_kubectl_exec_plugin_call_total{code=\"1\",call_status=\""
                      "plugin_execution_error\"} 1\n"),
            std::string::npos)
      << text;

  ResetAll();
  EXPECT_EQ(Scrape(registry), "");
}

}  // namespace
}  // namespace vuvedu::util::metrics::kubectl
