/*
 * Runs the environment readers against one test variable and checks both the returned value and
 * what was logged. The fixture sends the service logger into a string stream, and setting the
 * variable also clears that stream, so a check sees only messages from calls made since. Tables
 * use defaults that differ from the rejected inputs, which makes a fallback visible. Variable and
 * logger are process-wide, so the fixture resets both after a test.
 */
#include "util/env/env.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "util/log/log.h"

namespace vuvedu::env {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVar = "VUVEDU_TEST_TUNABLE";

// Sets kVar (or unsets it for a null value) and captures the service logger for one case.
class EnvTest : public testing::Test {
 protected:
  void Set(const char* value) {
    if (value == nullptr) {
      unsetenv(kVar);
    } else {
      setenv(kVar, value, 1);
    }
    // Without this, a warning from an earlier row would fail a later row that expects silence.
    logged_.str("");
  }
  // The warning logged since the last Set, or "" when none.
  std::string Logged() const { return logged_.str(); }

  void SetUp() override { log::SetOutput(&logged_); }
  void TearDown() override {
    // Detaches the logger before the stream is destroyed with the fixture, so it does not keep a
    // dangling pointer.
    log::SetOutput(nullptr);
    unsetenv(kVar);
  }

  std::ostringstream logged_;
};

// An empty `message` demands that nothing was logged. Otherwise a substring search is used,
// because the log line carries other fields such as the level.
void ExpectLogged(const std::string& logged, const std::string& message) {
  if (message.empty()) {
    EXPECT_EQ(logged, "");
  } else {
    EXPECT_NE(logged.find(message), std::string::npos) << logged;
    EXPECT_NE(logged.find("level=warning"), std::string::npos) << logged;
  }
}

TEST_F(EnvTest, ParseNumFromEnv) {
  struct Case {
    const char* value;
    int64_t want;
    std::string message;
  } cases[] = {
      {nullptr, 7, ""},
      {"", 7, ""},
      {"5", 5, ""},
      {"1", 1, ""},    // the minimum itself
      {"10", 10, ""},  // the maximum itself
      {"0", 7, "Value in VUVEDU_TEST_TUNABLE is 0, which is less than minimum 1 allowed"},
      {"11", 7, "Value in VUVEDU_TEST_TUNABLE is 11, which is greater than maximum 10 allowed"},
      {" 5", 7, "Could not parse ' 5' as a number from environment VUVEDU_TEST_TUNABLE"},
      {"5x", 7, "Could not parse '5x' as a number from environment VUVEDU_TEST_TUNABLE"},
      {"99999999999999999999", 7,
       "Could not parse '99999999999999999999' as a number from environment VUVEDU_TEST_TUNABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    Set(c.value);
    EXPECT_EQ(ParseNumFromEnv(kVar, 7, 1, 10), c.want);
    ExpectLogged(Logged(), c.message);
  }
  // The int64 reader differs in the kind named by the message, so one failing and one negative
  // value cover it.
  Set("x");
  EXPECT_EQ(ParseInt64FromEnv(kVar, 7, 1, 10), 7);
  ExpectLogged(Logged(), "Could not parse 'x' as a int64 from environment VUVEDU_TEST_TUNABLE");
  Set("-3");
  EXPECT_EQ(ParseInt64FromEnv(kVar, 7, -5, 10), -3);
}

TEST_F(EnvTest, ParseFloatFromEnv) {
  struct Case {
    const char* value;
    float want;
    std::string message;
  } cases[] = {
      {"1.5", 1.5f, ""},
      {"abc", 2.0f, "Could not parse 'abc' as a float32 from environment VUVEDU_TEST_TUNABLE"},
      {"0.5", 2.0f,
       "Value in VUVEDU_TEST_TUNABLE is 0.500000, which is less than minimum 1.000000 allowed"},
      {"9", 2.0f,
       "Value in VUVEDU_TEST_TUNABLE is 9.000000, which is greater than maximum 3.000000 "
       "allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Set(c.value);
    // Exact comparison works because the expected values 1.5 and 2 have exact binary forms.
    EXPECT_EQ(ParseFloatFromEnv(kVar, 2.0f, 1.0f, 3.0f), c.want);
    ExpectLogged(Logged(), c.message);
  }
}

TEST_F(EnvTest, ParseDurationFromEnv) {
  struct Case {
    const char* value;
    duration::Duration want;
    std::string message;
  } cases[] = {
      {nullptr, 1h, ""},
      {"1h30m", 90min, ""},
      {"2d", 48h, ""},
      {"100s", 100s, ""},
      {"90", 1h, "Could not parse '90' as a duration from environment VUVEDU_TEST_TUNABLE"},
      {"2w", 1h, "Could not parse '2w' as a duration from environment VUVEDU_TEST_TUNABLE"},
      {"1.5d", 1h, "Could not parse '1.5d' as a duration from environment VUVEDU_TEST_TUNABLE"},
      {"99999999999d", 1h,
       "Could not parse '99999999999d' as a duration from environment VUVEDU_TEST_TUNABLE"},
      {"1s", 1h,
       "Value in VUVEDU_TEST_TUNABLE is 1s, which is less than minimum 1m30s allowed"},
      {"3d", 1h,
       "Value in VUVEDU_TEST_TUNABLE is 72h0m0s, which is greater than maximum 48h0m0s allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    Set(c.value);
    EXPECT_EQ(ParseDurationFromEnv(kVar, 1h, 90s, 48h), c.want);
    ExpectLogged(Logged(), c.message);
  }
}

TEST_F(EnvTest, StringAndBoolFromEnv) {
  Set(nullptr);
  EXPECT_EQ(StringFromEnv(kVar, "def"), "def");
  Set("");
  EXPECT_EQ(StringFromEnv(kVar, "def"), "def");
  // The variable is still set to empty here; only the option changes the result from "def" to "".
  EXPECT_EQ(StringFromEnv(kVar, "def", {{.allow_empty = true}}), "");
  Set("v");
  EXPECT_EQ(StringFromEnv(kVar, "def"), "v");

  struct Case {
    const char* value;
    bool def, want;
  } cases[] = {
      {"TRUE", false, true}, {"False", true, false}, {"yes", false, false},
      {"yes", true, true},   {nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    Set(c.value);
    EXPECT_EQ(ParseBoolFromEnv(kVar, c.def), c.want);
    EXPECT_EQ(Logged(), "");
  }
}

}  // namespace
}  // namespace vuvedu::env
