#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "platform/redis/client.h"
#include "test/gitserver/gitserver.h"
#include "test/redisserver/server.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/redis.h"
#include "util/webhook/test_fixture.h"

namespace vuvedu::webhook {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kRepo[] = "https://github.com/org/deploy";

// Two commits of a real repository: what a push of the second one names.
struct History {
  std::string before;
  std::string after;
  testhooks::Commit commit;  // the second commit's added, modified and removed files
};

History MakeHistory(const std::string& dir) {
  const std::vector<std::string> env = {"GIT_AUTHOR_NAME=Dana", "GIT_AUTHOR_EMAIL=dana@example.com",
                                        "GIT_COMMITTER_NAME=Dana",
                                        "GIT_COMMITTER_EMAIL=dana@example.com"};
  auto git = [&](std::vector<std::string> args) {
    auto out = testgit::Git(dir, std::move(args), env);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  };
  auto write = [&](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + path).parent_path());
    std::ofstream(dir + "/" + path) << text;
  };
  auto head = [&] {
    std::string sha = git({"rev-parse", "HEAD"});
    return sha.substr(0, 40);
  };
  git({"init", "-q", "-b", "main", "."});
  write("apps/web/deploy.yaml", "replicas: 1\n");
  write("apps/api/deploy.yaml", "replicas: 1\n");
  write("apps/old/notes.txt", "x\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  History h;
  h.before = head();
  write("apps/web/deploy.yaml", "replicas: 2\n");
  write("apps/web/values.yaml", "image: web:2\n");
  git({"rm", "-q", "apps/old/notes.txt"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "second"});
  h.after = head();
  h.commit.id = h.after;
  std::istringstream status(git({"diff", "--name-status", h.before, h.after}));
  for (std::string kind, path; status >> kind >> path;) {
    if (kind == "A") h.commit.added.push_back(path);
    if (kind == "M") h.commit.modified.push_back(path);
    if (kind == "D") h.commit.removed.push_back(path);
  }
  return h;
}

gitwebhook::Payload Parse(const auto& parser, http::Header header, const std::string& body,
                          const gitwebhook::Events& events) {
  auto payload = parser.Parse({.method = "POST", .header = header, .body = body}, events);
  EXPECT_TRUE(payload) << payload.error().message();
  return payload ? *payload : gitwebhook::Payload{};
}

class EventTest : public WebhookFixture {
 protected:
  void SetUp() override {
    WebhookFixture::SetUp();
    auto dir = testgit::ScratchDir::Make();
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    history_ = MakeHistory(dir_->path());
    ASSERT_EQ(history_.commit.added, std::vector<std::string>{"apps/web/values.yaml"});
    ASSERT_EQ(history_.commit.modified, std::vector<std::string>{"apps/web/deploy.yaml"});
    ASSERT_EQ(history_.commit.removed, std::vector<std::string>{"apps/old/notes.txt"});
  }

  // Manifest and cluster caches over a real Redis.
  void UseRedis() {
    auto redis = testredis::Server::Start({});
    ASSERT_TRUE(redis) << redis.error().message();
    redis_ = std::move(*redis);
    platform::redis::Options options;
    options.addr = redis_->addr();
    auto shared = ::vuvedu::cache::NewCache(::vuvedu::cache::NewRedisCache(
        std::make_shared<platform::redis::Client>(options), std::chrono::hours(1),
        ::vuvedu::cache::RedisCompressionType::kGZip));
    repo_cache_ = reposerver::cache::NewCache(shared, std::chrono::hours(24),
                                              std::chrono::minutes(3), std::chrono::seconds(10));
    server_cache_ =
        server::cache::NewCache(::vuvedu::cache::appstate::NewCache(shared, std::chrono::hours(1)),
                                ::vuvedu::cache::Duration(0), ::vuvedu::cache::Duration(0));
    cluster_info_.server_version = "1.30";
    cluster_info_.api_versions = {"apps/v1", "v1"};
    ASSERT_TRUE(server_cache_->SetClusterInfo(kInCluster, &cluster_info_));
  }

  // Caches manifests of `app` (source `source`) for `revision`, as the repository server would.
  void CacheManifests(const std::string& app, const nlohmann::json& source,
                      const std::string& revision) {
    auto decoded = codec::FromJSONValue<v1alpha1::ApplicationSource>(source);
    ASSERT_TRUE(decoded);
    reposerver::cache::CachedManifestResponse entry;
    entry.manifest_response = reposerver::apiclient::ManifestResponse{};
    entry.manifest_response->manifests = {R"({"kind":"ConfigMap"})"};
    const reposerver::cache::ClusterInfoRuntime runtime(cluster_info_);
    ASSERT_TRUE(repo_cache_->SetManifests(revision, *decoded, {}, &runtime, "default", "annotation",
                                          "app.kubernetes.io/instance", app, &entry, nullptr, ""));
  }

  // The manifest keys Redis holds, as redis-cli lists them.
  std::string ManifestKeys() { return redis_->Cli({"--no-raw", "KEYS", "mfst|*"}); }

  gitwebhook::Payload GitHubPush(const std::string& ref = "refs/heads/main") {
    auto parser = gitwebhook::GitHubParser::New("");
    return Parse(*parser, {{"X-GitHub-Event", {"push"}}},
                 testhooks::GitHubPush({.web_url = kRepo,
                                        .ref = ref,
                                        .before = history_.before,
                                        .after = history_.after,
                                        .commits = {history_.commit}}),
                 {"push"});
  }

  std::unique_ptr<testgit::ScratchDir> dir_;
  History history_;
  std::unique_ptr<testredis::Server> redis_;
  v1alpha1::ClusterInfo cluster_info_;
};

// Applications of the pushed repository are refreshed unless their refresh paths say the push
// did not touch them; those get their cached manifests moved to the new commit instead. Run
// at info level (applications of other repositories are never decoded) and at debug level
// (every source is looked at and logged): the outcome is the same.
class RefreshOrCarryOver : public EventTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefreshOrCarryOver, FollowsTheRefreshPaths) {
  const bool debug = GetParam();
  log::SetLevel(debug ? log::Level::kDebug : log::Level::kInfo);
  testenv::LogCapture logs;
  UseRedis();
  const auto api_source = Source(std::string(kRepo) + ".git", "HEAD", "apps/api");
  AddApp("all-paths", {{"source", Source(kRepo, "HEAD", "apps/x")}});
  AddApp("web", {{"source", Source("git@github.com:org/deploy.git", "main", "apps/web")}},
         {{kPathsAnnotation, "."}});
  AddApp("api", {{"source", api_source}}, {{kPathsAnnotation, ".;/shared"}});
  AddApp("api-elsewhere",
         {{"source", Source(kRepo, "HEAD", "apps/api")},
          {"destination", {{"server", "https://missing.example.com"}, {"namespace", "x"}}}},
         {{kPathsAnnotation, "."}});
  AddApp("pinned", {{"source", Source(kRepo, "release")}});
  AddApp("other-repo", {{"source", Source("https://github.com/org/other", "HEAD")}});
  AddApp("many",
         {{"sources",
           {Source("https://github.com/org/other", "HEAD"),
            Source(std::string(kRepo) + ".git", "refs/heads/main", "apps/web")}}},
         {{kPathsAnnotation, "."}});
  CacheManifests("api", api_source, history_.before);
  ASSERT_THAT(ManifestKeys(), HasSubstr("|api|" + history_.before + "|"));

  Build(0).HandleEvent(GitHubPush());

  for (const char* name : {"all-paths", "web", "many"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Annotation(name, kRefreshAnnotation), "normal");
    EXPECT_EQ(Annotation(name, kHydrateAnnotation), "");
  }
  for (const char* name : {"api", "api-elsewhere", "pinned", "other-repo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Annotation(name, kRefreshAnnotation), "");
  }
  const std::string keys = ManifestKeys();
  EXPECT_THAT(keys, HasSubstr("mfst|annotation:app.kubernetes.io/instance|api|" + history_.after +
                              "|default|"));
  EXPECT_THAT(keys, Not(HasSubstr(history_.before)));
  EXPECT_TRUE(logs.Contains("Received push event repo: " + std::string(kRepo) +
                            ", revision: main, touchedHead: true"));
  EXPECT_TRUE(logs.Contains(
      "Failed to store cached manifests of previous revision for app 'api-elsewhere': error "
      "validating destination"))
      << logs.Text();
  EXPECT_EQ(logs.Contains("https://github.com/org/other does not match"), debug);
  log::SetLevel(log::Level::kInfo);
}

INSTANTIATE_TEST_SUITE_P(Levels, RefreshOrCarryOver, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Debug" : "Info"; });

TEST_F(EventTest, WithoutBothCommitsNothingIsCarriedOver) {
  testenv::LogCapture logs;
  AddApp("api", {{"source", Source(kRepo, "HEAD", "apps/api")}}, {{kPathsAnnotation, "."}});
  auto parser = gitwebhook::GitHubParser::New("");
  Build(0).HandleEvent(Parse(*parser, {{"X-GitHub-Event", {"push"}}},
                             testhooks::GitHubPush({.web_url = kRepo,
                                                    .ref = "refs/heads/main",
                                                    .before = "",
                                                    .after = history_.after,
                                                    .commits = {history_.commit}}),
                             {"push"}));
  EXPECT_EQ(Annotation("api", kRefreshAnnotation), "");
  EXPECT_FALSE(logs.Contains("Failed to store cached manifests"));
}

// What the handler kept of an application from one push does not outlive a change of it.
TEST_F(EventTest, AChangedApplicationIsSeenAsItIsNow) {
  testenv::LogCapture logs;
  AddApp("moving", {{"source", Source("https://github.com/org/other", "HEAD")}});
  auto& handler = Build(0);
  handler.HandleEvent(GitHubPush());
  EXPECT_EQ(logs.Count("refreshing app 'moving' from webhook"), 0u);
  auto app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "moving");
  app["spec"]["source"]["repoURL"] = kRepo;
  cp_.api().Update(app);
  ASSERT_TRUE(testenv::Eventually([&] {
    auto seen = Lister().Namespace(cp_.ns()).Get("moving");
    return seen && (**seen)["spec"]["source"]["repoURL"] == kRepo;
  }));
  handler.HandleEvent(GitHubPush());
  EXPECT_EQ(logs.Count("refreshing app 'moving' from webhook"), 1u);
}

TEST_F(EventTest, AHydratorsDrySourceIsRefreshedToHydrate) {
  AddApp("hydrated",
         {{"sourceHydrator",
           {{"drySource", {{"repoURL", kRepo}, {"targetRevision", "HEAD"}, {"path", "apps/web"}}},
            {"syncSource", {{"targetBranch", "env/prod"}, {"path", "web"}}}}}});
  // Pushed to the sync branch, no hydration is asked for.
  AddApp(
      "synced",
      {{"sourceHydrator",
        {{"drySource", {{"repoURL", kRepo}, {"targetRevision", "release"}, {"path", "apps/web"}}},
         {"syncSource", {{"targetBranch", "main"}, {"path", "apps/web"}}}}}});
  Build(0).HandleEvent(GitHubPush());
  EXPECT_EQ(Annotation("hydrated", kRefreshAnnotation), "normal");
  EXPECT_EQ(Annotation("hydrated", kHydrateAnnotation), "normal");
  EXPECT_EQ(Annotation("synced", kRefreshAnnotation), "normal");
  EXPECT_EQ(Annotation("synced", kHydrateAnnotation), "");
}

TEST_F(EventTest, OnlyTheAllowedNamespacesAreLookedAt) {
  AddApp("home", {{"source", Source(kRepo, "HEAD")}});
  AddApp("team", {{"source", Source(kRepo, "HEAD")}}, {}, "team-a");
  AddApp("stranger", {{"source", Source(kRepo, "HEAD")}}, {}, "elsewhere");
  Build(0, kQueueCapacity, 50LL << 20, {"team-*", "/^other$/"}).HandleEvent(GitHubPush());
  EXPECT_EQ(Annotation("home", kRefreshAnnotation), "normal");
  EXPECT_EQ(Annotation("team", kRefreshAnnotation, "team-a"), "normal");
  EXPECT_EQ(Annotation("stranger", kRefreshAnnotation, "elsewhere"), "");
}

TEST_F(EventTest, EachWebURLOfAnEventRefreshesOnce) {
  testenv::LogCapture logs;
  AddApp("both", {{"source", Source("https://bitbucket.example.com/prj/repo.git", "HEAD")}});
  AddApp("ssh-only",
         {{"source", Source("ssh://git@bitbucket.example.com:7999/prj/repo.git", "main")}});
  auto parser = gitwebhook::BitbucketServerParser::New("");
  Build(0).HandleEvent(Parse(*parser, {{"X-Event-Key", {"repo:refs_changed"}}},
                             testhooks::BitbucketServerRefsChanged(
                                 {{"http", "https://bitbucket.example.com/prj/repo.git"},
                                  {"ssh", "ssh://git@bitbucket.example.com:7999/prj/repo.git"},
                                  {"mirror", "https://mirror.example.com/prj/repo.git"}},
                                 "refs/heads/main", history_.before, history_.after),
                             {"repo:refs_changed"}));
  EXPECT_EQ(logs.Count("refreshing app 'both' from webhook"), 2u) << logs.Text();
  EXPECT_EQ(logs.Count("refreshing app 'ssh-only' from webhook"), 2u);
  EXPECT_FALSE(logs.Contains("mirror.example.com"));
  EXPECT_EQ(Annotation("both", kRefreshAnnotation), "normal");
}

TEST_F(EventTest, AnAzureDevOpsPushRefreshesEveryMatchingApplication) {
  const std::string remote = "https://dev.azure.com/org/project/_git/deploy";
  AddApp("a", {{"source", Source(remote, "HEAD", "apps/a")}}, {{kPathsAnnotation, "."}});
  AddApp("b", {{"source", Source(remote, "main", "apps/b")}}, {{kPathsAnnotation, "/nowhere"}});
  AddApp("c", {{"source", Source("https://dev.azure.com/org/project/_git/other", "HEAD")}});
  auto parser = gitwebhook::AzureDevOpsParser::New("", "");
  Build(0).HandleEvent(Parse(*parser, {{"X-Vss-Activityid", {"1"}}},
                             testhooks::AzureDevOpsPush({.web_url = remote,
                                                         .ref = "refs/heads/main",
                                                         .before = history_.before,
                                                         .after = history_.after,
                                                         .default_branch = "refs/heads/main"}),
                             {"git.push"}));
  EXPECT_EQ(Annotation("a", kRefreshAnnotation), "normal");
  EXPECT_EQ(Annotation("b", kRefreshAnnotation), "normal");
  EXPECT_EQ(Annotation("c", kRefreshAnnotation), "");
}

// Where each payload names the push.
TEST_F(EventTest, RevisionInfoOfEachPayload) {
  auto& handler = Build(0);
  const testhooks::Push push{.web_url = kRepo,
                             .ref = "refs/tags/v1.2.0",
                             .before = history_.before,
                             .after = history_.after,
                             .default_branch = "main",
                             .commits = {history_.commit, {.id = "x", .added = {"z.yaml"}}}};
  auto gitlab = gitwebhook::GitLabParser::New("");
  auto gogs = gitwebhook::GogsParser::New("");
  auto server = gitwebhook::BitbucketServerParser::New("");
  const std::vector<std::string> files = {"apps/web/values.yaml", "apps/web/deploy.yaml",
                                          "apps/old/notes.txt", "z.yaml"};
  struct Case {
    std::string name;
    gitwebhook::Payload payload;
    RevisionInfo want;
  };
  const std::vector<Case> cases = {
      {"GitLab tag push",
       Parse(*gitlab, {{"X-Gitlab-Event", {"Tag Push Hook"}}}, testhooks::GitLabPush(push, true),
             {"Tag Push Hook"}),
       {{kRepo}, "v1.2.0", history_.before, history_.after, false, files}},
      {"GitLab push to the default branch",
       Parse(*gitlab, {{"X-Gitlab-Event", {"System Hook"}}},
             testhooks::GitLabPush({.web_url = kRepo,
                                    .ref = "refs/heads/main",
                                    .before = history_.before,
                                    .after = history_.after},
                                   false, true),
             {"System Hook"}),
       {{kRepo}, "main", history_.before, history_.after, true, {}}},
      {"Gogs without a repository",
       Parse(*gogs, {{"X-Gogs-Event", {"push"}}}, testhooks::GogsPush(push, false), {"push"}),
       {{}, "v1.2.0", history_.before, history_.after, false, files}},
      {"Bitbucket Server ping",
       Parse(*server, {{"X-Event-Key", {"diagnostics:ping"}}}, testhooks::BitbucketServerPing(),
             {"diagnostics:ping"}),
       {}},
      {"GitLab system event", gitwebhook::GitLabSystemEventPayload{"project_create"}, {}},
      {"Azure DevOps without reference updates",
       gitwebhook::AzureDevOpsGitPushPayload{
           .repository = {.remote_url = kRepo, .default_branch = "refs/heads/main"}},
       {{kRepo}, "", "", "", false, {}}},
      {"Bitbucket Server without changes and with clone links of all sorts",
       gitwebhook::BitbucketServerRepositoryReferenceChangedPayload{
           .repository = {.clone_links_json = R"([{"name": "http", "href": 7},
                                                  {"name": "ssh", "href": "ssh://h/r.git"},
                                                  {"name": "http"}])"}},
       {{"ssh://h/r.git"}, "", "", "", true, {}}},
      {"Bitbucket Server with clone links that are no list",
       gitwebhook::BitbucketServerRepositoryReferenceChangedPayload{
           .repository = {.clone_links_json = R"({"name": "http"})"}},
       {{}, "", "", "", true, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = handler.AffectedRevisionInfo(c.payload);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->web_urls, c.want.web_urls);
    EXPECT_EQ(info->revision, c.want.revision);
    EXPECT_EQ(info->commit_before, c.want.commit_before);
    EXPECT_EQ(info->commit_after, c.want.commit_after);
    EXPECT_EQ(info->touched_head, c.want.touched_head);
    EXPECT_EQ(info->changed_files, c.want.changed_files);
  }
  // A clone link that is not an object stops the event.
  testenv::LogCapture logs;
  gitwebhook::BitbucketServerRepositoryReferenceChangedPayload broken;
  broken.repository.clone_links_json = R"(["https://h/r.git"])";
  EXPECT_FALSE(handler.AffectedRevisionInfo(broken));
  handler.HandleEvent(broken);
  EXPECT_TRUE(
      logs.Contains("level=error msg=\"panic while processing api-server webhook event: "
                    "clone link of the repository is not an object"))
      << logs.Text();
}

}  // namespace
}  // namespace vuvedu::webhook
