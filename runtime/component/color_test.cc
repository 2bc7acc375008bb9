/*
 * Checks the colour decision against a real pseudo-terminal and the text helpers on short strings.
 * The decision test calls IsTTYEnabled, since ColorEnabled is fixed at start-up and would ignore
 * the changes made here.
 */
#include "runtime/component/color.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace vuvedu::component {
namespace {

// Points standard output at a pseudo-terminal for the lifetime of the object.
class StdoutOnTerminal {
 public:
  // An early return leaves saved_ at -1, which ok() reports and the destructor takes as nothing to
  // restore.
  StdoutOnTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    // The original descriptor has to be saved before dup2 replaces it.
    saved_ = dup(1);
    dup2(slave, 1);
    // Descriptor 1 keeps the terminal open from here on.
    close(slave);
  }
  ~StdoutOnTerminal() {
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return saved_ >= 0; }

 private:
  int master_ = -1;
  int saved_ = -1;
};

TEST(ColorTest, Decision) {
  struct Case {
    const char* qmv_no_color;
    const char* no_color;
    const char* term;
    // An empty variable must count like an unset one, as the second case shows.
    bool want;
  } cases[] = {
      {nullptr, nullptr, "xterm", true},  {"", "", "xterm", true},
      {"1", nullptr, "xterm", false},     {nullptr, "1", "xterm", false},
      {nullptr, nullptr, "dumb", false},
  };
  auto set = [](const char* name, const char* value) {
    value ? setenv(name, value, 1) : unsetenv(name);
  };
  {
    // The inner scope puts standard output back before the checks that follow the block.
    StdoutOnTerminal tty;
    if (!tty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    for (const auto& c : cases) {
      set("QMV_CLI_NO_COLOR", c.qmv_no_color);
      set("NO_COLOR", c.no_color);
      set("TERM", c.term);
      bool got = IsTTYEnabled();
      EXPECT_EQ(got, c.want) << (c.qmv_no_color ? c.qmv_no_color : "-") << " "
                             << (c.no_color ? c.no_color : "-") << " " << c.term;
    }
  }
  set("QMV_CLI_NO_COLOR", nullptr);
  set("NO_COLOR", nullptr);
  set("TERM", "xterm");
  // Standard output of the test is a pipe or a file: no colour.
  if (!isatty(1)) {
    EXPECT_FALSE(IsTTYEnabled());
    // Bold uses the start-up decision, made while standard output was already not a terminal.
    EXPECT_EQ(Bold("Usage:"), "Usage:");
    EXPECT_EQ(Underline("Flags:"), "Flags:");
  }
}

TEST(ColorTest, TextRoutines) {
  EXPECT_EQ(Rpad("ab", 5), "ab   ");
  // "é" is two bytes but one character, so it gets two blanks, not one.
  EXPECT_EQ(Rpad("é", 3), "é  ");
  EXPECT_EQ(Rpad("abcdef", 3), "abcdef");
  EXPECT_EQ(TrimRightSpace("text \t\n\u00a0\u3000"), "text");
  EXPECT_EQ(TrimRightSpace("  "), "");
  EXPECT_TRUE(BeginsWith("--help", "--"));
  EXPECT_FALSE(BeginsWith("-", "--"));
}

}  // namespace
}  // namespace vuvedu::component
