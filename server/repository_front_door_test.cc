// The repository and credential-template services as clients meet them, with authentication
// and RBAC on: an independent gRPC client (@grpc/grpc-js, test/node/call_peer.js) sends request
// bytes with the "token" metadata, and curl uses the REST routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/apiclient/repocreds/repocreds.h"
#include "pkg/apiclient/repository/repository.h"
#include "reposerver/apiclient/clientset.h"
#include "server/cache/cache.h"
#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/apiserver/curl.h"
#include "test/apiserver/peer.h"
#include "test/controlplane/controlplane.h"
#include "test/env/log_capture.h"
#include "test/env/temp_dir.h"
#include "test/manifestpeers/peers.h"
#include "util/base64/base64.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/inmemory.h"
#include "util/rbac/rbac.h"

namespace vuvedu::server {
namespace {

namespace repositorypkg = ::vuvedu::apiclient::repository;
namespace repocredspkg = ::vuvedu::apiclient::repocreds;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using nlohmann::json;
using testapiserver::DecodeAnswer;
using testapiserver::MakeCall;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kURL[] = "https://git.example.com/shop.git";

// Accounts: "viewer" may get repositories and templates; "creator" may also create them but not
// change them; "writer" may do anything with them.
class RepositoryFrontDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testapiserver::HaveCallPeer()) GTEST_SKIP() << testapiserver::kNoCallPeer;
    json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
    for (const char* account : {"viewer", "creator", "writer"}) {
      cm["data"][std::string("accounts.") + account] = "login";
    }
    cp_.api().Update(cm);
    cp_.api().Create({{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", rbac::kConfigMapName}, {"namespace", cp_.ns()}}},
                      {"data",
                       {{"policy.csv",
                         "p, viewer, repositories, get, *, allow\n"
                         "p, creator, repositories, get, *, allow\n"
                         "p, creator, repositories, create, *, allow\n"
                         "p, writer, repositories, *, *, allow\n"
                         "p, writer, write-repositories, *, *, allow\n"}}}});
    ASSERT_TRUE(repo_server_.Start());

    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    opts->repo_clientset = reposerver::apiclient::NewRepoServerClientset(repo_server_.Address(), 0,
                                                                         {.disable_tls = true});
    opts->cache = cache::NewCache(::vuvedu::cache::appstate::NewCache(
                                      ::vuvedu::cache::NewCache(::vuvedu::cache::NewInMemoryCache(
                                          ::vuvedu::cache::Duration(0))),
                                      std::chrono::hours(1)),
                                  ::vuvedu::cache::Duration(0), ::vuvedu::cache::Duration(0));
    auto started = served_.Start(*opts);
    ASSERT_TRUE(started) << started.error().message();
    for (const char* account : {"viewer", "creator", "writer"}) {
      tokens_[account] = testapiserver::SignSession(cp_, account, {});
    }
  }

  std::vector<testapiserver::PeerReply> Peer(const std::vector<testapiserver::PeerCall>& calls) {
    return testapiserver::RunCallPeer(served_.address(), calls);
  }

  // The stored password of the repository secret for kURL, or nothing.
  std::optional<std::string> StoredPassword() {
    for (const json& s : cp_.api().List("secrets")) {
      const json data = s.value("data", json::object());
      if (data.contains("url") && *base64::Decode(data["url"].get<std::string>()) == kURL) {
        return *base64::Decode(data.value("password", ""));
      }
    }
    return std::nullopt;
  }

  std::pair<int, std::string> Curl(const std::string& method, const std::string& path,
                                   const std::string& token) {
    auto a = testapiserver::Curl(dir_, "http://" + served_.address() + path,
                                 {"-X", method, "-H", "Authorization: Bearer " + token});
    return {a.status, a.body};
  }

  testcp::ControlPlane cp_;
  testenv::TempDir dir_;
  manifestpeers::RepoServer repo_server_;
  testapiserver::Served served_;
  std::map<std::string, std::string> tokens_;
};

// Over gRPC: answers without secrets, refusals that tell nothing, and no upsert over a stored
// repository by a caller who may not change it.
TEST_F(RepositoryFrontDoorTest, RightsAndAnswersOverGRPC) {
  const v1alpha1::Repository repo{.repo = kURL, .username = "u", .password = "p", .name = "shop"};
  auto changed = repo;
  changed.password = "q";
  const v1alpha1::RepoCreds creds{
      .url = "https://git.example.com/", .username = "t", .password = "tp"};
  auto replies = Peer({
      MakeCall(repositorypkg::kCreateRepository, repositorypkg::RepoCreateRequest{.repo = repo},
               tokens_["writer"]),
      MakeCall(repositorypkg::kCreateRepository, repositorypkg::RepoCreateRequest{.repo = repo},
               tokens_["creator"]),
      MakeCall(repositorypkg::kCreateRepository,
               repositorypkg::RepoCreateRequest{.repo = changed, .upsert = true},
               tokens_["creator"]),
      MakeCall(repositorypkg::kListRepositories, repositorypkg::RepoQuery{}, tokens_["viewer"]),
      MakeCall(repositorypkg::kGet, repositorypkg::RepoQuery{.repo = "https://git.example.com/x"},
               tokens_["viewer"]),
      MakeCall(repocredspkg::kCreateRepositoryCredentials,
               repocredspkg::RepoCredsCreateRequest{.creds = v1alpha1::RepoCreds{}},
               tokens_["viewer"]),
      MakeCall(repocredspkg::kCreateRepositoryCredentials,
               repocredspkg::RepoCredsCreateRequest{.creds = creds}, tokens_["writer"]),
      MakeCall(repocredspkg::kListRepositoryCredentials, repocredspkg::RepoCredsQuery{},
               tokens_["viewer"]),
      MakeCall(repositorypkg::kValidateWriteAccess, repositorypkg::RepoAccessQuery{.repo = kURL},
               tokens_["writer"]),
      MakeCall(repositorypkg::kListRepositories, repositorypkg::RepoQuery{}, ""),
  });
  ASSERT_EQ(replies.size(), 10u);
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].code, 0) << replies[i].message;
    EXPECT_EQ(DecodeAnswer<v1alpha1::Repository>(replies[i]),
              (v1alpha1::Repository{.repo = kURL, .name = "shop"}));
  }
  EXPECT_EQ(replies[2].code, 7);
  EXPECT_THAT(
      replies[2].message,
      StartsWith("permission denied: repositories, update, https://git.example.com/shop.git"));
  EXPECT_EQ(StoredPassword(), "p") << "the refused upsert changed the stored repository";

  ASSERT_EQ(replies[3].code, 0) << replies[3].message;
  auto listed = DecodeAnswer<v1alpha1::RepositoryList>(replies[3]);
  ASSERT_EQ(listed.items.size(), 1u);
  EXPECT_EQ(listed.items[0].password, "");
  EXPECT_EQ(listed.items[0].connection_state.status, "Successful");
  EXPECT_EQ(replies[4].code, 7);
  EXPECT_EQ(replies[4].message, "permission denied");
  EXPECT_EQ(replies[5].code, 7) << "the right comes before the URL check";
  EXPECT_THAT(replies[5].message, StartsWith("permission denied: repositories, create, "));
  ASSERT_EQ(replies[6].code, 0) << replies[6].message;
  EXPECT_EQ(DecodeAnswer<v1alpha1::RepoCreds>(replies[6]), (v1alpha1::RepoCreds{.url = creds.url}));
  ASSERT_EQ(replies[7].code, 0) << replies[7].message;
  EXPECT_EQ(DecodeAnswer<v1alpha1::RepoCredsList>(replies[7]).items,
            (std::vector<v1alpha1::RepoCreds>{{.url = creds.url, .username = "t"}}));
  EXPECT_EQ(replies[8].code, 12);
  EXPECT_EQ(replies[8].message, "hydrator is disabled");
  EXPECT_EQ(replies[9].code, 16);

  // The one who may change it does.
  auto upserted = Peer({MakeCall(repositorypkg::kCreateRepository,
                                 repositorypkg::RepoCreateRequest{.repo = changed, .upsert = true},
                                 tokens_["writer"])});
  ASSERT_EQ(upserted.at(0).code, 0) << upserted[0].message;
  EXPECT_EQ(StoredPassword(), "q");
}

// A URL written with a password stays the record's key in every answer, but no refusal, error
// or log line of the server shows the password: not the payload log of a Get, not the
// permission-denied text that names the URL, not a failed call's log line.
TEST_F(RepositoryFrontDoorTest, PasswordsInURLsStayOutOfErrorsAndLogs) {
  const std::string url = "https://alice:pa55@git.example.com/private.git";
  const std::string shown = "https://alice:xxxxx@git.example.com/private.git";
  const std::string prefix = "https://bob:t0k3n@git.example.com/";
  testenv::LogCapture logs;
  auto replies = Peer({
      MakeCall(repositorypkg::kCreateRepository,
               repositorypkg::RepoCreateRequest{.repo = v1alpha1::Repository{.repo = url}},
               tokens_["writer"]),
      MakeCall(repositorypkg::kGet, repositorypkg::RepoQuery{.repo = url}, tokens_["viewer"]),
      MakeCall(repositorypkg::kListRepositories, repositorypkg::RepoQuery{}, tokens_["viewer"]),
      MakeCall(repositorypkg::kUpdateRepository,
               repositorypkg::RepoUpdateRequest{.repo = v1alpha1::Repository{.repo = url}},
               tokens_["viewer"]),
      MakeCall(repositorypkg::kGet, repositorypkg::RepoQuery{.repo = url, .app_project = "other"},
               tokens_["viewer"]),
      MakeCall(repocredspkg::kCreateRepositoryCredentials,
               repocredspkg::RepoCredsCreateRequest{.creds = v1alpha1::RepoCreds{.url = prefix}},
               tokens_["writer"]),
      MakeCall(repocredspkg::kListRepositoryCredentials, repocredspkg::RepoCredsQuery{},
               tokens_["viewer"]),
      MakeCall(repocredspkg::kDeleteRepositoryCredentials,
               repocredspkg::RepoCredsDeleteRequest{.url = prefix}, tokens_["viewer"]),
      MakeCall(repocredspkg::kDeleteRepositoryCredentials,
               repocredspkg::RepoCredsDeleteRequest{.url = prefix + "none/"}, tokens_["writer"]),
  });
  ASSERT_EQ(replies.size(), 9u);
  for (int i : {0, 1, 2, 5, 6}) ASSERT_EQ(replies[i].code, 0) << i << ": " << replies[i].message;
  EXPECT_EQ(DecodeAnswer<v1alpha1::Repository>(replies[0]).repo, url);
  EXPECT_EQ(DecodeAnswer<v1alpha1::Repository>(replies[1]).repo, url);
  EXPECT_EQ(DecodeAnswer<v1alpha1::RepositoryList>(replies[2]).items.at(0).repo, url);
  EXPECT_EQ(DecodeAnswer<v1alpha1::RepoCreds>(replies[5]).url, prefix);
  EXPECT_EQ(DecodeAnswer<v1alpha1::RepoCredsList>(replies[6]).items.at(0).url, prefix);

  struct Refusal {
    size_t reply;
    int code;
    std::string message;
  };
  const Refusal refusals[] = {
      {3, 7, "permission denied: repositories, update, " + shown},
      {4, 2, "repository not found for url \"" + shown + "\" and project \"other\""},
      {7, 7, "permission denied: repositories, delete, https://bob:xxxxx@git.example.com/"},
      {8, 5, "repository credentials 'https://bob:xxxxx@git.example.com/none/' not found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.reply);
    EXPECT_EQ(replies[r.reply].code, r.code);
    EXPECT_THAT(replies[r.reply].message, StartsWith(r.message));
  }
  const std::string logged = logs.Text();
  EXPECT_THAT(logged, HasSubstr("received unary call /repository.RepositoryService/Get"));
  EXPECT_THAT(logged, HasSubstr(shown));
  EXPECT_THAT(logged, Not(HasSubstr("pa55")));
  EXPECT_THAT(logged, Not(HasSubstr("t0k3n")));
}

// Over REST: the routes of the new and the deprecated names, the URL as one escaped segment.
TEST_F(RepositoryFrontDoorTest, RoutesOverREST) {
  auto created = Peer({MakeCall(
      repositorypkg::kCreateRepository,
      repositorypkg::RepoCreateRequest{.repo = v1alpha1::Repository{.repo = kURL, .password = "p"}},
      tokens_["writer"])});
  ASSERT_EQ(created.at(0).code, 0) << created[0].message;
  const std::string escaped = "/api/v1/repositories/https%3A%2F%2Fgit.example.com%2Fshop.git";

  auto list = Curl("GET", "/api/v1/repositories", tokens_["viewer"]);
  ASSERT_EQ(list.first, 200) << list.second;
  EXPECT_EQ(json::parse(list.second)["items"][0]["repo"], kURL);
  EXPECT_THAT(list.second, Not(HasSubstr("\"password\"")));
  auto got = Curl("GET", escaped, tokens_["viewer"]);
  ASSERT_EQ(got.first, 200) << got.second;
  EXPECT_EQ(json::parse(got.second)["connectionState"]["status"], "Successful");
  auto refs = Curl("GET", escaped + "/refs", tokens_["viewer"]);
  EXPECT_EQ(refs.first, 200) << refs.second;
  EXPECT_EQ(repo_server_.Received().list_refs.at(0).repo->password, "p");

  auto refused = Curl("DELETE", escaped, tokens_["viewer"]);
  EXPECT_EQ(refused.first, 403) << refused.second;
  auto removed = Curl("DELETE", escaped, tokens_["writer"]);
  EXPECT_EQ(removed.first, 200) << removed.second;
  EXPECT_EQ(StoredPassword(), std::nullopt);
  auto gone = Curl("GET", escaped, tokens_["viewer"]);
  EXPECT_EQ(gone.first, 403) << gone.second;
  auto templates = Curl("GET", "/api/v1/repocreds", tokens_["viewer"]);
  ASSERT_EQ(templates.first, 200) << templates.second;
}

}  // namespace
}  // namespace vuvedu::server
