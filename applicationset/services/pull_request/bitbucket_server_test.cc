/*
 * Exercises the Bitbucket Server service against a fake server: paging, the headers of each
 * authentication, a missing repository and an entry that cannot be decoded. The factories take no
 * transport, so trust in the fake comes from passing the test CA's certificate as CA data, with
 * `insecure` left false.
 */
#include "applicationset/services/pull_request/bitbucket_server.h"

#include <gtest/gtest.h>

#include "test/fakescm/fakescm.h"

namespace vuvedu::applicationset::services::pull_request {
namespace {

TEST(BitbucketService, PagesAuthenticationAndMissingRepository) {
  auto ca = fakecloud::TestCA::Make();
  ASSERT_TRUE(ca);
  fakescm::Data data;
  fakescm::Repo repo{.org = "PROJ", .name = "app"};
  // At 100 a page this makes pages of 100, 100 and 30, so three requests are expected; the first
  // carries no `start`, the others 100 and 200.
  for (int i = 1; i <= 230; ++i) {
    repo.pulls.push_back({.number = i,
                          .title = "t" + std::to_string(i),
                          .branch = "f",
                          .target = "main",
                          .sha = "s" + std::to_string(i),
                          .author = "ann"});
  }
  data.repos.push_back(repo);
  fakescm::Fake fake(*ca, fakescm::Host::kBitbucketServer, data);
  ASSERT_TRUE(fake.Start());

  auto anonymous =
      NewBitbucketServiceNoAuth({}, fake.api_url(), "PROJ", "app", false, "", ca->ca_cert_pem);
  auto prs = anonymous->List({});
  ASSERT_TRUE(prs) << prs.error().message();
  ASSERT_EQ(prs->size(), 230u);
  // The last entry of the third page, which shows that the partial page was read too.
  EXPECT_EQ((*prs)[229], (PullRequest{.number = 230,
                                      .title = "t230",
                                      .branch = "f",
                                      .target_branch = "main",
                                      .head_sha = "s230",
                                      .author = "ann"}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/rest/api/1.0/projects/PROJ/repos/app/pull-requests?limit=100");
  EXPECT_EQ(requests[1].target,
            "/rest/api/1.0/projects/PROJ/repos/app/pull-requests?limit=100&start=100");
  EXPECT_EQ(requests[2].target,
            "/rest/api/1.0/projects/PROJ/repos/app/pull-requests?limit=100&start=200");
  // Anonymous requests must lack the two extra headers as well as the credentials.
  for (auto& r : requests) {
    EXPECT_FALSE(r.headers.contains("authorization"));
    EXPECT_FALSE(r.headers.contains("x-atlassian-token"));
    EXPECT_FALSE(r.headers.contains("x-requested-with"));
  }

  // Both listings go into one request log, so the front entry belongs to basic authentication and
  // the back one to the bearer token. Swapping the two calls would break the checks below.
  fake.clear_requests();
  ASSERT_TRUE(NewBitbucketServiceBasicAuth({}, "u", "p", fake.api_url(), false, "PROJ", "app", "",
                                           ca->ca_cert_pem)
                  ->List({}));
  ASSERT_TRUE(NewBitbucketServiceBearerToken({}, "tok", fake.api_url(), "PROJ", false, "app", "",
                                             ca->ca_cert_pem)
                  ->List({}));
  requests = fake.requests();
  EXPECT_EQ(requests.front().headers["authorization"], "Basic dTpw");
  EXPECT_EQ(requests.back().headers["authorization"], "Bearer tok");
  EXPECT_EQ(requests.back().headers["x-atlassian-token"], "no-check");

  auto missing =
      NewBitbucketServiceNoAuth({}, fake.api_url(), "PROJ", "gone", false, "", ca->ca_cert_pem);
  auto got = missing->List({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsRepositoryNotFoundError(got.error()));

  // Status 200 gets the body past the request error, so the string id fails in decoding. The
  // override stays in place, which is why this comes after the checks that need the fixture.
  fake.set_override([](const loopback::Request&) -> std::optional<std::string> {
    return loopback::Response(200, "application/json",
                              R"({"isLastPage":true,"values":[{"id":"seven"}]})");
  });
  got = anonymous->List({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().message().starts_with("error parsing pull request response for PROJ/app: "))
      << got.error().message();
}

}  // namespace
}  // namespace vuvedu::applicationset::services::pull_request
