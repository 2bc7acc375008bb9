/*
 * Checks the exposition text that metrics servers produce, by recording through one server and
 * reading through another, and by asking a router for the endpoint. Both tests run against
 * families shared by the whole process, so counts may carry over from one test to the next, and
 * only vuvedu_info is compared with its value.
 */
#include "server/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/version.h"
#include "test/promtext/promtext.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::server::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Right after start only "vuvedu_info" has a sample; once used, every family shows up with its
// labels, and promtool reads the exposition. A second server of the process shows the same
// counters.
TEST(MetricsServer, ExposesTheSixFamilies) {
  auto m = NewMetricsServer();
  auto fresh = m->Scrape();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_THAT(*fresh, HasSubstr("# TYPE vuvedu_info gauge\nvuvedu_info{version=\"" +
                                common::GetVersion().version + "\"} 1\n"));

  m->IncRedisRequest(true);
  m->ObserveRedisRequestDuration(std::chrono::milliseconds(300));
  m->IncExtensionRequestCounter("metrics-ext", 502);
  m->ObserveExtensionRequestDuration("metrics-ext", std::chrono::seconds(3));
  m->IncLoginRequestCounter("failure");

  // Made after the recording and never used to record: the samples can reach its text only through
  // the shared families.
  auto other = NewMetricsServer();
  auto text = other->Scrape();
  ASSERT_TRUE(text) << text.error().message();
  // Each sample is matched up to its labels, without the number, so the check holds however much
  // was counted before.
  for (const char* line :
       {"vuvedu_redis_request_total{initiator=\"vuvedu-server\",failed=\"true\"}",
        "vuvedu_redis_request_duration_bucket{initiator=\"vuvedu-server\",le=\"0.5\"}",
        "vuvedu_proxy_extension_request_total{extension=\"metrics-ext\",status=\"502\"}",
        "vuvedu_proxy_extension_request_duration_seconds_bucket{extension=\"metrics-ext\","
        "le=\"5\"}",
        "vuvedu_login_request_total{status=\"failure\"}",
        "# HELP vuvedu_proxy_extension_request_duration_seconds Request duration in seconds "
        "between the Vorn CD API server and the extension backend.\n"}) {
    EXPECT_THAT(*text, HasSubstr(line));
  }
  EXPECT_THAT(*text, Not(HasSubstr("vuvedu_vuvedu")));

  auto check = promtext::PromtoolCheck(*text);
  // Without promtool the test ends as skipped here, after the checks above have already run.
  if (!check.available) GTEST_SKIP() << check.output;
  EXPECT_TRUE(check.ok) << check.output;
}

TEST(MetricsServer, ServesMetricsOnTheRouter) {
  auto m = NewMetricsServer();
  httpserver::ServeMux mux;
  m->Mount(mux);
  httpserver::Request req{.method = "GET", .target = "/metrics", .path = "/metrics"};
  httpserver::Response res;
  // Dispatches the request in memory, with no socket; the response is read as soon as the call
  // returns.
  mux.Serve(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr("vuvedu_info{"));
}

}  // namespace
}  // namespace vuvedu::server::metrics
