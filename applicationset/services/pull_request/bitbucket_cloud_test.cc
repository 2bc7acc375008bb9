/*
 * Runs the Bitbucket Cloud service against a fake server, once for each way to authenticate, and
 * checks the merged pages and the headers sent. The same fake then serves a missing repository and
 * a set of hand-written bodies that exercise the decoding and its errors. The last check needs no
 * server, because a bad base url already fails when the service is made.
 */
#include "applicationset/services/pull_request/bitbucket_cloud.h"

#include <gtest/gtest.h>

#include "test/fakescm/fakescm.h"

namespace vuvedu::applicationset::services::pull_request {
namespace {

namespace scm = ::vuvedu::platform::scm;

TEST(BitbucketCloudService, EveryPageThroughTheRecordWithEachAuthentication) {
  auto ca = fakecloud::TestCA::Make();
  ASSERT_TRUE(ca);
  fakescm::Data data;
  // The 25 pull requests fall into pages of 10, 10 and 5, which is where the three expected
  // requests come from.
  data.page_size = 10;
  fakescm::Repo repo{.org = "team", .name = "app"};
  for (int i = 1; i <= 25; ++i) {
    repo.pulls.push_back({.number = i,
                          .title = "t" + std::to_string(i),
                          .branch = "f",
                          .target = "main",
                          .sha = "s" + std::to_string(i),
                          .author = "ann"});
  }
  data.repos.push_back(repo);
  fakescm::Fake fake(*ca, fakescm::Host::kBitbucketCloud, data);
  ASSERT_TRUE(fake.Start());
  // Points the public endpoint at the fake for the rest of the test. The case with an empty url
  // depends on it, since that url resolves to the public endpoint.
  scm::ScopedEndpointOverride endpoint(scm::Service::kBitbucketCloud, fake.api_url());

  struct Case {
    std::string name;
    errors::Result<std::unique_ptr<BitbucketCloudService>> service;
    // `std::nullopt` means the header must be absent, not just empty.
    std::optional<std::string> authorization;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"basic",
       NewBitbucketCloudServiceBasicAuth(fake.api_url(), "u", "p", "team", "app", ca->Transport()),
       "Basic dTpw"});
  cases.push_back(
      {"bearer",
       NewBitbucketCloudServiceBearerToken(fake.api_url(), "tok", "team", "app", ca->Transport()),
       "Bearer tok"});
  cases.push_back({"none (public API)",
                   NewBitbucketCloudServiceNoAuth("", "team", "app", ca->Transport()),
                   std::nullopt});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.service) << c.service.error().message();
    fake.clear_requests();
    auto prs = (*c.service)->List({});
    ASSERT_TRUE(prs) << prs.error().message();
    ASSERT_EQ(prs->size(), 25u);
    // Index 24 is the last entry of the short third page, so a match shows that the pages were
    // followed to the end and joined in order.
    EXPECT_EQ((*prs)[24], (PullRequest{.number = 25,
                                       .title = "t25",
                                       .branch = "f",
                                       .target_branch = "main",
                                       .head_sha = "s25",
                                       .author = "ann"}));
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/2.0/repositories/team/app/pullrequests");
    for (auto& r : requests) {
      if (c.authorization) {
        EXPECT_EQ(r.headers["authorization"], *c.authorization);
      } else {
        EXPECT_FALSE(r.headers.contains("authorization"));
      }
    }
  }

  // Creating the service succeeds for an unknown repository; the error appears on `List`. The
  // service is used again below, where the override supplies the answers and the name `gone` no
  // longer matters.
  auto service = NewBitbucketCloudServiceNoAuth(fake.api_url(), "team", "gone", ca->Transport());
  auto got = (*service)->List({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsRepositoryNotFoundError(got.error())) << got.error().message();

  struct Answer {
    std::string body;
    std::string error;  // "" when it lists
    size_t count = 0;
  } answers[] = {
      {R"({"size": 0})", "unknown type returned from response values"},
      {R"([1])", "unknown type returned from bitbucket pull requests"},
      {R"({"values": [{"id": "x"}]})",
       "error unmarshalling json to type '[]BitbucketCloudPullRequest': an entry does not have the "
       "expected types"},
      {R"({"values": [{"id": 3, "extra": {"a": 1}}, {}]})", "", 2},
  };
  for (const auto& a : answers) {
    // The callback holds `a` by reference, so the `List` it is meant for has to run within the
    // same iteration.
    fake.set_override([&](const loopback::Request&) -> std::optional<std::string> {
      return loopback::Response(200, "application/json", a.body);
    });
    auto listed = (*service)->List({});
    if (a.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().message();
      ASSERT_EQ(listed->size(), a.count);
      EXPECT_EQ((*listed)[0].number, 3);
      EXPECT_EQ((*listed)[1], PullRequest{});
    } else {
      ASSERT_FALSE(listed) << a.body;
      EXPECT_EQ(listed.error().message(), a.error);
    }
  }
  // The IPv6 bracket is never closed, so the address does not parse and no transport is needed.
  auto bad = NewBitbucketCloudServiceNoAuth("http://[::1", "team", "app");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("error parsing base url of http://[::1 for team/app: "))
      << bad.error().message();
}

}  // namespace
}  // namespace vuvedu::applicationset::services::pull_request
