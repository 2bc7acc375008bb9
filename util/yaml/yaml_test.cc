#include "util/yaml/yaml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace vuvedu::yaml {
namespace {

using nlohmann::json;

TEST(ToYAML, BlockStyle) {
  struct Case {
    std::string name;
    json in;
    std::string want;
  };
  const Case cases[] = {
      {"nested", json::parse(R"({"spec":{"source":{"path":"guestbook","repoURL":"https://x"},
        "destination":{"namespace":"default"}},"apiVersion":"v1","kind":"Application"})"),
       "apiVersion: v1\n"
       "kind: Application\n"
       "spec:\n"
       "  destination:\n"
       "    namespace: default\n"
       "  source:\n"
       "    path: guestbook\n"
       "    repoURL: https://x\n"},
      {"sequences", json::parse(R"({"items":[{"a":1,"b":[true,null]},[1,2],"x",[]],"e":{}})"),
       "e: {}\n"
       "items:\n"
       "- a: 1\n"
       "  b:\n"
       "  - true\n"
       "  - null\n"
       "- - 1\n"
       "  - 2\n"
       "- x\n"
       "- []\n"},
      {"numbers",
       json::parse(R"({"f":1.5,"g":1e6,"h":0.0001,"i":-3,"u":18446744073709551615,"z":2.0})"),
       "f: 1.5\ng: 1e+06\nh: 0.0001\ni: -3\nu: 18446744073709551615\nz: 2\n"},
      {"empty root map", json::object(), "{}\n"},
      {"empty root list", json::array(), "[]\n"},
      {"null root", nullptr, "null\n"},
      {"scalar root", "text", "text\n"},
      {"literal root", "a\nb", "|-\n  a\n  b\n"},
      {"root list", json::parse(R"(["a","b"])"), "- a\n- b\n"},
      {"literal blocks",
       json::parse(R"({"clip":"a\nb\n","keep":"a\n\n","lead":"  x\ny","strip":"a\n\nb"})"),
       "clip: |\n  a\n  b\n"
       "keep: |+\n  a\n\n"
       "lead: |2-\n    x\n  y\n"
       "strip: |-\n  a\n\n  b\n"},
      {"literal in sequence", json::parse(R"({"l":["one\ntwo"]})"), "l:\n- |-\n  one\n  two\n"},
      {"quoted keys", json::parse(R"({"true":1,"a b":2,"":3,"x: y":4})"),
       "\"\": 3\na b: 2\n\"true\": 1\n'x: y': 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToYAML(c.in), c.want);
  }
}

TEST(ToYAML, QuotesWhatWouldReadAsSomethingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"with space", "with space"},
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"Off", "\"Off\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"", "\"\""},
      {"1", "\"1\""},
      {"-1.5", "\"-1.5\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {"0755", "\"0755\""},
      {"1_000", "\"1_000\""},
      {".inf", "\".inf\""},
      {"1:20", "\"1:20\""},
      {"8080:80", "8080:80"},
      {"2024-05-01T12:30:00Z", "\"2024-05-01T12:30:00Z\""},
      {"2024-05-01", "\"2024-05-01\""},
      {"1.2.3", "1.2.3"},
      {"v1", "v1"},
      {"a:b", "a:b"},
      {"a: b", "'a: b'"},
      {"ends:", "'ends:'"},
      {"a #b", "'a #b'"},
      {"a#b", "a#b"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"*", "'*'"},
      {"- x", "'- x'"},
      {"-x", "-x"},
      {"@at", "'@at'"},
      {"{x}", "'{x}'"},
      {"it's", "it's"},
      {"'q'", "'''q'''"},
      {"\"dq\"", "'\"dq\"'"},
      {"---", "'---'"},
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\a\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"trailing space \nline", "\"trailing space \\nline\""},
      {"https://example.com/a?b=c", "https://example.com/a?b=c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToYAML(json{{"k", c.in}}), "k: " + c.want + "\n");
    // And it reads back as the same string.
    auto back = ParseYAML(ToYAML(json{{"k", c.in}}));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ((*back)["k"], c.in);
  }
}

TEST(ToYAML, FoldsLongTextsAtEightyColumns) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i);
  std::string out = ToYAML(json{{"description", words}, {"list", {words}}});
  EXPECT_EQ(out,
            "description: word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 "
            "word11\n"
            "  word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 "
            "word23\n"
            "  word24 word25 word26 word27 word28 word29\n"
            "list:\n"
            "- word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12\n"
            "  word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 "
            "word24\n"
            "  word25 word26 word27 word28 word29\n");
  auto back = ParseYAML(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["description"], words);
  EXPECT_EQ((*back)["list"][0], words);
}

TEST(ParseYAML, TypesPlainScalars) {
  auto got = ParseYAML(R"(
int: 42
neg: -7
hex: 0x1F
float: 1.5
exp: 1e3
bool: true
yes: yes
null1: null
null2: ~
empty:
quoted: "42"
single: 'true'
text: hello world
version: 1.2.3
date: 2024-05-01
list: [a, 1, false]
anchor: &a {x: 1}
alias: *a
block: |
  line one
  line two
)");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const json want = json::parse(R"({
    "int": 42, "neg": -7, "hex": 31, "float": 1.5, "exp": 1000.0, "bool": true, "yes": true,
    "null1": null, "null2": null, "empty": null, "quoted": "42", "single": "true",
    "text": "hello world", "version": "1.2.3", "date": "2024-05-01", "list": ["a", 1, false],
    "anchor": {"x": 1}, "alias": {"x": 1}, "block": "line one\nline two\n"})");
  EXPECT_EQ(*got, want);
}

TEST(ParseYAML, JsonAndEmptyInput) {
  auto got = ParseYAML(R"({"a": [1, 2.5, "x\u00e9"], "b": {"c": null}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, json::parse(R"({"a": [1, 2.5, "xé"], "b": {"c": null}})"));
  EXPECT_EQ(ParseYAML("").value(), nullptr);
  EXPECT_EQ(ParseYAML("a: 1\n---\nb: 2\n").value(), json({{"a", 1}}));
}

TEST(ParseYAML, ReportsWhere) {
  auto got = ParseYAML("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("yaml: line ")) << got.error().message();
  EXPECT_FALSE(ParseYAMLDocuments("a: 1\n---\n: : :\n  - x\n - y").has_value());
}

TEST(ParseYAMLDocuments, SkipsEmptyDocuments) {
  auto docs = ParseYAMLDocuments("---\na: 1\n---\n---\nnull\n---\n- x\n...\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0], json({{"a", 1}}));
  EXPECT_EQ((*docs)[1], json::array({"x"}));
}

TEST(ToYAML, RoundTrips) {
  const json doc = json::parse(R"({
    "metadata": {"name": "guestbook", "labels": {"app.kubernetes.io/name": "x", "n": "1"},
                 "annotations": {"note": "multi\nline\n", "empty": "", "yes": "no"}},
    "spec": {"replicas": 3, "ratio": 0.25, "ports": [{"port": 80, "name": "http"}],
             "args": ["--flag=1", "-v", "a b", "#comment", "key: value"],
             "matrix": [[1, 2], [], [{}]]}})");
  auto back = ParseYAML(ToYAML(doc));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, doc);
}

// Nine levels of nine aliases: a few hundred bytes that would expand to 387 million values.
std::string AliasBomb(int levels, int width) {
  std::string text = "a0: &a0 [\"x\"]\n";
  for (int level = 1; level <= levels; ++level) {
    std::string items;
    for (int i = 0; i < width; ++i) items += (i ? ",*a" : "*a") + std::to_string(level - 1);
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + items + "]\n";
  }
  return text;
}

TEST(ParseYAML, AliasExpansionIsBounded) {
  struct Case {
    std::string name;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"nine levels of nine", AliasBomb(9, 9), true},
      {"the same in a stream's second document", "a: 1\n---\n" + AliasBomb(9, 9), true},
      {"just past the bound", AliasBomb(2, 1001), true},
      {"a few aliases", AliasBomb(3, 3), false},
      {"anchors without aliases", "a: &x 1\nb: &y [1, 2]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto one = ParseYAML(c.text);
    auto all = ParseYAMLDocuments(c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (c.refused) {
      ASSERT_FALSE(all.has_value());
      EXPECT_TRUE(errors::Is(all.error(), ErrAliasExpansion()));
      EXPECT_EQ(all.error().message(),
                "yaml: document is too large: its aliases expand to more than 1000000 values");
    } else {
      ASSERT_TRUE(one.has_value()) << one.error().message();
      ASSERT_TRUE(all.has_value()) << all.error().message();
    }
  }
  // Aliases still resolve within the bound.
  auto small = ParseYAML("base: &b {k: v}\nuse: *b\n");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ((*small)["use"], json({{"k", "v"}}));
}

}  // namespace
}  // namespace vuvedu::yaml
