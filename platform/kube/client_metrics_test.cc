/*
 * Checks the URL and path parsers on a table, then the reporting of real requests. The second test
 * installs hooks that append to local lists, runs four requests (a failed get, a create, a watch
 * and a list to a refusing port) and compares the lists with what each attempt should have left.
 * The order of the requests matters, because the checks go by position.
 */
#include "platform/kube/client_metrics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "test/env/ports.h"
#include "test/fakekube/server.h"

namespace vuvedu::kube {
namespace {

TEST(ClientMetricsTest, ResourcePathsAndHosts) {
  struct Case {
    std::string path, resource, ns, name, sub;
  };
  // Two rows with three parts after the version show the split: namespaces/ns/deployments is a
  // collection inside ns, while namespaces/ns/status is a subresource of the namespace itself.
  const Case cases[] = {
      {"/api/v1/namespaces/ns/pods/web/log?follow=true", "pods", "ns", "web", "log"},
      {"/api/v1/pods", "pods", "", "", ""},
      {"/apis/apps/v1/namespaces/ns/deployments", "deployments", "ns", "", ""},
      {"/apis/apps/v1/deployments/x", "deployments", "", "x", ""},
      {"/api/v1/namespaces", "namespaces", "", "", ""},
      {"/api/v1/namespaces/ns", "namespaces", "", "ns", ""},
      {"/api/v1/namespaces/ns/status", "namespaces", "", "ns", "status"},
      {"/version", "", "", "", ""},
      {"/apis/apps/v1", "", "", "", ""},
      {"/api", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new report for each path, because the parser writes just the fields it finds; a reused one
    // would carry values over into the "/version" row.
    RequestReport r;
    ParseResourcePath(c.path, r);
    EXPECT_EQ(r.resource, c.resource);
    EXPECT_EQ(r.namespace_, c.ns);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.subresource, c.sub);
  }
  EXPECT_EQ(URLHost("https://10.0.0.1:6443/api?x=1"), "10.0.0.1:6443");
  EXPECT_EQ(URLHost("https://user:pw@example.com/x"), "example.com");
  EXPECT_EQ(URLHost("http://[::1]:80"), "[::1]:80");
}

// Requests through the real transport against the fake API server: every attempt reaches the
// process's hooks and the config's reporters, failed ones included.
TEST(ClientMetricsTest, RequestsReachHooksAndReporters) {
  // The hooks and the reporter below capture the mutex and these lists by reference, so they are
  // declared before Restore and outlive the installed hooks.
  std::mutex mu;
  std::vector<std::string> results, latencies, waits, sizes;
  ClientMetrics hooks;
  hooks.request_result = [&](std::string_view code, std::string_view method,
                             std::string_view host) {
    std::lock_guard lock(mu);
    results.push_back(fmt::format("{} {} {}", code, method, host));
  };
  hooks.request_latency = [&](std::string_view method, std::string_view url,
                              std::chrono::nanoseconds) {
    std::lock_guard lock(mu);
    latencies.push_back(fmt::format("{} {}", method, url));
  };
  hooks.rate_limiter_latency = [&](std::string_view method, std::string_view url,
                                   std::chrono::nanoseconds) {
    std::lock_guard lock(mu);
    waits.push_back(fmt::format("{} {}", method, url));
  };
  hooks.request_size = [&](std::string_view method, std::string_view, int64_t bytes) {
    std::lock_guard lock(mu);
    // Sizes are kept for the POST alone, which leaves exactly two entries to compare whatever the
    // other requests report.
    if (method == "POST") sizes.push_back(fmt::format("sent {}", bytes));
  };
  hooks.response_size = [&](std::string_view method, std::string_view, int64_t bytes) {
    std::lock_guard lock(mu);
    // Records whether the size is above zero, not the size itself: the length of the server's
    // answer is not fixed by this test.
    if (method == "POST") sizes.push_back(fmt::format("received {}", bytes > 0));
  };
  // The hooks are the process's: the next test of this program must not find these, which
  // point into this test's frame.
  struct Restore {
    // Copies the present hooks, so it has to be built before the new ones are registered.
    ClientMetrics previous = CurrentClientMetrics();
    ~Restore() { RegisterClientMetrics(previous); }
  } restore;
  RegisterClientMetrics(std::move(hooks));

  fakekube::Server server;
  std::vector<RequestReport> reports;
  RestConfig rc = server.RestConfig();
  // Waits are reported when the client-side limit is on; at this rate it hardly slows the test.
  rc.qps = 1000;
  // Added before the client is made and before rc is copied for the refusing host, so both clients
  // report into the same list.
  rc.request_reporters.push_back([&](const RequestReport& r) {
    std::lock_guard lock(mu);
    reports.push_back(r);
  });
  auto client = DynamicClient::New(rc);
  ASSERT_TRUE(client);
  context::Context ctx;
  auto cms = (*client)->Resource(kConfigMaps).Namespace("default");
  EXPECT_FALSE(cms.Get(ctx, "missing"));
  nlohmann::json cm = {{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "web"}, {"namespace", "default"}}}};
  ASSERT_TRUE(cms.Create(ctx, cm));
  // A watch asks for the same path as a list; the query tells them apart, which the last check
  // relies on.
  auto watch = cms.Watch(ctx, {.timeout_seconds = 1});
  ASSERT_TRUE(watch);
  (*watch)->Stop();
  watch->reset();  // the stream's attempt is reported when it ends

  testenv::RefusedPort refusing;
  // The copy keeps the rate limit and the reporter and changes the host alone. No answer can come
  // from there, so the attempt is expected with the code "error" and status 0.
  RestConfig gone = rc;
  gone.host = fmt::format("http://127.0.0.1:{}", refusing.port());
  std::string host = std::string(URLHost(server.URL()));
  auto refused = DynamicClient::New(gone);
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)->Resource(kConfigMaps).Namespace("default").List(ctx));

  std::lock_guard lock(mu);
  std::string other_host = std::string(URLHost(gone.host));
  std::string base = server.URL() + "/api/v1/namespaces/default/configmaps";
  EXPECT_EQ(results, (std::vector<std::string>{"404 GET " + host, "201 POST " + host,
                                               "200 GET " + host, "error GET " + other_host}));
  // The size is asserted first because the lines after it index into the list.
  ASSERT_EQ(latencies.size(), 4u);
  EXPECT_EQ(latencies[0], "GET " + base + "/missing");
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[1], "POST " + base);
  // The sent size equals the compact dump, so the body must go out without added white space.
  EXPECT_EQ(sizes,
            (std::vector<std::string>{fmt::format("sent {}", cm.dump().size()), "received true"}));

  ASSERT_EQ(reports.size(), 4u);
  struct Want {
    std::string method, name;
    int status;
  };
  // The POST has no name in its report: a create goes to the collection's path, and the object's
  // name is in the body.
  const Want want[] = {
      {"GET", "missing", 404}, {"POST", "", 201}, {"GET", "", 200}, {"GET", "", 0}};
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].method, want[i].method);
    EXPECT_EQ(reports[i].server, i < 3 ? server.URL() : gone.host);
    EXPECT_EQ(reports[i].resource, "configmaps");
    EXPECT_EQ(reports[i].namespace_, "default");
    EXPECT_EQ(reports[i].name, want[i].name);
    EXPECT_EQ(reports[i].status, want[i].status);
  }
  EXPECT_NE(reports[2].url.find("watch=true"), std::string::npos);
}

}  // namespace
}  // namespace vuvedu::kube
