// The cluster service as clients meet it, with authentication and RBAC on: an independent gRPC
// client (@grpc/grpc-js, test/node/call_peer.js) and curl on the REST routes. A caller reaches
// the clusters of its own project, and a cluster it may not see looks exactly like one that does
// not exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/apiclient/cluster/cluster.h"
#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/apiserver/curl.h"
#include "test/apiserver/peer.h"
#include "test/controlplane/controlplane.h"
#include "test/env/temp_dir.h"
#include "util/db/db.h"
#include "util/rbac/rbac.h"

namespace vuvedu::server {
namespace {

namespace clusterpkg = ::vuvedu::apiclient::cluster;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using nlohmann::json;
using testapiserver::MakeCall;

constexpr char kOwn[] = "https://a.example.com";
constexpr char kOther[] = "https://b.example.com";

// Member order matters here. The initializer of ctx_ assigns cancel_, so cancel_ has to be
// constructed first; declared later, it would be written before its lifetime began and then reset.
// Destruction runs the other way: serving_ goes before the server_ it was started with, and both
// go before cp_, the control plane their options came from.
class ClusterFrontDoorTest : public ::testing::Test {
 protected:
  // The account and the policy are stored before BuildServer runs, so the server finds them when
  // it starts. A fatal assertion here leaves SetUp early; gtest then skips the test body but still
  // runs TearDown.
  void SetUp() override {
    // "alice" may do anything with the clusters of project "a".
    json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
    // The map is read, extended and written back whole, so the settings already in it survive the
    // update.
    cm["data"]["accounts.alice"] = "login";
    cp_.api().Update(cm);
    cp_.api().Create({{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", rbac::kConfigMapName}, {"namespace", cp_.ns()}}},
                      {"data", {{"policy.csv", "p, alice, clusters, *, a/*, allow\n"}}}});
    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    auto built = BuildServer(ctx_, *opts, {});
    ASSERT_TRUE(built) << built.error().message();
    server_ = std::move(*built);
    auto started = serving_.Start(ctx_, *server_);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(serving_.Healthy());
    // Each cluster is named after its project, so the name "b" further down means kOther. The
    // token "secret-of-a" gives the answers something to leak, which makes the checks for an
    // absent token meaningful.
    for (const auto& [server, project] : {std::pair{kOwn, "a"}, std::pair{kOther, "b"}}) {
      v1alpha1::Cluster c{.server = server, .name = project, .project = project};
      c.config.bearer_token = std::string("secret-of-") + project;
      // Writing through the database goes round the service: alice's rights play no part, and
      // neither example host has to answer.
      ASSERT_TRUE(server_->db().CreateCluster(ctx_, c));
    }
    alice_ = testapiserver::SignSession(cp_, "alice");
  }

  // The initializer of ctx_ has set cancel_ by the time the fixture exists, so this call is valid
  // even when SetUp stopped at its first assertion.
  void TearDown() override { cancel_(); }

  testcp::ControlPlane cp_;
  testenv::TempDir dir_;
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
  std::unique_ptr<VuveDUServer> server_;
  testapiserver::Serving serving_;
  std::string alice_;
};

// Six queries with five methods each, plus one permitted call in front, make 31 calls. The queries
// address a cluster by server, by name and by id, each time once for the hidden cluster and once
// for one that does not exist.
TEST_F(ClusterFrontDoorTest, MissingAndForbiddenClustersGetOneAnswerOverGRPC) {
  if (!testapiserver::HaveCallPeer()) GTEST_SKIP() << testapiserver::kNoCallPeer;
  // Call 0 is the control: it shows that the session and the policy work, so the refusals after it
  // cannot come from a broken login.
  std::vector<testapiserver::PeerCall> calls = {
      MakeCall(clusterpkg::kGet, clusterpkg::ClusterQuery{.name = "a"}, alice_)};
  for (const clusterpkg::ClusterQuery& q : std::vector<clusterpkg::ClusterQuery>{
           {.server = kOther},
           {.server = "https://nowhere.example.com"},
           {.name = "b"},
           {.name = "nowhere"},
           {.id = clusterpkg::ClusterID{.type = "name", .value = "b"}},
           {.id = clusterpkg::ClusterID{.value = "https://nowhere.example.com"}},
       }) {
    calls.push_back(MakeCall(clusterpkg::kGet, q, alice_));
    calls.push_back(MakeCall(clusterpkg::kDelete, q, alice_));
    calls.push_back(MakeCall(clusterpkg::kRotateAuth, q, alice_));
    calls.push_back(MakeCall(clusterpkg::kInvalidateCache, q, alice_));
    // The update claims project "a", where alice may write. It has to be refused all the same, so
    // a project named in the request must not open a cluster stored under another one. For the two
    // id queries, server and name stay empty and the id alone says which cluster is meant.
    calls.push_back(MakeCall(
        clusterpkg::kUpdate,
        clusterpkg::ClusterUpdateRequest{
            .cluster = v1alpha1::Cluster{.server = q.server, .name = q.name, .project = "a"},
            .id = q.id},
        alice_));
  }
  auto replies = testapiserver::RunCallPeer(serving_.address(), calls);
  // Replies are matched to calls by index, so the counts must agree before anything is indexed.
  ASSERT_EQ(replies.size(), calls.size());
  ASSERT_EQ(replies[0].code, 0) << replies[0].message;
  auto own = testapiserver::DecodeAnswer<v1alpha1::Cluster>(replies[0]);
  EXPECT_EQ(own.server, kOwn);
  EXPECT_TRUE(own.config.bearer_token.empty());
  for (size_t i = 1; i < replies.size(); ++i) {
    SCOPED_TRACE(calls[i].method + " #" + std::to_string(i));
    // 7 is gRPC's PERMISSION_DENIED. A NOT_FOUND for the unknown names would tell a caller which
    // clusters exist, so code and text must be equal in all 30 replies.
    EXPECT_EQ(replies[i].code, 7);
    EXPECT_EQ(replies[i].message, "permission denied");
  }
  // Several of the refused calls were deletes of this cluster; reading the database directly shows
  // that none took effect.
  EXPECT_TRUE(server_->db().GetCluster(ctx_, kOther));
  // Without a session nothing is answered at all.
  auto anonymous = testapiserver::RunCallPeer(
      serving_.address(), {MakeCall(clusterpkg::kList, clusterpkg::ClusterQuery{}, "")});
  ASSERT_EQ(anonymous.size(), 1u);
  // 16 is gRPC's UNAUTHENTICATED, distinct from the 7 a known but unprivileged caller gets.
  EXPECT_EQ(anonymous[0].code, 16) << anonymous[0].message;
}

// This server has no shared cache: a cluster that answers is created and updated all the
// same, the version it answered kept nowhere.
TEST_F(ClusterFrontDoorTest, CreateAndUpdateWithoutASharedCache) {
  if (!testapiserver::HaveCallPeer()) GTEST_SKIP() << testapiserver::kNoCallPeer;
  // The control plane's own URL serves as a cluster that really responds, unlike the two example
  // hosts from SetUp.
  const std::string reachable = cp_.kube().URL();
  v1alpha1::Cluster c{.server = reachable, .name = "reachable", .project = "a"};
  v1alpha1::Cluster renamed = c;
  renamed.name = "renamed";
  // The update addresses the cluster that the create before it stores, so the order of the two
  // calls matters. The renamed copy differs from the first in its name alone, the one field listed
  // in updated_fields.
  auto replies = testapiserver::RunCallPeer(
      serving_.address(),
      {MakeCall(clusterpkg::kCreate, clusterpkg::ClusterCreateRequest{.cluster = c}, alice_),
       MakeCall(clusterpkg::kUpdate,
                clusterpkg::ClusterUpdateRequest{.cluster = renamed, .updated_fields = {"name"}},
                alice_)});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].code, 0) << replies[0].message;
  EXPECT_EQ(replies[1].code, 0) << replies[1].message;
  // The name is read back from the database, since a reply with code 0 does not prove that the
  // change was stored.
  auto stored = server_->db().GetCluster(ctx_, reachable);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->name, "renamed");
}

TEST_F(ClusterFrontDoorTest, InvalidateCacheThroughTheRESTGateway) {
  // POST /api/v1/clusters/{server}/invalidate-cache, the server escaped into one segment.
  auto invalidate = [&](const std::string& escaped_server) {
    return testapiserver::Curl(
        dir_,
        "http://" + serving_.address() + "/api/v1/clusters/" + escaped_server + "/invalidate-cache",
        {"-X", "POST", "-H", "Authorization: Bearer " + alice_});
  };
  // %3A is the colon and %2F the slash; left bare, the slashes of the URL would split the route
  // into more segments.
  auto own = invalidate("https%3A%2F%2Fa.example.com");
  // The status is asserted before parsing because json::parse throws on a body that is not JSON.
  ASSERT_EQ(own.status, 200) << own.body;
  json answer = json::parse(own.body);
  EXPECT_EQ(answer["server"], kOwn);
  EXPECT_TRUE(answer.contains("refreshRequestedAt")) << own.body;
  EXPECT_FALSE(answer["config"].contains("bearerToken")) << own.body;
  // The answer could carry a timestamp that was never saved, so the stored cluster is checked as
  // well.
  auto stored = server_->db().GetCluster(ctx_, kOwn);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->refresh_requested_at);

  auto forbidden = invalidate("https%3A%2F%2Fb.example.com");
  auto missing = invalidate("https%3A%2F%2Fnowhere.example.com");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(json::parse(forbidden.body).value("message", ""), "permission denied");
  // Whole bodies are compared, not just the messages: an echoed server name or an extra detail
  // would be enough to tell a hidden cluster from a missing one.
  EXPECT_EQ(forbidden.body, missing.body);
  EXPECT_EQ(forbidden.status, missing.status);
  // The refused request must not have marked the other project's cluster for refresh either.
  EXPECT_FALSE(server_->db().GetCluster(ctx_, kOther)->refresh_requested_at);
}

}  // namespace
}  // namespace vuvedu::server
