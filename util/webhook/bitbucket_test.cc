#include <gmock/gmock.h>

#include "platform/scm/scm.h"
#include "test/loopback/server.h"
#include "util/webhook/test_fixture.h"

namespace vuvedu::webhook {
namespace {

using ::testing::HasSubstr;

constexpr char kBefore[] = "1f0e2d3c4b5a69788796a5b4c3d2e1f001234567";
constexpr char kAfter[] = "2f0e2d3c4b5a69788796a5b4c3d2e1f001234567";
constexpr char kHTML[] = "https://bitbucket.org/team/deploy";

// Bitbucket Cloud's API as the handler asks it: diff statistics (with a rename) and the
// repository with its main branch. Records the credentials of every request.
class FakeBitbucket {
 public:
  FakeBitbucket()
      : server_([this](const loopback::Request& req, loopback::Conn& conn) { Serve(req, conn); }) {}
  errors::Status Start() { return server_.Start(); }
  std::string base() const { return "http://" + server_.address() + "/2.0"; }

  struct Seen {
    std::string target;
    std::string authorization;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  int diffstat_status = 200;
  int repository_status = 200;
  nlohmann::json values = nlohmann::json::array(
      {{{"status", "modified"},
        {"old", {{"path", "apps/web/deploy.yaml"}}},
        {"new", {{"path", "apps/web/deploy.yaml"}}}},
       {{"status", "renamed"},
        {"old", {{"path", "apps/old/a.yaml"}}},
        {"new", {{"path", "apps/api/a.yaml"}}}},
       {{"status", "removed"}, {"old", {{"path", "apps/gone.yaml"}}}, {"new", nullptr}}});

 private:
  void Serve(const loopback::Request& req, loopback::Conn& conn) {
    {
      std::lock_guard lock(mu_);
      auto it = req.headers.find("authorization");
      seen_.push_back({req.target, it == req.headers.end() ? "" : it->second});
    }
    const std::string diffstat = std::string("/2.0/repositories/team/deploy/diffstat/") + kBefore +
                                 ".." + kAfter + "?renames=true";
    if (req.target == diffstat) {
      nlohmann::json body = {{"pagelen", 500}, {"values", values}, {"page", 1}};
      conn.Write(loopback::Response(diffstat_status, "application/json",
                                    diffstat_status == 200 ? body.dump() : "{}"));
      return;
    }
    if (req.target == "/2.0/repositories/team/deploy") {
      nlohmann::json body = {{"full_name", "team/deploy"},
                             {"name", "deploy"},
                             {"mainbranch", {{"type", "branch"}, {"name", "main"}}}};
      conn.Write(loopback::Response(repository_status, "application/json",
                                    repository_status == 200 ? body.dump() : "{}"));
      return;
    }
    conn.Write(loopback::Response(404, "application/json", "{}"));
  }

  loopback::Server server_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

class BitbucketTest : public WebhookFixture {
 protected:
  void SetUp() override {
    WebhookFixture::SetUp();
    ASSERT_TRUE(api_.Start());
    ASSERT_TRUE(elsewhere_.Start());
    record_->webhook_bitbucket_uuid = "{82ad7e5e-9a36-4b0e-a2ba-ad2b2d3ecf4a}";
  }

  // A stored repository for the push's repository, with credentials.
  void StoreRepository(const std::string& username, const std::string& password) {
    v1alpha1::Repository repo;
    repo.repo = std::string(kHTML) + ".git";
    repo.username = username;
    repo.password = password;
    auto created = db_->CreateRepository(ctx_, repo);
    ASSERT_TRUE(created) << created.error().message();
  }

  // A push whose repository's API link is on `api_base`.
  gitwebhook::Payload Push(const std::string& api_base, const std::string& branch = "main") {
    auto parser = gitwebhook::BitbucketParser::New("");
    const std::string body =
        testhooks::BitbucketPush({.full_name = "team/deploy",
                                  .html_url = kHTML,
                                  .api_url = api_base + "/repositories/team/deploy",
                                  .branch = branch,
                                  .old_hash = kBefore,
                                  .new_hash = kAfter});
    auto payload =
        parser->Parse({.method = "POST", .header = {{"X-Event-Key", {"repo:push"}}}, .body = body},
                      {"repo:push"});
    EXPECT_TRUE(payload) << payload.error().message();
    return payload ? *payload : gitwebhook::Payload{};
  }

  FakeBitbucket api_;
  FakeBitbucket elsewhere_;
};

TEST_F(BitbucketTest, WithoutTheUUIDSettingNothingIsAsked) {
  record_->webhook_bitbucket_uuid.clear();
  platform::scm::ScopedEndpointOverride fake(platform::scm::Service::kBitbucketCloud, api_.base());
  StoreRepository("user", "app-password");
  AddApp("head", {{"source", Source(kHTML, "HEAD")}});
  AddApp("branch", {{"source", Source(std::string(kHTML) + ".git", "feature")}});
  AddApp("other", {{"source", Source(kHTML, "release")}});
  auto& handler = Build(0);
  auto info = handler.AffectedRevisionInfo(Push(api_.base(), "feature"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->touched_head);
  EXPECT_TRUE(info->changed_files.empty());
  EXPECT_EQ(info->revision, "feature");
  EXPECT_EQ(info->commit_before, kBefore);
  EXPECT_EQ(info->commit_after, kAfter);
  handler.HandleEvent(Push(api_.base(), "feature"));
  EXPECT_TRUE(api_.seen().empty());
  EXPECT_EQ(Annotation("head", kRefreshAnnotation), "normal");
  EXPECT_EQ(Annotation("branch", kRefreshAnnotation), "normal");
  EXPECT_EQ(Annotation("other", kRefreshAnnotation), "");
}

// The payload names the API address itself: stored credentials must not follow it elsewhere.
TEST_F(BitbucketTest, ABaseURLOutsideTheAPIHostGetsNoCredentials) {
  testenv::LogCapture logs;
  platform::scm::ScopedEndpointOverride fake(platform::scm::Service::kBitbucketCloud, api_.base());
  StoreRepository("user", "app-password");
  auto& handler = Build(0);
  for (const std::string& base :
       {elsewhere_.base(), std::string("https://api.bitbucket.org/2.0")}) {
    SCOPED_TRACE(base);
    auto info = handler.AffectedRevisionInfo(Push(base));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->touched_head);
    EXPECT_TRUE(info->changed_files.empty());
  }
  EXPECT_TRUE(elsewhere_.seen().empty());
  EXPECT_TRUE(api_.seen().empty());
  EXPECT_TRUE(logs.Contains("Bitbucket API base URL '" + elsewhere_.base() +
                            "' of the payload is not " + api_.base() +
                            ": skipping the changed-files lookup"))
      << logs.Text();
}

TEST_F(BitbucketTest, OnTheAPIHostTheDiffStatisticsAreUsed) {
  platform::scm::ScopedEndpointOverride fake(platform::scm::Service::kBitbucketCloud, api_.base());
  StoreRepository("user", "app-password");
  auto& handler = Build(0);
  auto info = handler.AffectedRevisionInfo(Push(api_.base()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->changed_files,
            (std::vector<std::string>{"apps/web/deploy.yaml", "apps/api/a.yaml", ""}));
  EXPECT_TRUE(info->touched_head);
  auto feature = handler.AffectedRevisionInfo(Push(api_.base(), "feature"));
  ASSERT_TRUE(feature);
  EXPECT_FALSE(feature->touched_head);
  const auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) EXPECT_EQ(s.authorization, "Basic dXNlcjphcHAtcGFzc3dvcmQ=");
  EXPECT_THAT(seen[0].target, HasSubstr("/diffstat/"));
  EXPECT_EQ(seen[1].target, "/2.0/repositories/team/deploy");

  // Only the applications whose paths the push touched are refreshed.
  AddApp("web", {{"source", Source(kHTML, "HEAD", "apps/web")}}, {{kPathsAnnotation, "."}});
  AddApp("db", {{"source", Source(kHTML, "HEAD", "apps/db")}}, {{kPathsAnnotation, "."}});
  handler.HandleEvent(Push(api_.base()));
  EXPECT_EQ(Annotation("web", kRefreshAnnotation), "normal");
  EXPECT_EQ(Annotation("db", kRefreshAnnotation), "");
}

TEST_F(BitbucketTest, ATokenUserSendsTheTokenAsBearer) {
  platform::scm::ScopedEndpointOverride fake(platform::scm::Service::kBitbucketCloud, api_.base());
  StoreRepository("x-token-auth", "repo-token");
  auto info = Build(0).AffectedRevisionInfo(Push(api_.base()));
  ASSERT_TRUE(info);
  ASSERT_FALSE(api_.seen().empty());
  EXPECT_EQ(api_.seen().front().authorization, "Bearer repo-token");
}

TEST_F(BitbucketTest, FailedCallsAreLoggedAndKeepTheDefaults) {
  testenv::LogCapture logs;
  platform::scm::ScopedEndpointOverride fake(platform::scm::Service::kBitbucketCloud, api_.base());
  api_.diffstat_status = 500;
  api_.repository_status = 404;
  auto info = Build(0).AffectedRevisionInfo(Push(api_.base(), "feature"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->changed_files.empty());
  EXPECT_TRUE(info->touched_head);
  // No stored repository: the calls go without credentials.
  for (const auto& s : api_.seen()) EXPECT_EQ(s.authorization, "");
  EXPECT_TRUE(
      logs.Contains("error fetching changed files using bitbucket diffstat api: error getting the "
                    "diffstat: GET "))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("500 Internal Server Error"));
  EXPECT_TRUE(logs.Contains("error fetching bitbucket repo details: GET "));
}

TEST_F(BitbucketTest, APathThatIsNotTextStopsTheEvent) {
  platform::scm::ScopedEndpointOverride fake(platform::scm::Service::kBitbucketCloud, api_.base());
  api_.values = nlohmann::json::array({{{"status", "added"}, {"new", {{"path", 42}}}}});
  auto info = Build(0).AffectedRevisionInfo(Push(api_.base()));
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().message(), HasSubstr("new path of a diffstat entry is not text: 42"));
}

}  // namespace
}  // namespace vuvedu::webhook
