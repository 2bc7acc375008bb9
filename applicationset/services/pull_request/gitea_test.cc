/*
 * Checks the Gitea service against a fake server whose listing is longer than one page. The label
 * cases count what is left of the first page, and later checks look at one full record and at a
 * missing repository.
 */
#include "applicationset/services/pull_request/gitea.h"

#include <gtest/gtest.h>

#include "test/fakescm/fakescm.h"

namespace vuvedu::applicationset::services::pull_request {
namespace {

TEST(GiteaService, OpenPullRequestsOfTheFirstPageWithEveryLabel) {
  auto ca = fakecloud::TestCA::Make();
  ASSERT_TRUE(ca);
  fakescm::Data data;
  data.page_size = 30;
  fakescm::Repo repo{.org = "team", .name = "app"};
  repo.pulls.push_back({.number = 1,
                        .title = "both",
                        .branch = "f1",
                        .target = "main",
                        .sha = "s1",
                        .author = "ann",
                        .labels = {"a", "b"}});
  repo.pulls.push_back({.number = 2,
                        .title = "none",
                        .branch = "f2",
                        .target = "main",
                        .sha = "s2",
                        .author = "bob"});
  // Being closed, number 3 takes none of the 30 places on the page of open pull requests.
  repo.pulls.push_back({.number = 3, .title = "closed", .labels = {"a"}, .state = "closed"});
  for (int i = 4; i <= 40; ++i) repo.pulls.push_back({.number = i, .labels = {"a"}});
  data.repos.push_back(repo);
  fakescm::Fake fake(*ca, fakescm::Host::kGitea, data);
  ASSERT_TRUE(fake.Start());

  // Of the 39 open pull requests the first page holds 1, 2 and 4 to 31, which makes 30. All but
  // number 2 carry "a", giving 29, and just number 1 has both "a" and "b".
  struct Case {
    std::vector<std::string> labels;
    size_t count;
  } cases[] = {{{}, 30}, {{"a"}, 29}, {{"a", "b"}, 1}, {{"c"}, 0}};
  for (const auto& c : cases) {
    fake.clear_requests();
    // `insecure` is true because the factory has no parameter for the test CA's certificate.
    auto service = NewGiteaService("t", fake.api_url(), "team", "app", true, c.labels);
    ASSERT_TRUE(service);
    auto prs = (*service)->List({});
    ASSERT_TRUE(prs) << prs.error().message();
    EXPECT_EQ(prs->size(), c.count) << c.labels.size();
    ASSERT_EQ(fake.requests().size(), 1u);
    // The query is the same in each case: labels are not sent to the server.
    EXPECT_EQ(fake.requests()[0].target, "/api/v1/repos/team/app/pulls?state=open");
  }
  // Asking for "b" alone must still return both labels of the match, not just the wanted one.
  auto service = NewGiteaService("t", fake.api_url(), "team", "app", true, {"b"});
  auto prs = (*service)->List({});
  ASSERT_TRUE(prs);
  ASSERT_EQ(prs->size(), 1u);
  EXPECT_EQ((*prs)[0], (PullRequest{.number = 1,
                                    .title = "both",
                                    .branch = "f1",
                                    .target_branch = "main",
                                    .head_sha = "s1",
                                    .labels = {"a", "b"},
                                    .author = "ann"}));

  auto missing = NewGiteaService("t", fake.api_url(), "team", "gone", true, {});
  auto got = (*missing)->List({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsRepositoryNotFoundError(got.error()));
}

}  // namespace
}  // namespace vuvedu::applicationset::services::pull_request
