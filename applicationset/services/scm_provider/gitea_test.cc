/*
 * Runs the Gitea provider against a loopback fake and checks both the records it returns and the
 * requests the fake received. Each test first calls Serve with data made by Org, then builds
 * providers that talk to that fake. The tests cover paging, clone protocols, a missing default
 * branch, path checks, server failure and the choice of token.
 */
#include "applicationset/services/scm_provider/gitea.h"

#include <gtest/gtest.h>

#include "test/env/scoped_env.h"
#include "test/fakescm/fakescm.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

// Org(40, 35) gives repositories r0 to r39 with ids 1 to 40. Each has the branches main and b1 to
// b34, whose commits are sha0 to sha34.
fakescm::Data Org(int repos, int branches) {
  fakescm::Data data;
  data.page_size = 30;
  for (int i = 0; i < repos; ++i) {
    fakescm::Repo r{.org = "team",
                    .name = "r" + std::to_string(i),
                    .id = i + 1,
                    .default_branch = "main",
                    .labels = {"l1", "l2"},
                    .files = {"apps/x.yaml"},
                    .ssh_url = "ssh://git@h/r" + std::to_string(i),
                    .http_url = "https://h/team/r" + std::to_string(i)};
    for (int b = 0; b < branches; ++b) {
      r.branches.push_back({b == 0 ? "main" : "b" + std::to_string(b), "sha" + std::to_string(b)});
    }
    data.repos.push_back(r);
  }
  return data;
}

// Serve must run before Provider, which reads the fake's address through a pointer that is null
// until then.
class GiteaProviderTest : public ::testing::Test {
 protected:
  void Serve(fakescm::Data data) {
    fake_ = std::make_unique<fakescm::Fake>(*ca_, fakescm::Host::kGitea, std::move(data));
    ASSERT_TRUE(fake_->Start());
  }
  std::unique_ptr<GiteaProvider> Provider(bool all_branches = false, std::string token = "tok") {
    // The last argument turns certificate verification off, since no transport that trusts the
    // fake's authority is passed.
    auto p = NewGiteaProvider("team", std::move(token), fake_->api_url(), all_branches, true);
    EXPECT_TRUE(p);
    return std::move(*p);
  }
  // Declared before the fake so that it is destroyed after it.
  std::unique_ptr<fakecloud::TestCA> ca_ =
      std::make_unique<fakecloud::TestCA>(*fakecloud::TestCA::Make());
  std::unique_ptr<fakescm::Fake> fake_;
};

TEST_F(GiteaProviderTest, FirstPagesOnlyWithLabelsAndCloneProtocols) {
  // Both 40 and 35 exceed the page size of 30, so a provider that followed pages would return more
  // than the 30 expected below.
  Serve(Org(40, 35));
  struct Case {
    std::string protocol;
    std::string url;
    std::string error;
  } cases[] = {{"", "ssh://git@h/r0", ""},
               {"ssh", "ssh://git@h/r0", ""},
               {"https", "https://h/team/r0", ""},
               {"git", "", "unknown clone protocol for Gitea git"}};
  for (const auto& c : cases) {
    // The request log is emptied for each case; otherwise the count of 31 would include the
    // requests of earlier cases.
    fake_->clear_requests();
    auto repos = Provider()->ListRepos({}, c.protocol);
    if (!c.error.empty()) {
      ASSERT_FALSE(repos);
      EXPECT_EQ(repos.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(repos) << repos.error().message();
    ASSERT_EQ(repos->size(), 30u);  // the server's first page
    EXPECT_EQ((*repos)[0].url, c.url);
    EXPECT_EQ((*repos)[0].labels, (std::vector<std::string>{"l1", "l2"}));
    EXPECT_EQ((*repos)[0].repository_id, RepositoryId(int64_t{1}));
    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 31u);  // the repositories, then each one's labels
    EXPECT_EQ(requests[0].target, "/api/v1/orgs/team/repos");
    EXPECT_EQ(requests[1].target, "/api/v1/repos/team/r0/labels");
  }
  // One record from the listing feeds both modes: 30 branches when all are asked for, and main
  // alone otherwise. The labels come from the record passed in.
  auto repos = Provider()->ListRepos({}, "");
  auto all = Provider(true)->GetBranches({}, (*repos)[0]);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 30u);  // of 35
  auto one = Provider()->GetBranches({}, (*repos)[0]);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].branch, "main");
  EXPECT_EQ((*one)[0].sha, "sha0");
  EXPECT_EQ((*one)[0].labels, (*repos)[0].labels);
}

TEST_F(GiteaProviderTest, DeletedDefaultBranchFailsAndPathsAreChecked) {
  Serve(Org(1, 1));
  // GetBranches and RepoHasPath need only these fields, so the record is written by hand. The fake
  // has no branch "gone", which makes the lookup answer 404.
  Repository repo{.organization = "team", .repository = "r0", .branch = "gone"};
  auto branches = Provider()->GetBranches({}, repo);
  ASSERT_FALSE(branches);
  // Only the start is compared, because the rest is the client's own message about the request.
  EXPECT_TRUE(branches.error().message().starts_with(
      "got 404 while getting default branch \"gone\" for repo \"r0\" - check your repo config: "
      "GET "))
      << branches.error().message();
  repo.branch = "main";
  struct PathCase {
    std::string path;
    bool want;
  } paths[] = {{"apps/x.yaml", true}, {"apps", true}, {"nope", false}};
  for (const auto& c : paths) {
    auto has = Provider()->RepoHasPath({}, repo, c.path);
    ASSERT_TRUE(has) << c.path << ": " << has.error().message();
    EXPECT_EQ(*has, c.want) << c.path;
  }
  // Set after the path cases, as it replaces the answer to each later request. "apps" was found
  // just before, so the failure below comes from the 500 and must not turn into false.
  fake_->set_override([](const loopback::Request&) -> std::optional<std::string> {
    return loopback::Response(500, "application/json", R"({"message":"db down"})");
  });
  auto failed = Provider()->RepoHasPath({}, repo, "apps");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().ends_with("500 Internal Server Error: db down"));
}

TEST_F(GiteaProviderTest, TokenFromTheSectionTheEnvironmentOrNone) {
  Serve(Org(1, 1));
  // The cases cover the environment alone, a given token that beats the environment, and neither.
  // In the last one no authorization header may be sent, not even an empty one.
  struct Case {
    const char* env;
    std::string token;
    std::optional<std::string> sent;
  } cases[] = {{"env-tok", "", "token env-tok"},
               {"env-tok", "mine", "token mine"},
               {nullptr, "", std::nullopt}};
  for (const auto& c : cases) {
    testenv::ScopedEnv env("GITEA_TOKEN", c.env);
    fake_->clear_requests();
    ASSERT_TRUE(Provider(false, c.token)->ListRepos({}, ""));
    auto headers = fake_->requests().at(0).headers;
    if (c.sent) {
      EXPECT_EQ(headers["authorization"], *c.sent);
    } else {
      EXPECT_FALSE(headers.contains("authorization"));
    }
  }
  // The fake's authority is unknown to a client that verifies.
  auto strict = NewGiteaProvider("team", "t", fake_->api_url(), false, false);
  ASSERT_TRUE(strict);
  EXPECT_FALSE((*strict)->ListRepos({}, ""));
  auto bad = NewGiteaProvider("team", "t", "not a url", false, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("error creating a new gitea client: "));
}

}  // namespace
}  // namespace vuvedu::applicationset::services::scm_provider
