/*
 * Runs StripControlCharacters over a table of escape sequences, control bytes and UTF-8 text.
 */
#include "util/cli/terminal_text.h"

#include <gtest/gtest.h>

namespace vuvedu::cli {
namespace {

TEST(TerminalTextTest, StripsWhatATerminalWouldActOn) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The explicit length 8 keeps the text after the embedded zero byte; C2 9B is dropped as a pair,
  // while C2 A0 stays.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\x1b]0;title\x07name", "]0;titlename"},
      {"a\x1b[2Jb", "a[2Jb"},
      {"line\r\nnext\ttab\x7f", "linenexttab"},
      {"c1\xc2\x9b"
       "31m",
       "c131m"},
      {"caf\xc3\xa9 \xe2\x82\xac \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0"},
      {std::string("nul\0byte", 8), "nulbyte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripControlCharacters(c.in), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::cli
