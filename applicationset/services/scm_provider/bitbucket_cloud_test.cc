#include "applicationset/services/scm_provider/bitbucket_cloud.h"

#include <gtest/gtest.h>

#include "test/fakescm/fakescm.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

namespace scm = ::vuvedu::platform::scm;

class BitbucketCloudProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakescm::Data data;
    data.page_size = 10;
    for (int i = 0; i < 25; ++i) {
      data.repos.push_back({.org = "team",
                            .name = "r" + std::to_string(i),
                            .uuid = "{uuid-" + std::to_string(i) + "}",
                            .default_branch = "main",
                            .branches = {{"main", "m" + std::to_string(i)}},
                            .files = {"apps/a.yaml"},
                            .ssh_url = "git@h:team/r" + std::to_string(i) + ".git",
                            .http_url = "https://h/team/r" + std::to_string(i) + ".git"});
    }
    for (int b = 1; b < 15; ++b) data.repos[0].branches.push_back({"b" + std::to_string(b), "x"});
    data.repos[1].branches.push_back({"nohash", ""});
    fake_ = std::make_unique<fakescm::Fake>(*ca_, fakescm::Host::kBitbucketCloud, data);
    ASSERT_TRUE(fake_->Start());
    endpoint_ = std::make_unique<scm::ScopedEndpointOverride>(scm::Service::kBitbucketCloud,
                                                              fake_->api_url());
  }
  std::unique_ptr<BitBucketCloudProvider> Provider(bool all_branches = false) {
    auto p = NewBitBucketCloudProvider("team", "user", "app-pass", all_branches, ca_->Transport());
    EXPECT_TRUE(p);
    return std::move(*p);
  }
  std::unique_ptr<fakecloud::TestCA> ca_ =
      std::make_unique<fakecloud::TestCA>(*fakecloud::TestCA::Make());
  std::unique_ptr<fakescm::Fake> fake_;
  std::unique_ptr<scm::ScopedEndpointOverride> endpoint_;
};

TEST_F(BitbucketCloudProviderTest, MemberRepositoriesAcrossNextLinksWithCloneLinks) {
  struct Case {
    std::string protocol;
    std::string url;
    std::string error;
  } cases[] = {
      {"", "git@h:team/r0.git", ""},
      {"https", "https://h/team/r0.git", ""},
      {"git", "",
       "error fetching clone url for repo r0: unknown clone protocol for Bitbucket cloud git"},
  };
  for (const auto& c : cases) {
    fake_->clear_requests();
    auto repos = Provider()->ListRepos({}, c.protocol);
    if (!c.error.empty()) {
      ASSERT_FALSE(repos);
      EXPECT_EQ(repos.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(repos) << repos.error().message();
    ASSERT_EQ(repos->size(), 25u);
    EXPECT_EQ((*repos)[0], (Repository{.organization = "team",
                                       .repository = "r0",
                                       .url = c.url,
                                       .branch = "main",
                                       .repository_id = std::string("{uuid-0}")}));
    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/2.0/repositories/team?role=member");
    EXPECT_EQ(requests[2].target, "/2.0/repositories/team?role=member&page=3");
    for (auto& r : requests) EXPECT_EQ(r.headers["authorization"], "Basic dXNlcjphcHAtcGFzcw==");
  }
  struct LinkCase {
    std::string links;
    std::string error;
  } links[] = {
      {R"({"clone": "x"})", "unknown type returned from repo links"},
      {R"({"clone": ["x"]})", "unknown type returned from clone link"},
      {R"({"clone": [{"name": "ssh", "href": 5}]})", "could not find href for clone link"},
  };
  for (const auto& c : links) {
    fake_->set_override([&](const loopback::Request&) -> std::optional<std::string> {
      return loopback::Response(200, "application/json",
                                R"({"values": [{"slug": "odd", "links": )" + c.links + "}]}");
    });
    auto repos = Provider()->ListRepos({}, "");
    ASSERT_FALSE(repos);
    EXPECT_EQ(repos.error().message(), "error fetching clone url for repo odd: " + c.error);
  }
}

TEST_F(BitbucketCloudProviderTest, BranchesAndPathsAtTheCommit) {
  auto repos = Provider()->ListRepos({}, "");
  ASSERT_TRUE(repos);
  auto all = Provider(true)->GetBranches({}, (*repos)[0]);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 10u);  // the first page of 15
  auto one = Provider()->GetBranches({}, (*repos)[0]);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].sha, "m0");
  auto nohash = Provider(true)->GetBranches({}, (*repos)[1]);
  ASSERT_FALSE(nohash);
  EXPECT_EQ(nohash.error().message(), "branch nohash of team/r1 has no commit hash");
  Repository gone = (*repos)[0];
  gone.branch = "gone";
  auto failed = Provider()->GetBranches({}, gone);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("error listing branches for team/r0: GET "));

  struct PathCase {
    std::string path;
    bool want;
  } paths[] = {{"apps", true}, {"apps/a.yaml", true}, {"nope", false}};
  for (const auto& c : paths) {
    auto has = Provider()->RepoHasPath({}, (*one)[0], c.path);
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_EQ(*has, c.want) << c.path;
  }
  EXPECT_EQ(fake_->requests().back().target, "/2.0/repositories/team/r0/src/m0/nope?format=meta");
  fake_->set_override([](const loopback::Request&) -> std::optional<std::string> {
    return loopback::Response(403, "application/json", "{}");
  });
  auto forbidden = Provider()->RepoHasPath({}, (*one)[0], "apps");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(), "403 Forbidden");
}

}  // namespace
}  // namespace vuvedu::applicationset::services::scm_provider
