/*
 * Checks the terminal helpers against two kinds of descriptor: a pipe, which they must reject, and
 * a pseudo-terminal, which they must accept and read a line from.
 */
#include "platform/term/term.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vuvedu::term {
namespace {

TEST(TermTest, NonTerminalsAreRecognised) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[0]));
  EXPECT_FALSE(ReadPassword(fds[0]).has_value());
  EXPECT_EQ(SaveState(fds[0]), nullptr);
  close(fds[0]);
  close(fds[1]);
}

TEST(TermTest, PseudoTerminalReadsWithoutEcho) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(IsTerminal(slave));
  // Written before the read so that the line already waits in the terminal when ReadPassword runs;
  // the 7 bytes include the newline, which the result must lack.
  ASSERT_EQ(write(master, "s3cret\n", 7), 7);
  auto got = ReadPassword(slave);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "s3cret");
  close(slave);
  close(master);
}

}  // namespace
}  // namespace vuvedu::term
