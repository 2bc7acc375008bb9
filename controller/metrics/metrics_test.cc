/*
 * Checks the metrics server through the text it exposes: a test builds a server over fake
 * applications and clusters, records events or lets the gauges collect, then compares the
 * exposition with expected lines. The recorded vectors belong to the process, so tests use
 * namespaces or server names of their own, compare a count before and after, or restrict a
 * comparison to families their server collects itself. Tests that expect log output point the
 * global log at a local stream and put it back before that stream goes away. The last test reads a
 * scrape made over HTTP with outside parsers.
 */
#include "controller/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "controller/metrics/fakes.h"
#include "platform/kube/dynamic.h"
#include "platform/metrics/text.h"
#include "test/env/scoped_env.h"
#include "test/fakekube/server.h"
#include "test/promtext/promtext.h"
#include "util/http/http.h"
#include "util/log/log.h"

namespace vuvedu::controller::metrics {
namespace {

using namespace std::chrono_literals;
namespace pm = vuvedu::metrics;

// The exposition of the families whose names begin with `prefix`, or of those named in
// `names`. The recorded vectors are the process's: a test that checks a whole exposition names
// the families its server owns.
std::string Scrape(const MetricsServer& server, std::string_view prefix,
                   const std::set<std::string>& names = {}) {
  auto gathered = server.registry().Gather();
  EXPECT_FALSE(gathered.err) << gathered.err->message();
  std::vector<pm::MetricFamily> picked;
  for (auto& f : gathered.families) {
    // Both conditions apply: a family named in `names` is still dropped if it lacks the prefix, so
    // callers that pass names pass an empty prefix.
    if (f.name.starts_with(prefix) && (names.empty() || names.contains(f.name))) {
      picked.push_back(std::move(f));
    }
  }
  // With nothing picked the text is empty, which callers use to assert that a family has no series
  // at all.
  return pm::ExpositionText(picked);
}

v1alpha1::Cluster MakeCluster(std::string name, std::string server) {
  v1alpha1::Cluster c;
  c.name = std::move(name);
  c.server = std::move(server);
  return c;
}

// Leaves the project unset; the expected texts show such an application reported under project
// "default".
v1alpha1::Application MakeApp(std::string ns, std::string name) {
  v1alpha1::Application app;
  app.metadata.namespace_ = std::move(ns);
  app.metadata.name = std::move(name);
  return app;
}

// Applications in their usual states, one of them with a destination namespace that would
// break a careless writer, and one whose destination resolves to nothing.
struct AppFixture {
  // Servers keep pointers to these two members, so a test declares the fixture before its server
  // and lets it go after.
  fakes::Apps apps;
  fakes::Clusters clusters;

  AppFixture() {
    clusters.Add(MakeCluster("in-cluster", "https://kubernetes.default.svc"));
    clusters.Add(MakeCluster("prod", "https://prod.example.com"));

    auto guestbook = MakeApp("vorncd", "guestbook");
    guestbook.metadata.labels = {{"app.kubernetes.io/name", "guestbook"}, {"team", "web"}};
    guestbook.spec.source = v1alpha1::ApplicationSource{.repo_url = "git@GitHub.com:org/repo.git"};
    guestbook.spec.destination.server = "https://kubernetes.default.svc";
    guestbook.spec.destination.namespace_ = "default";
    guestbook.spec.sync_policy = v1alpha1::SyncPolicy{.automated = v1alpha1::SyncPolicyAutomated{}};
    guestbook.status.sync.status = "Synced";
    guestbook.status.health.status = "Healthy";
    // Two conditions share a type and must be summed to 2. "OtherWarning" is a type no test
    // configures, so it must not show up.
    guestbook.status.conditions = {{"SyncError", "a"}, {"SyncError", "b"}, {"OtherWarning", "c"}};
    guestbook.operation = v1alpha1::Operation{.sync = v1alpha1::SyncOperation{}};
    apps.Add(guestbook);

    auto odd = MakeApp("team-b", "odd");
    odd.spec.project = "payments";
    odd.spec.destination.name = "prod";
    // Holds the three characters the text format escapes in a label value: a quote, a backslash
    // and a newline.
    odd.spec.destination.namespace_ = "a\"b\\c\nd";
    // The application is being deleted and also has a sync operation; the expected operation label
    // is "delete", so deletion takes precedence.
    odd.metadata.deletion_timestamp = std::chrono::system_clock::now();
    odd.operation = v1alpha1::Operation{.sync = v1alpha1::SyncOperation{}};
    apps.Add(odd);

    auto lost = MakeApp("team-b", "lost");
    // No stored cluster has this URL. The application must still be reported, with an empty
    // dest_server and a logged warning, and not be lost from the gauges.
    lost.spec.destination.server = "https://gone.example.com/";
    apps.Add(lost);
  }
};

TEST(AppCollectorTest, InfoLabelsAndConditions) {
  AppFixture f;
  std::ostringstream logged;
  // The gauges are collected when Scrape gathers, not when the server is made, so the log has to
  // stay redirected until after the scrape.
  log::SetOutput(&logged);
  auto server = NewMetricsServer({.apps = &f.apps,
                                  .app_labels = {"app.kubernetes.io/name", "team"},
                                  .app_conditions = {"SyncError", "OrphanedResourceWarning"},
                                  .db = &f.clusters});
  ASSERT_TRUE(server) << server.error().message();
  std::string text =
      Scrape(**server, "", {"vuvedu_app_condition", "vuvedu_app_info", "vuvedu_app_labels"});
  log::SetOutput(&std::cerr);
  // Series come out sorted by label values, not in the order the applications were added: "team-b"
  // precedes "vorncd", and "lost" precedes "odd". The configured type OrphanedResourceWarning has
  // no series because no application carries it; a count of zero is left out. Labels an
  // application lacks are written as empty values.
  EXPECT_EQ(text,
            "# HELP vuvedu_app_condition Report application conditions.\n"
            "# TYPE vuvedu_app_condition gauge\n"
            "vuvedu_app_condition{namespace=\"vorncd\",name=\"guestbook\",project=\"default\","
            "condition=\"SyncError\"} 2\n"
            "# HELP vuvedu_app_info Information about application.\n"
            "# TYPE vuvedu_app_info gauge\n"
            "vuvedu_app_info{namespace=\"team-b\",name=\"lost\",project=\"default\","
            "autosync_enabled=\"false\",repo=\"\",dest_server=\"\",dest_namespace=\"\","
            "sync_status=\"Unknown\",health_status=\"Unknown\",operation=\"\"} 1\n"
            "vuvedu_app_info{namespace=\"team-b\",name=\"odd\",project=\"payments\","
            "autosync_enabled=\"false\",repo=\"\",dest_server=\"https://prod.example.com\","
            "dest_namespace=\"a\\\"b\\\\c\\nd\",sync_status=\"Unknown\",health_status=\"Unknown\","
            "operation=\"delete\"} 1\n"
            "vuvedu_app_info{namespace=\"vorncd\",name=\"guestbook\",project=\"default\","
            "autosync_enabled=\"true\",repo=\"git@github.com/org/repo\","
            "dest_server=\"https://kubernetes.default.svc\",dest_namespace=\"default\","
            "sync_status=\"Synced\",health_status=\"Healthy\",operation=\"sync\"} 1\n"
            "# HELP vuvedu_app_labels Vorn Application labels converted to Prometheus labels\n"
            "# TYPE vuvedu_app_labels gauge\n"
            "vuvedu_app_labels{namespace=\"team-b\",name=\"lost\",project=\"default\","
            "label_app_kubernetes_io_name=\"\",label_team=\"\"} 1\n"
            "vuvedu_app_labels{namespace=\"team-b\",name=\"odd\",project=\"payments\","
            "label_app_kubernetes_io_name=\"\",label_team=\"\"} 1\n"
            "vuvedu_app_labels{namespace=\"vorncd\",name=\"guestbook\",project=\"default\","
            "label_app_kubernetes_io_name=\"guestbook\",label_team=\"web\"} 1\n");
  EXPECT_NE(logged.str().find("Failed to get destination cluster for application lost"),
            std::string::npos)
      << logged.str();
}

TEST(AppCollectorTest, OnlyInfoWithoutLabelsOrConditionsAndFailuresLeaveItOut) {
  AppFixture f;
  auto server = NewMetricsServer(
      {.apps = &f.apps,
       .app_filter =
           [](const v1alpha1::Application& app) { return app.metadata.name == "guestbook"; },
       .db = &f.clusters});
  ASSERT_TRUE(server);
  // This prefix also matches recorded vectors that other tests may have filled, so the checks
  // below search the text and do not compare it whole.
  std::string text = Scrape(**server, "vuvedu_app_");
  EXPECT_EQ(text.find("vuvedu_app_labels"), std::string::npos);
  EXPECT_EQ(text.find("vuvedu_app_condition"), std::string::npos);
  EXPECT_NE(text.find("name=\"guestbook\""), std::string::npos);
  EXPECT_EQ(text.find("name=\"odd\""), std::string::npos);

  // A failing lister must cost only the application gauges. Scrape itself expects Gather to report
  // no error, so the failure may show only as a missing family and a log line.
  f.apps.fail = true;
  std::ostringstream logged;
  log::SetOutput(&logged);
  EXPECT_EQ(Scrape(**server, "vuvedu_app_info"), "");
  log::SetOutput(&std::cerr);
  EXPECT_NE(logged.str().find("Failed to collect applications: the informer is gone"),
            std::string::npos);

  // Two label names that normalise alike would write one label twice.
  auto clash = NewMetricsServer({.apps = &f.apps, .app_labels = {"a.b", "a/b"}, .db = &f.clusters});
  ASSERT_FALSE(clash);
  // The clash is found when the server is made, not at the first scrape. "a.b" and "a/b" both turn
  // into "label_a_b", and the message names the label and the metric.
  EXPECT_EQ(
      clash.error().message(),
      "failed to register the application metrics: duplicate label name \"label_a_b\" in metric "
      "\"vuvedu_app_labels\"");
}

// Covers three cases: a cluster in good state, one whose sync failed, and one that is cached but
// not stored. The last must be skipped with a warning, since its name and labels come from the
// stored record.
TEST(ClusterCollectorTest, GaugesOfCachedClusters) {
  fakes::Clusters stored;
  auto prod = MakeCluster("prod", "https://prod.example.com");
  prod.labels = {{"env", "prod"}, {"topology.kubernetes.io/region", "eu-1"}};
  stored.Add(prod);
  stored.Add(MakeCluster("stale", "https://stale.example.com"));
  fakes::ClustersInfo source;
  auto now = std::chrono::system_clock::now();
  // The first entry was synced 90 seconds ago. The second has a sync error and no sync time, which
  // must read as connection status 0 and cache age -1. The third has no stored cluster under its
  // URL.
  source.infos = {
      {.server = "https://prod.example.com",
       .k8s_version = "1.30",
       .resources_count = 120,
       .apis_count = 40,
       .last_cache_sync_time = now - 90s},
      {.server = "https://stale.example.com",
       .k8s_version = "1.29",
       .sync_error = errors::Error("connection refused")},
      {.server = "https://unknown.example.com", .k8s_version = "1.28"},
  };
  fakes::Apps apps;
  auto server = NewMetricsServer({.apps = &apps, .db = &stored});
  ASSERT_TRUE(server);
  context::Context ctx;
  std::ostringstream logged;
  log::SetOutput(&logged);
  // Registration refreshes the data at once, so the warning about the unknown cluster is already
  // logged when this returns and the scrape below need not wait for the 30-second refresh. The
  // source and the stored clusters are used by later refreshes too, so both are declared before
  // the server and outlive it.
  ASSERT_TRUE((*server)->RegisterClustersInfoSource(
      ctx, &source, [&](const context::Context&) { return stored.List(); },
      {"env", "topology.kubernetes.io/region"}));
  log::SetOutput(&std::cerr);
  EXPECT_NE(logged.str().find("could find cluster for metrics collection"), std::string::npos);
  EXPECT_NE(logged.str().find("server=\"https://unknown.example.com\""), std::string::npos)
      << logged.str();
  // The age is 90 seconds plus the moment the test took, yet 90 is expected, so fractions of a
  // second are dropped. The stale cluster keeps its info series with value 1 even though its
  // connection status is 0. It has no labels and gets no vuvedu_cluster_labels series, unlike
  // applications, whose missing labels are written empty.
  EXPECT_EQ(Scrape(**server, "",
                   {"vuvedu_cluster_api_resource_objects", "vuvedu_cluster_api_resources",
                    "vuvedu_cluster_cache_age_seconds", "vuvedu_cluster_connection_status",
                    "vuvedu_cluster_info", "vuvedu_cluster_labels"}),
            "# HELP vuvedu_cluster_api_resource_objects Number of k8s resource objects in the "
            "cache.\n"
            "# TYPE vuvedu_cluster_api_resource_objects gauge\n"
            "vuvedu_cluster_api_resource_objects{server=\"https://prod.example.com\"} 120\n"
            "vuvedu_cluster_api_resource_objects{server=\"https://stale.example.com\"} 0\n"
            "# HELP vuvedu_cluster_api_resources Number of monitored kubernetes API resources.\n"
            "# TYPE vuvedu_cluster_api_resources gauge\n"
            "vuvedu_cluster_api_resources{server=\"https://prod.example.com\"} 40\n"
            "vuvedu_cluster_api_resources{server=\"https://stale.example.com\"} 0\n"
            "# HELP vuvedu_cluster_cache_age_seconds Cluster cache age in seconds.\n"
            "# TYPE vuvedu_cluster_cache_age_seconds gauge\n"
            "vuvedu_cluster_cache_age_seconds{server=\"https://prod.example.com\"} 90\n"
            "vuvedu_cluster_cache_age_seconds{server=\"https://stale.example.com\"} -1\n"
            "# HELP vuvedu_cluster_connection_status The k8s cluster current connection status.\n"
            "# TYPE vuvedu_cluster_connection_status gauge\n"
            "vuvedu_cluster_connection_status{server=\"https://prod.example.com\","
            "k8s_version=\"1.30\"} 1\n"
            "vuvedu_cluster_connection_status{server=\"https://stale.example.com\","
            "k8s_version=\"1.29\"} 0\n"
            "# HELP vuvedu_cluster_info Information about cluster.\n"
            "# TYPE vuvedu_cluster_info gauge\n"
            "vuvedu_cluster_info{server=\"https://prod.example.com\",k8s_version=\"1.30\","
            "name=\"prod\"} 1\n"
            "vuvedu_cluster_info{server=\"https://stale.example.com\",k8s_version=\"1.29\","
            "name=\"stale\"} 1\n"
            "# HELP vuvedu_cluster_labels Vorn Cluster labels converted to Prometheus labels\n"
            "# TYPE vuvedu_cluster_labels gauge\n"
            "vuvedu_cluster_labels{server=\"https://prod.example.com\",name=\"prod\","
            "label_env=\"prod\",label_topology_kubernetes_io_region=\"eu-1\"} 1\n");
}

TEST(MetricsServerTest, RecordingOperations) {
  fakes::Apps apps;
  auto server = NewMetricsServer({.apps = &apps});
  ASSERT_TRUE(server);
  MetricsServer& s = **server;
  // The vectors are the process's: each run records series of its own.
  static int runs = 0;
  // A fresh name for each run keeps the exact counts below valid when the test is repeated in one
  // process: the first run uses "rec1", the next "rec2".
  const std::string ns = fmt::format("rec{}", ++runs);
  const std::string rec = "https://" + ns, dest = "https://dest-" + ns;
  auto app = MakeApp(ns, "app");
  // The dry_run label is taken from the application's operation, so the sync and the request
  // recorded for this application must both say "true".
  app.operation = v1alpha1::Operation{.sync = v1alpha1::SyncOperation{.dry_run = true}};
  v1alpha1::OperationState state;
  // A running operation is not complete, so this first call must add nothing; only the call after
  // "Succeeded" counts, which gives the total of 1.
  state.phase = "Running";
  s.IncSync(app, dest, state);
  state.phase = "Succeeded";
  s.IncSync(app, dest, state);
  // 10.9 s and 12.1 s past a minute are 2 whole seconds apart.
  auto minute = std::chrono::system_clock::time_point(std::chrono::minutes(29000000));
  // Each time is cut to its whole second before subtracting: 12 - 10 = 2. Cutting the real
  // difference of 1.2 s would give 1 instead.
  state.started_at = minute + 10900ms;
  s.IncAppSyncDuration(app, dest, state);  // not finished: nothing
  state.finished_at = minute + 12100ms;
  s.IncAppSyncDuration(app, dest, state);
  s.IncKubernetesRequest(nullptr, rec, "200", "Get", "pods", "ns");
  s.IncKubernetesRequest(&app, rec, "404", "List", "pods", "ns");
  // Histogram buckets are cumulative, so 1.5 s is counted in the bucket with upper bound 2, which
  // is the line checked below.
  s.IncReconcile(app, dest, 1500ms);
  s.ObserveResourceEventsProcessingDuration(rec, 300ms, 42);
  // Reads the current value of the failed-request counter, or 0 while the series does not exist.
  // This series has no label a test could make its own, so only the difference between two
  // readings is meaningful. strtod stops at the newline after the number.
  auto redis_failures = [&] {
    const std::string text = Scrape(s, "vuvedu_redis_request_total");
    const std::string series = "initiator=\"vuvedu-application-controller\",failed=\"true\"} ";
    const size_t at = text.find(series);
    return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + series.size(), nullptr);
  };
  const double failures = redis_failures();
  s.IncRedisRequest(true);
  // Raising and lowering the gauge must leave a series that reads 0, not remove it.
  s.IncKubectlExecPending("apply");
  s.DecKubectlExecPending("apply");
  s.SetOrphanedResourcesMetric(app, 3);

  std::string text = Scrape(s, "vuvedu_");
  // Doubled braces are fmt's escape for a literal brace. Each line ends in a newline so that a
  // value of 1 cannot match the start of 10.
  for (std::string line : {
           fmt::format("vuvedu_app_sync_total{{namespace=\"{}\",name=\"app\",project=\"default\","
                       "dest_server=\"{}\",phase=\"Succeeded\",dry_run=\"true\"}} 1\n",
                       ns, dest),
           fmt::format("vuvedu_app_sync_duration_seconds_total{{namespace=\"{}\",name=\"app\","
                       "project=\"default\",dest_server=\"{}\"}} 2\n",
                       ns, dest),
           fmt::format("vuvedu_app_k8s_request_total{{namespace=\"\",name=\"\",project=\"\","
                       "server=\"{}\",response_code=\"200\",verb=\"Get\",resource_kind=\"pods\","
                       "resource_namespace=\"ns\",dry_run=\"false\"}} 1\n",
                       rec),
           fmt::format(
               "vuvedu_app_k8s_request_total{{namespace=\"{}\",name=\"app\",project=\"default\","
               "server=\"{}\",response_code=\"404\",verb=\"List\",resource_kind=\"pods\","
               "resource_namespace=\"ns\",dry_run=\"true\"}} 1\n",
               ns, rec),
           fmt::format("vuvedu_app_reconcile_bucket{{namespace=\"{}\",dest_server=\"{}\","
                       "le=\"2\"}} 1\n",
                       ns, dest),
           fmt::format("vuvedu_resource_events_processed_in_batch{{server=\"{}\"}} 42\n", rec),
           fmt::format("vuvedu_app_orphaned_resources_count{{namespace=\"{}\",name=\"app\","
                       "project=\"default\"}} 3\n",
                       ns),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // This looks at the whole process's series, so it would also fail if another test recorded a
  // sync in the phase "Running".
  EXPECT_EQ(text.find("phase=\"Running\""), std::string::npos);
  EXPECT_EQ(redis_failures() - failures, 1);
  EXPECT_NE(text.find("command=\"apply\"} 0\n"), std::string::npos);
}

TEST(MetricsServerTest, ExpirationClearsTheVectors) {
  fakes::Apps apps;
  auto server = NewMetricsServer({.apps = &apps});
  ASSERT_TRUE(server);
  MetricsServer& s = **server;
  EXPECT_FALSE(s.HasExpiration());
  // A refused schedule must leave no job behind; otherwise the valid call further down would fail
  // with "expiration is already set".
  auto refused = s.SetExpiration(-1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid schedule \"@every -1s\": the interval must be positive");
  EXPECT_FALSE(s.HasExpiration());

  s.IncClusterEventsCount("https://exp", "apps", "Deployment");
  // The Kubernetes client reports through a process-wide hook. Calling it directly records a
  // client request without a cluster, so the test can show that expiration clears those series as
  // well.
  auto kubectl_hook = kube::CurrentClientMetrics().request_result;
  ASSERT_TRUE(kubectl_hook);
  kubectl_hook("200", "GET", "exp:6443");
  // Taken before the job is scheduled, so the short interval cannot clear the series between
  // recording and checking.
  std::string before = Scrape(s, "vuvedu_");
  EXPECT_NE(before.find("vuvedu_cluster_events_total"), std::string::npos);
  EXPECT_NE(before.find("vuvedu_kubectl_requests_total"), std::string::npos);

  ASSERT_TRUE(s.SetExpiration(300ms));
  EXPECT_TRUE(s.HasExpiration());
  // The interval is valid here; it is refused only because a job exists. The first schedule stays
  // in force.
  auto again = s.SetExpiration(1h);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "expiration is already set");

  // The job runs on its own schedule, so the test polls every 50 ms for up to 10 seconds. The text
  // can become fully empty because this server has no applications and no cluster source, which
  // leaves the gauges nothing to report.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Scrape(s, "vuvedu_") != "" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Scrape(s, "vuvedu_"), "");
}

// Requests made through a wrapped configuration count for the application, with the server,
// status, verb, resource and namespace of each.
TEST(MetricsServerTest, TransportWrapperCountsKubernetesRequests) {
  fakes::Apps apps;
  auto server = NewMetricsServer({.apps = &apps});
  ASSERT_TRUE(server);
  fakekube::Server cluster;
  int earlier = 0;
  kube::RestConfig config = cluster.RestConfig();
  // Added before the wrapper, to prove that wrapping keeps existing reporters and does not replace
  // them.
  config.request_reporters.push_back([&](const kube::RequestReport&) { ++earlier; });
  auto app = MakeApp("wrap", "app");
  // The client must be made from the returned configuration. The server is declared before the
  // client, so it outlives it as the wrapper requires.
  config = AddMetricsTransportWrapper(server->get(), app, config);
  auto client = kube::DynamicClient::New(config);
  ASSERT_TRUE(client);
  context::Context ctx;
  auto cms = (*client)->Resource(kube::kConfigMaps).Namespace("default");
  ASSERT_TRUE(cms.List(ctx));
  // The lookup fails on purpose: a request answered with 404 has to be counted like one that
  // succeeds.
  EXPECT_FALSE(cms.Get(ctx, "missing"));
  EXPECT_EQ(earlier, 2);
  std::string text = Scrape(**server, "vuvedu_app_k8s_request_total");
  // The verb label is the Kubernetes one, so the two requests appear as "List" and "Get". The
  // application has no operation, hence dry_run "false".
  for (auto [code, verb] : {std::pair{"200", "List"}, std::pair{"404", "Get"}}) {
    std::string line = fmt::format(
        "vuvedu_app_k8s_request_total{{namespace=\"wrap\",name=\"app\",project=\"default\","
        "server=\"{}\",response_code=\"{}\",verb=\"{}\",resource_kind=\"configmaps\","
        "resource_namespace=\"default\",dry_run=\"false\"}} 1\n",
        cluster.URL(), code, verb);
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// A real scrape over HTTP, read by promtool and by the Python client's parser; the health check
// and the closed profiler beside it.
TEST(MetricsServerTest, ServesWhatRealParsersRead) {
  // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/metrics-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // Names a file that is never created, which keeps the profiler closed and makes its route answer
  // 401 below.
  testenv::ScopedEnv flag("VUVEDU_ENABLE_PROFILER_FILE_PATH", dir + "/profiler.enabled");
  AppFixture f;
  // The health check captures this by reference, so changing it later alters the answers of the
  // running server.
  bool healthy = true;
  std::ostringstream quiet;  // the lost application's warning, the failing health check
  log::SetOutput(&quiet);
  auto server =
      NewMetricsServer({.address = "127.0.0.1:0",
                        .apps = &f.apps,
                        .health_check = [&](const httpserver::Request&) -> errors::Status {
                          if (healthy) return {};
                          return errors::Fail("not ready");
                        },
                        .app_labels = {"team"},
                        .app_conditions = {"SyncError"},
                        .db = &f.clusters});
  ASSERT_TRUE(server);
  MetricsServer& s = **server;
  // Counters and histograms have no series until something is recorded. These two calls make sure
  // the scrape holds both kinds beside the gauges; "Failed" is a completed phase and therefore
  // counts.
  s.IncReconcile(*f.apps.items[0], "https://kubernetes.default.svc", 3s);
  s.IncSync(*f.apps.items[0], "https://kubernetes.default.svc",
            v1alpha1::OperationState{.phase = "Failed"});
  // The configured port is 0, so the real address is known only after Start has bound one; the
  // base URL has to be built afterwards.
  ASSERT_TRUE(s.Start());
  std::string base = "http://" + s.address();
  http::CurlTransport client;
  auto get = [&](std::string path) {
    http::Request req{.method = "GET", .url = base + path};
    auto res = client.RoundTrip(req);
    EXPECT_TRUE(res) << res.error().message();
    // A failed request yields an empty response, so the checks that follow fail normally and no
    // missing result is dereferenced.
    return res ? *res : http::Response{};
  };
  auto scrape = get("/metrics");
  log::SetOutput(&std::cerr);
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(http::HeaderGet(scrape.header, "Content-Type"), pm::kTextContentType);
  EXPECT_EQ(get("/healthz").body, "ok\n");
  healthy = false;
  // The failing check is logged, so the output goes to the quiet stream for this one request.
  log::SetOutput(&quiet);
  EXPECT_EQ(get("/healthz").status, 503);
  log::SetOutput(&std::cerr);
  EXPECT_EQ(get("/debug/pprof/").status, 401);
  // Closing the server and removing the directory come before the parser checks, because those may
  // skip the test and return early. The scraped body was copied out and needs neither.
  s.Close();
  std::filesystem::remove_all(dir);

  auto lint = promtext::PromtoolCheck(scrape.body);
  // When promtool is not available, the Python check below is skipped with it; the HTTP checks
  // above have already run and still count.
  if (!lint.available) GTEST_SKIP() << lint.output;
  EXPECT_TRUE(lint.ok) << lint.output << "\n" << scrape.body;

  auto parsed = promtext::PythonParse(scrape.body);
  if (!parsed.available) GTEST_SKIP() << parsed.output;
  ASSERT_TRUE(parsed.ok) << parsed.output;
  std::map<std::string, nlohmann::json> families;
  for (const auto& family : nlohmann::json::parse(parsed.output)) {
    families[family["name"]] = family;
  }
  ASSERT_TRUE(families.contains("vuvedu_app_info"));
  EXPECT_EQ(families["vuvedu_app_info"]["type"], "gauge");
  std::set<std::string> dest_namespaces;
  for (const auto& sample : families["vuvedu_app_info"]["samples"]) {
    dest_namespaces.insert(sample["labels"]["dest_namespace"].get<std::string>());
  }
  // The parser undoes the escaping, so getting the quote, backslash and newline back unchanged
  // shows the label was written correctly. The empty value belongs to the application that sets no
  // destination namespace.
  EXPECT_EQ(dest_namespaces, (std::set<std::string>{"", "default", "a\"b\\c\nd"}));
  // The parser groups the bucket, sum and count series under the histogram's base name.
  ASSERT_TRUE(families.contains("vuvedu_app_reconcile"));
  EXPECT_EQ(families["vuvedu_app_reconcile"]["type"], "histogram");
  // The Python client names counter families without "_total".
  ASSERT_TRUE(families.contains("vuvedu_app_sync"));
  // Other tests in the process may have recorded syncs with other phases, so it is enough that one
  // sample says "Failed".
  bool failed_sync = false;
  for (const auto& sample : families["vuvedu_app_sync"]["samples"]) {
    failed_sync |= sample["labels"]["phase"] == "Failed";
  }
  EXPECT_TRUE(failed_sync) << families["vuvedu_app_sync"].dump();
  EXPECT_TRUE(families.contains("vuvedu_app_condition"));
  EXPECT_TRUE(families.contains("vuvedu_app_labels"));
}

}  // namespace
}  // namespace vuvedu::controller::metrics
