#include "util/exec/exec.h"

#include <gtest/gtest.h>

namespace vuvedu::exec {
namespace {

TEST(ExecRun, OutputErrorsAndEnvironment) {
  struct Case {
    const char* name;
    Cmd cmd;
    std::optional<std::string> out;
    std::string err;
  };
  std::vector<Case> cases = {
      {"one trailing newline removed",
       {.program = "sh", .args = {"-c", "printf 'a\\n\\n'"}},
       "a\n",
       ""},
      {"exit status with trimmed stderr",
       {.program = "sh", .args = {"-c", "echo '  bad thing ' >&2; exit 3"}},
       std::nullopt,
       "`sh -c echo '  bad thing ' >&2; exit 3` failed exit status 3: bad thing"},
      {"later environment entry wins",
       {.program = "sh", .args = {"-c", "echo $X"}, .env = {"X=1", "PATH=/usr/bin:/bin", "X=2"}},
       "2",
       ""},
      {"timeout",
       {.program = "sleep", .args = {"5"}, .timeout = std::chrono::milliseconds(100)},
       std::nullopt,
       "`sleep 5` failed timeout after 100ms"},
      {"missing program",
       {.program = "no-such-program-xyz"},
       std::nullopt,
       "`no-such-program-xyz` failed exec: \"no-such-program-xyz\": executable file not found "
       "in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = exec::Run(c.cmd);
    if (c.out) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace vuvedu::exec
