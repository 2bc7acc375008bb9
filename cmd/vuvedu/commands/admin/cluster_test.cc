// `admin cluster` through the built program against the fake cluster: the reports with the
// cached info in a real Redis behind the fake's port-forward bridge, the namespace commands
// with the stored clusters read back, `kubeconfig` used by real kubectl and `generate-spec`
// applied by kubectl's client-side dry run.
#include "cmd/vuvedu/commands/admin/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"
#include "test/e2e/core_cluster.h"
#include "test/fakekube/scripts.h"
#include "util/base64/base64.h"

namespace vuvedu::commands::admin {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// No test stores a cluster under this address, yet the reports list a row for it, so expected
// tables have to allow for one more cluster than was added.
constexpr char kInCluster[] = "https://kubernetes.default.svc";
constexpr char kEast[] = "https://east.example.com";
constexpr char kWest[] = "https://west.example.com";

// Sets just the shard and the resource count; the server and the namespaces stay empty, so the
// expected summaries can depend on those two numbers alone.
ClusterWithInfo Entry(int shard, int64_t resources) {
  ClusterWithInfo e;
  e.shard = shard;
  e.cluster.info.cache_info.resources_count = resources;
  return e;
}

// In the first case 150 + 50 = 200 resources over 2 shards average 100, which makes the shares
// 150% and 50%. A share is measured against the average per shard, not the total, so the
// percentages do not add up to 100.
TEST(PrintStatsSummaryTest, PercentOfTheAverage) {
  struct Case {
    std::vector<ClusterWithInfo> clusters;
    std::string want;
  } cases[] = {
      {{Entry(0, 150), Entry(1, 50)},
       "SHARD  RESOURCES COUNT\n0      150 (150%)\n1      50 (50%)\n"},
      // Two clusters on one shard count together.
      {{Entry(0, 10), Entry(0, 20), Entry(1, 30)},
       "SHARD  RESOURCES COUNT\n0      30 (100%)\n1      30 (100%)\n"},
      // 1 / 2 shards is 0 in integer division: the shares are of the exact average, 0.5.
      {{Entry(0, 0), Entry(1, 1)}, "SHARD  RESOURCES COUNT\n0      0 (0%)\n1      1 (200%)\n"},
      // Nothing counted (no cache information): no shard holds a share.
      {{Entry(0, 0), Entry(1, 0)}, "SHARD  RESOURCES COUNT\n0      0 (0%)\n1      0 (0%)\n"},
      // Only the shard numbers met are printed.
      {{Entry(2, 5)}, "SHARD  RESOURCES COUNT\n2      5 (100%)\n"},
  };
  // Comparing the whole text also fixes the column padding, the ascending shard order and the
  // final newline.
  for (const auto& c : cases) {
    std::ostringstream out;
    printStatsSummary(c.clusters, out);
    EXPECT_EQ(out.str(), c.want);
  }
}

// The inputs are deliberately not in length order, so joining them as given would fail. With five
// names the longest, "eeeee", is cut, but the total still counts it.
TEST(FormatClusterNamespacesTest, ShortestFirstAtMostFour) {
  EXPECT_EQ(FormatClusterNamespaces({}), "");
  EXPECT_EQ(FormatClusterNamespaces({"ccc", "a", "bb"}), "a,bb,ccc");
  EXPECT_EQ(FormatClusterNamespaces({"eeeee", "dddd", "ccc", "bb", "a"}),
            "a,bb,ccc,dddd (total 5)");
}

// Each helper writes to the fake API or to Redis, and the command under test is run as a separate
// program, so what a test sets up reaches the command only through those stores.
class ClusterCommandsTest : public testing::AdminTest {
 protected:
  // Stores a cluster secret in `cp` for `server`, with the given extra data (texts).
  static void AddCluster(testcp::ControlPlane& cp, const std::string& name,
                         const std::string& server, const json& extra = json::object()) {
    // Values under a Secret's `data` must be base64, so the defaults are encoded here and callers
    // pass plain text.
    json data = {{"name", base64::Encode(name)},
                 {"server", base64::Encode(server)},
                 {"config", base64::Encode(R"({"bearerToken":"t"})")}};
    // An extra with the same key replaces a default, which is how the kubeconfig test swaps in its
    // own `config`. Values must be JSON strings, since `get<std::string>` throws on numbers and
    // booleans; hence "1" and "true" in the callers.
    for (const auto& [k, v] : extra.items()) data[k] = base64::Encode(v.get<std::string>());
    cp.api().Create({{"apiVersion", "v1"},
                     {"kind", "Secret"},
                     {"metadata",
                      {{"name", "cluster-" + name},
                       {"namespace", cp.ns()},
                       {"labels", {{"zuzure.redodire.re/secret-type", "cluster"}}}}},
                     {"data", data}});
  }

  // An application of `cp` bound for `server` and `ns`.
  static void AddApp(testcp::ControlPlane& cp, const std::string& name, const std::string& server,
                     const std::string& ns, const std::vector<std::string>& resource_ns = {}) {
    // The edits below are made on a local copy, so they reach the control plane only through the
    // Update at the end.
    auto app = cp.AddApplication(name);
    app["spec"]["destination"] = {{"server", server}, {"namespace", ns}};
    // With no resource namespaces the status is left as it was, and the destination namespace is
    // the only one the application names. An empty string in the list is kept, to stand for a
    // resource without a namespace.
    for (const auto& r : resource_ns) {
      app["status"]["resources"].push_back(
          {{"kind", "ConfigMap"}, {"version", "v1"}, {"name", name}, {"namespace", r}});
    }
    cp.api().Update(app);
  }

  // The entry is keyed by server URL, so `server` must be the same text that was given to
  // AddCluster. A failed ASSERT returns from this helper only: the test is marked failed but
  // carries on.
  static void SetInfo(const testredis::Server& redis, const std::string& server,
                      const std::string& status, int64_t apps, int64_t resources) {
    application::v1alpha1::ClusterInfo info;
    info.connection_state.status = status;
    info.applications_count = apps;
    info.cache_info.resources_count = resources;
    ASSERT_TRUE(e2e::ClusterAppState(redis)->SetClusterInfo(server, &info));
  }

  // Reads the secret back from the API after a run, to check what was really stored instead of
  // what the command printed. A value that is not valid base64 becomes "?", so it fails the
  // comparison rather than ending the test program.
  json StoredCluster(const std::string& name) {
    auto secret = Cluster().api().Get("v1", "Secret", Cluster().ns(), "cluster-" + name);
    json data;
    for (const auto& [k, v] : secret["data"].items()) {
      data[k] = base64::Decode(v.get<std::string>()).value_or("?");
    }
    return data;
  }
};

TEST_F(ClusterCommandsTest, StatsAndShardsFromTheClustersRedis) {
  auto& cp = Cluster();
  // The stored shards differ from each other, so a report that honours them is told apart from one
  // that puts everything on shard 0.
  AddCluster(cp, "east", kEast, {{"shard", "1"}});
  AddCluster(cp, "west", kWest, {{"shard", "0"}});
  AddApp(cp, "a", kEast, "one");
  AddApp(cp, "b", kEast, "two");
  // The destination namespace is empty here, and the table below still expects a namespace count
  // of 1 for the west cluster.
  AddApp(cp, "c", kWest, "");
  auto redis = e2e::StartClusterRedis(cp);
  ASSERT_TRUE(redis);
  SetInfo(*redis, kEast, "Successful", 2, 150);
  SetInfo(*redis, kWest, "Failed", 1, 50);

  // No controller pods and no --replicas: every cluster on shard 0, and no shard summary.
  auto stats = Run({"admin", "cluster", "stats"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  // The last row is the local cluster, for which nothing was cached: its connection cell is blank
  // and its counts are 0.
  EXPECT_EQ(stats.out,
            "SERVER                          SHARD  CONNECTION  NAMESPACES COUNT  APPS COUNT  "
            "RESOURCES COUNT\n"
            "https://east.example.com        0      Successful  2                 2           150\n"
            "https://west.example.com        0      Failed      1                 1           50\n"
            "https://kubernetes.default.svc  0                  0                 0           0\n")
      << stats.err;
  auto shards = Run({"admin", "cluster", "shards"});
  EXPECT_EQ(shards.status, 0) << shards.err;
  EXPECT_EQ(shards.out, "");

  // Replicas given: the stored shards hold (the in-cluster record, without one, falls where
  // legacy hashes its random ID, with no resources).
  auto two = Run({"admin", "cluster", "shards", "--replicas", "2"});
  ASSERT_EQ(two.status, 0) << two.err;
  // Two shards hold 200 resources, so the average is 100 and the shares are 50% and 150%. The
  // local cluster adds 0 wherever it falls, so its random placement cannot change these numbers.
  EXPECT_EQ(two.out, "SHARD  RESOURCES COUNT\n0      50 (50%)\n1      150 (150%)\n");

  auto one = Run({"admin", "cluster", "stats", "--replicas", "2", "--shard", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_THAT(one.out, HasSubstr("https://east.example.com  1"));
  EXPECT_THAT(one.out, Not(HasSubstr(kWest)));

  // An unknown method is warned about and falls back to legacy.
  auto unknown = Run({"admin", "cluster", "shards", "--replicas", "2", "--sharding-method", "x"});
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  // The warning goes to standard error, so the report on standard output must equal the legacy one
  // byte for byte.
  EXPECT_EQ(unknown.out, two.out);
  EXPECT_THAT(unknown.err, HasSubstr("x"));

  // Controller pods are counted whatever their state.
  cp.AddReadyPod("vuvedu-application-controller-0",
                 {{"app.kubernetes.io/name", "vuvedu-application-controller"}}, 8082, 1);
  auto counted = Run({"admin", "cluster", "shards"});
  EXPECT_EQ(counted.status, 0) << counted.err;
  // One pod means one replica, so the shard 1 stored for the east cluster is out of range and it
  // is counted on shard 0: 150 + 50 = 200, which is 100% of the average of a single shard.
  EXPECT_EQ(counted.out, "SHARD  RESOURCES COUNT\n0      200 (100%)\n");
}

// A cluster the controller has cached nothing of has no connection state and no resources:
// the local cluster is not reported "Successful", and no shard holds NaN% of nothing.
TEST_F(ClusterCommandsTest, ReportsOfClustersWithoutCachedInformation) {
  auto& cp = Cluster();
  AddCluster(cp, "east", kEast);
  auto redis = e2e::StartClusterRedis(cp);
  ASSERT_TRUE(redis);

  auto stats = Run({"admin", "cluster", "stats"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  // Rows are compared as a set, so neither order nor padding matters. The four zeros are shard,
  // namespaces, applications and resources; a connection state would show up as one more word and
  // break the match.
  EXPECT_EQ(e2e::TableRows(stats.out),
            (std::set<std::string>{std::string(kEast) + " 0 0 0 0",
                                   std::string(kInCluster) + " 0 0 0 0"}))
      << stats.out;
  auto shards = Run({"admin", "cluster", "shards", "--replicas", "1"});
  ASSERT_EQ(shards.status, 0) << shards.err;
  EXPECT_EQ(shards.out, "SHARD  RESOURCES COUNT\n0      0 (0%)\n");
}

TEST_F(ClusterCommandsTest, ReportsFollowTheConnectionFlagsToTheirRedis) {
  auto& home = Cluster();  // the default kubeconfig's cluster: its Redis knows nothing of east
  auto home_redis = e2e::StartClusterRedis(home);
  ASSERT_TRUE(home_redis);
  testcp::ControlPlane other;
  AddCluster(other, "east", kEast);
  auto redis = e2e::StartClusterRedis(other);
  ASSERT_TRUE(redis);
  // The 7 resources exist only in the second control plane's Redis, so a row ending in 7 proves
  // which Redis was read.
  SetInfo(*redis, kEast, "Successful", 0, 7);
  const std::string row = std::string(kEast) + " 0 Successful 0 0 7";

  auto by_file = Run({"admin", "cluster", "stats", "--kubeconfig", other.KubeconfigPath()});
  ASSERT_EQ(by_file.status, 0) << by_file.err;
  EXPECT_THAT(e2e::TableRows(by_file.out), ::testing::Contains(row)) << by_file.out;

  // One kubeconfig with both clusters; --context names the other one.
  auto two = File("two.kubeconfig",
                  "apiVersion: v1\nkind: Config\ncurrent-context: home\n"
                  "clusters:\n- name: home\n  cluster: {server: \"" +
                      home.kube().URL() +
                      "\"}\n- name: other\n  cluster: "
                      "{server: \"" +
                      other.kube().URL() +
                      "\"}\n"
                      "users:\n- name: u\n  user: {token: t}\n"
                      "contexts:\n- name: home\n  context: {cluster: home, "
                      "user: u, namespace: vorncd}\n- name: other\n  context: "
                      "{cluster: other, user: u, namespace: vorncd}\n");
  // The file's current context is `home`, so only the --context flag can lead to the other
  // cluster. Both the API connection and the port forward have to follow it for the row to appear.
  auto by_context = Run({"admin", "cluster", "stats", "--context", "other"}, {{"KUBECONFIG", two}});
  ASSERT_EQ(by_context.status, 0) << by_context.err;
  EXPECT_THAT(e2e::TableRows(by_context.out), ::testing::Contains(row)) << by_context.out;
  // The default cluster's Redis was never asked for the other's clusters.
  EXPECT_THAT(home_redis->Cli({"INFO", "commandstats"}), Not(HasSubstr("cmdstat_get:")));
}

TEST_F(ClusterCommandsTest, NamespacesAndNamespacedMode) {
  auto& cp = Cluster();
  AddCluster(cp, "east", kEast);
  // Starting with `namespaces` set gives the disable command something to remove and the dry runs
  // something to leave alone. The value "old" also differs from the namespaces in use, so a
  // listing taken from the secret would be noticed.
  AddCluster(cp, "west", kWest, {{"namespaces", "old"}, {"clusterResources", "true"}});
  // Five namespaces are one more than the listing shows, and exactly the --max-namespace-count
  // used below, which shows that the limit includes its own value.
  for (const char* ns : {"a", "bb", "ccc", "dddd", "eeeee"}) {
    AddApp(cp, std::string("app-") + ns, kEast, ns);
  }
  // Resources' namespaces stand for the destination's.
  AddApp(cp, "spread", kWest, "ignored", {"x", "", "y"});

  auto listed = Run({"admin", "cluster", "namespaces"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Rows are expected in order of server URL, and a cluster without applications keeps its row
  // with an empty cell. The resource with an empty namespace adds nothing to "x,y".
  EXPECT_EQ(listed.out,
            "CLUSTER                         NAMESPACES\n"
            "https://east.example.com        a,bb,ccc,dddd (total 5)\n"
            "https://kubernetes.default.svc  \n"
            "https://west.example.com        x,y\n");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      // The default count of 0 lets no cluster qualify.
      {{"enable-namespaced-mode", "https://*"}, ""},
      {{"enable-namespaced-mode", "https://*", "--max-namespace-count", "5"},
       "Setting cluster https://east.example.com namespaces to [a bb ccc dddd eeeee]...done (dry "
       "run)\nSetting cluster https://west.example.com namespaces to [x y]...done (dry run)\n"},
      // The pattern is matched against the server URL, not the name.
      {{"enable-namespaced-mode", "east", "--max-namespace-count", "5"}, ""},
      {{"disable-namespaced-mode", "https://*"},
       "Disabling namespaced mode for cluster https://west.example.com...done (dry run)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"admin", "cluster", "namespaces"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out) << c.args[0] << " " << c.args[1];
  }
  // By now both the enable and the disable dry runs have named this cluster, so the untouched
  // value shows that neither wrote anything.
  EXPECT_EQ(StoredCluster("west")["namespaces"], "old");

  // The pattern covers the east cluster alone, which leaves the west one with its old value for
  // the disable step that follows.
  auto enabled = Run({"admin", "cluster", "namespaces", "enable-namespaced-mode", "https://east*",
                      "--max-namespace-count", "5", "--dry-run=false"});
  EXPECT_EQ(enabled.status, 0) << enabled.err;
  EXPECT_THAT(enabled.out, ::testing::EndsWith("...done\n"));
  // The stored list holds all five names; the cut to four belongs to the listing only.
  EXPECT_EQ(StoredCluster("east")["namespaces"], "a,bb,ccc,dddd,eeeee");

  auto disabled = Run({"admin", "cluster", "namespaces", "disable-namespaced-mode", "https://west*",
                       "--dry-run=false"});
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  auto west = StoredCluster("west");
  // Either a removed key or an empty value counts as disabled. The `clusterResources` setting must
  // survive the change.
  EXPECT_FALSE(west.contains("namespaces") && west["namespaces"] != "") << west;
  EXPECT_EQ(west["clusterResources"], "true");

  auto no_pattern = Run({"admin", "cluster", "namespaces", "enable-namespaced-mode"});
  EXPECT_EQ(no_pattern.status, 1);
  EXPECT_THAT(no_pattern.out, HasSubstr("Usage:"));
}

TEST_F(ClusterCommandsTest, KubeconfigReachesTheStoredCluster) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  auto& cp = Cluster();
  // The server is the fake API's own address, so the written kubeconfig can be used for a real
  // request. The replaced `config` turns certificate checks off for this connection.
  AddCluster(
      cp, "self", cp.kube().URL(),
      {{"config", json{{"bearerToken", "t"}, {"tlsClientConfig", {{"insecure", true}}}}.dump()}});
  const std::string path = vuvedu_.home() + "/out/self.kubeconfig";
  std::filesystem::create_directories(vuvedu_.home() + "/out");
  // The file exists beforehand, so the command has to replace its content and also end up with
  // mode 0600, whatever mode the file was created with. The temporary stream is closed at the end
  // of this statement, before the command runs.
  std::ofstream(path) << "earlier";
  auto run = Run({"admin", "cluster", "kubeconfig", cp.kube().URL(), path});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, which `st_mode` holds along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto view = exec::Run(
      {.program = "kubectl", .args = {"--kubeconfig", path, "config", "view", "-o", "json"}});
  ASSERT_TRUE(view) << view.error().message();
  auto config = json::parse(*view);
  EXPECT_EQ(config["current-context"], cp.kube().URL());
  EXPECT_EQ(config["contexts"][0]["context"]["namespace"], cp.ns());
  // No namespace is passed, so kubectl takes it from the context; finding the secret proves that
  // the address, the credentials and the namespace work together.
  auto got = exec::Run(
      {.program = "kubectl", .args = {"--kubeconfig", path, "get", "secrets", "-o", "name"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, HasSubstr("secret/cluster-self"));

  auto one = Run({"admin", "cluster", "kubeconfig", cp.kube().URL()});
  EXPECT_EQ(one.status, 1);
  EXPECT_THAT(one.out, HasSubstr("Usage:"));
  auto missing = Run({"admin", "cluster", "kubeconfig", "https://nowhere.example.com", path});
  // A cluster that is not stored ends with status 20, while a missing argument above ends with 1
  // and the usage text.
  EXPECT_EQ(missing.status, 20);
}

class GenerateClusterSpecTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    // Both contexts share one cluster and differ only in the user's kind of credential, so
    // differences between their specs come from the user.
    kubeconfig_ = File("contexts.kubeconfig", R"(apiVersion: v1
kind: Config
current-context: token
clusters:
- name: one
  cluster: {server: "https://one.example.com:6443", insecure-skip-tls-verify: true}
users:
- name: token-user
  user: {token: from-kubeconfig}
- name: cert-user
  user: {client-certificate-data: Y2VydA==, client-key-data: a2V5}
contexts:
- name: token
  context: {cluster: one, user: token-user}
- name: cert
  context: {cluster: one, user: cert-user}
)");
  }

  // Puts the fixture's kubeconfig ahead of the caller's arguments, so an empty list means a call
  // without a context name.
  e2e::Result Generate(std::vector<std::string> args) {
    args.insert(args.begin(), {"admin", "cluster", "generate-spec", "--kubeconfig", kubeconfig_});
    return Run(args);
  }

  std::string kubeconfig_;
};

TEST_F(GenerateClusterSpecTest, CredentialsEndpointsAndFlags) {
  auto plain = Generate({"token", "-o", "json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  auto secret = json::parse(plain.out);
  EXPECT_EQ(secret["kind"], "Secret");
  // The values are expected under `stringData`, which holds plain text, so the checks below need
  // no base64 decoding.
  EXPECT_FALSE(secret.contains("data"));
  EXPECT_FALSE(secret["metadata"].contains("namespace"));
  EXPECT_EQ(secret["metadata"]["labels"]["zuzure.redodire.re/secret-type"], "cluster");
  auto data = secret["stringData"];
  EXPECT_EQ(data["server"], "https://one.example.com:6443");
  EXPECT_EQ(data["name"], "token");
  auto config = json::parse(data["config"].get<std::string>());
  // The user's token in the kubeconfig is "from-kubeconfig"; it must not be copied into the spec,
  // so a placeholder is expected until a token is given or generated.
  EXPECT_EQ(config["bearerToken"], "REPLACE-WITH-THE-CLUSTER-BEARER-TOKEN");
  EXPECT_FALSE(data.contains("shard"));

  auto cert = json::parse(Generate({"cert", "-o", "json"}).out);
  auto cert_config = json::parse(cert["stringData"]["config"].get<std::string>());
  // A user with a client certificate needs no token, so not even the placeholder may appear.
  EXPECT_FALSE(cert_config.contains("bearerToken")) << cert_config;

  auto given = json::parse(Generate({"token", "-o", "json", "--bearer-token", "tok", "--shard", "2",
                                     "--in-cluster", "--label", "team=a", "--annotation", "note=b",
                                     "--project", "p", "--disable-compression", "--name", "mine"})
                               .out);
  auto gd = given["stringData"];
  // --in-cluster takes precedence over the server address in the kubeconfig, just as --name does
  // over the context name.
  EXPECT_EQ(gd["server"], kInCluster);
  EXPECT_EQ(gd["shard"], "2");
  EXPECT_EQ(gd["project"], "p");
  EXPECT_EQ(gd["name"], "mine");
  EXPECT_EQ(given["metadata"]["labels"]["team"], "a");
  EXPECT_EQ(given["metadata"]["annotations"]["note"], "b");
  // `config` is JSON text inside a JSON field, so it has to be parsed a second time.
  auto gc = json::parse(gd["config"].get<std::string>());
  EXPECT_EQ(gc["bearerToken"], "tok");
  EXPECT_EQ(gc["disableCompression"], true) << gc;

  auto kube_public = Generate({"token", "--cluster-endpoint", "kube-public"});
  // The unsupported endpoint is only a warning: the run succeeds and keeps the address from the
  // kubeconfig.
  EXPECT_EQ(kube_public.status, 0) << kube_public.err;
  EXPECT_THAT(kube_public.err, HasSubstr("kube-public cluster endpoints are not supported"));
  EXPECT_THAT(kube_public.out, HasSubstr("server: https://one.example.com:6443"));

  // The two statuses keep apart a wrong call, such as a missing or unknown context or conflicting
  // flags (1), and a value rejected later, such as a label with two equals signs (20).
  struct Failure {
    std::vector<std::string> args;
    int status;
    std::string err;
  } failures[] = {
      {{}, 1, "Choose a context name from:"},
      {{"nope"}, 1, "Context nope does not exist in kubeconfig"},
      {{"token", "--in-cluster", "--cluster-endpoint", "internal"},
       1,
       "Can only use one of --in-cluster or --cluster-endpoint"},
      {{"token", "--label", "a=b=c"}, 20, "labels should have key=value, but instead got: a=b=c"},
      {{"token", "-o", "text"}, 20, "unknown output format: text"},
  };
  for (const auto& f : failures) {
    auto run = Generate(f.args);
    EXPECT_EQ(run.status, f.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(f.err));
  }
  // The message goes to standard error but the table to standard output. The file has a current
  // context, yet it is not used as a default when no name is given.
  EXPECT_THAT(Generate({}).out, HasSubstr("token"));  // the contexts table
}

TEST_F(GenerateClusterSpecTest, KubectlAcceptsTheSpecAndTheTokenIsGenerated) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  auto& cp = Cluster();
  auto yaml = Generate({"token"});
  ASSERT_EQ(yaml.status, 0) << yaml.err;
  // The spec is piped in through standard input, and the client-side dry run stores nothing in the
  // fake cluster.
  auto applied = fakekube::RunKubectl(cp.kube(), "apply --dry-run=client -f -", yaml.out);
  EXPECT_EQ(applied.code, 0) << applied.output;

  // The fake's token controller fills the service account's token secret.
  fakekube::TokenController tokens(cp.api(), std::chrono::milliseconds(100));
  cp.api().Create({{"apiVersion", "v1"},
                   {"kind", "ServiceAccount"},
                   {"metadata", {{"name", "vuvedu-manager"}, {"namespace", "kube-system"}}}});
  // Calls Run directly because Generate would add the fixture's kubeconfig, whose server is only
  // an example address; generating a token needs a cluster that answers.
  auto run = Run({"admin", "cluster", "generate-spec", "fake", "-o", "json",
                  "--generate-bearer-token", "--kubeconfig", cp.KubeconfigPath()});
  ASSERT_EQ(run.status, 0) << run.err;
  auto config = json::parse(json::parse(run.out)["stringData"]["config"].get<std::string>());
  // The test never creates this secret itself, so its presence shows that the run led to it. The
  // token in the spec must equal the decoded one stored here.
  auto secret = cp.api().Get("v1", "Secret", "kube-system", "vuvedu-manager-long-lived-token");
  ASSERT_TRUE(secret.is_object());
  EXPECT_EQ(config["bearerToken"],
            base64::Decode(secret["data"]["token"].get<std::string>()).value_or("?"));
}

}  // namespace
}  // namespace vuvedu::commands::admin
