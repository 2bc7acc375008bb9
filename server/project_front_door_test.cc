// The project service and project role tokens as clients meet them, with authentication on: an
// independent gRPC client (@grpc/grpc-js, test/node/call_peer.js) sends request bytes with the
// "token" metadata, and curl uses the REST routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pkg/apiclient/account/account.h"
#include "pkg/apiclient/project/project.h"
#include "pkg/codec/codec.h"
#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/apiserver/curl.h"
#include "test/apiserver/peer.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/env/temp_dir.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"
#include "util/jwt/jwt.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/settings/settings.h"

namespace vuvedu::server {
namespace {

namespace projectpkg = ::vuvedu::apiclient::project;
namespace accountpkg = ::vuvedu::apiclient::account;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testapiserver::MakeCall;
using Call = testapiserver::PeerCall;
using Reply = testapiserver::PeerReply;

template <typename T>
T Decode(const Reply& reply) {
  return testapiserver::DecodeAnswer<T>(reply);
}

class ProjectFrontDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testapiserver::HaveCallPeer()) GTEST_SKIP() << testapiserver::kNoCallPeer;
    // Projects: p1 has a role whose group is "dev-team", p2 nothing of the sort.
    cp_.AddProject("p1", json::parse(R"({"sourceRepos": ["*"],
        "destinations": [{"server": "*", "namespace": "*"}],
        "roles": [{"name": "reader", "groups": ["dev-team"],
                   "policies": ["p, proj:p1:reader, applications, get, p1/*, allow"]}]})"));
    cp_.AddProject("p2", json::parse(R"({"sourceRepos": ["*"]})"));
    // Accounts: "viewer" may only get projects; "dev" has no rights of its own.
    json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
    cm["data"]["accounts.viewer"] = "login";
    cm["data"]["accounts.dev"] = "login";
    cp_.api().Update(cm);
    cp_.api().Create({{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", rbac::kConfigMapName}, {"namespace", cp_.ns()}}},
                      {"data", {{"policy.csv", "p, viewer, projects, get, *, allow\n"}}}});

    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    auto built = BuildServer(ctx_, *opts, {});
    ASSERT_TRUE(built) << built.error().message();
    server_ = std::move(*built);
    auto started = serving_.Start(ctx_, *server_);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(serving_.Healthy());

    admin_ = Login();
    viewer_ = Sign("viewer", {});
    dev_ = Sign("dev", {"dev-team"});
  }

  void TearDown() override { cancel_(); }

  // The admin's session token, from a password login through the REST gateway.
  std::string Login() {
    json secret =
        cp_.api().Get("v1", "Secret", cp_.ns(), ::vuvedu::settings::kInitialAdminSecretName);
    const std::string password = *base64::Decode(secret["data"]["password"].get<std::string>());
    auto created = Curl("POST", "/api/v1/session", "",
                        json{{"username", "admin"}, {"password", password}}.dump());
    EXPECT_EQ(created.first, 200) << created.second;
    return json::parse(created.second).value("token", "");
  }

  // A session token of the local account `sub`, signed with the server's key, with `groups`.
  std::string Sign(const std::string& sub, std::vector<std::string> groups) {
    return testapiserver::SignSession(cp_, sub, groups);
  }

  // Runs the calls through the node peer, in order.
  std::vector<Reply> Peer(const std::vector<Call>& calls) {
    return testapiserver::RunCallPeer(serving_.address(), calls);
  }

  // curl: status and body of `method` on `path`, with the bearer token and JSON body when given.
  std::pair<int, std::string> Curl(const std::string& method, const std::string& path,
                                   const std::string& token, const std::string& body = "") {
    std::vector<std::string> args{"-X", method};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body});
    }
    auto a = testapiserver::Curl(dir_, "http://" + serving_.address() + path, args);
    return {a.status, a.body};
  }

  Call CanI(const std::string& resource, const std::string& action, const std::string& object,
            const std::string& token) {
    return MakeCall(
        accountpkg::kCanI,
        accountpkg::CanIRequest{.resource = resource, .action = action, .subresource = object},
        token);
  }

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
  std::string admin_, viewer_, dev_;
};

// An account that may only get projects: what it may read it reads; every change is refused,
// the same way whether or not the project or role exists. Errors that wrap a status reach the
// client as that status.
TEST_F(ProjectFrontDoorTest, RefusalsAndErrorsOverGRPC) {
  v1alpha1::AppProject bad;
  bad.metadata.name = "bad";
  bad.spec.roles = {
      {.name = "x", .policies = {"p, proj:bad:x, applications, get, other/*, allow"}}};
  v1alpha1::AppProject p1;
  p1.metadata.name = "p1";
  auto replies = Peer({
      MakeCall(projectpkg::kGet, projectpkg::ProjectQuery{.name = "p1"}, viewer_),
      MakeCall(projectpkg::kUpdate, projectpkg::ProjectUpdateRequest{.project = p1}, viewer_),
      MakeCall(projectpkg::kCreateToken,
               projectpkg::ProjectTokenCreateRequest{.project = "p1", .role = "reader"}, viewer_),
      MakeCall(projectpkg::kCreateToken,
               projectpkg::ProjectTokenCreateRequest{.project = "p1", .role = "none"}, viewer_),
      MakeCall(projectpkg::kDeleteToken,
               projectpkg::ProjectTokenDeleteRequest{.project = "gone", .role = "x", .iat = 1},
               viewer_),
      MakeCall(projectpkg::kGet, projectpkg::ProjectQuery{.name = "gone"}, viewer_),
      MakeCall(projectpkg::kCreate, projectpkg::ProjectCreateRequest{.project = bad}, admin_),
      MakeCall(projectpkg::kDelete, projectpkg::ProjectQuery{.name = "default"}, ""),
      MakeCall(projectpkg::kList, projectpkg::ProjectQuery{}, viewer_),
  });
  ASSERT_EQ(replies.size(), 9u);
  EXPECT_EQ(replies[0].code, 0) << replies[0].message;
  EXPECT_EQ(Decode<v1alpha1::AppProject>(replies[0]).spec.roles.at(0).name, "reader");
  for (int i : {1, 2, 3, 4}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].code, 7);
    EXPECT_THAT(replies[i].message, StartsWith("permission denied: projects, update, "));
    EXPECT_THAT(replies[i].message, HasSubstr(", sub: viewer, iat: "));
  }
  EXPECT_EQ(replies[5].code, 5);  // viewer may get any project: a missing one is NotFound
  EXPECT_EQ(replies[5].message, "appprojects.dovivudu.re \"gone\" not found");
  EXPECT_EQ(replies[6].code, 3);
  EXPECT_THAT(replies[6].message, Not(HasSubstr("error validating project")));
  EXPECT_THAT(replies[6].message, HasSubstr("other/*"));
  EXPECT_EQ(replies[7].code, 16);  // no token, no call
  EXPECT_EQ(Decode<v1alpha1::AppProjectList>(replies[8]).items.size(), 3u);
}

// A role token has exactly its role's rights: the role's implicit "get" of its project and its
// own rules, nothing elsewhere; groups bound to the role give their members the same; and a
// deleted token no longer logs in.
TEST_F(ProjectFrontDoorTest, RoleTokensHaveTheirRolesRights) {
  auto issued = Peer({MakeCall(
      projectpkg::kCreateToken,
      projectpkg::ProjectTokenCreateRequest{.project = "p1", .role = "reader", .id = "ci-1"},
      admin_)});
  ASSERT_EQ(issued[0].code, 0) << issued[0].message;
  const std::string role_token = Decode<projectpkg::ProjectTokenResponse>(issued[0]).token;
  // The server knows the token once its project cache holds the record.
  ASSERT_TRUE(testenv::Eventually(
      [&] { return Curl("GET", "/api/v1/projects/p1", role_token).first == 200; }));

  auto replies = Peer({
      CanI("projects", "get", "p1", role_token),
      CanI("applications", "get", "p1/guestbook", role_token),
      CanI("applications", "delete", "p1/guestbook", role_token),
      CanI("projects", "get", "p2", role_token),
      CanI("applications", "get", "p2/guestbook", role_token),
      MakeCall(projectpkg::kGet, projectpkg::ProjectQuery{.name = "p2"}, role_token),
      MakeCall(projectpkg::kList, projectpkg::ProjectQuery{}, role_token),
      CanI("applications", "get", "p1/guestbook", dev_),
      CanI("applications", "get", "p2/guestbook", dev_),
      CanI("projects", "update", "p1", dev_),
  });
  const std::vector<std::string> answers = {"yes", "yes", "no", "no", "no"};
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].code, 0) << replies[i].message;
    EXPECT_EQ(Decode<accountpkg::CanIResponse>(replies[i]).value, answers[i]);
  }
  EXPECT_EQ(replies[5].code, 7);
  auto listed = Decode<v1alpha1::AppProjectList>(replies[6]);
  ASSERT_EQ(listed.items.size(), 1u);
  EXPECT_EQ(listed.items[0].metadata.name, "p1");
  EXPECT_EQ(Decode<accountpkg::CanIResponse>(replies[7]).value, "yes");
  EXPECT_EQ(Decode<accountpkg::CanIResponse>(replies[8]).value, "no");
  EXPECT_EQ(Decode<accountpkg::CanIResponse>(replies[9]).value, "no");

  // Revoked through the REST route by its issue time: refused from then on.
  const int64_t iat = jwt::ParseUnverified(role_token)->at("iat").get<int64_t>();
  auto deleted =
      Curl("DELETE", "/api/v1/projects/p1/roles/reader/token/" + std::to_string(iat) + "?id=ci-1",
           admin_);
  EXPECT_EQ(deleted.first, 200) << deleted.second;
  EXPECT_TRUE(testenv::Eventually(
      [&] { return Curl("GET", "/api/v1/projects/p1", role_token).first == 401; }));

  // A member of the role's group manages the role's tokens without "projects update".
  auto by_member = Peer(
      {MakeCall(projectpkg::kCreateToken,
                projectpkg::ProjectTokenCreateRequest{.project = "p1", .role = "reader"}, dev_)});
  EXPECT_EQ(by_member[0].code, 0) << by_member[0].message;
}

// The REST routes of the project service, through curl.
TEST_F(ProjectFrontDoorTest, RESTRoutes) {
  auto created = Curl("POST", "/api/v1/projects", admin_,
                      R"({"project": {"metadata": {"name": "web"},
                          "spec": {"sourceRepos": ["*"],
                                   "destinations": [{"server": "*", "namespace": "web"}]}}})");
  ASSERT_EQ(created.first, 200) << created.second;
  EXPECT_EQ(json::parse(created.second)["metadata"]["name"], "web");
  auto token =
      Curl("POST", "/api/v1/projects/p1/roles/reader/token", admin_, R"({"expiresIn": 60})");
  ASSERT_EQ(token.first, 200) << token.second;
  const json claims = *jwt::ParseUnverified(json::parse(token.second)["token"].get<std::string>());
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 60);

  auto windows = Curl("GET", "/api/v1/projects/web/syncwindows", admin_);
  EXPECT_EQ(windows.first, 200);
  EXPECT_EQ(windows.second, "{}");
  auto detailed = Curl("GET", "/api/v1/projects/p1/detailed", viewer_);
  ASSERT_EQ(detailed.first, 200) << detailed.second;
  EXPECT_EQ(json::parse(detailed.second)["project"]["metadata"]["name"], "p1");
  auto refused = Curl("DELETE", "/api/v1/projects/web", viewer_);
  EXPECT_EQ(refused.first, 403);
  auto deleted = Curl("DELETE", "/api/v1/projects/web", admin_);
  EXPECT_EQ(deleted.first, 200) << deleted.second;
  EXPECT_EQ(Curl("GET", "/api/v1/projects/web", admin_).first, 404);
}

}  // namespace
}  // namespace vuvedu::server
