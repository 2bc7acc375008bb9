/*
 * Checks the Azure DevOps pull request listing from end to end against a fake server that answers
 * over the test CA's transport. The fixture puts two repositories in one project, and the expected
 * lists show which pull requests survive and how their fields are rewritten. A last lookup asks
 * for a project the fixture does not hold and checks the kind and the text of the error.
 */
#include "applicationset/services/pull_request/azure_devops.h"

#include <gtest/gtest.h>

#include "test/fakescm/fakescm.h"

namespace vuvedu::applicationset::services::pull_request {
namespace {

TEST(AzureDevOpsService, ProjectPullRequestsOfTheRepository) {
  auto ca = fakecloud::TestCA::Make();
  ASSERT_TRUE(ca);
  fakescm::Data data;
  fakescm::Repo app{.org = "proj", .name = "app", .uuid = "u1"};
  app.pulls.push_back({.number = 1,
                       .title = "one",
                       .branch = "refs/heads/feature/x",
                       .target = "refs/heads/main",
                       .sha = "s1",
                       .author = "ann@example.com",
                       .labels = {"a", "b"}});
  // A ref outside `refs/heads/` must come back whole, so `refs/tags/v1` keeps its prefix.
  app.pulls.push_back({.number = 2,
                       .title = "tag",
                       .branch = "refs/tags/v1",
                       .target = "refs/heads/main",
                       .sha = "s2",
                       .author = "bob"});
  // With no `sha` set, this one is missing from both expected lists: a pull request without a head
  // commit must be dropped.
  app.pulls.push_back({.number = 3,
                       .title = "not merged yet",
                       .branch = "refs/heads/y",
                       .target = "refs/heads/main",
                       .author = "cy"});
  // Shares the project with `app`, so the project-wide request covers pull request 4 too and the
  // repository filter has to remove it.
  fakescm::Repo other{.org = "proj", .name = "other", .uuid = "u2"};
  other.pulls.push_back({.number = 4,
                         .title = "elsewhere",
                         .branch = "refs/heads/z",
                         .target = "refs/heads/main",
                         .sha = "s4",
                         .author = "dee"});
  data.repos = {app, other};
  fakescm::Fake fake(*ca, fakescm::Host::kAzureDevOps, data);
  ASSERT_TRUE(fake.Start());

  struct Case {
    std::string token;
    std::vector<std::string> labels;
    std::vector<PullRequest> want;
  } cases[] = {
      {"pat",
       {},
       {{.number = 1,
         .title = "one",
         .branch = "feature/x",
         .target_branch = "main",
         .head_sha = "s1",
         .labels = {"a", "b"},
         .author = "ann"},
        {.number = 2,
         .title = "tag",
         .branch = "refs/tags/v1",
         .target_branch = "main",
         .head_sha = "s2",
         .labels = {},
         .author = "bob"}}},
      {"",
       {"b"},
       {{.number = 1,
         .title = "one",
         .branch = "feature/x",
         .target_branch = "main",
         .head_sha = "s1",
         .labels = {"a", "b"},
         .author = "ann"}}},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    auto service = NewAzureDevOpsService(c.token, fake.api_url(), "acme", "proj", "app", c.labels,
                                         ca->Transport());
    auto prs = service->List({});
    ASSERT_TRUE(prs) << prs.error().message();
    EXPECT_EQ(*prs, c.want);
    auto requests = fake.requests();
    // The list is cleared before each case, so this proves one request per `List`, with or without
    // labels.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/acme/proj/_apis/git/pullrequests?api-version=7.1");
    EXPECT_EQ(requests[0].headers.contains("authorization"), !c.token.empty());
  }
  // The service text must survive in the message while the error still counts as repository not
  // found.
  auto missing =
      NewAzureDevOpsService("pat", fake.api_url(), "acme", "nope", "app", {}, ca->Transport());
  auto got = missing->List({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsRepositoryNotFoundError(got.error()));
  EXPECT_TRUE(got.error().message().starts_with("TF200016: The following project does not exist"));
}

}  // namespace
}  // namespace vuvedu::applicationset::services::pull_request
