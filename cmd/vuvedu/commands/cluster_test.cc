// The cluster commands, run as a child process against a loopback API server that keeps the
// registered clusters, and a fake Kubernetes cluster reached through the user's kubeconfig.
#include "cmd/vuvedu/commands/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "pkg/apiclient/cluster/cluster.h"
#include "pkg/apiclient/settings/settings.h"
#include "platform/kube/dynamic.h"
#include "test/e2e/program.h"
#include "test/fakekube/scripts.h"
#include "test/fakekube/server.h"
#include "test/grpcharness/harness.h"
#include "util/base64/base64.h"
#include "util/clusterauth/clusterauth.h"

namespace vuvedu::commands {
namespace {

namespace clustersvc = ::vuvedu::apiclient::cluster;
namespace settingssvc = ::vuvedu::apiclient::settings;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using v1alpha1::Cluster;
using namespace std::chrono_literals;

// Runs the real program as a child process and checks its exit status, its output and what it left
// behind on two fakes. SetUp registers handlers that keep clusters in `clusters_` and log
// requests, starts that service, then writes a kubeconfig leading to the fake Kubernetes cluster.
// A test calls Run, which adds the service's address, and then looks at the record through Stored
// and at the cluster through Object, Writes or the object counts. The handlers and the test body
// share the maps and logs, so both sides take `mu_`.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
    program_ = std::make_unique<e2e::Program>();
    auto& r = harness_.registry();
    r.Unary(clustersvc::kCreate,
            [this](grpc::ServerCall&,
                   const clustersvc::ClusterCreateRequest& q) -> errors::Result<Cluster> {
              std::lock_guard lock(mu_);
              creates_.push_back(q);
              auto it = clusters_.find(q.cluster->server);
              // Registering an identical cluster again succeeds; a different spec for the same
              // server needs `upsert`. The error text matters, as `cluster add` looks for
              // "existing cluster spec is different" before it prints its Stavel hint.
              if (it != clusters_.end() && !it->second.Equals(*q.cluster) && !q.upsert) {
                return std::unexpected(errors::Error(
                    errors::Code::kInvalidArgument,
                    "existing cluster spec is different; use upsert flag to force update"));
              }
              clusters_[q.cluster->server] = *q.cluster;
              return *q.cluster;
            });
    r.Unary(
        clustersvc::kGet,
        [this](grpc::ServerCall&, const clustersvc::ClusterQuery& q) -> errors::Result<Cluster> {
          std::lock_guard lock(mu_);
          auto found = Find(q);
          if (!found) return std::unexpected(errors::Error(errors::Code::kNotFound, "not found"));
          return *found;
        });
    r.Unary(clustersvc::kList,
            [this](grpc::ServerCall&,
                   const clustersvc::ClusterQuery&) -> errors::Result<v1alpha1::ClusterList> {
              std::lock_guard lock(mu_);
              v1alpha1::ClusterList list;
              // The map is keyed by server, so the list comes out sorted by URL. The expected
              // `list` outputs depend on that order.
              for (const auto& [server, c] : clusters_) list.items.push_back(c);
              return list;
            });
    r.Unary(
        clustersvc::kDelete,
        [this](grpc::ServerCall& call,
               const clustersvc::ClusterQuery& q) -> errors::Result<clustersvc::ClusterResponse> {
          std::lock_guard lock(mu_);
          // Deleting an unknown cluster is answered with success, not with NotFound.
          if (auto found = Find(q)) clusters_.erase(found->server);
          return clustersvc::ClusterResponse{};
        });
    r.Unary(clustersvc::kUpdate,
            [this](grpc::ServerCall&,
                   const clustersvc::ClusterUpdateRequest& q) -> errors::Result<Cluster> {
              std::lock_guard lock(mu_);
              // Logged before the refusal below, so a denied update counts in `updates_` too.
              updates_.push_back(q);
              // A reserved id that lets a test provoke a permission error.
              if (q.id->value == "forbidden") {
                return std::unexpected(errors::Error(errors::Code::kPermissionDenied, "denied"));
              }
              // The answer echoes the request and `clusters_` stays as it was; tests of `set` must
              // look at `updates_`, not at Stored.
              return *q.cluster;
            });
    // The server side of a rotation, as the cluster service does it.
    r.Unary(
        clustersvc::kRotateAuth,
        [this](grpc::ServerCall& call,
               const clustersvc::ClusterQuery& q) -> errors::Result<clustersvc::ClusterResponse> {
          std::lock_guard lock(mu_);
          auto found = Find(q);
          if (!found) return std::unexpected(errors::Error(errors::Code::kNotFound, "none"));
          // The stored token itself tells which service account and secret to rotate, so a cluster
          // registered without such a token fails here.
          auto claims = clusterauth::ParseServiceAccountToken(found->config.bearer_token);
          if (!claims) return std::unexpected(claims.error());
          auto secret = clusterauth::GenerateNewClusterManagerSecret(call.context(),
                                                                     *kube_.Client(), *claims);
          if (!secret) return std::unexpected(secret.error());
          // `found` is a copy, so the new token has to be written through the map. Secret data is
          // base64, while the record holds the plain token.
          clusters_[found->server].config.bearer_token =
              *base64::Decode((*secret)["data"]["token"].get<std::string>());
          // Runs last: the new secret exists and its token is recorded before the account's old
          // secrets are dealt with.
          auto st = clusterauth::RotateServiceAccountSecrets(call.context(), *kube_.Client(),
                                                             *claims, *secret);
          if (!st) return std::unexpected(st.error());
          return clustersvc::ClusterResponse{};
        });
    r.Unary(settingssvc::kGet,
            [](grpc::ServerCall&,
               const settingssvc::SettingsQuery&) -> errors::Result<settingssvc::Settings> {
              settingssvc::Settings s;
              // The Stavel tests expect the account in this namespace and its name as the prefix
              // of the role bindings.
              s.controller_namespace = "svc";
              return s;
            });
    ASSERT_TRUE(harness_.Start());
    // The user's kubeconfig: the fake cluster under the contexts "prod" and "stray".
    auto config = kube::ParseKubeConfig(kube_.KubeconfigText());
    ASSERT_TRUE(config);
    // "prod" is a copy of the context "fake", so both reach the same server. `cluster add prod`
    // registers the cluster under the context's name.
    config->contexts["prod"] = config->contexts.at("fake");
    config->current_context = "prod";
    // RunOnTerminal builds this same path from the home directory; the two must stay in step.
    kubeconfig_ = program_->home() + "/.kube/config";
    ASSERT_TRUE(kube::WriteKubeConfigFile(*config, kubeconfig_));
    program_->Setenv("KUBECONFIG", kubeconfig_);
  }

  // The caller must hold `mu_`, which is not recursive. Empty query fields are skipped, as
  // otherwise an empty name would match a cluster without one; a query with both fields empty
  // finds nothing. The result is a copy.
  std::optional<Cluster> Find(const clustersvc::ClusterQuery& q) {
    for (const auto& [server, c] : clusters_) {
      if ((!q.server.empty() && server == q.server) || (!q.name.empty() && c.name == q.name)) {
        return c;
      }
    }
    return std::nullopt;
  }

  // `input` becomes the child's standard input; left empty, a question gets no answer. The
  // connection flags go at the end, after the test's own arguments.
  e2e::Result Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"--server", harness_.address(), "--plaintext"});
    return program_->Run(args, {}, input);
  }

  // Tests check a missing object with is_object() on the result. Cluster-wide kinds are asked for
  // with an empty `ns`.
  json Object(const std::string& api_version, const std::string& kind, const std::string& ns,
              const std::string& name) {
    return kube_.api().Get(api_version, kind, ns, name);
  }

  // The requests the fake cluster got that change something.
  std::vector<std::string> Writes() {
    std::vector<std::string> writes;
    for (const auto& line : kube_.api().RequestLog()) {
      // Filtering by verb means access reviews count as changes too, since they are created by a
      // request. The log is cumulative, so tests compare sizes before and after.
      if (!line.starts_with("GET ") && !line.starts_with("WATCH ")) writes.push_back(line);
    }
    return writes;
  }

  // Takes the lock itself, so it must not be called while `mu_` is held. An unknown server makes
  // at() throw, which fails the test.
  Cluster Stored(const std::string& server) {
    std::lock_guard lock(mu_);
    return clusters_.at(server);
  }

  // Puts a record in place without the program, so nothing is installed on the fake cluster.
  void Register(const Cluster& c) {
    std::lock_guard lock(mu_);
    clusters_[c.server] = c;
  }

  fakekube::Server kube_;
  // Built from `kube_`'s API, so it must stay declared after `kube_`; members are destroyed in
  // reverse order, which ends it first.
  fakekube::TokenController tokens_{kube_.api(), 0ms};
  grpcharness::Harness harness_;
  // Null until SetUp builds it, after the binary directory is in the environment.
  std::unique_ptr<e2e::Program> program_;
  std::string kubeconfig_;
  // Guards `clusters_`, `creates_` and `updates_`.
  std::mutex mu_;
  std::map<std::string, Cluster> clusters_;
  std::vector<clustersvc::ClusterCreateRequest> creates_;
  std::vector<clustersvc::ClusterUpdateRequest> updates_;
};

// The first run creates account, role and binding; the second finds them and must neither
// duplicate them nor issue a new token.
TEST_F(ClusterTest, AddInstallsTheManagerAccountAndAgainConverges) {
  auto first = Run({"cluster", "add", "prod"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("guest cluster\n"));
  EXPECT_THAT(first.out, HasSubstr("Cluster '" + kube_.URL() + "' added\n"));
  EXPECT_THAT(first.out, Not(HasSubstr("WARNING")));  // standard output is not a terminal
  EXPECT_TRUE(Object("v1", "ServiceAccount", "kube-system", "vuvedu-manager").is_object());
  auto role = Object("rbac.authorization.k8s.io/v1", "ClusterRole", "", "vuvedu-manager-role");
  EXPECT_EQ(role["rules"].size(), 2u);
  auto binding = Object("rbac.authorization.k8s.io/v1", "ClusterRoleBinding", "",
                        "vuvedu-manager-role-binding");
  EXPECT_EQ(binding["subjects"][0]["namespace"], "kube-system");
  Cluster stored = Stored(kube_.URL());
  EXPECT_EQ(stored.name, "prod");
  EXPECT_FALSE(stored.config.bearer_token.empty());
  // Without `--shard` the field stays unset, which the second run tells apart from an explicit 0.
  EXPECT_FALSE(stored.shard.has_value());

  // The new shard makes the spec differ from the stored one, so without `--upsert` the service
  // would refuse it.
  auto again = Run({"cluster", "add", "prod", "--upsert", "--shard", "0"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("already exists in namespace"));
  EXPECT_THAT(again.err, HasSubstr("Using existing bearer token secret"));
  // The log lines on standard error escape their quotes, hence the doubled escaping in the
  // expected text.
  EXPECT_THAT(again.err, HasSubstr("ClusterRole \\\"vuvedu-manager-role\\\" updated"));
  // The existing secret is reused, so the token must be the same as after the first run.
  EXPECT_EQ(Stored(kube_.URL()).config.bearer_token, stored.config.bearer_token);
  EXPECT_EQ(Stored(kube_.URL()).shard, std::optional<int64_t>(0));
  EXPECT_EQ(kube_.api().Count("secrets"), 1u);
  EXPECT_EQ(kube_.api().Count("clusterrolebindings.rbac.authorization.k8s.io"), 1u);
}

// How the credential is chosen: only the manager-account branch writes to the cluster.
TEST_F(ClusterTest, CredentialBranches) {
  struct Case {
    std::vector<std::string> flags;
    // The three flags say which credential the stored record must carry; each case sets exactly
    // one, so a leftover of the previous case would show.
    bool token;
    bool aws;
    bool exec;
    size_t writes;  // requests that change the fake cluster
  };
  const Case cases[] = {
      {{"--aws-cluster-name", "c", "--aws-role-arn", "r"}, false, true, false, 0},
      {{"--exec-command", "login-helper", "--exec-command-args", "a"}, false, false, true, 0},
      {{"--service-account", "robot"}, true, false, false, 1},  // the token secret only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    // The log keeps growing over the cases, so each is measured by difference. For "robot" the
    // size rises by 1, for the other two by 0.
    size_t before = Writes().size();
    // All cases register the same server with different credentials, so each later one needs
    // `--upsert`.
    std::vector<std::string> args = {"cluster", "add", "prod", "--upsert"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = Run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    // The layout probe prints this line, so its absence shows that the manager installation was
    // not entered.
    EXPECT_THAT(run.out, Not(HasSubstr("guest cluster")));
    EXPECT_THAT(run.out, HasSubstr("Cluster '" + kube_.URL() + "' added"));
    Cluster stored = Stored(kube_.URL());
    EXPECT_EQ(!stored.config.bearer_token.empty(), c.token);
    EXPECT_EQ(stored.config.aws_auth_config.has_value(), c.aws);
    EXPECT_EQ(stored.config.exec_provider_config.has_value(), c.exec);
    EXPECT_EQ(Writes().size() - before, c.writes);
  }
  // Checked after the loop, so it covers all three cases at once.
  EXPECT_FALSE(Object("v1", "ServiceAccount", "kube-system", "vuvedu-manager").is_object());
  // The secret's name is the account's name plus "-long-lived-token".
  EXPECT_TRUE(Object("v1", "Secret", "kube-system", "robot-long-lived-token").is_object());
}

TEST_F(ClusterTest, EndpointModes) {
  const std::string conflict = "Can only use one of --in-cluster or --cluster-endpoint";
  // The two flags conflict whatever the endpoint value is, even "kubeconfig". This usage error
  // ends with status 1, unlike the 20 of a failed operation.
  auto both = Run({"cluster", "add", "prod", "--in-cluster", "--cluster-endpoint", "kubeconfig"});
  EXPECT_EQ(both.status, 1);
  EXPECT_THAT(both.err, HasSubstr(conflict));

  // The ConfigMap does not exist yet, so the lookup fails; that is logged and the kubeconfig's own
  // URL is registered, with status 0.
  auto missing = Run({"cluster", "add", "prod", "--cluster-endpoint", "kube-public", "--upsert"});
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_THAT(missing.err, HasSubstr("Failed to find the cluster endpoint from kube-public data"));
  EXPECT_THAT(missing.err, HasSubstr("Falling back to the endpoint '" + kube_.URL()));
  EXPECT_EQ(Stored(kube_.URL()).name, "prod");

  kube_.api().Create(
      {{"apiVersion", "v1"},
       {"kind", "ConfigMap"},
       {"metadata", {{"name", "cluster-info"}, {"namespace", "kube-public"}}},
       {"data",
        {{"kubeconfig",
          "apiVersion: v1\nkind: Config\nclusters:\n- name: z\n  cluster:\n    server: "
          "https://public.example:6443\n    certificate-authority-data: " +
              base64::Encode("PUBLIC CA") +
              "\n- name: a\n  cluster:\n    server: https://second.example\n"}}}});
  auto pub = Run({"cluster", "add", "prod", "--cluster-endpoint", "kube-public", "--upsert"});
  ASSERT_EQ(pub.status, 0) << pub.err;
  // The lookup key proves the endpoint and the value proves that its CA data was decoded from
  // base64. The installation still went through the kubeconfig's address, as the public one leads
  // nowhere.
  EXPECT_EQ(Stored("https://public.example:6443").config.tls_client_config.ca_data, "PUBLIC CA");

  // Both spellings must register the same in-cluster address.
  for (const std::string flag : {"--in-cluster", "--cluster-endpoint=internal"}) {
    auto run = Run({"cluster", "add", "prod", flag, "--upsert"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Cluster 'https://kubernetes.default.svc' added"));
  }
}

TEST_F(ClusterTest, StavelClusterGetsRoleBindingsInTheControllerNamespace) {
  // Serving this path with 200 makes the probe report a Stavel cluster; it has to be in place
  // before the first run.
  fakekube::ServePath(kube_.api(), "/qzw/loginbanner", 200);
  // The Stavel layout binds roles per namespace, so a call without `--namespace` is refused.
  auto none = Run({"cluster", "add", "prod"});
  EXPECT_EQ(none.status, 20);
  EXPECT_THAT(none.err, HasSubstr("namespaces is required when it is a stavel cluster"));

  auto run = Run({"cluster", "add", "prod", "--namespace", "a", "--namespace", "b"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("stavel cluster\n"));
  // The notice appears although no `--system-namespace` was given, because the default also
  // differs from "svc".
  EXPECT_THAT(run.out, HasSubstr("we will create serviceaccount vuvedu-manager in VuveDU "
                                 "namespace svc for kubernetes resource management"));
  EXPECT_THAT(run.out, HasSubstr("Namespace a, b from Cluster '" + kube_.URL() + "' added\n"));
  EXPECT_TRUE(Object("v1", "ServiceAccount", "svc", "vuvedu-manager").is_object());
  for (const char* ns : {"a", "b"}) {
    // The binding's name starts with the controller namespace: "svc" gives
    // "svc-vuvedu-manager-role-binding". It refers to the existing ClusterRole "edit" and not to a
    // role of the manager's own.
    auto binding = Object("rbac.authorization.k8s.io/v1", "RoleBinding", ns,
                          "svc-vuvedu-manager-role-binding");
    EXPECT_EQ(binding["roleRef"]["kind"], "ClusterRole");
    EXPECT_EQ(binding["roleRef"]["name"], "edit");
  }

  // Other namespaces without --upsert: the hint, then the error.
  auto differ = Run({"cluster", "add", "prod", "--namespace", "c"});
  EXPECT_EQ(differ.status, 20);
  // The hint is on standard output while the error itself goes to standard error.
  EXPECT_THAT(differ.out, HasSubstr("To update or add namespaces for an existing cluster"));
  // --upsert asks even without a terminal.
  auto declined = Run({"cluster", "add", "prod", "--namespace", "c", "--upsert"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_THAT(declined.out, HasSubstr("Do you want to continue [y/N]? "));

  // The namespaces to clean up come from the stored record, which still says "a" and "b": the
  // attempts with "c" were refused or declined.
  auto removed = Run({"cluster", "rm", "prod", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("system-namespace using vorncd controllerNamespace: svc"));
  EXPECT_FALSE(Object("v1", "ServiceAccount", "svc", "vuvedu-manager").is_object());
  // The failed registration with "c" installed its binding before the service refused it; that
  // stays, as the record never named "c".
  EXPECT_EQ(kube_.api().Count("rolebindings.rbac.authorization.k8s.io"), 1u);
  EXPECT_TRUE(
      Object("rbac.authorization.k8s.io/v1", "RoleBinding", "c", "svc-vuvedu-manager-role-binding")
          .is_object());
}

TEST_F(ClusterTest, StavelPreCheckDenialCreatesNothing) {
  fakekube::ServePath(kube_.api(), "/qzw/loginbanner", 200);
  // Allows everything but role bindings in "b", so namespace "a" alone would pass.
  fakekube::ScriptAccessReviews(kube_.api(), [](const json& attrs) {
    return !(attrs.value("namespace", "") == "b" && attrs.value("resource", "") == "rolebindings");
  });
  auto run = Run({"cluster", "add", "prod", "--namespace", "a", "--namespace", "b"});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.out, HasSubstr("Start permission checking for managing namespace of Stavel"));
  EXPECT_THAT(run.err, HasSubstr("This user does not have \\\"Can edit\\\" role for namespace "
                                 "\\\"b\\\", Please check."));
  // The reviews are themselves among the writes. That nothing else is there shows both namespaces
  // are checked before the first object is created, even for the permitted "a".
  for (const auto& w : Writes()) {
    EXPECT_THAT(w, HasSubstr("selfsubjectaccessreviews")) << "created more than reviews";
  }
}

TEST_F(ClusterTest, GetAndListOutputs) {
  // Stored directly so that the expected text is fixed; the fake cluster's own URL changes with
  // its address.
  Register({.server = "https://a.example", .name = "a", .namespaces = {"x", "y"}});
  Register({.server = "https://b.example", .name = "b", .project = "p"});
  auto list = Run({"cluster", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("https://a.example (2 namespaces)  a"));
  EXPECT_THAT(list.out, HasSubstr("\nhttps://b.example                 b  "));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output, or a part of standard error
  };
  // One name prints a single JSON object, several print an array. Format names are case-sensitive,
  // and `get` without a name prints the usage with status 1.
  const Case cases[] = {
      {{"cluster", "get", "a", "-o", "json"}, 0, "{\n  \"server\": \"https://a.example\""},
      {{"cluster", "get", "a", "https://b.example", "-o", "json"}, 0, "[\n  {\n"},
      {{"cluster", "list", "-o", "server"}, 0, "https://a.example\nhttps://b.example\n"},
      {{"cluster", "get", "a", "-o", "wide"}, 0, "Cluster information\n\n  Server URL:"},
      {{"cluster", "get", "a", "-o", "WIDE"}, 20, "unknown output format: WIDE"},
      {{"cluster", "get"}, 1, "Usage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.status == 0) {
      EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    } else {
      // A failing run may write to either stream, the usage text or an error, so both are searched
      // together.
      EXPECT_THAT(run.err + run.out, HasSubstr(c.out));
    }
  }
  auto wide = Run({"cluster", "get", "a", "-o", "wide"});
  EXPECT_THAT(wide.out, HasSubstr("  Namespaces:        \t x, y\n"));
}

TEST_F(ClusterTest, SetSendsOnlyTheNamedFields) {
  // Without a field flag nothing is sent and the status is still 0.
  auto hint = Run({"cluster", "set", "a"});
  EXPECT_EQ(hint.status, 0);
  EXPECT_EQ(hint.out, "Specify the cluster field to be updated.\n");
  // A lone "*" is sent as the one empty namespace, but "*" beside "b" in the next run is sent
  // unchanged.
  ASSERT_EQ(Run({"cluster", "set", "a", "--namespace", "*"}).status, 0);
  ASSERT_EQ(Run({"cluster", "set", "a", "--name", "n", "--namespace", "*", "--namespace", "b",
                 "--annotation", "k=v"})
                .status,
            0);
  auto denied = Run({"cluster", "set", "forbidden", "--name", "n"});
  EXPECT_EQ(denied.status, 20);
  EXPECT_THAT(denied.err, HasSubstr("Ensure that the cluster is present"));
  // Label syntax is checked before a request is made, so this run leaves no entry in `updates_`.
  auto bad = Run({"cluster", "set", "a", "--label", "nokey"});
  EXPECT_EQ(bad.status, 20);
  EXPECT_THAT(bad.err, HasSubstr("labels should have key=value, but instead got: nokey"));
  // Held to the end of the test. A further Run below this line could block, since the handlers
  // need the same lock.
  std::lock_guard lock(mu_);
  // Three of the five runs reach the service: the two successful ones and the denied one. The hint
  // and the bad label do not.
  ASSERT_EQ(updates_.size(), 3u);
  EXPECT_THAT(updates_[0].updated_fields, ElementsAre("namespaces"));
  // Cluster "a" was never registered; the update handler does not look it up, so the request alone
  // is checked.
  EXPECT_THAT(updates_[0].cluster->namespaces, ElementsAre(""));
  EXPECT_EQ(updates_[0].id->type, "name");
  EXPECT_EQ(updates_[0].id->value, "a");
  EXPECT_THAT(updates_[1].updated_fields, ElementsAre("name", "namespaces", "annotations"));
  EXPECT_THAT(updates_[1].cluster->namespaces, ElementsAre("*", "b"));
  EXPECT_EQ(updates_[1].cluster->annotations.at("k"), "v");
}

TEST_F(ClusterTest, RemoveAsksPerClusterOrForAll) {
  auto seed = [&] {
    Register({.server = "https://a.example", .name = "a"});
    Register({.server = "https://b.example", .name = "b"});
  };
  seed();
  // One answer is read per cluster. Declining is not a failure, so the status stays 0.
  auto declined = Run({"cluster", "rm", "a", "b"}, "n\nn\n");
  EXPECT_EQ(declined.status, 0);
  EXPECT_THAT(declined.out, HasSubstr("The command to remove 'a' was cancelled.\n"));
  EXPECT_THAT(declined.out, HasSubstr("The command to remove 'b' was cancelled.\n"));
  // "a" at the first question removes both; their contexts are missing, so their manager
  // accounts stay, each with a warning.
  auto all = Run({"cluster", "rm", "a", "b"}, "a\n");
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_THAT(all.out, HasSubstr("Cluster 'a' removed\n"
                                 "The manager account on 'https://a.example' was not removed: "
                                 "context a does not exist in kubeconfig\n"
                                 "Cluster 'b' removed\n"
                                 "The manager account on 'https://b.example' was not removed: "
                                 "context b does not exist in kubeconfig\n"));
  // With one cluster "a" is no answer that removes.
  Register({.server = "https://b.example", .name = "b"});
  auto single = Run({"cluster", "rm", "b"}, "a\n");
  EXPECT_EQ(single.status, 0);
  EXPECT_THAT(single.out, HasSubstr("The command to remove 'b' was cancelled."));
}

// The standard removal works in "kube-system" only: the roles and role bindings of a namespaced
// installation stay, whatever namespaces the cluster record names.
TEST_F(ClusterTest, RemoveLeavesTheRolesOfANamespacedInstallation) {
  // With namespaces the installation makes one Role and one RoleBinding in each, two of both here,
  // in place of the ClusterRole.
  ASSERT_EQ(Run({"cluster", "add", "prod", "--namespace", "a", "--namespace", "b"}).status, 0);
  EXPECT_EQ(kube_.api().Count("roles.rbac.authorization.k8s.io"), 2u);
  EXPECT_FALSE(
      Object("rbac.authorization.k8s.io/v1", "ClusterRole", "", "vuvedu-manager-role").is_object());
  auto run = Run({"cluster", "rm", "prod"}, "y\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // The order in the output matters: the record is removed first and the cluster is probed after
  // that.
  EXPECT_THAT(run.out, HasSubstr("Cluster 'prod' removed\nguest cluster\n"));
  // The standard removal asks for the cluster-wide objects, which this installation never made.
  // Their absence is logged and does not change the status.
  EXPECT_THAT(run.err,
              HasSubstr("ClusterRoleBinding \\\"vuvedu-manager-role-binding\\\" not found"));
  EXPECT_THAT(run.err, HasSubstr("ClusterRole \\\"vuvedu-manager-role\\\" not found"));
  EXPECT_EQ(kube_.api().Count("roles.rbac.authorization.k8s.io"), 2u);
  EXPECT_EQ(kube_.api().Count("rolebindings.rbac.authorization.k8s.io"), 2u);
  EXPECT_TRUE(
      Object("rbac.authorization.k8s.io/v1", "Role", "a", "vuvedu-manager-role").is_object());
  // The account is gone although the two role bindings that name it remain.
  EXPECT_FALSE(Object("v1", "ServiceAccount", "kube-system", "vuvedu-manager").is_object());
}

// A context named like the cluster that leads to another server is left alone.
TEST_F(ClusterTest, RemoveLeavesAnotherClusterOfTheSameNameAlone) {
  ASSERT_EQ(Run({"cluster", "add", "prod"}).status, 0);
  Cluster moved = Stored(kube_.URL());
  {
    // The inner scope releases the lock before Register takes it again.
    std::lock_guard lock(mu_);
    clusters_.clear();
  }
  // The record keeps the name "prod" but now points elsewhere, so the context "prod" no longer
  // leads to the registered server.
  moved.server = "https://elsewhere.example";
  Register(moved);
  // Reads are allowed during the removal, changes are not; the count must be equal afterwards.
  size_t before = Writes().size();
  auto run = Run({"cluster", "rm", "prod", "-y"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Cluster 'prod' removed"));
  // The warning names both servers, and the run still succeeds because the record itself was
  // removed.
  EXPECT_THAT(run.err, HasSubstr(kube_.URL()));
  EXPECT_THAT(run.err, HasSubstr("https://elsewhere.example"));
  EXPECT_EQ(Writes().size(), before);
  EXPECT_TRUE(Object("rbac.authorization.k8s.io/v1", "ClusterRoleBinding", "",
                     "vuvedu-manager-role-binding")
                  .is_object());
}

TEST_F(ClusterTest, RotateAuthReplacesTheTokenSecret) {
  ASSERT_EQ(Run({"cluster", "add", "prod"}).status, 0);
  // Kept because the rotation overwrites the stored token.
  std::string old_token = Stored(kube_.URL()).config.bearer_token;
  auto run = Run({"cluster", "rotate-auth", "prod"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Cluster 'prod' rotated auth\n");
  EXPECT_NE(Stored(kube_.URL()).config.bearer_token, old_token);
  // The new secret's name shares the prefix checked below with the old one, so this check is what
  // shows that the old secret went away.
  EXPECT_FALSE(
      Object("v1", "Secret", "kube-system", "vuvedu-manager-long-lived-token").is_object());
  auto account = Object("v1", "ServiceAccount", "kube-system", "vuvedu-manager");
  // Exactly one entry: the new secret replaces the old reference on the account and is not
  // appended to it.
  ASSERT_EQ(account["secrets"].size(), 1u);
  EXPECT_TRUE(
      account["secrets"][0]["name"].get<std::string>().starts_with("vuvedu-manager-long-lived-"));
}

// Runs the program on a terminal (through script(1)), answering `input`.
e2e::Result RunOnTerminal(const std::string& home, const std::vector<std::string>& args,
                          const std::string& input) {
  // Inside single quotes the shell expands nothing. A quote in the text closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  // popen does not go through `program_`, so its environment has to be repeated here.
  std::string inner = "HOME=" + home + " KUBECONFIG=" + home + "/.kube/config " +
                      std::string(APPTOOL_DIR) + "/vuvedu";
  for (const auto& a : args) inner += " " + quote(a);
  // popen opens the pipe for reading, so the answers travel through a file.
  std::string input_path = home + "/terminal-input";
  std::ofstream(input_path) << input;
  // The arguments are quoted once for the shell that script starts and again, as part of `inner`,
  // for popen's shell. `-e` passes on the program's exit status and /dev/null discards the
  // transcript. Both output streams land in `result.out`.
  std::string line = "script -qec " + quote(inner) + " /dev/null < " + quote(input_path) + " 2>&1";
  e2e::Result result;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  int status = ::pclose(pipe);
  // pclose gives a wait status, not an exit code; a child ended by a signal is reported as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST_F(ClusterTest, TheManagerAccountQuestionComesOnlyOnATerminal) {
  // Tries a trivial command first, so that a machine without a usable script(1) skips the test and
  // does not fail it.
  if (::system("script -qec true /dev/null >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "script(1) cannot open a terminal here";
  }
  // Run is not used here, so the connection flags it would add are spelled out.
  const std::vector<std::string> args = {
      "cluster", "add", "prod", "--namespace", "a", "--server", harness_.address(), "--plaintext"};
  auto declined = RunOnTerminal(program_->home(), args, "n\n");
  EXPECT_EQ(declined.status, 1) << declined.out;
  // With `--namespace` the question speaks of namespace level privileges.
  EXPECT_THAT(declined.out, HasSubstr("WARNING: This will create a service account "
                                      "`vuvedu-manager` on the cluster referenced by context "
                                      "`prod` with full namespace level privileges. Do you want "
                                      "to continue [y/N]? "));
  // The question comes before the installation, so declining leaves no account.
  EXPECT_EQ(kube_.api().Count("serviceaccounts"), 0u);
  auto with_yes = args;
  with_yes.push_back("--yes");
  // The input is empty, so success shows that `--yes` needs no answer.
  auto yes = RunOnTerminal(program_->home(), with_yes, "");
  EXPECT_EQ(yes.status, 0) << yes.out;
  EXPECT_THAT(yes.out, Not(HasSubstr("WARNING")));
  EXPECT_EQ(kube_.api().Count("serviceaccounts"), 1u);
}

TEST_F(ClusterTest, AddWithoutContextListsTheContexts) {
  // The message goes to standard error and the table to standard output; "*" marks the current
  // context set in SetUp.
  auto run = Run({"cluster", "add"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Choose a context name from:"));
  EXPECT_THAT(run.out, HasSubstr("CURRENT  NAME  CLUSTER  SERVER\n"));
  EXPECT_THAT(run.out, HasSubstr("*        prod  "));
  EXPECT_THAT(run.out, HasSubstr(kube_.URL()));
  // An unknown name is a failed lookup with status 20, while a missing argument ends with 1.
  auto missing = Run({"cluster", "add", "nowhere"});
  EXPECT_EQ(missing.status, 20);
  EXPECT_THAT(missing.err, HasSubstr("context nowhere does not exist in kubeconfig"));
}

// The output of a kubeconfig's credential plugin is outside data: wrong JSON types are a
// clear error, never a crash.
TEST_F(ClusterTest, AddWithABadCredentialPluginAnswerFailsClearly) {
  auto config = kube::LoadKubeConfigFile(kubeconfig_);
  ASSERT_TRUE(config);
  const std::string plugin = program_->home() + "/credential-plugin";
  for (auto& [name, user] : config->users) {
    // The token is removed so that the plugin is the one credential left. Every user is changed,
    // whichever the context "prod" refers to.
    user.token.clear();
    user.exec =
        kube::ExecConfig{.command = plugin, .api_version = "client.authentication.k8s.io/v1"};
  }
  ASSERT_TRUE(kube::WriteKubeConfigFile(*config, kubeconfig_));
  // The object is left open on purpose: each case adds its `status` and the closing brace. The
  // case with a wrong `kind` writes out the whole object.
  const std::string head =
      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1")";
  struct Case {
    std::string output;
    std::string error;
  };
  // The expected errors give the path to the bad value: a number for the token yields "status:
  // token: expected a string, got number".
  const Case cases[] = {
      {head + R"(,"status":"x"})", "status: expected an object, got string"},
      {head + R"(,"status":{"token":5}})", "status: token: expected a string, got number"},
      {R"({"kind":5,"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"t"}})",
       "kind: expected a string, got number"},
      {head + R"(,"status":{"token":"t","expirationTimestamp":{}}})",
       "status: expirationTimestamp: expected a string, got object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    {
      // The scope closes the file before the program runs it; a script still open for writing
      // could be incomplete or refuse to start. The quoted 'EOF' keeps the shell from expanding
      // anything in the JSON.
      std::ofstream script(plugin);
      script << "#!/bin/sh\ncat <<'EOF'\n" << c.output << "\nEOF\n";
    }
    // A new file has no execute permission, and the plugin is started as a command.
    std::filesystem::permissions(plugin, std::filesystem::perms::owner_all);
    auto run = Run({"cluster", "add", "prod"});
    EXPECT_EQ(run.status, 20) << run.err;
    EXPECT_THAT(run.err, HasSubstr("exec plugin: decoding stdout: " + c.error));
  }
}

}  // namespace
}  // namespace vuvedu::commands
