/*
 * Checks that errors end the process with the right status and log line, and that the logging
 * flags take effect. Calls that should return run in the test process, where the exported
 * environment variables can be read back; calls that end the process run in death-test children,
 * whose exit status and stderr are matched.
 */
#include "util/cli/fatal.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "util/log/log.h"

namespace vuvedu::cli {
namespace {

class FatalDeathTest : public testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for each child instead of continuing from a
  // plain fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, CheckErrorEndsWithStatus20) {
  // A null pointer and a result holding a value must both return.
  CheckError(nullptr);
  CheckError(errors::Result<int>(3));
  EXPECT_EXIT(CheckError(errors::Error("rpc error: code = NotFound desc = app not found")),
              testing::ExitedWithCode(20), "level=fatal msg=\"rpc error: code = NotFound");
  EXPECT_EXIT(CheckError(errors::Result<int>(std::unexpected(errors::Error("boom")))),
              testing::ExitedWithCode(20), "boom");
}

TEST_F(FatalDeathTest, FatalUsesGivenStatus) {
  EXPECT_EXIT(Fatal(1, "unknown option ", "x"), testing::ExitedWithCode(1),
              "level=fatal msg=\"unknown option x\"");
}

TEST_F(FatalDeathTest, LogFormatAndLevel) {
  struct Case {
    std::string_view format;
    std::string exported;
  } formats[] = {{"", "text"}, {"JSON", "json"}, {"text", "text"}};
  for (const auto& c : formats) {
    SCOPED_TRACE(c.format);
    SetLogFormat(c.format);
    EXPECT_EQ(std::getenv("VUVEDU_LOG_FORMAT"), c.exported);
  }
  SetLogFormat("text");
  EXPECT_EXIT(SetLogFormat("Fancy"), testing::ExitedWithCode(1), "Unknown log format 'Fancy'");

  struct LevelCase {
    std::string_view level;
    std::string exported;
  } levels[] = {{"", "info"}, {"warn", "warning"}, {"DEBUG", "debug"}};
  for (const auto& c : levels) {
    SCOPED_TRACE(c.level);
    SetLogLevel(c.level);
    EXPECT_EQ(std::getenv("VUVEDU_LOG_LEVEL"), c.exported);
  }
  // The level is process-wide and the last row left it at debug.
  SetLogLevel("info");
  // A bad level ends through CheckError, hence 20, where a bad format gives 1.
  EXPECT_EXIT(SetLogLevel("loud"), testing::ExitedWithCode(20), "level=fatal.*loud");
}

}  // namespace
}  // namespace vuvedu::cli
