/*
 * Runs the GitHub service and the shared filter listing against a fake GitHub. Start brings up the
 * fake with its pull requests and redirects the GitHub endpoint to it; it must run before Service,
 * which takes its transport from the certificate authority made there. The tests look at the
 * returned records and errors, and in part at the requests the fake has recorded.
 */
#include "applicationset/services/pull_request/github.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applicationset/services/pull_request/listing.h"
#include "platform/scm/scm.h"
#include "test/env/scoped_env.h"
#include "test/fakecloud/fakecloud.h"

namespace vuvedu::applicationset::services::pull_request {
namespace {

using ::testing::HasSubstr;
namespace v1alpha1 = application::v1alpha1;
using Fake = fakecloud::GitHub;

class GithubServiceTest : public ::testing::Test {
 protected:
  // ASSERT_ macros need a void function, and a failing one leaves only Start, not the test that
  // called it.
  void Start(std::vector<Fake::PullRequest> pulls) {
    auto ca = fakecloud::TestCA::Make();
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<fakecloud::TestCA>(std::move(*ca));
    Fake::Options options;
    options.pulls["acme/api"] = std::move(pulls);
    options.personal_tokens = {"ghp_secret"};
    fake_ = std::make_unique<Fake>(*ca_, std::move(options));
    ASSERT_TRUE(fake_->Start());
    // Ends an earlier override before the next is made; assignment alone would construct the new
    // one first and destroy the old one after it.
    endpoint_.reset();
    endpoint_ = std::make_unique<platform::scm::ScopedEndpointOverride>(
        platform::scm::Service::kGitHub, fake_->api_url());
  }

  std::unique_ptr<GithubService> Service(std::vector<std::string> labels = {},
                                         std::string repo = "api", std::string token = "") {
    auto service =
        NewGithubService(std::move(token), "", "acme", repo, std::move(labels), ca_->Transport());
    EXPECT_TRUE(service) << service.error().message();
    return std::move(*service);
  }

  static Fake::PullRequest PR(int64_t number, std::string head, std::string base, std::string title,
                              std::vector<std::string> labels = {}) {
    // Commit and author follow fixed rules, so number 1 gets "sha1" and "octocat", the values the
    // mapping test expects.
    return {.number = number,
            .title = std::move(title),
            .head_ref = std::move(head),
            .head_sha = "sha" + std::to_string(number),
            .base_ref = std::move(base),
            .user = "octocat",
            .labels = std::move(labels)};
  }

  // Destroyed in reverse order: the endpoint override goes first, then the fake it points to, then
  // the authority the fake was built from.
  std::unique_ptr<fakecloud::TestCA> ca_;
  std::unique_ptr<Fake> fake_;
  std::unique_ptr<platform::scm::ScopedEndpointOverride> endpoint_;
  context::Context ctx_;
};

TEST_F(GithubServiceTest, ListsPageByPageAndMapsEachPullRequest) {
  std::vector<Fake::PullRequest> pulls;
  for (int i = 1; i <= 250; ++i)
    pulls.push_back(PR(i, "feature-" + std::to_string(i), "main", "t"));
  pulls[0].labels = {"preview", "x"};
  Start(std::move(pulls));
  // Without this, a GITHUB_TOKEN in the environment running the tests would replace the empty
  // token, and the requests would not be anonymous.
  testenv::ScopedEnv unset("GITHUB_TOKEN", nullptr);
  auto prs = Service()->List(ctx_);
  ASSERT_TRUE(prs) << prs.error().message();
  ASSERT_EQ(prs->size(), 250u);
  EXPECT_EQ((*prs)[0], (PullRequest{.number = 1,
                                    .title = "t",
                                    .branch = "feature-1",
                                    .target_branch = "main",
                                    .head_sha = "sha1",
                                    .labels = {"preview", "x"},
                                    .author = "octocat"}));
  // At 100 a page, 250 pull requests take three requests: 100, 100 and 50.
  const auto& requests = fake_->GetStats().requests;
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/api/v3/repos/acme/api/pulls?page=3&per_page=100");
  EXPECT_EQ(requests[0].authorization, "");  // anonymous without any token
}

TEST_F(GithubServiceTest, KeepsThoseCarryingEveryLabel) {
  Start({PR(1, "a", "main", "t", {"b", "c", "a"}), PR(2, "b", "main", "t", {"a"}),
         PR(3, "c", "main", "t")});
  // Number 1 has both labels in another order plus an extra one, number 2 lacks "b" and number 3
  // has none, so only 1 stays.
  auto prs = Service({"a", "b"})->List(ctx_);
  ASSERT_TRUE(prs) << prs.error().message();
  ASSERT_EQ(prs->size(), 1u);
  EXPECT_EQ((*prs)[0].labels, (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(GithubServiceTest, MissingRepositoryAndRefusedToken) {
  Start({});
  auto missing = ListPullRequests(ctx_, *Service({}, "nope"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsRepositoryNotFoundError(missing.error()));
  auto wrapped = errors::Wrap(missing.error(), "error listing repos");
  EXPECT_TRUE(IsRepositoryNotFoundError(wrapped));

  // "ghp_wrong" is not among the fake's personal tokens, so the answer is a 401, which must not be
  // taken for a missing repository.
  auto refused = Service({}, "api", "ghp_wrong")->List(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(IsRepositoryNotFoundError(refused.error()));
  EXPECT_THAT(refused.error().message(), HasSubstr("error listing pull requests for acme/api: "));
  EXPECT_THAT(refused.error().message(), HasSubstr("401"));
}

TEST_F(GithubServiceTest, Filters) {
  Start({PR(1, "feature-x", "main", "Add x"), PR(2, "fix-y", "release", "hotfix: y"),
         PR(3, "fix-z", "release", "z"), PR(4, "my-feature-w", "main", "w")});
  using F = v1alpha1::PullRequestGeneratorFilter;
  // Number 1 meets "^feature-", while 4, "my-feature-w", meets only the unanchored form. Number 3
  // targets release but its title "z" fails "hotfix", so that filter keeps 2 alone. In the last
  // case 1 and 2 meet both filters ("hotfix: y" contains an x) and 3 meets the first through
  // "fix-z", yet each appears once.
  struct Case {
    const char* name;
    std::vector<F> filters;
    std::vector<int64_t> want;
  } cases[] = {
      {"alternatives",
       {F{.branch_match = "^feature-"},
        F{.target_branch_match = "^release$", .title_match = "hotfix"}},
       {1, 2}},
      {"no filters", {}, {1, 2, 3, 4}},
      {"one empty filter", {F{}}, {1, 2, 3, 4}},
      {"unanchored", {F{.branch_match = "feature"}}, {1, 4}},
      {"no duplicates", {F{.branch_match = "x"}, F{.title_match = "x"}}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prs = ListPullRequests(ctx_, *Service(), c.filters);
    ASSERT_TRUE(prs) << prs.error().message();
    std::vector<int64_t> numbers;
    for (const auto& pr : *prs) numbers.push_back(pr.number);
    EXPECT_EQ(numbers, c.want);
  }
  // An expression that does not compile must fail before the service is asked, so the request
  // count may not move.
  const auto before = fake_->GetStats().requests.size();
  auto invalid = ListPullRequests(ctx_, *Service(), {F{.branch_match = "["}});
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message(), HasSubstr("error compiling BranchMatch regexp \"[\": "));
  EXPECT_EQ(fake_->GetStats().requests.size(), before);
}

TEST_F(GithubServiceTest, AsAGitHubApp) {
  Start({PR(7, "feature", "main", "t")});
  // A second fake with the app, its installation and the repository.
  const std::string key = fakecloud::NewRSAKeyPEM();
  Fake::Options options;
  options.app_id = 99;
  options.private_key_pem = key;
  options.installations = {{5, "acme"}};
  options.pulls["acme/api"] = {PR(8, "b", "main", "t")};
  Fake app(*ca_, std::move(options));
  ASSERT_TRUE(app.Start());
  vuvedu::github_app::Authentication auth{
      .Id = 99, .InstallationId = 5, .EnterpriseBaseURL = app.api_url(), .PrivateKey = key};
  // The override from Start leads to the fake holding number 7, so receiving 8 shows that
  // EnterpriseBaseURL decided the address.
  auto service = NewGithubAppService(ctx_, auth, "", "acme", "api", {}, ca_->Transport());
  ASSERT_TRUE(service) << service.error().message();
  auto prs = (*service)->List(ctx_);
  ASSERT_TRUE(prs) << prs.error().message();
  ASSERT_EQ(prs->size(), 1u);
  EXPECT_EQ((*prs)[0].number, 8);
  EXPECT_EQ(app.GetStats().token_requests, 1);
}

}  // namespace
}  // namespace vuvedu::applicationset::services::pull_request
