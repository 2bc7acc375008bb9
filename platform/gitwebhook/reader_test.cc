/*
 * Tests Reader through its public calls. ReadDoc reads a text into a Doc as a parser would, with
 * known members by type, the others through Skip and then End. The table test checks which texts
 * are accepted and what "s" holds afterwards; the other two cover the depth limit and the raw text
 * of a value.
 */
#include "platform/gitwebhook/reader.h"

#include <gtest/gtest.h>

namespace vuvedu::platform::gitwebhook::internal {
namespace {

// Reads {"s": <text>, "list": [<texts>], "n": <int>, "b": <bool>} and skips every other member.
struct Doc {
  std::string s;
  std::vector<std::string> list;
  std::int64_t n = 0;
  bool b = false;
};

// End runs only when Object succeeded, and it is what makes the rows with text after the closing
// brace fail.
bool ReadDoc(std::string_view text, Doc* doc) {
  Reader r(text);
  return r.Object([&](std::string_view key) {
    if (key == "s") return r.String(&doc->s);
    if (key == "list") return r.StringList(&doc->list);
    if (key == "n") return r.Int(&doc->n);
    if (key == "b") return r.Bool(&doc->b);
    return r.Skip();
  }) && r.End();
}

TEST(ReaderTest, ReadsKnownMembersAndChecksTheRest) {
  struct Case {
    std::string text;
    bool ok;
    // Defaults to empty so that failing rows can leave it out.
    std::string s = "";
  };
  const Case cases[] = {
      {R"({"s": "a\"b\\c\/d\n\u00e9\ud83d\ude00", "n": -12, "b": true})", true,
       "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80"},
      // A lone surrogate becomes U+FFFD; bytes outside ASCII pass as sent.
      {R"({"s": "\ud800x"})", true, "\xef\xbf\xbdx"},
      {"{\"s\": \"caf\xc3\xa9\"}", true, "caf\xc3\xa9"},
      {R"({"x": {"deep": [1, 2.5e-3, -0, "t", true, false, null, {}]}, "s": "k"})", true, "k"},
      {R"({"s": null, "list": null, "n": null, "b": null})", true, ""},
      {R"(  {"s" : "spaced" }  )", true, "spaced"},
      {R"({"\u0073": "escaped key"})", true, "escaped key"},
      {R"(null)", true, ""},
      // Wrong types fail the whole read.
      {R"({"s": 5})", false},
      {R"({"list": ["a", 1]})", false},
      {R"({"n": 1.5})", false},
      {R"({"n": 99999999999999999999})", false},
      {R"({"b": "yes"})", false},
      {R"([])", false},
      // Malformed JSON, skipped parts included.
      {R"({"s": "a")", false},
      {R"({"x": [1 2]})", false},
      {R"({"x": 01})", false},
      {R"({"x": tru})", false},
      {R"({"x": nul})", false},
      {R"({"x": "\q"})", false},
      {"{\"x\": \"a\nb\"}", false},
      {R"({"x": 1,})", false},
      {R"({"s": "a"} trailing)", false},
      {R"({"s": "a"}{})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Doc doc;
    EXPECT_EQ(ReadDoc(c.text, &doc), c.ok);
    // A failed read can leave fields filled: the "trailing" row has stored "a" before End fails.
    // So the text is compared only on success.
    if (c.ok) {
      EXPECT_EQ(doc.s, c.s);
    }
  }
}

TEST(ReaderTest, NestingIsBounded) {
  // A depth of 2 gives {"x": [[]]}. The outer object is one more level on top of the brackets.
  auto nested = [](int depth) {
    return "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  Doc doc;
  // The object and kMaxDepth - 1 arrays make exactly kMaxDepth levels, the deepest accepted. One
  // more array is refused when it is entered.
  EXPECT_TRUE(ReadDoc(nested(Reader::kMaxDepth - 1), &doc));
  EXPECT_FALSE(ReadDoc(nested(Reader::kMaxDepth), &doc));
  // Far deeper than any stack would take if the reader recursed without a bound.
  EXPECT_FALSE(ReadDoc(nested(200000), &doc));
}

TEST(ReaderTest, RawKeepsTheTextOfAValue) {
  Reader r(R"({"links": [{"href": "a", "name": "http"}], "after": 1})");
  std::string_view raw;
  ASSERT_TRUE(r.Object([&](std::string_view key) {
    if (key == "links") return r.Raw(&raw);
    return r.Skip();
  }));
  // The blank after the colon is not part of the view, while blanks inside the value stay as
  // written.
  EXPECT_EQ(raw, R"([{"href": "a", "name": "http"}])");
}

}  // namespace
}  // namespace vuvedu::platform::gitwebhook::internal
