#include "applicationset/services/scm_provider/bitbucket_server.h"

#include <gtest/gtest.h>

#include "test/fakescm/fakescm.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

class BitbucketServerProviderTest : public ::testing::Test {
 protected:
  void Serve(fakescm::Data data) {
    fake_ = std::make_unique<fakescm::Fake>(*ca_, fakescm::Host::kBitbucketServer, std::move(data));
    ASSERT_TRUE(fake_->Start());
  }
  std::unique_ptr<BitbucketServerProvider> Provider(bool all_branches = false) {
    return NewBitbucketServerProviderBasicAuth({}, "user", "pass", fake_->api_url(), "PROJ",
                                               all_branches, "", false, ca_->ca_cert_pem);
  }
  std::unique_ptr<fakecloud::TestCA> ca_ =
      std::make_unique<fakecloud::TestCA>(*fakecloud::TestCA::Make());
  std::unique_ptr<fakescm::Fake> fake_;
};

fakescm::Data Project() {
  fakescm::Data data;
  data.repos.push_back({.org = "PROJ",
                        .name = "app",
                        .id = 1,
                        .default_branch = "main",
                        .branches = {{"main", "m1"}, {"dev", "d1"}},
                        .files = {"apps/a.yaml"},
                        .ssh_url = "ssh://git@h:7999/proj/app.git",
                        .http_url = "https://h/scm/proj/app.git"});
  data.repos.push_back(
      {.org = "PROJ", .name = "empty", .id = 2, .empty_default_branch_answer = true});
  data.repos.push_back({.org = "PROJ", .name = "nodefault", .id = 3, .branches = {{"x", "x1"}}});
  data.repos.push_back({.org = "PROJ",
                        .name = "Named Repo",
                        .slug = "named-repo",
                        .id = 4,
                        .default_branch = "main",
                        .branches = {{"main", "n1"}}});
  return data;
}

TEST_F(BitbucketServerProviderTest, PagesByNextPageStart) {
  // Every repository costs a default-branch request of its own: two pages of them, and three
  // pages of branches.
  fakescm::Data data;
  for (int i = 0; i < 101; ++i) {
    data.repos.push_back({.org = "PROJ",
                          .name = "r" + std::to_string(i),
                          .id = i,
                          .default_branch = "main",
                          .branches = {{"main", "s"}}});
  }
  for (int i = 1; i < 250; ++i) data.repos[0].branches.push_back({"b" + std::to_string(i), "s"});
  Serve(data);
  auto repos = Provider()->ListRepos({}, "");
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_EQ(repos->size(), 101u);
  auto branches = Provider(true)->GetBranches({}, (*repos)[0]);
  ASSERT_TRUE(branches) << branches.error().message();
  EXPECT_EQ(branches->size(), 250u);
  std::vector<std::string> pages;
  for (const auto& r : fake_->requests()) {
    if (r.target.find("/branches/default") == std::string::npos) pages.push_back(r.target);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{
                       "/rest/api/1.0/projects/PROJ/repos?limit=100",
                       "/rest/api/1.0/projects/PROJ/repos?limit=100&start=100",
                       "/rest/api/1.0/projects/PROJ/repos/r0/branches?limit=100",
                       "/rest/api/1.0/projects/PROJ/repos/r0/branches?limit=100&start=100",
                       "/rest/api/1.0/projects/PROJ/repos/r0/branches?limit=100&start=200"}));
}

TEST_F(BitbucketServerProviderTest, DefaultBranchesCloneLinksAndPaths) {
  Serve(Project());
  struct Case {
    std::string protocol;
    std::string url;
    std::string error;
  } cases[] = {{"", "ssh://git@h:7999/proj/app.git", ""},
               {"https", "https://h/scm/proj/app.git", ""},
               {"git", "", "unknown clone protocol for Bitbucket Server git"}};
  for (const auto& c : cases) {
    auto repos = Provider()->ListRepos({}, c.protocol);
    if (!c.error.empty()) {
      ASSERT_FALSE(repos);
      EXPECT_EQ(repos.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(repos) << repos.error().message();
    // Skipped: the empty default-branch answer, the 404, and the repository addressed by its
    // name, which differs from its slug.
    ASSERT_EQ(repos->size(), 1u);
    EXPECT_EQ((*repos)[0], (Repository{.organization = "PROJ",
                                       .repository = "app",
                                       .url = c.url,
                                       .branch = "main",
                                       .sha = "m1",
                                       .repository_id = int64_t{1}}));
  }
  bool named = false;
  for (const auto& r : fake_->requests()) {
    named |= r.target == "/rest/api/1.0/projects/PROJ/repos/Named%20Repo/branches/default";
  }
  EXPECT_TRUE(named);

  Repository app{
      .organization = "PROJ", .repository = "app", .branch = "main", .repository_id = int64_t{1}};
  auto one = Provider()->GetBranches({}, app);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].sha, "m1");
  auto all = Provider(true)->GetBranches({}, app);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  Repository empty{.organization = "PROJ", .repository = "empty"};
  auto none = Provider()->GetBranches({}, empty);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  Repository gone{.organization = "PROJ", .repository = "gone"};
  auto failed = Provider(true)->GetBranches({}, gone);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "error listing branches for PROJ/gone: error listing branches for PROJ/gone: GET "));

  struct PathCase {
    std::string path;
    bool want;
  } paths[] = {{"apps", true}, {"apps/a.yaml", true}, {"missing", false}};
  for (const auto& c : paths) {
    auto has = Provider()->RepoHasPath({}, (*one)[0], c.path);
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_EQ(*has, c.want) << c.path;
  }
  EXPECT_EQ(fake_->requests().back().target,
            "/rest/api/1.0/projects/PROJ/repos/app/browse/missing?limit=100&at=main&type=true");
}

TEST_F(BitbucketServerProviderTest, HeadersPerConstructorAndBasePath) {
  Serve(Project());
  struct Case {
    std::string name;
    std::unique_ptr<BitbucketServerProvider> provider;
    std::string authorization;
    bool extra_headers;
  };
  std::vector<Case> cases;
  cases.push_back({"basic", Provider(), "Basic dXNlcjpwYXNz", true});
  cases.push_back(
      {"bearer",
       NewBitbucketServerProviderBearerToken({}, "tok", fake_->api_url() + "/rest/", "PROJ", false,
                                             "", false, ca_->ca_cert_pem),
       "Bearer tok", true});
  cases.push_back({"none",
                   NewBitbucketServerProviderNoAuth({}, fake_->api_url() + "/rest", "PROJ", false,
                                                    "", false, ca_->ca_cert_pem),
                   "", false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    ASSERT_TRUE(c.provider->ListRepos({}, ""));
    for (auto headers : {fake_->requests().front().headers, fake_->requests().back().headers}) {
      EXPECT_EQ(headers["authorization"], c.authorization);
      EXPECT_EQ(headers.contains("x-atlassian-token"), c.extra_headers);
      EXPECT_EQ(headers["x-atlassian-token"], c.extra_headers ? "no-check" : "");
      EXPECT_EQ(headers["x-requested-with"], c.extra_headers ? "XMLHttpRequest" : "");
    }
    EXPECT_TRUE(fake_->requests().front().target.starts_with("/rest/api/1.0/"));
  }
}

}  // namespace
}  // namespace vuvedu::applicationset::services::scm_provider
