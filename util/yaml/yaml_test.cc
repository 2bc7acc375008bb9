/*
 * Checks the YAML writer for exact text and the YAML reader for values, types and error messages.
 * Most tests run a table of cases, with a trace naming the case that failed. The two tables on how
 * the Kubernetes client reads are used twice: once against the parser here, and once against
 * kubectl, which the helper class runs on the same texts in a temporary directory. Where kubectl
 * is not installed that second pass is skipped, so a changed expectation is then compared with our
 * own reading alone. Cases marked as deliberate differences are left out of the kubectl pass but
 * still tested here.
 */
#include "util/yaml/yaml.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace vuvedu::yaml {
namespace {

using nlohmann::json;

// Compares whole outputs byte by byte, so indentation, key order and the final newline all count.
// The key order comes from sorting, not from the input: the nested case names `spec` first, yet
// `apiVersion` is written first.
TEST(ToYAML, BlockStyle) {
  struct Case {
    std::string name;
    json in;
    std::string want;
  };
  // The literal block headers follow from the text. "a\nb\n" ends with one newline and gets "|";
  // "a\n\n" ends with two and gets "|+"; "a\n\nb" ends with none and gets "|-". "  x\ny" starts
  // with blanks, so a reader could not tell indent from content; the 2 in "|2-" states the indent,
  // and the first line then has four blanks, two of indent and two of text. A whole float loses
  // its fraction: 2.0 is written as 2.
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

// Each text is written as the value of one key and must come out in the expected quoting style, on
// a single line, and then read back unchanged. A new case therefore needs both the exact quoted
// form and a text the reader can restore.
TEST(ToYAML, QuotesWhatWouldReadAsSomethingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Quoting is wider than what the parser here would need. "1:20" and "2024-05-01" are quoted,
  // although the client table below shows them reading as text even when plain. "8080:80" stays
  // plain. A colon or "#" calls for quotes only beside a blank or at the end, so "a:b" and "a#b"
  // stay plain while "a: b", "ends:" and "a #b" do not. A text with a blank before its newline is
  // double-quoted with escapes instead of becoming a literal block.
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
    // The double braces build an object: a list whose entries are all pairs starting with a string
    // becomes a map in nlohmann::json, here with the one key `k`.
    EXPECT_EQ(ToYAML(json{{"k", c.in}}), "k: " + c.want + "\n");
    // And it reads back as the same string.
    auto back = ParseYAML(ToYAML(json{{"k", c.in}}));
    // An ASSERT leaves the whole test function, so the dereference below is reached only with a
    // value. The cases after a failing one are then not run, unlike after a failing EXPECT.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ((*back)["k"], c.in);
  }
}

// The break comes at the first blank past the limit, so lines run over 80 columns instead of
// stopping short of it. After "description: " (13 columns) word0 to word10 end at column 79; the
// blank there is still within the limit, so word11 follows and ends at column 86, and the line
// breaks after it. Under "- " the text starts 11 columns further left, so one more word fits and
// the line ends at column 82.
TEST(ToYAML, FoldsLongTextsAtEightyColumns) {
  std::string words;
  // Joins word0 to word29 with single blanks, which matters for reading back: a folded line break
  // is read as one blank.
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
  // Folding must not change the value: the line breaks and the indent of the continuation lines
  // have to collapse to the single blanks they replaced.
  auto back = ParseYAML(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["description"], words);
  EXPECT_EQ((*back)["list"][0], words);
}

// Covers one document with many kinds of values. The line "yes: yes" resolves on both sides, so it
// is expected as the key "true" with the value true. "1.2.3" and the date stay strings, and an
// entry with nothing after its colon is null.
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
    "int": 42, "neg": -7, "hex": 31, "float": 1.5, "exp": 1000.0, "bool": true, "true": true,
    "null1": null, "null2": null, "empty": null, "quoted": "42", "single": "true",
    "text": "hello world", "version": "1.2.3", "date": "2024-05-01", "list": ["a", 1, false],
    "anchor": {"x": 1}, "alias": {"x": 1}, "block": "line one\nline two\n"})");
  // nlohmann::json compares numbers by value across integer and float, so 1000 and 1000.0 count as
  // equal here. This comparison does not tell which of the two types the parser chose.
  EXPECT_EQ(*got, want);
}

// Covers the edges of single-document reading: JSON with an escape and a nested null, the empty
// text, and a stream of which the second document must be ignored.
TEST(ParseYAML, JsonAndEmptyInput) {
  auto got = ParseYAML(R"({"a": [1, 2.5, "x\u00e9"], "b": {"c": null}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, json::parse(R"({"a": [1, 2.5, "xé"], "b": {"c": null}})"));
  EXPECT_EQ(ParseYAML("").value(), nullptr);
  EXPECT_EQ(ParseYAML("a: 1\n---\nb: 2\n").value(), json({{"a", 1}}));
}

// The first text leaves a flow sequence open at its end. In the second the first document is fine
// and the next is malformed; the stream call must still fail as a whole and not hand back the part
// it could read.
TEST(ParseYAML, ReportsWhere) {
  auto got = ParseYAML("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("yaml: line ")) << got.error().message();
  EXPECT_FALSE(ParseYAMLDocuments("a: 1\n---\n: : :\n  - x\n - y").has_value());
}

// The stream holds four documents: a map, an empty one, an explicit null and a list. The middle
// two are dropped, leaving two results in their original order, and the closing "..." adds none.
TEST(ParseYAMLDocuments, SkipsEmptyDocuments) {
  auto docs = ParseYAMLDocuments("---\na: 1\n---\n---\nnull\n---\n- x\n...\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0], json({{"a", 1}}));
  EXPECT_EQ((*docs)[1], json::array({"x"}));
}

// Picks values that are easily lost on the way out and back: the string "1" beside the number 3,
// the key "yes" with the value "no", texts starting with "#" or "-", an empty string, and empty
// containers nested in lists.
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
  // Level 0 is a list of one string, and each level above lists `width` aliases of the level
  // below. The top level thus expands to width to the power of levels strings: AliasBomb(3, 3)
  // gives 3 * 3 * 3 = 27.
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
  // The bound is approached from both sides. Two levels of 1001 aliases expand to 1001 * 1001 =
  // 1002001 strings, just over the million, while three levels of three stay tiny. The second case
  // puts the aliases behind a harmless first document, so the count has to cover later documents
  // too.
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
    // The limit covers both parses together. A parser that built the expanded values first and
    // counted them afterwards would take far longer on the nine-level case, so this checks that
    // the refusal comes early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // For refused cases only the stream result is checked. ParseYAML stops after the first
    // document, which in the second case is just "a: 1" and reads without error.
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


// How the Kubernetes client reads manifests, case by case. Each case is the body of the `data`
// of a ConfigMap; `want` is the JSON that `data` reads as, or empty when the document is refused
// (with `error` in our message). Where kubectl is installed it reads the same documents
// (`kubectl label --local` needs no server) and must agree, except where `differs` says why we
// do not follow it.
struct ClientCase {
  std::string name;
  // Must be indented by at least two blanks, since it is pasted under `data:` as it stands.
  std::string body;
  std::string want;
  // Looked for as a part of the message, not compared whole. "nicode" leaves out the first letter,
  // so it matches with either a capital or a small one.
  std::string error = "";
  // A non-empty text takes the case out of the comparison with kubectl; our own result is still
  // checked against `want` and `error`.
  std::string differs = "";
};

// The table is built on the first call and lives until the program ends, so references and
// pointers to its cases stay valid between calls and tests.
const std::vector<ClientCase>& ClientCases() {
  // Some results depend on rules that meet. 0755 is octal, 7 * 64 + 5 * 8 + 5 = 493, but 0999 has
  // no octal digits and reads as 999. Values may reach 18446744073709551615, while a key past the
  // signed range is refused. In "a merged anchor" the key `y` resolves to "true", and the map's
  // own 3, written after the merge, beats the merged 2. A merge written after a key replaces it: x
  // goes from 9 to 1. In a merged list the earlier map wins, so a is 1 and only b comes from the
  // second.
  static const std::vector<ClientCase> kCases = {
      // Escapes and encoding.
      {"next-line and no-break space escapes", R"(  k: "\N\_x")", R"({"k":"\u0085\u00a0x"})"},
      {"escaped code points", R"(  k: "\x85\xA0\u00e9\L")", R"({"k":"\u0085\u00a0\u00e9\u2028"})"},
      {"a lone surrogate escape", R"(  k: "\uD800")", "", "nicode"},
      {"a surrogate pair escape", R"(  k: "\ud83d\ude00")", "", "nicode"},
      {"a slash escape", R"(  k: "a\/b")", "", "line 6, column 8: found unknown escape character"},
      {"a slash escape in a key", R"(  "a\/b": v)", "", "found unknown escape character"},
      {"a slash escape under a tag", R"(  k: !!str "a\/b")", "", "found unknown escape character"},
      {"a slash escape in a flow sequence", R"(  k: ["a", "b\/"])", "",
       "found unknown escape character"},
      {"a slash escape on a continued line", "  k: \"a\n    b\\/\"", "",
       "line 7, column 6: found unknown escape character"},
      {"backslash and slash outside double quotes",
       "  a: 'x\\/y'\n  b: x\\/y\n  c: \"x\\\\/y\"\n  d: |\n    \"x\\/y\"",
       R"({"a":"x\\/y","b":"x\\/y","c":"x\\/y","d":"\"x\\/y\"\n"})"},
      {"raw bytes that are no UTF-8", "  k: \"a\xff\"", "", "invalid UTF-8 byte 0xFF",
       "kubectl writes U+FFFD for them; we refuse rather than change the text"},
      {"a broken sequence in a plain scalar", "  k: a\xc3", "", "invalid UTF-8 byte 0xC3",
       "kubectl writes U+FFFD for them; we refuse rather than change the text"},
      // Numbers.
      {"integer forms", "  a: 0x1F\n  b: 0o17\n  c: 0b101\n  d: 0755\n  e: 1_000\n  f: +12\n"
                        "  g: -0\n  h: 0999\n  i: -0x8000000000000000",
       R"({"a":31,"b":15,"c":5,"d":493,"e":1000,"f":12,"g":0,"h":999,
           "i":-9223372036854775808})"},
      {"float forms", "  a: 1.5\n  b: 1e3\n  c: +.5\n  d: 1.\n  e: 012.5\n  f: 1.5_0\n  g: 3.0",
       R"({"a":1.5,"b":1000,"c":0.5,"d":1,"e":12.5,"f":1.5,"g":3})"},
      {"past the double's range", "  a: 1e400\n  b: 1e-400\n  c: -1e-400",
       R"({"a":"1e400","b":0,"c":0})"},
      {"past the 64-bit integers", "  a: 99999999999999999999\n  b: 18446744073709551615",
       R"({"a":1e20,"b":18446744073709551615})"},
      {"texts that only look numeric", "  a: ._5\n  b: .e3\n  c: 1:20\n  d: 2024-05-01\n"
                                       "  e: 0x1.8p1\n  f: -inf\n  g: NaN\n  h: Infinity\n  i: 1.2.3",
       R"({"a":"._5","b":".e3","c":"1:20","d":"2024-05-01","e":"0x1.8p1","f":"-inf","g":"NaN",
           "h":"Infinity","i":"1.2.3"})"},
      {"infinity", "  k: .inf", "", "has no JSON form"},
      {"negative infinity", "  k: -.Inf", "", "has no JSON form"},
      {"not a number", "  k: .nan", "", "has no JSON form"},
      {"infinity by tag", "  k: !!float .INF", "", "has no JSON form"},
      // Booleans and null.
      {"YAML 1.1 booleans", "  a: yes\n  b: No\n  c: on\n  d: OFF\n  e: y\n  f: N\n  g: True",
       R"({"a":true,"b":false,"c":true,"d":false,"e":true,"f":false,"g":true})"},
      {"nulls", "  a: ~\n  b: null\n  c:\n  d: NULL", R"({"a":null,"b":null,"c":null,"d":null})"},
      // Tags.
      {"tags that convert", "  a: !!int \"42\"\n  b: !!float 3\n  c: !!bool \"true\"\n"
                            "  d: !!null \"\"\n  e: !!binary aGVsbG8=\n  f: !!int 0b11\n"
                            "  g: !!float \"0x10\"\n  h: !<tag:yaml.org,2002:int> \"7\"",
       R"({"a":42,"b":3,"c":true,"d":null,"e":"hello","f":3,"g":16,"h":7})"},
      {"tags that keep the text", "  a: !!str 12\n  b: !!str true\n  c: !!str ~\n  d: !foo 12\n"
                                  "  e: ! 7\n  f: !!timestamp 2001-12-14\n  g: !!foo 12",
       R"({"a":"12","b":"true","c":"~","d":"12","e":"7","f":"2001-12-14","g":"12"})"},
      {"binary in a block", "  k: !!binary |\n    aGVs\n    bG8=", R"({"k":"hello"})"},
      {"tags on collections", "  a: !!map {x: 1}\n  b: !!seq [1]\n  c: !!set {p, q}",
       R"({"a":{"x":1},"b":[1],"c":{"p":null,"q":null}})"},
      {"an integer tag on a fraction", "  k: !!int 1.5", "", "cannot decode !!float `1.5` as a !!int"},
      {"an integer tag on a word", "  k: !!int \"abc\"", "", "cannot decode !!str `abc` as a !!int"},
      {"a float tag on an overflow", "  k: !!float \"1e400\"", "",
       "cannot decode !!str `1e400` as a !!float"},
      {"a boolean tag on a number", "  k: !!bool \"1\"", "", "cannot decode !!int `1` as a !!bool"},
      {"a null tag on a word", "  k: !!null x", "", "cannot decode !!str `x` as a !!null"},
      {"binary that is no base64", "  k: !!binary \"%%%\"", "", "invalid base64"},
      {"binary that is no text", "  k: !!binary /w==", "", "not valid UTF-8",
       "kubectl writes U+FFFD for the byte; we refuse rather than change the value"},
      // Mapping keys resolve like values.
      {"keys", "  y: v1\n  off: v2\n  0x1F: v3\n  0755: v4\n  1.50: v5\n  +1: v6\n  1e3: v7\n"
               "  123456789.123: v8\n  -0.0: v9\n  .inf: v10\n  1e400: v11\n  \"0x1F\": v12\n"
               "  !!str 12: v13\n  2024-05-01: v14",
       R"({"true":"v1","false":"v2","31":"v3","493":"v4","1.5":"v5","1":"v6","1000":"v7",
           "1.2345679e+08":"v8","-0":"v9",".inf":"v10","1e400":"v11","0x1F":"v12","12":"v13",
           "2024-05-01":"v14"})"},
      {"a tagged key", "  !!bool \"true\": v", R"({"true":"v"})"},
      {"a null key", "  ~: v", "", "unsupported map key: null"},
      {"a key past the signed integers", "  9223372036854775808: v", "", "unsupported map key"},
      {"a sequence as a key", "  ? [a, b]\n  : v", "", "unsupported map key"},
      {"later keys win", "  a: 1\n  a: 2", R"({"a":2})"},
      // Merge keys.
      {"a merged anchor", "  base: &b {x: 1, y: 2}\n  <<: *b\n  y: 3",
       R"({"base":{"x":1,"true":2},"x":1,"true":3})"},
      {"a merged list: the first map wins", "  <<: [{a: 1}, {a: 2, b: 3}]\n  c: 4",
       R"({"a":1,"b":3,"c":4})"},
      {"a merge overrides the keys before it", "  x: 9\n  <<: {x: 1, z: 2}",
       R"({"x":1,"z":2})"},
      {"merges inside a merged map", "  base: &b\n    <<: {deep: 1}\n    own: 2\n  <<: *b",
       R"({"base":{"deep":1,"own":2},"deep":1,"own":2})"},
      {"empty merges", "  a:\n    <<: []\n  b:\n    <<: {}", R"({"a":{},"b":{}})"},
      {"a merge tag", "  !!merge <<: {a: 1}", R"({"a":1})"},
      {"a quoted merge key is a key", "  \"<<\": {a: 1}", R"({"<<":{"a":1}})"},
      {"a merge of a scalar", "  <<: 5", "", "map merge requires map or sequence of maps"},
      {"a merge of null", "  <<: ~", "", "map merge requires map or sequence of maps"},
      {"a merge of a list holding a list", "  <<: [{x: 1}, [1]]", "",
       "map merge requires map or sequence of maps"},
  };
  return kCases;
}

std::string ClientDocument(const ClientCase& c) {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\ndata:\n" + c.body + "\n";
}

// Texts the Kubernetes client reads as JSON, because their first character past blanks is "{",
// and texts that only look so. `want` is the `data` of each document read, as a JSON list, or
// empty when the text is refused (with `error` in our message).
struct StreamCase {
  std::string name;
  // The complete input, unlike the bodies of ClientCase: what comes first in it decides whether it
  // is read as JSON or as YAML.
  std::string text;
  // One list entry for each document that is kept, so a null between two values adds no entry.
  std::string want;
  std::string error = "";
  std::string differs = "";
};

std::string JSONConfigMap(const std::string& name, const std::string& data) {
  return R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": ")" + name +
         R"("}, "data": )" + data + "}";
}

const std::vector<StreamCase>& StreamCases() {
  static const std::vector<StreamCase> kCases = {
      {"a slash escape", JSONConfigMap("x", R"({"k": "a\/b"})"), R"([{"k": "a/b"}])"},
      {"lone surrogate escapes",
       JSONConfigMap("x", R"({"a": "x\ud800y", "b": "\uDC00", "c": "\ud800\u0041"})"),
       R"([{"a": "x\ufffdy", "b": "\ufffd", "c": "\ufffdA"}])"},
      {"a surrogate pair escape", JSONConfigMap("x", R"({"k": "\ud83d\ude00"})"),
       R"([{"k": "\ud83d\ude00"}])"},
      {"values one after another, blanks first",
       "\n  " + JSONConfigMap("x", R"({"k": "1\/"})") + JSONConfigMap("y", R"({"k": "2"})") + "\n",
       R"([{"k": "1/"}, {"k": "2"}])"},
      {"null between values",
       JSONConfigMap("x", R"({"k": "1"})") + " null " + JSONConfigMap("y", R"({"k": "2"})"),
       R"([{"k": "1"}, {"k": "2"}])"},
      {"a comment first makes it YAML", "# note\n" + JSONConfigMap("x", R"({"k": "a\/b"})"), "",
       "yaml: line 2, column "},
      {"JSON after a YAML document is YAML",
       "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: y\n---\n" +
           JSONConfigMap("x", R"({"k": "\ud800"})"),
       "", "nicode"},
      {"flow-style YAML", R"({apiVersion: v1, kind: ConfigMap, metadata: {name: x}, data: {k: v}})",
       R"([{"k": "v"}])", "",
       "kubectl reads a text that starts with \"{\" as JSON only; we read flow-style YAML too, "
       "as settings are written"},
  };
  return kCases;
}

// The `data` of what ParseYAML and ParseYAMLDocuments read, or the error of one of them.
errors::Result<json> OurData(const std::string& text) {
  // Reads the text through both entry points, which must agree on a text with a single document.
  // When both fail, the error of ParseYAML is the one returned.
  auto one = ParseYAML(text);
  auto all = ParseYAMLDocuments(text);
  if (!one) return std::unexpected(one.error());
  if (!all) return std::unexpected(all.error());
  // EXPECT is used because an ASSERT cannot stand in a function that returns a value. The size is
  // therefore tested again before front() is called, which needs a non-empty vector.
  EXPECT_EQ(all->size(), 1u);
  if (all->size() == 1) {
    // Comparing the dumped text is stricter than comparing the values: 1000 and 1000.0 are equal
    // as json but print differently, so a difference in number type between the two calls shows up
    // here.
    EXPECT_EQ(all->front().dump(), one->dump()) << text;
  }
  return (*one)["data"];
}

TEST(ParseYAML, ReadsJSONAsTheKubernetesClient) {
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.name);
    auto all = ParseYAMLDocuments(c.text);
    if (c.want.empty()) {
      // The message after << is evaluated only when the assertion fails, which here means that
      // `all` holds a value, so dereferencing it there is valid. The calls to error() in the
      // ASSERT_TRUE lines rely on the same rule.
      ASSERT_FALSE(all) << json(*all).dump();
      EXPECT_NE(all.error().message().find(c.error), std::string::npos) << all.error().message();
      continue;
    }
    ASSERT_TRUE(all) << all.error().message();
    json data = json::array();
    // `doc` is const, and operator[] on a const json requires the key to exist. Every accepted
    // text in the table must therefore give objects with a `data` member.
    for (const json& doc : *all) data.push_back(doc["data"]);
    EXPECT_EQ(data, json::parse(c.want));
    // ParseYAML reads the first document.
    auto first = ParseYAML(c.text);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)["data"], data[0]);
  }
}

// Besides the expected wording, each refusal must start with a position, including those found
// after the syntax is read, such as a tag that does not fit its value or a key JSON cannot name.
TEST(ParseYAML, ReadsAsTheKubernetesClient) {
  for (const ClientCase& c : ClientCases()) {
    SCOPED_TRACE(c.name);
    auto got = OurData(ClientDocument(c));
    if (c.want.empty()) {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      EXPECT_TRUE(got.error().message().starts_with("yaml: line ")) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, json::parse(c.want));
    }
  }
}

// kubectl's reading of the documents: the `data` of each, or null for a refused one.
class Kubectl {
 public:
  // mkdtemp replaces the six X characters in place to make a unique name, so it needs a writable
  // buffer and cannot take a literal. `dir_` keeps its own copy of the path after `tmpl` is gone.
  Kubectl() {
    std::string tmpl = (std::filesystem::path(testing::TempDir()) / "yaml-oracle-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~Kubectl() { std::filesystem::remove_all(dir_); }
  // The shell's exit status answers the question: it is non-zero when the command cannot be found.
  // With --client no server is contacted.
  static bool Installed() {
    return std::system("kubectl version --client >/dev/null 2>&1") == 0;
  }

  // The objects kubectl reads from `text`, in order, or null when it refuses.
  json Read(const std::string& text) {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before kubectl opens it. Binary mode keeps the bytes as given, which matters for
    // the cases with invalid UTF-8.
    std::ofstream(dir_ + "/in.yaml", std::ios::binary) << text;
    // HOME and the empty kubeconfig keep the user's own settings out of the result. The label is
    // added under the metadata, so the `data` being compared is untouched. The path stands in
    // single quotes and so must not contain one itself.
    std::string command = "cd '" + dir_ + "' && HOME='" + dir_ +
                          "' kubectl label --local -f in.yaml -o json oracle=1 "
                          "--kubeconfig=/dev/null 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return nullptr;
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    // Called only after the output has been read to its end. pclose waits for the command and
    // returns a wait status, not an exit code, hence the two macros below.
    int status = ::pclose(pipe);
    // Output printed before a failure is dropped, so a stream with one refused document gives null
    // and not the objects that came before it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
    // One object after another.
    json objects = json::array();
    std::istringstream in(out);
    try {
      // Skipping blanks first keeps the newline after the last object from being taken for the
      // start of another one, which would throw and turn a good reading into null.
      while ((in >> std::ws) && in.peek() != EOF) {
        json object;
        in >> object;
        objects.push_back(std::move(object));
      }
    } catch (const json::exception&) {
      // Output that is not JSON counts as a refusal, so callers have a single failure value to
      // test for.
      return nullptr;
    }
    return objects;
  }

 private:
  // Holds the input file, which each Read overwrites, and serves as HOME for the command; the
  // destructor removes it with all its contents.
  std::string dir_;
};

TEST(ParseYAML, TheClientTableIsKubectlsReading) {
  if (!Kubectl::Installed()) GTEST_SKIP() << "kubectl is not installed";
  Kubectl kubectl;
  // The accepted documents in one stream, read at once; each refused one on its own.
  std::string stream;
  // Remembers which case each document of the stream came from, since the results carry no case
  // name. The pointers lead into the static table and stay valid.
  std::vector<const ClientCase*> accepted;
  for (const ClientCase& c : ClientCases()) {
    if (!c.differs.empty()) continue;
    if (c.want.empty()) {
      SCOPED_TRACE(c.name);
      // Refused documents need a run each: in a shared stream the first refusal would fail the
      // whole command and hide whether the others are refused as well.
      EXPECT_TRUE(kubectl.Read(ClientDocument(c)).is_null()) << "kubectl reads it";
      continue;
    }
    // The separator goes only between documents, so the stream neither starts nor ends with an
    // empty one and the positions match those in `accepted`.
    stream += (stream.empty() ? "" : "---\n") + ClientDocument(c);
    accepted.push_back(&c);
  }
  json list = kubectl.Read(stream);
  // A refusal of the stream does not say which document caused it, so each one is read again on
  // its own to name the culprit. FAIL then ends the test, because there is no list to compare.
  if (list.is_null()) {
    for (const ClientCase* c : accepted) {
      EXPECT_FALSE(kubectl.Read(ClientDocument(*c)).is_null()) << "kubectl refuses " << c->name;
    }
    FAIL() << "kubectl refused the stream";
  }
  // Results are matched to cases by position alone. With one missing, every later comparison would
  // be off by one and the index could run past the end, so the test stops here.
  ASSERT_EQ(list.size(), accepted.size()) << list.dump();
  for (size_t i = 0; i < accepted.size(); ++i) {
    SCOPED_TRACE(accepted[i]->name);
    EXPECT_EQ(list[i]["data"], json::parse(accepted[i]->want));
  }
}

// Runs the command once per text and joins nothing: behind another document a text would no longer
// begin with its own first character, and that is what these cases are about.
TEST(ParseYAML, TheJSONTableIsKubectlsReading) {
  if (!Kubectl::Installed()) GTEST_SKIP() << "kubectl is not installed";
  Kubectl kubectl;
  for (const StreamCase& c : StreamCases()) {
    if (!c.differs.empty()) continue;
    SCOPED_TRACE(c.name);
    json read = kubectl.Read(c.text);
    // An empty `want` expects a refusal, and Read reports that as null. An accepted text gives a
    // list, even for a single object, so the two cannot be confused.
    if (c.want.empty()) {
      EXPECT_TRUE(read.is_null()) << "kubectl reads it: " << read.dump();
      continue;
    }
    ASSERT_FALSE(read.is_null()) << "kubectl refuses it";
    json data = json::array();
    for (const json& doc : read) data.push_back(doc["data"]);
    EXPECT_EQ(data, json::parse(c.want));
  }
}

}  // namespace
}  // namespace vuvedu::yaml
