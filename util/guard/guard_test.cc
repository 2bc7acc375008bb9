/*
 * Runs throwing and non-throwing work through RecoverAndLog, then checks the text the fixture's
 * logger wrote to a string stream.
 */
#include "util/guard/guard.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace vuvedu::guard {
namespace {

class GuardTest : public ::testing::Test {
 protected:
  // The logger keeps a pointer to out_, which is declared first and so outlives it.
  GuardTest() { logger_.SetOutput(&out_); }
  std::ostringstream out_;
  log::Logger logger_;
};

TEST_F(GuardTest, AFaultIsLoggedWithTheMessageAndTheWorkGoesOn) {
  log::Entry entry = logger_.WithField("component", "worker");
  int ran = 0;
  RecoverAndLog([&] { throw std::runtime_error("index out of range"); }, &entry,
                "panic while processing event");
  // An int is no std::exception, so the catch-all handles it.
  RecoverAndLog([&] { throw 42; }, &entry, "panic while processing event");
  RecoverAndLog([&] { ++ran; }, &entry, "panic while processing event");
  EXPECT_EQ(ran, 1);
  // The stack trace holds a newline per frame, so the count of two below needs them escaped in the
  // log.
  const std::string text = out_.str();
  EXPECT_NE(text.find("level=error msg=\"panic while processing event: index out of range "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("panic while processing event: unknown fault"), std::string::npos) << text;
  EXPECT_NE(text.find("component=worker"), std::string::npos) << text;
  // Two faults, two lines; the work that did not fail logged nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST_F(GuardTest, WithoutALoggerTheFaultIsDroppedQuietly) {
  // An exception escaping this call would also fail the test.
  RecoverAndLog([] { throw std::logic_error("x"); }, nullptr, "never shown");
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace vuvedu::guard
