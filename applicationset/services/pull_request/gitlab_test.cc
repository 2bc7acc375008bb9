/*
 * Checks the GitLab service against a fake GitLab server: which filters reach the query string,
 * how many pages are fetched, how a merge request is mapped and how failures are told apart. Both
 * tests fill the fake through Project, start it and list through services made with its address
 * and certificate, then inspect the results and the recorded requests.
 */
#include "applicationset/services/pull_request/gitlab.h"

#include <gtest/gtest.h>

#include "test/env/scoped_env.h"
#include "test/fakescm/fakescm.h"

namespace vuvedu::applicationset::services::pull_request {
namespace {

// Odd numbers carry labels a and b, even ones only a, and number 1 alone is merged. With 230 that
// leaves 229 opened, 115 with both labels, and 114 opened with both, since number 1 is odd.
fakescm::Data Project(int pulls) {
  fakescm::Data data;
  fakescm::Repo repo{.org = "group/sub", .name = "project", .id = 5};
  for (int i = 1; i <= pulls; ++i) {
    repo.pulls.push_back(
        {.number = i,
         .title = "change " + std::to_string(i),
         .branch = "feature-" + std::to_string(i),
         .target = "main",
         .sha = "sha" + std::to_string(i),
         .author = "dev",
         .labels = i % 2 ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"},
         .state = i == 1 ? "merged" : "opened"});
  }
  data.repos.push_back(repo);
  return data;
}

TEST(GitLabService, FiltersTravelWithEveryPage) {
  auto ca = fakecloud::TestCA::Make();
  ASSERT_TRUE(ca);
  fakescm::Fake fake(*ca, fakescm::Host::kGitLab, Project(230));
  ASSERT_TRUE(fake.Start());
  struct Case {
    std::vector<std::string> labels;
    std::string state;
    std::string query;
    size_t count;
    size_t requests;
  } cases[] = {
      {{}, "", "", 230, 3},
      {{}, "opened", "&state=opened", 229, 3},
      {{"a", "b"}, "", "&labels=a%2Cb", 115, 2},
      {{"a", "b"}, "opened", "&labels=a%2Cb&state=opened", 114, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Recorded requests would otherwise pile up across cases, and requests[0] would belong to the
    // first one.
    fake.clear_requests();
    auto service = NewGitLabService("t", fake.api_url(), "group/sub/project", c.labels, c.state, "",
                                    false, ca->ca_cert_pem);
    ASSERT_TRUE(service);
    auto prs = (*service)->List({});
    ASSERT_TRUE(prs) << prs.error().message();
    EXPECT_EQ(prs->size(), c.count);
    auto requests = fake.requests();
    // At 100 a page, 230 or 229 results take three requests, and 115 or 114 take two.
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(
        requests[0].target,
        "/api/v4/projects/group%2Fsub%2Fproject/merge_requests?per_page=100&page=1" + c.query);
  }
  auto service = NewGitLabService("t", fake.api_url(), "group/sub/project", {}, "", "", false,
                                  ca->ca_cert_pem);
  auto prs = (*service)->List({});
  ASSERT_TRUE(prs);
  // Index 1 is number 2, an even one, hence the single label.
  EXPECT_EQ((*prs)[1], (PullRequest{.number = 2,
                                    .title = "change 2",
                                    .branch = "feature-2",
                                    .target_branch = "main",
                                    .head_sha = "sha2",
                                    .labels = {"a"},
                                    .author = "dev"}));
}

TEST(GitLabService, MissingProjectAndOtherFailures) {
  auto ca = fakecloud::TestCA::Make();
  fakescm::Fake fake(*ca, fakescm::Host::kGitLab, Project(1));
  ASSERT_TRUE(fake.Start());
  // The empty token given below is replaced by this value, which the private-token header then
  // shows.
  testenv::ScopedEnv env("GITLAB_TOKEN", "env-token");
  auto missing =
      NewGitLabService("", fake.api_url(), "group/none", {}, "", "", false, ca->ca_cert_pem);
  auto got = (*missing)->List({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsRepositoryNotFoundError(got.error()));
  EXPECT_EQ(fake.requests().at(0).headers["private-token"], "env-token");

  // From here the fake answers 500 whatever is asked, so the failure is not a missing project and
  // must get the general wrapping.
  fake.set_override([](const loopback::Request&) -> std::optional<std::string> {
    return loopback::Response(500, "application/json", R"({"message":"boom"})");
  });
  auto failing = NewGitLabService("t", fake.api_url(), "5", {}, "", "", false, ca->ca_cert_pem);
  got = (*failing)->List({});
  ASSERT_FALSE(got);
  EXPECT_FALSE(IsRepositoryNotFoundError(got.error()));
  EXPECT_TRUE(
      got.error().message().starts_with("error listing merge requests for project '5': GET "));
  EXPECT_TRUE(got.error().message().ends_with("500 Internal Server Error: boom"));
}

}  // namespace
}  // namespace vuvedu::applicationset::services::pull_request
