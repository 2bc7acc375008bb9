#include "util/healthz/healthz.h"

#include <gtest/gtest.h>

#include <sstream>

#include "util/log/log.h"

namespace vuvedu::healthz {
namespace {

TEST(HealthzTest, AnswersOkOrLogsAndFails) {
  bool healthy = true;
  httpserver::ServeMux mux;
  ServeHealthCheck(mux, [&](const httpserver::Request&) -> errors::Status {
    if (healthy) return {};
    return errors::Fail("redis is down");
  });
  std::ostringstream logged;
  log::SetOutput(&logged);
  httpserver::Request request{.method = "GET", .target = "/healthz", .path = "/healthz"};
  httpserver::Response ok;
  mux.Serve(request, ok);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");

  healthy = false;
  httpserver::Response failed;
  mux.Serve(request, failed);
  log::SetOutput(&std::cerr);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "");
  EXPECT_NE(logged.str().find("msg=\"Error serving health check request\""), std::string::npos);
  EXPECT_NE(logged.str().find("component=healthcheck"), std::string::npos);
  EXPECT_NE(logged.str().find("error=\"redis is down\""), std::string::npos) << logged.str();
  EXPECT_NE(logged.str().find("duration="), std::string::npos);
}

}  // namespace
}  // namespace vuvedu::healthz
