/*
 * Runs the cluster service against a fake control plane, which stores the cluster records, and two
 * fake clusters that those records point to. The fixture builds settings, storage, enforcer, cache
 * and service in that order, because each layer takes earlier ones, and then seeds "alpha" in
 * project "a" and "beta" in project "b". Tests call the service directly with a context whose
 * claims name the caller, or over gRPC through Serve where the status a client receives matters.
 * They then read storage, cache and the fake clusters past the service, to see what a call really
 * changed and what a refused call left alone.
 */
#include "server/cluster/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "server/cache/cache.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/fakekube/scripts.h"
#include "test/fakekube/server.h"
#include "test/grpcharness/harness.h"
#include "util/base64/base64.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/inmemory.h"
#include "util/clusterauth/clusterauth.h"
#include "util/db/db.h"
#include "util/grpc/client.h"
#include "util/grpc/interceptors.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/settings/settings.h"

namespace vuvedu::server::cluster {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using v1alpha1::Cluster;

// A cluster the service can reach: a fake API server whose token secrets are filled, with the
// manager service account installed; its token is the one a registered record holds.
struct Target {
  // The token controller has to be at work before the install, which waits up to 20 seconds for
  // the account's token to be filled. The check is an EXPECT because a constructor cannot use
  // ASSERT's return; after a failure `token` stays empty.
  Target() : tokens(kube.api(), std::chrono::milliseconds(0)) {
    auto client = kube::DynamicClient::New(kube.RestConfig());
    auto installed = clusterauth::InstallClusterManagerRBAC(**client, "kube-system", {},
                                                            std::chrono::seconds(20));
    EXPECT_TRUE(installed) << installed.error().message();
    if (installed) token = *installed;
  }
  // The names of the manager's token secrets on the cluster.
  std::vector<std::string> TokenSecrets() {
    std::vector<std::string> names;
    for (const json& s : kube.api().List("secrets")) {
      // Other kinds of secret are skipped, so the result can be compared as a whole with an
      // earlier one or with a single expected name.
      if (s.value("type", "") == clusterauth::kServiceAccountTokenType) {
        names.push_back(s["metadata"].value("name", ""));
      }
    }
    return names;
  }

  // `tokens` is built on kube.api(), so the server has to be declared first: it is then
  // constructed before the controller and destroyed after it.
  fakekube::Server kube;
  fakekube::TokenController tokens;
  std::string token;
};

// The service over a fake control plane with the real enforcer and this policy:
//   admin  anything;  alice  anything in project "a";  bob  anything in project "b";
//   dana   update in "a" and "b";  carol  create anywhere, get in "a".
class ClusterServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *kube::DynamicClient::New(cp_.kube().RestConfig());
    settings_ = std::make_unique<::vuvedu::settings::SettingsManager>(ctx_, client_, cp_.ns());
    db_ = std::make_unique<db::VornDB>(cp_.ns(), *settings_, client_);
    enf_ = rbac::NewEnforcer(nullptr, cp_.ns(), rbac::kConfigMapName);
    ASSERT_TRUE(
        enf_->SetUserPolicy("p, admin, clusters, *, *, allow\n"
                            "p, alice, clusters, *, a/*, allow\n"
                            "p, bob, clusters, *, b/*, allow\n"
                            "p, dana, clusters, update, a/*, allow\n"
                            "p, dana, clusters, update, b/*, allow\n"
                            "p, carol, clusters, create, *, allow\n"
                            "p, carol, clusters, get, a/*, allow\n"));
    claims_ = rbac::NewRBACPolicyEnforcer(enf_.get(), nullptr);
    // Connects the claims in a call's context to the policy; the `sub` that As puts there is
    // matched against the subjects of the rules above.
    enf_->SetClaimsEnforcerFunc(claims_->Func());
    cache_ = server::cache::NewCache(
        ::vuvedu::cache::appstate::NewCache(
            ::vuvedu::cache::NewCache(
                ::vuvedu::cache::NewInMemoryCache(::vuvedu::cache::Duration(0))),
            std::chrono::hours(1)),
        ::vuvedu::cache::Duration(0), ::vuvedu::cache::Duration(0));
    service_ = std::make_unique<Server>(
        db_.get(), enf_.get(), cache_,
        std::make_shared<engine::kubectl::KubectlCmd>(log::NewServiceLoggerAdapter(log::Default()),
                                                      engine::tracing::Nop()));
    // Both records point to running clusters and hold the token that cluster issued, so the
    // service can reach them and the tests can tell an old token from a rotated one.
    Seed({.server = one_.kube.URL(), .name = "alpha", .project = "a"}, one_.token);
    Seed({.server = two_.kube.URL(), .name = "beta", .project = "b"}, two_.token);
  }

  // Ends the context the settings manager was built on while the fixture's members still exist, as
  // TearDown runs before their destructors.
  void TearDown() override { cancel_(); }

  // Stores a record directly (a bearer token when given).
  void Seed(Cluster c, const std::string& token = "") {
    // The argument replaces whatever token the record carried, even when it is empty. Writing
    // through the storage skips the service's rights check and its call to the cluster, so records
    // for servers that do not answer can be seeded too.
    c.config.bearer_token = token;
    auto stored = db_->CreateCluster(ctx_, c);
    ASSERT_TRUE(stored) << stored.error().message();
  }
  // Any failed lookup gives nullopt, a missing record among them. Unlike an answer of the service,
  // the copy still holds its credentials.
  std::optional<Cluster> Stored(const std::string& server) {
    auto got = db_->GetCluster(ctx_, server);
    if (!got) return std::nullopt;
    return *got;
  }

  // The context of a call by `sub` (a local account's session).
  context::Context As(const std::string& sub) const {
    return context::WithValue(ctx_, ::vuvedu::session::kClaimsKey,
                              json{{"sub", sub}, {"iss", "vuvedu"}});
  }

  // The service on a real gRPC server behind the server's error step; the metadata "sub" names
  // the caller.
  grpc::Connection Serve() {
    // The context has to be replaced before the next step runs, because the service reads the
    // caller from its claims. A call without the metadata gets an empty subject.
    harness_.registry().AddInterceptor([this](grpc::ServerCall& call, const grpc::Next& next) {
      call.set_context(As(call.MetadataValue("sub").value_or("")));
      return next(call);
    });
    // This step answers the inner status alone. Without it the context text that a method puts
    // around a refusal would reach the client, and the exact comparison with "permission denied"
    // would fail.
    harness_.registry().AddInterceptor(grpc::ErrorCodeK8sInterceptor());
    service_->Register(harness_.registry());
    EXPECT_TRUE(harness_.Start());
    return harness_.Connect();
  }
  static grpc::CallOptions Caller(const std::string& sub) { return {.metadata = {{"sub", sub}}}; }

  context::CancelFunc cancel_;
  // The initialiser also assigns cancel_, which must therefore be declared above ctx_; in the
  // other order it would write to a member that is not yet constructed.
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
  testcp::ControlPlane cp_;
  // These are the clusters that the records name, separate from cp_, which holds the records
  // themselves.
  Target one_, two_;
  std::shared_ptr<kube::DynamicClient> client_;
  std::unique_ptr<::vuvedu::settings::SettingsManager> settings_;
  std::unique_ptr<db::VornDB> db_;
  std::shared_ptr<rbac::Enforcer> enf_;
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims_;
  std::shared_ptr<server::cache::Cache> cache_;
  std::unique_ptr<Server> service_;
  // Declared last and so destroyed first, before the service whose methods are registered with it.
  grpcharness::Harness harness_;
};

// No answer tells a caller whether a cluster it may not see exists: a missing and a forbidden
// cluster, named by server, by name or by id, give the same status in every method.
TEST_F(ClusterServiceTest, MissingAndForbiddenClustersLookTheSame) {
  grpc::Connection conn = Serve();
  const std::string missing = "https://nowhere.example.com";
  const std::vector<std::pair<std::string, clusterpkg::ClusterQuery>> queries = {
      {"missing server", {.server = missing}},
      {"missing name", {.name = "ghost"}},
      {"missing id", {.id = clusterpkg::ClusterID{.type = "name", .value = "ghost"}}},
      {"forbidden server", {.server = one_.kube.URL()}},
      {"forbidden name", {.name = "alpha"}},
      {"forbidden id", {.id = clusterpkg::ClusterID{.value = one_.kube.URL()}}},
  };
  for (const auto& [what, q] : queries) {
    SCOPED_TRACE(what);
    std::vector<errors::Error> errs;
    // Generic because the methods answer different types. An unexpected answer is recorded without
    // ending the test, so the remaining methods are still tried.
    auto collect = [&](const auto& got) {
      if (got) {
        ADD_FAILURE() << "answered";
      } else {
        errs.push_back(got.error());
      }
    };
    collect(grpc::Invoke(conn, clusterpkg::kGet, Caller("bob"), q));
    collect(grpc::Invoke(conn, clusterpkg::kDelete, Caller("bob"), q));
    collect(grpc::Invoke(conn, clusterpkg::kRotateAuth, Caller("bob"), q));
    collect(grpc::Invoke(conn, clusterpkg::kInvalidateCache, Caller("bob"), q));
    // The body names project "b", which bob may update, so a refusal can only come from the
    // cluster that was looked up or from its absence. For queries by id the body's server and name
    // stay empty and the id travels beside it.
    Cluster body{.server = q.server, .name = q.name, .project = "b"};
    collect(grpc::Invoke(conn, clusterpkg::kUpdate, Caller("bob"),
                         clusterpkg::ClusterUpdateRequest{.cluster = body, .id = q.id}));
    // Five errors are expected for each query, one per method called above.
    for (const auto& err : errs) {
      EXPECT_EQ(errors::CodeOf(err), errors::Code::kPermissionDenied) << err.message();
      EXPECT_EQ(grpc::StatusMessage(err), "permission denied");
    }
  }
  // Nothing was touched.
  auto alpha = Stored(one_.kube.URL());
  ASSERT_TRUE(alpha);
  // An unset stamp shows that InvalidateCache wrote nothing, and the old token below shows the
  // same for RotateAuth; that the record is still there speaks for Delete.
  EXPECT_FALSE(alpha->refresh_requested_at);
  EXPECT_EQ(alpha->config.bearer_token, one_.token);
}

// Checks the id translation by itself and then through Get and List. On a bad escape the two
// differ: List answers the reason, while Get hides it behind the same refusal as for a missing
// cluster.
TEST_F(ClusterServiceTest, QueryIDsNameTheCluster) {
  // The slash in the name is what the escaped form is for: "team%2Fone" has to decode to
  // "team/one" to find this record.
  Seed({.server = "https://team.example.com", .name = "team/one"});
  struct Case {
    const char* what;
    clusterpkg::ClusterID id;
    std::string server;  // of the cluster found; "" : the error below
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"name", {.type = "name", .value = "alpha"}, one_.kube.URL(), ""},
           {"escaped name with a slash",
            {.type = "name_escaped", .value = "team%2Fone"},
            "https://team.example.com",
            ""},
           {"empty type with a server URL", {.value = two_.kube.URL()}, two_.kube.URL(), ""},
           {"bad escape",
            {.type = "name_escaped", .value = "team%zzone"},
            "",
            "failed to unescape cluster name: invalid URL escape \"%zz\""},
       }) {
    SCOPED_TRACE(c.what);
    // Both fields start out filled, so the check below notices if the id does not take their
    // place.
    clusterpkg::ClusterQuery q{.server = "ignored", .name = "ignored", .id = c.id};
    auto st = ApplyClusterID(q);
    auto got = service_->Get(As("admin"), {.id = c.id});
    auto listed = service_->List(As("admin"), {.id = c.id});
    if (c.server.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message(), "error filtering clusters by id: " + c.error);
      ASSERT_FALSE(got);
      // Get wraps the refusal in its own context text, so the test looks at the error inside.
      EXPECT_TRUE(servicekit::IsErrPermissionDenied(*got.error().Unwrap()));
      continue;
    }
    ASSERT_TRUE(st);
    // With an empty type the server must be the id's value. With a name type the server must have
    // been emptied: a leftover "ignored" would be compared with "alpha" and fail. That the name
    // itself is right is shown by the cluster Get finds.
    EXPECT_EQ(q.server.empty() ? q.name : q.server, c.id.type.empty() ? c.id.value : q.name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->server, c.server);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->items.size(), 1u);
    EXPECT_EQ(listed->items[0].server, c.server);
  }
}

// The list keeps what the caller may see, narrows by name and server, and shows the cached
// information without any credential.
TEST_F(ClusterServiceTest, ListFiltersAndShowsCachedInformation) {
  // A second "alpha" in the same project: the name filter has to keep just the first one in
  // storage order, which is the record of one_.
  Seed({.server = "https://other-a.example.com", .name = "alpha", .project = "a"});
  v1alpha1::ClusterInfo info;
  info.server_version = "v1.30.2";
  info.connection_state.status = "Successful";
  ASSERT_TRUE(cache_->SetClusterInfo(one_.kube.URL(), &info));

  auto all = service_->List(As("admin"), {});
  ASSERT_TRUE(all) << all.error().message();
  // The four are the seeded alpha and beta, the second alpha from this test, and the local cluster
  // that no test seeds.
  EXPECT_EQ(all->items.size(), 4u);  // and the local cluster
  auto mine = service_->List(As("alice"), {});
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->items.size(), 2u);
  for (const auto& c : mine->items) EXPECT_EQ(c.project, "a");
  // A caller without rights gets an empty list, not an error.
  EXPECT_TRUE(service_->List(As("nobody"), {})->items.empty());

  auto by_name = service_->List(As("admin"), {.name = "alpha"});
  ASSERT_TRUE(by_name);
  ASSERT_EQ(by_name->items.size(), 1u);
  const Cluster& alpha = by_name->items[0];
  EXPECT_EQ(alpha.server, one_.kube.URL());
  EXPECT_EQ(alpha.server_version, "v1.30.2");
  EXPECT_EQ(alpha.connection_state.status, "Successful");
  EXPECT_EQ(alpha.info.server_version, "v1.30.2");
  EXPECT_TRUE(alpha.config.bearer_token.empty());
  EXPECT_TRUE(service_->List(As("admin"), {.name = "ghost"})->items.empty());
  // In List the filters add up: the server keeps beta, whose name is not "alpha", so nothing is
  // left. In the methods that look up one cluster the server would win and the name would not
  // count.
  EXPECT_TRUE(
      service_->List(As("admin"), {.server = two_.kube.URL(), .name = "alpha"})->items.empty());
}

// Each row updates alpha and then compares three things: the answer, alpha's stored record, and
// beta's record, which must stay as seeded.
TEST_F(ClusterServiceTest, UpdateFieldsAndTheirChecks) {
  struct Case {
    const char* what;
    std::string caller;
    std::vector<std::string> fields;
    Cluster body;  // server and name find the cluster unless `id` is set
    std::optional<clusterpkg::ClusterID> id;
    // When false, the expected status is permission denied, also for the row where the rights
    // suffice but the body names another server.
    bool allowed;
    std::string project;  // of alpha afterwards
    // Labels of alpha afterwards, empty for the refused rows because the seeded record has none.
    std::map<std::string, std::string> labels;
  };
  const std::string alpha = one_.kube.URL(), beta = two_.kube.URL();
  const std::map<std::string, std::string> blue = {{"color", "blue"}};
  // Alpha starts in "a". Alice holds rights in "a" alone and bob in "b" alone, so each is refused
  // the move to "b", while dana, who may update in both, succeeds. In the last row the id finds
  // alpha but the body carries beta's server; a whole write would land on beta's record, so it is
  // refused despite dana's rights.
  for (const Case& c : std::vector<Case>{
           {"labels only: the body's project is not checked",
            "alice",
            {"labels"},
            {.server = alpha, .project = "b", .labels = blue},
            {},
            true,
            "a",
            blue},
           {"an unknown field is ignored",
            "alice",
            {"labels", "bogus"},
            {.server = alpha, .labels = blue},
            {},
            true,
            "a",
            blue},
           {"a project move needs the old project",
            "bob",
            {"project"},
            {.server = alpha, .project = "b"},
            {},
            false,
            "a",
            {}},
           {"a project move needs the new project",
            "alice",
            {"project"},
            {.server = alpha, .project = "b"},
            {},
            false,
            "a",
            {}},
           {"a project move with both",
            "dana",
            {"project"},
            {.server = alpha, .project = "b"},
            {},
            true,
            "b",
            {}},
           {"no fields with another project",
            "alice",
            {},
            {.server = alpha, .name = "alpha", .project = "b"},
            {},
            false,
            "a",
            {}},
           {"no fields with another project, both allowed",
            "dana",
            {},
            {.server = alpha, .name = "alpha", .project = "b", .labels = blue},
            {},
            true,
            "b",
            blue},
           {"no fields with another server",
            "dana",
            {},
            {.server = beta, .name = "alpha", .project = "a", .labels = blue},
            clusterpkg::ClusterID{.type = "name", .value = "alpha"},
            false,
            "a",
            {}},
       }) {
    SCOPED_TRACE(c.what);
    // Each case starts from the seeded records.
    ASSERT_TRUE(db_->UpdateCluster(ctx_, Cluster{.server = alpha,
                                                 .name = "alpha",
                                                 .config = {.bearer_token = one_.token},
                                                 .project = "a"}));
    ASSERT_TRUE(db_->UpdateCluster(ctx_, Cluster{.server = beta,
                                                 .name = "beta",
                                                 .config = {.bearer_token = two_.token},
                                                 .project = "b"}));
    Cluster body = c.body;
    // Without a field list the body is written whole, config included, and the service asks the
    // cluster for its version before it stores, so the token has to fit the server the body names.
    body.config.bearer_token = c.body.server == alpha ? one_.token : two_.token;
    auto got =
        service_->Update(As(c.caller), {.cluster = body, .updated_fields = c.fields, .id = c.id});
    if (c.allowed) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->project, c.project);
      EXPECT_TRUE(got->config.bearer_token.empty());
      // The version is not part of the request; it comes from the cached information that the
      // update left after reaching the cluster.
      EXPECT_FALSE(got->server_version.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kPermissionDenied)
          << got.error().message();
    }
    auto stored = Stored(alpha);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->project, c.project);
    EXPECT_EQ(stored->labels, c.labels);
    // The other record is never written through alpha.
    auto other = Stored(beta);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->name, "beta");
    EXPECT_EQ(other->project, "b");
    EXPECT_TRUE(other->labels.empty());
  }
}

TEST_F(ClusterServiceTest, CreateStoresOnlyReachableClustersAndComparesExistingOnes) {
  // A port nothing listens on: nothing is stored.
  std::string closed;
  {
    // The fake server takes a port and gives it up at the end of the block; only its URL lives on.
    fakekube::Server gone;
    closed = gone.URL();
  }
  auto unreachable =
      service_->Create(As("admin"), {.cluster = Cluster{.server = closed, .name = "x"}});
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message(), HasSubstr("error getting server version"));
  EXPECT_FALSE(Stored(closed));

  // Refused before anything else.
  auto refused =
      service_->Create(As("bob"), {.cluster = Cluster{.server = closed, .project = "a"}});
  ASSERT_FALSE(refused);
  // The server is the unreachable one from above. Had the cluster been asked before the rights
  // were checked, the error would be about the server version instead.
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kPermissionDenied);
  EXPECT_THAT(refused.error().message(), HasSubstr("permission denied while creating cluster: "));

  // Equal to the stored record: answers it and refreshes the cached information.
  Cluster alpha{.server = one_.kube.URL(), .name = "alpha", .project = "a"};
  alpha.config.bearer_token = one_.token;
  ASSERT_TRUE(cache_->SetClusterInfo(alpha.server, nullptr));
  auto equal = service_->Create(As("alice"), {.cluster = alpha});
  ASSERT_TRUE(equal) << equal.error().message();
  EXPECT_EQ(equal->name, "alpha");
  EXPECT_THAT(equal->server_version, ::testing::StartsWith("v"));
  // Read from the cache itself, to show that Create left the information there and did not merely
  // put it in its answer.
  v1alpha1::ClusterInfo info;
  ASSERT_TRUE(cache_->GetClusterInfo(alpha.server, &info));
  EXPECT_EQ(info.connection_state.status, "Successful");

  // Different, without upsert: the differing keys are named.
  Cluster renamed = alpha;
  // The server stays the same, so the stored record is found and compared; only the name differs,
  // and so the message has to list that key.
  renamed.name = "alpha-2";
  auto different = service_->Create(As("alice"), {.cluster = renamed});
  ASSERT_FALSE(different);
  EXPECT_EQ(errors::CodeOf(different.error()), errors::Code::kInvalidArgument);
  EXPECT_THAT(different.error().message(),
              HasSubstr("existing cluster spec is different; use upsert flag to force update; "
                        "difference in keys"));
  EXPECT_THAT(different.error().message(), HasSubstr("name"));

  // Upsert takes Update's path and its checks: carol may create but not update.
  auto carol = service_->Create(As("carol"), {.cluster = renamed, .upsert = true});
  ASSERT_FALSE(carol);
  EXPECT_EQ(errors::CodeOf(carol.error()), errors::Code::kPermissionDenied);
  EXPECT_EQ(Stored(alpha.server)->name, "alpha");
  auto upserted = service_->Create(As("alice"), {.cluster = renamed, .upsert = true});
  ASSERT_TRUE(upserted) << upserted.error().message();
  EXPECT_EQ(upserted->name, "alpha-2");
  EXPECT_EQ(Stored(alpha.server)->name, "alpha-2");
}

// The two clusters stand for the other ways to log in, a user name with password and an exec
// command. Nothing answers at their servers, so getting InvalidArgument, not a connection error,
// shows that the kind of authentication is checked before the cluster is contacted. They are
// stored directly because Create would ask them for a version first.
TEST_F(ClusterServiceTest, RotateAuthRefusesOtherAuthenticationAndChangesNothing) {
  Cluster basic{.server = "https://basic.example.com", .name = "basic"};
  basic.config.username = "admin";
  basic.config.password = "secret";
  Cluster exec{.server = "https://exec.example.com", .name = "exec"};
  exec.config.exec_provider_config = v1alpha1::ExecProviderConfig{.command = "aws-token"};
  for (const Cluster& c : {basic, exec}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->CreateCluster(ctx_, c));
    auto before = Stored(c.server);
    auto got = service_->RotateAuth(As("admin"), {.name = c.name});
    ASSERT_FALSE(got);
    EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kInvalidArgument);
    EXPECT_EQ(got.error().message(),
              "Cluster '" + c.server + "' does not use bearer token authentication");
    // Compares the whole config, so a change to any credential in it would show.
    EXPECT_EQ(Stored(c.server)->config, before->config);
  }
}

// A name that two servers share: each server's own record is rotated and checked under its own
// project; one refusal rotates nothing.
TEST_F(ClusterServiceTest, RotateAuthBySharedNameRotatesEachRecord) {
  // Rewrites the two seeded records under one name, keeping their servers, tokens and projects, so
  // that one query by name covers both.
  for (const auto& [target, project] : {std::pair{&one_, "a"}, std::pair{&two_, "b"}}) {
    Cluster c{.server = target->kube.URL(), .name = "twin", .project = project};
    c.config.bearer_token = target->token;
    // A client certificate and key next to the token: a rotation has to drop both from the record,
    // as checked at the end.
    c.config.tls_client_config.cert_data = "CERT";
    c.config.tls_client_config.key_data = "KEY";
    ASSERT_TRUE(db_->UpdateCluster(ctx_, c));
  }
  const auto secrets_one = one_.TokenSecrets(), secrets_two = two_.TokenSecrets();

  // Whichever record the name finds first, each caller may rotate only one of the two.
  for (const char* caller : {"alice", "bob"}) {
    SCOPED_TRACE(caller);
    auto refused = service_->RotateAuth(As(caller), {.name = "twin"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(servicekit::IsErrPermissionDenied(refused.error()));
    // Both clusters are compared after each refusal. If the rights were checked one server at a
    // time, each just before its rotation, the server the caller may update could already have a
    // new token here.
    EXPECT_EQ(Stored(one_.kube.URL())->config.bearer_token, one_.token);
    EXPECT_EQ(Stored(two_.kube.URL())->config.bearer_token, two_.token);
    EXPECT_EQ(one_.TokenSecrets(), secrets_one);
    EXPECT_EQ(two_.TokenSecrets(), secrets_two);
  }

  auto rotated = service_->RotateAuth(As("admin"), {.name = "twin"});
  ASSERT_TRUE(rotated) << rotated.error().message();
  for (Target* target : {&one_, &two_}) {
    auto stored = Stored(target->kube.URL());
    ASSERT_TRUE(stored);
    const std::string& token = stored->config.bearer_token;
    EXPECT_NE(token, target->token);
    EXPECT_TRUE(stored->config.tls_client_config.cert_data.empty());
    EXPECT_TRUE(stored->config.tls_client_config.key_data.empty());
    // The record's new token is that of the account's one remaining token secret.
    auto claims = clusterauth::ParseServiceAccountToken(token);
    ASSERT_TRUE(claims) << claims.error().message();
    auto old_claims = clusterauth::ParseServiceAccountToken(target->token);
    // Comparing with a list of exactly one name proves two things: the old secret is gone, and the
    // stored token belongs to the secret that remains.
    EXPECT_EQ(target->TokenSecrets(), std::vector<std::string>{claims->secret_name});
    EXPECT_NE(claims->secret_name, old_claims->secret_name);
    json account = target->kube.api().Get("v1", "ServiceAccount", "kube-system",
                                          std::string(clusterauth::kManagerServiceAccount));
    // The account's own list must name the new secret alone, as in [{"name": "<new secret>"}]; an
    // entry for the removed one would fail here.
    EXPECT_EQ(account["secrets"], json::array({{{"name", claims->secret_name}}}));
    v1alpha1::ClusterInfo info;
    // Each test has a fresh cache and nothing above writes to it, so an entry found here was left
    // by the rotation.
    EXPECT_TRUE(cache_->GetClusterInfo(target->kube.URL(), &info));
  }
}

// A rotation whose request ends while the cluster has not filled the new token stops waiting
// then, not after the 30 s the cluster is given, and leaves no unfilled token secret behind.
TEST_F(ClusterServiceTest, ACancelledRotationStopsWaitingAndLeavesNoSecret) {
  // Not a Target, whose controller lives as long as its server: here filling has to stop once the
  // account is installed, so that the rotation's new token stays empty.
  fakekube::Server kube;
  std::string token;
  {
    // The cluster fills the installed account's token, and no token after that.
    fakekube::TokenController filling(kube.api(), std::chrono::milliseconds(0));
    auto client = kube::DynamicClient::New(kube.RestConfig());
    auto installed = clusterauth::InstallClusterManagerRBAC(**client, "kube-system", {},
                                                            std::chrono::seconds(20));
    ASSERT_TRUE(installed) << installed.error().message();
    token = *installed;
  }
  Seed({.server = kube.URL(), .name = "stuck", .project = "a"}, token);
  // Lists secrets of every type, so that anything a rotation leaves behind shows up, whatever its
  // kind.
  auto secrets = [&] {
    std::vector<std::string> names;
    for (const json& s : kube.api().List("secrets")) names.push_back(s["metadata"]["name"]);
    return names;
  };
  const auto before = secrets();

  // The one-second deadline starts here, after the slow set-up, so it covers the rotation alone.
  auto [ctx, cancel] = context::WithTimeout(As("admin"), std::chrono::seconds(1));
  const auto start = std::chrono::steady_clock::now();
  auto rotated = service_->RotateAuth(ctx, {.server = kube.URL()});
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(rotated);
  EXPECT_THAT(rotated.error().message(), HasSubstr("context deadline exceeded"));
  // The limit lies between the 1 s deadline and the 30 s the cluster is given: a rotation that
  // ignores the deadline fails, while a slow machine still has 14 s to spare.
  EXPECT_LT(took, std::chrono::seconds(15));
  // The new secret is gone although the request's context had already ended, so its removal must
  // not depend on that context.
  EXPECT_EQ(secrets(), before);
  // The record keeps the old token, which stays valid because its secret is still among those
  // compared above.
  EXPECT_EQ(Stored(kube.URL())->config.bearer_token, token);
}

// Delete of a shared name checks every server under its own record's project and stops at the
// first refusal.
TEST_F(ClusterServiceTest, DeleteBySharedName) {
  Seed({.server = "https://twin-a.example.com", .name = "twin", .project = "a"});
  Seed({.server = "https://twin-b.example.com", .name = "twin", .project = "b"});
  auto refused = service_->Delete(As("alice"), {.name = "twin"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kPermissionDenied);
  // Nothing is said about twin-a: the servers are handled one after another, so it is already gone
  // if its turn came before the refusal. The admin's call below works with one twin left as well
  // as with two.
  EXPECT_TRUE(Stored("https://twin-b.example.com"));

  auto deleted = service_->Delete(As("admin"), {.name = "twin"});
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(Stored("https://twin-a.example.com"));
  EXPECT_FALSE(Stored("https://twin-b.example.com"));

  // A query by server removes that one record, and alice's right in "a" is enough for it.
  ASSERT_TRUE(service_->Delete(As("alice"), {.server = one_.kube.URL()}));
  EXPECT_FALSE(Stored(one_.kube.URL()));
}

TEST_F(ClusterServiceTest, GetAndInvalidateCacheAnswerTheAPIForm) {
  auto got = service_->Get(As("carol"), {.name = "alpha"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->server, one_.kube.URL());
  EXPECT_TRUE(got->config.bearer_token.empty());
  // Carol has "get" in project "a", which was enough for the call above, but asking for a refresh
  // takes "update".
  EXPECT_FALSE(service_->InvalidateCache(As("carol"), {.name = "alpha"}));

  // Set back one second so that a stamp kept in whole seconds passes as well: a call at 5.7 s may
  // be stored as 5 s, which is still after 4.7 s.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto invalidated = service_->InvalidateCache(As("alice"), {.server = one_.kube.URL()});
  ASSERT_TRUE(invalidated) << invalidated.error().message();
  ASSERT_TRUE(invalidated->refresh_requested_at);
  EXPECT_GE(*invalidated->refresh_requested_at, before);
  EXPECT_TRUE(invalidated->config.bearer_token.empty());
  auto stored = Stored(one_.kube.URL());
  ASSERT_TRUE(stored->refresh_requested_at);
  // The answer carries no token but the record must keep it: what is written back has to be the
  // full record, not its API form.
  EXPECT_EQ(stored->config.bearer_token, one_.token);
}

}  // namespace
}  // namespace vuvedu::server::cluster
