/*
 * Sends real HTTP requests through the GitHub metrics transport to a loopback server and reads
 * back what it recorded. The first two tests create their own GitHubMetrics, so they can ask for
 * exact counts. The last one goes through the process-wide metrics and the default registry, turns
 * them into exposition text and hands that to outside parsers. RateLimited supplies the answers,
 * and its remaining count can be changed between requests.
 */
#include "applicationset/services/github_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/metrics/registry.h"
#include "platform/metrics/text.h"
#include "platform/metrics/vec.h"
#include "test/loopback/server.h"
#include "test/promtext/promtext.h"

namespace vuvedu::applicationset::services {
namespace {

using ::testing::HasSubstr;

// A server answering every request with the rate-limit headers of `remaining`.
class RateLimited {
 public:
  RateLimited()
      : server_([this](const loopback::Request&, loopback::Conn& conn) {
          std::string remaining;
          {
            // The lock covers just the copy, so set_remaining never waits for a socket write.
            std::lock_guard lock(mu_);
            remaining = remaining_;
          }
          const std::string r = "X-RateLimit-Remaining: " + remaining;
          conn.Write(
              loopback::Response(200, "application/json", "[]",
                                 {r, "X-RateLimit-Limit: 5000", "X-RateLimit-Used: 12",
                                  "X-RateLimit-Reset: 4102444800", "X-RateLimit-Resource: core"}));
        }) {}
  errors::Status Start() { return server_.Start(); }
  std::string URL(std::string_view path) const {
    return "http://" + server_.address() + std::string(path);
  }
  void set_remaining(std::string value) {
    std::lock_guard lock(mu_);
    remaining_ = std::move(value);
  }

 private:
  std::mutex mu_;
  std::string remaining_ = "4988";
  // Declared last, so it is built after the mutex and the string and destroyed before them. Its
  // handler reaches both through `this`, so they have to outlive it.
  loopback::Server server_;
};

// RoundTrip takes a non-const reference, hence the named request instead of a temporary.
errors::Result<http::Response> Get(http::RoundTripper& transport, const std::string& url) {
  http::Request request{.method = "GET", .url = url};
  return transport.RoundTrip(request);
}

TEST(GitHubMetricsTransport, CountsTimesAndKeepsTheRateLimit) {
  RateLimited server;
  ASSERT_TRUE(server.Start());
  GitHubMetrics m = NewGitHubMetrics();
  auto transport = NewGitHubMetricsTransport(std::make_shared<http::CurlTransport>(),
                                             MetricsContext{"team", "previews"}, m);
  // The query is not part of the endpoint label: this URL with "?page=2" and the later one without
  // it are counted under the same labels, which gives the total of 2 at the end.
  ASSERT_TRUE(Get(*transport, server.URL("/api/v3/orgs/acme/repos?page=2")));

  // Values are matched to labels by position: method, endpoint, status, then the two of the
  // MetricsContext. The duration is looked up with the same values minus the status.
  const std::array<std::string_view, 5> counted_values{"GET", "/api/v3/orgs/acme/repos", "200",
                                                       "team", "previews"};
  const metrics::LabelValues counted{std::span<const std::string_view>(counted_values)};
  EXPECT_EQ(m.RequestTotal->Value(counted), 1);
  auto timed = m.RequestDuration->Value({"GET", "/api/v3/orgs/acme/repos", "team", "previews"});
  ASSERT_TRUE(timed);
  // Real time is measured, so only a lower bound can be checked.
  EXPECT_GT(timed->sum, 0);
  // The rate-limit gauges carry neither method nor status; their last value, "core", comes from
  // the X-RateLimit-Resource header.
  const std::array<std::string_view, 4> rate_values{"/api/v3/orgs/acme/repos", "team", "previews",
                                                    "core"};
  const metrics::LabelValues rate{std::span<const std::string_view>(rate_values)};
  EXPECT_EQ(m.RateLimitRemaining->Value(rate), 4988);
  EXPECT_EQ(m.RateLimitLimit->Value(rate), 5000);
  EXPECT_EQ(m.RateLimitUsed->Value(rate), 12);
  // The server sends 4102444800; unlike the three gauges above, this one is only required to be
  // positive.
  EXPECT_GT(m.RateLimitReset->Value(rate), 0);

  // A header that is no number leaves its gauge as it was; the request still succeeds.
  server.set_remaining("many");
  auto second = Get(*transport, server.URL("/api/v3/orgs/acme/repos"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(m.RateLimitRemaining->Value(rate), 4988);
  EXPECT_EQ(m.RequestTotal->Value(counted), 2);
}

TEST(GitHubMetricsTransport, NoResponseAndNoContext) {
  std::string refused;
  {
    // The server lives just long enough to hand out an address. After the block nothing listens
    // there, so the request ends without any response.
    loopback::Server gone([](const loopback::Request&, loopback::Conn&) {});
    ASSERT_TRUE(gone.Start());
    refused = "http://" + gone.address() + "/api/v3/app";
  }
  GitHubMetrics m = NewGitHubMetrics();
  auto transport =
      NewGitHubMetricsTransport(std::make_shared<http::CurlTransport>(), std::nullopt, m);
  auto failed = Get(*transport, refused);
  ASSERT_FALSE(failed);
  // Without a response the status label is "0", and without a context both of its labels are
  // "unknown". The attempt is still counted and timed.
  EXPECT_EQ(m.RequestTotal->Value({"GET", "/api/v3/app", "0", "unknown", "unknown"}), 1);
  EXPECT_TRUE(m.RequestDuration->Value({"GET", "/api/v3/app", "unknown", "unknown"}));
  // No series may exist at all: a gauge of 0 would read as an exhausted rate limit.
  std::vector<metrics::Sample> gauges;
  m.RateLimitRemaining->Collect(gauges);
  EXPECT_TRUE(gauges.empty());
}

// The process-wide metrics are registered once, and their exposition reads back with promtool
// and with the Python client's parser, buckets and help texts included.
TEST(GitHubMetricsTransport, ExpositionOfTheProcessWideMetrics) {
  RateLimited server;
  ASSERT_TRUE(server.Start());
  auto transport = NewDefaultGitHubMetricsTransport(std::make_shared<http::CurlTransport>(),
                                                    MetricsContext{"ns", "set"});
  ASSERT_TRUE(Get(*transport, server.URL("/api/v3/repos/acme/api/pulls")));
  // Both calls have to return the same object, not two equal ones.
  EXPECT_EQ(&DefaultGitHubMetrics(), &DefaultGitHubMetrics());
  auto gathered = metrics::DefaultRegistry().Gather();
  ASSERT_FALSE(gathered.err);
  const std::string text = metrics::ExpositionText(gathered.families);
  EXPECT_THAT(
      text,
      HasSubstr("# HELP vuvedu_github_api_requests_total Total number of GitHub API requests"));
  EXPECT_THAT(text, HasSubstr("vuvedu_github_api_request_duration_seconds_bucket{"
                              "method=\"GET\",endpoint=\"/api/v3/repos/acme/api/pulls\","
                              "appset_namespace=\"ns\",appset_name=\"set\",le=\"0.005\"}"));
  auto checked = promtext::PromtoolCheck(text);
  // The promtool check is skipped where the tool is not available, whereas the Python parser below
  // is required.
  if (checked.available) {
    EXPECT_TRUE(checked.ok) << checked.output;
  }
  auto parsed = promtext::PythonParse(text);
  ASSERT_TRUE(parsed.available) << parsed.output;
  ASSERT_TRUE(parsed.ok) << parsed.output;
  auto families = nlohmann::json::parse(parsed.output);
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f["name"]);
  // The Python parser names a counter family without its "_total" suffix, hence
  // "vuvedu_github_api_requests". A superset is enough because the default registry may hold other
  // families.
  EXPECT_THAT(
      names,
      ::testing::IsSupersetOf(
          {"vuvedu_github_api_requests", "vuvedu_github_api_request_duration_seconds",
           "vuvedu_github_api_rate_limit_remaining", "vuvedu_github_api_rate_limit_limit",
           "vuvedu_github_api_rate_limit_reset_seconds", "vuvedu_github_api_rate_limit_used"}));
  for (const auto& f : families) {
    if (f["name"] != "vuvedu_github_api_request_duration_seconds") continue;
    int buckets = 0;
    for (const auto& s : f["samples"])
      buckets += s["name"] == "vuvedu_github_api_request_duration_seconds_bucket";
    // Counts the bucket samples of the whole family, so it holds while a single label set has been
    // recorded in the process-wide metrics; a second one would make 24.
    EXPECT_EQ(buckets, 12);  // eleven bounds and +Inf
  }
}

}  // namespace
}  // namespace vuvedu::applicationset::services
