/*
 * Runs the question functions of cli against scripted input and compares both their answers and
 * the exact text they print. The fixture lends std::cin and std::cout its own string buffers and
 * points descriptor 0 at /dev/null, so each test calls Input first and reads out_ afterwards.
 * Cases that end the process run as death tests in a child process, which is judged by its exit
 * status and error output.
 */
#include "util/cli/prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "util/context/context.h"

namespace vuvedu::cli {
namespace {

// Feeds standard input from a text and captures standard output. File descriptor 0 is pointed
// at /dev/null so that reads without echo see no terminal.
class PromptTest : public testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test binary afresh for each death test instead of only
    // forking, which matters because the interrupt test starts a thread. It has to be set before
    // the first EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    saved_in_ = std::cin.rdbuf(in_.rdbuf());
    saved_out_ = std::cout.rdbuf(out_.rdbuf());
    saved_fd_ = dup(0);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
  }
  void TearDown() override {
    // The standard streams outlive the fixture, so they must get their own buffers back before in_
    // and out_ are destroyed.
    std::cin.rdbuf(saved_in_);
    std::cout.rdbuf(saved_out_);
    dup2(saved_fd_, 0);
    close(saved_fd_);
  }
  void Input(const std::string& text) {
    in_.clear();
    // std::cin reads from this same buffer, so replacing its text is enough to feed the next
    // questions.
    in_.str(text);
    out_.str("");
  }

  std::istringstream in_;
  std::ostringstream out_;
  std::streambuf* saved_in_ = nullptr;
  std::streambuf* saved_out_ = nullptr;
  int saved_fd_ = -1;
};

TEST_F(PromptTest, AskToProceed) {
  struct Case {
    std::string input;
    bool want;
    // How often the question is printed: "yep" is no valid answer, so "yep\nno\n" asks twice.
    int questions;
  } cases[] = {
      {"  YES  \n", true, 1}, {"n\n", false, 1}, {"yep\nno\n", false, 2}, {"\ny", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Input(c.input);
    EXPECT_EQ(AskToProceed("Proceed? "), c.want);
    std::string expected;
    for (int i = 0; i < c.questions; ++i) expected += "Proceed? ";
    EXPECT_EQ(out_.str(), expected);
  }
  Input("");
  EXPECT_EXIT(AskToProceed("Proceed? "), testing::ExitedWithCode(20), "level=fatal msg=EOF");
}

// Once the command handles Ctrl-C, an interrupt at a question on a terminal ends the program
// with the interrupted status rather than waiting for an answer.
TEST_F(PromptTest, InterruptAtATerminalQuestionEndsTheProgram) {
  // The exit codes tell failures apart: 3 and 4 mean the pseudo-terminal could not be set up, 5
  // that the question returned. The expected 130 is 128 plus SIGINT (2).
  EXPECT_EXIT(
      {
        int controller = posix_openpt(O_RDWR | O_NOCTTY);
        if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0) _exit(3);
        int terminal = open(ptsname(controller), O_RDWR | O_NOCTTY);
        if (terminal < 0) _exit(4);
        dup2(terminal, 0);
        context::InterruptContext();
        std::thread([] {
          // Gives the main thread time to reach the question before the signal arrives.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          kill(getpid(), SIGINT);
        }).detach();
        AskToProceed("Proceed? ");
        _exit(5);
      },
      testing::ExitedWithCode(130), "interrupted: context canceled");
}

TEST_F(PromptTest, ConfirmVariants) {
  Input("");  // nothing to read: disabled prompts must not ask
  EXPECT_EQ(NewPrompt(false).ConfirmBaseOnCount("one?", "all?", 3), std::make_pair(true, true));
  EXPECT_TRUE(NewPrompt(false).Confirm("q"));
  EXPECT_EQ(NewPrompt(true).ConfirmBaseOnCount("one?", "all?", 0), std::make_pair(true, true));
  EXPECT_EQ(out_.str(), "");

  struct Case {
    int count;
    std::string input;
    std::pair<bool, bool> want;
    std::string asked;
  } cases[] = {
      {1, "y\n", {true, false}, "one?"},
      {1, "n\n", {false, false}, "one?"},
      {2, "ALL\n", {true, true}, "all?"},
      {2, "y\n", {true, false}, "all?"},
      {2, "x\nno\n", {false, false}, "all?all?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Input(c.input);
    EXPECT_EQ(NewPrompt(true).ConfirmBaseOnCount("one?", "all?", c.count), c.want);
    EXPECT_EQ(out_.str(), c.asked);
  }
}

TEST_F(PromptTest, MessagesAndPasswords) {
  Input("\n  bob \n");
  EXPECT_EQ(PromptUsername(""), "bob");
  EXPECT_EQ(out_.str(), "Username: Username: ");
  Input("");
  EXPECT_EQ(PromptMessage("Server", "given"), "given");
  EXPECT_EQ(out_.str(), "");

  // Standard input is not a terminal: one plain line, even an empty one.
  Input("\nsecond\n");
  EXPECT_EQ(PromptPassword(""), "");
  EXPECT_EQ(out_.str(), "Password: ");
  Input(" s3cret \n");
  EXPECT_EQ(PromptCredentials("alice", ""), std::make_pair(std::string("alice"), std::string("s3cret")));

  // Without a terminal the first hidden read fails although a line is available, so only the first
  // question appears.
  Input("x\n");
  auto confirmed = ReadAndConfirmPassword("admin");
  EXPECT_FALSE(confirmed.has_value());
  EXPECT_EQ(out_.str(), "*** Enter new password for user admin: ");
}

}  // namespace
}  // namespace vuvedu::cli
