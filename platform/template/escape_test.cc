/*
 * Runs both escapers over one table of inputs, so that each case pins the output they share and
 * the one point where they differ: a NUL byte, which one keeps and the other turns into U+FFFD.
 */
#include "platform/template/escape.h"

#include <gtest/gtest.h>

namespace vuvedu::tmpl {
namespace {

TEST(HTMLEscape, TheFiveCharactersAndNUL) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string plain;
    std::string replacing_nul;
  } cases[] = {
      {R"(<a href="x" title='y'>&</a>)",
       "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;",
       "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"a\0b"s, "a\0b"s, "a\uFFFDb"},
      {"gr\u00fc\u00dfe \u2713 %20 \\n", "gr\u00fc\u00dfe \u2713 %20 \\n",
       "gr\u00fc\u00dfe \u2713 %20 \\n"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since all cases share these two checks.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HTMLEscape(c.in), c.plain);
    EXPECT_EQ(HTMLEscapeReplacingNUL(c.in), c.replacing_nul);
  }
}

}  // namespace
}  // namespace vuvedu::tmpl
