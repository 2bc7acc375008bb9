/*
 * Runs the tracers against a real logger that writes JSON into a string stream, then parses the
 * output and checks its fields. GoogleTest builds a new fixture for each test, so every test
 * starts with an empty stream.
 */
#include "engine/pkg/utils/tracing/tracing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace vuvedu::engine::tracing {
namespace {

class TracingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.SetOutput(&out_);
    log::Formatter f = logger_.GetFormatter();
    f.format = log::Format::kJSON;
    // The formatter is fetched, changed and set back, so its other settings keep their defaults.
    // Lines() depends on the JSON format.
    logger_.SetFormatter(f);
  }
  // The fields of every line written.
  std::vector<nlohmann::json> Lines() {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out_.str());
    // parse() throws on a line that is not JSON, which fails the test.
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  log::Logger logger_;
  std::ostringstream out_;
};

TEST_F(TracingTest, SpanWithoutBaggageLogsNameAndTime) {
  LoggingTracer tracer(log::NewServiceLoggerAdapter(logger_));
  tracer.StartSpan("GetResource")->Finish();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "Trace");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["operation_name"], "GetResource");
  EXPECT_TRUE(lines[0]["time_ms"].is_number());
  EXPECT_EQ(lines[0].size(), 5u) << lines[0];  // level, msg, time and the two pairs
}

TEST_F(TracingTest, LastBaggageValueWinsAndScopedSpanFinishesOnce) {
  LoggingTracer tracer(log::NewServiceLoggerAdapter(logger_));
  {
    // The inner block ends the span's life, so its destructor has logged the line before Lines()
    // reads the stream.
    ScopedSpan span(tracer, "ApplyResource");
    span->SetBaggageItem("kind", "Deployment");
    span->SetBaggageItem("kind", "StatefulSet");
    span->SetBaggageItem("name", "web");
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "StatefulSet");
  EXPECT_EQ(lines[0]["name"], "web");
}

TEST_F(TracingTest, NopTracerLogsNothing) {
  auto span = Nop()->StartSpan("GetResource");
  span->SetBaggageItem("kind", "Pod");
  span->Finish();
  EXPECT_TRUE(out_.str().empty());
}

}  // namespace
}  // namespace vuvedu::engine::tracing
