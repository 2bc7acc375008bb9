/*
 * Holds the direct block reader to the full parser's answers. Fixed texts and generated values go
 * through ReadBlockYAML, and when it answers, ParseYAMLFull must accept the same text and dump to
 * the same JSON. That comparison passes silently when the reader declines, so the tests assert
 * separately which texts are taken and which are left. The generated values first go through
 * ToYAML, which ties the writer's quoting to both readers.
 */
#include "util/yaml/block_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "util/yaml/yaml.h"

namespace vuvedu::yaml::internal {
namespace {

using nlohmann::json;

// Texts the block reader takes: it must give what the full parser gives.
const std::vector<std::string>& Taken() {
  // Keys are compared after resolution: 0755 is octal and becomes "493", and 1.50 becomes "1.5".
  // In the "true: t", "y: y" text both keys become "true", so the later entry wins and its value
  // is the boolean true.
  static const std::vector<std::string> kTexts = {
      "",
      "# only a comment\n\n",
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm\n  labels:\n    app: web\n"
      "data:\n  key: value\n  count: \"3\"\n",
      "a: 1\nb: 1.5\nc: true\nd: no\ne: ~\nf: null\ng:\nh: 0x1F\ni: 010\nj: 1e3\nk: 1e400\n"
      "l: 2024-05-01\nm: 1:20\nn: +12\no: -0\np: 9223372036854775808\nq: '007'\n",
      "spec:\n  containers:\n  - name: web\n    image: nginx:1.27\n    ports:\n"
      "    - containerPort: 80\n      protocol: TCP\n  - name: side\n    args: [] \n"
      "  volumes: {}  # none\n",
      "items:\n- a\n- 'b'\n- \"c\"\n-\n",
      "list:\n  - one # first\n  -   two\n  - x: 1\n    y:\n      z: 2\n  -\n    w: 3\n",
      "\"quoted key\": v\n'single ''key''': w\n\"esc\": \"a\\tb\\n\\u00e9\\x41\\\\\\\"\"\n",
      "url: http://example.com/a#frag\ncolor: #fff\nempty: ''\nspaced: 'a  b'  # c\n",
      "true: t\ny: y\n0x1F: hex\n0755: octal\n1.50: float\n+1: one\n\"null\": q\n",
      "dup: 1\ndup: 2\n",
      "- top\n- level: seq\n",
      "  indented:\n    block: 1\n",
      "key: a,b[c]{d}\nother: -x\nthird: ?y\nfourth: :z\n",
      "k: value with 'quotes' and \"double\"\n",
      "nested:\n  deeper:\n    deepest:\n    - 1\n    - 2\n  back: 3\n",
      "x:\n- a: 1\n  b:\n  - c\n- d: 2\ny: 3\n",
  };
  return kTexts;
}

// Texts it leaves to the full parser (valid or not).
const std::vector<std::string>& Left() {
  // The limits differ for keys and values: 9223372036854775808 is one past the signed 64-bit
  // maximum, so it is declined here as a key but taken above as an unsigned value.
  static const std::vector<std::string> kTexts = {
      "a: &x 1\nb: *x\n",
      "a: !!str 5\n",
      "script: |\n  echo hi\n",
      "folded: >\n  a\n  b\n",
      "flow: [a, b]\n",
      "flow: {a: 1}\n",
      "{\"a\": 1}",
      "plain: multi\n  line\n",
      "\"multi\n line\": 1\n",
      "a:\tb\n",
      "a: b\r\n",
      "caf\xC3\xA9: 1\n",
      "--- \na: 1\n",
      "%YAML 1.2\n---\na: 1\n",
      "? complex\n: key\n",
      "a: b: c\n",
      "a: b:\n",
      "- - nested\n",
      "a:\n  b: 1\n c: 2\n",
      "just a scalar\n",
      "a: \"unclosed\n",
      "a: \"\\N\"\n",
      "a: 1\n- b\n",
      "a: 'x' y\n",
      "k: .inf\n",
      "~: tilde\n",
      "null: n\n",
      "9223372036854775808: big\n",
      "<<:\n  a: 1\n",
  };
  return kTexts;
}

// A failed ASSERT returns from this helper only, so a caller that must stop has to check
// HasFailure itself.
void ExpectSameAsFullParser(const std::string& text) {
  auto fast = ReadBlockYAML(text);
  if (!fast) return;
  auto full = ParseYAMLFull(text);
  ASSERT_TRUE(full) << "the block reader took a text the full parser refuses:\n"
                    << text << "\n"
                    << full.error().message();
  // NaN compares unequal to itself: compare the texts.
  EXPECT_EQ(fast->dump(), full->dump()) << text;
}

TEST(ReadBlockYAMLTest, TakesPlainBlockStyleAsTheFullParserReadsIt) {
  for (const auto& text : Taken()) {
    SCOPED_TRACE(text);
    // Needed besides the comparison, which would let a declined text through.
    EXPECT_TRUE(ReadBlockYAML(text).has_value());
    ExpectSameAsFullParser(text);
  }
}

TEST(ReadBlockYAMLTest, LeavesEverythingElseToTheFullParser) {
  for (const auto& text : Left()) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ReadBlockYAML(text).has_value());
  }
  // And what ParseYAML answers for them is still the full parser's answer.
  auto alias = ParseYAML("a: &x 1\nb: *x\n");
  // Must be an ASSERT: the next line dereferences the result.
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, json({{"a", 1}, {"b", 1}}));
  EXPECT_FALSE(ParseYAML("a: b: c\n"));
}

// Values of every shape, written by ToYAML and read back both ways.
TEST(ReadBlockYAMLTest, AgreesWithTheFullParserOnWrittenValues) {
  // The fixed seed and plain modulo draws repeat the same values on each run.
  std::mt19937 rng(42);
  const std::vector<std::string> words = {
      "",    "a",          "web",  "true",      "no",          "1",     "0x10", "1.5",    "-",
      "- a", "a: b",       "#x",   "a #b",      "'q'",         "\"d\"", "x\ny", "  lead", "trail ",
      "~",   "null",       "[a]",  "{b}",       "*s",          "&a",    "!t",   "%p",     "@at",
      "`bt", "2024-05-01", "1:20", "tab\there", "caf\xC3\xA9", "<<",    "?q",   ":c",     "a,b"};
  std::function<json(int)> value = [&](int depth) -> json {
    // Past depth 3 only the four scalar kinds remain, which ends the recursion: a container at
    // depth 3 can hold only scalars.
    int kind = static_cast<int>(rng() % (depth > 3 ? 4 : 7));
    switch (kind) {
      case 0:
        return words[rng() % words.size()];
      case 1:
        return static_cast<int64_t>(rng() % 2000) - 1000;
      case 2:
        return rng() % 2 == 0;
      case 3:
        return nullptr;
      case 4:
      case 5: {
        // Starts as an explicit object because a default json is null, and zero entries must be
        // written as "{}".
        json obj = json::object();
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
          // The right side is evaluated first, so the value is drawn before its key. A repeated
          // word overwrites the earlier entry.
          obj[words[rng() % words.size()]] = value(depth + 1);
        }
        return obj;
      }
      default: {
        json arr = json::array();
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) arr.push_back(value(depth + 1));
        return arr;
      }
    }
  };
  int taken = 0;
  for (int i = 0; i < 3000; ++i) {
    json v = json::object();
    // The wrapping key keeps a scalar from standing alone at the top level, a form the reader
    // declines.
    v["root"] = value(0);
    std::string text = ToYAML(v);
    SCOPED_TRACE(text);
    if (ReadBlockYAML(text)) ++taken;
    ExpectSameAsFullParser(text);
    if (HasFailure()) return;
  }
  // Without this floor, a reader that declined everything would pass the loop.
  EXPECT_GT(taken, 1000);  // the common shapes do take the direct path
}

}  // namespace
}  // namespace vuvedu::yaml::internal
