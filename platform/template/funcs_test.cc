/*
 * Renders short templates through the functions that GenericFunctions supplies and compares the
 * text that comes out with the exact text expected. The table tests hand pairs of template and
 * result to Check, which runs them one by one over a shared JSON document. Tests that need other
 * data, an expected failure or random results drive a Template themselves in the same order:
 * Funcs, then Parse, then Execute. Bad arguments are expected to pass Parse and to fail only in
 * Execute, whose returned value carries the error. Two further tests render nothing and ask the
 * function map which names it holds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/template/template.h"

namespace vuvedu::tmpl {
namespace {

using nlohmann::json;

// The comparison is byte for byte, so want must spell out every space and line break the template
// leaves between its actions.
struct FuncCase {
  std::string text;
  std::string want;
};

// The ASSERT checks return from this helper alone. A text that fails to parse or execute therefore
// skips the remaining cases of its table, while a wrong result is only recorded and the loop goes
// on.
void Check(const std::vector<FuncCase>& cases) {
  // The list is unsorted and holds "b" twice, so sortAlpha, uniq and without each have something
  // to change. The time carries half a second, which shows whether a function keeps or drops the
  // fraction. All tables read this document, so changing a value here changes expected results in
  // several tests.
  const json data = json::parse(R"({"list": ["b", "a", "b"], "d": {"a": 1, "b": {"c": 2}},
                                    "t": "2026-12-18T14:03:04.5Z"})");
  for (const auto& c : cases) {
    // A failure then names the template text, since every case reports from the same lines below.
    SCOPED_TRACE(c.text);
    // A new Template for each case keeps variables such as $s or $d from one text out of the next.
    Template t("funcs");
    t.Funcs(GenericFunctions());
    auto st = t.Parse(c.text);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto got = t.Execute(data);
    // Guards the dereference below, which is valid only when Execute returned a value.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Several cases fix an edge by count. abbrev 5 includes the dots in its width, so "he" plus three
// dots makes 5. substr 1 3 stops before index 3 and takes "el" from "hello". abbrevboth 5 10
// starts at offset 5, the digit 5, and its result of 10 characters counts both sets of dots. wrap
// 5 breaks at each blank because "aaa bbb" would need 7 columns.
TEST(Functions, Strings) {
  // A piped value arrives as the last argument, so both spellings of trunc take the count first; a
  // negative count keeps the end, 789 instead of 012. split and splitn give keys _0, _1 and so on,
  // and splitn with 2 leaves the rest uncut as "b-c". In regexReplaceAll ${1} stands for the
  // group: "ab" matches with an empty group and becomes "W", "axxb" becomes "xxW". The literal
  // form writes ${1} as it is. A limit of -1 makes regexSplit return all pieces.
  Check({
      {"{{ \"0123456789\" | trunc 3 }} {{ trunc -3 \"0123456789\" }}", "012 789"},
      {"{{ abbrev 5 \"hello world\" }} {{ substr 1 3 \"hello\" }}", "he... el"},
      {"{{ abbrevboth 5 10 \"1234 5678 9123\" }}", "...5678..."},
      {"{{ upper \"ab\" }}{{ lower \"CD\" }} {{ title \"hello big world\" }}",
       "ABcd Hello Big World"},
      {"{{ trim \"  x \" }}|{{ trimAll \"$\" \"$5.00$\" }}|{{ trimPrefix \"v\" \"v1\" }}|"
       "{{ trimSuffix \".git\" \"r.git\" }}",
       "x|5.00|1|r"},
      {"{{ repeat 3 \"ab\" }} {{ nospace \"a b c\" }} {{ initials \"vorn cd\" }}", "ababab abc vc"},
      {"{{ snakecase \"FirstName\" }} {{ camelcase \"http_server\" }} {{ kebabcase \"FirstName\" "
       "}}",
       "first_name HttpServer first-name"},
      {"{{ contains \"b\" \"abc\" }} {{ hasPrefix \"a\" \"abc\" }} {{ hasSuffix \"x\" \"abc\" }}",
       "true true false"},
      {"{{ quote \"a\" 1 }} {{ squote \"b\" }} {{ cat \"a\" nil \"b\" }}", "\"a\" \"1\" 'b' a b"},
      {"{{ indent 2 \"a\\nb\" }}|{{ nindent 1 \"c\" }}", "  a\n  b|\n c"},
      {"{{ replace \" \" \"-\" \"a b c\" }} {{ plural \"one\" \"many\" 2 }}", "a-b-c many"},
      {"{{ wrap 5 \"aaa bbb ccc\" }}", "aaa\nbbb\nccc"},
      {"{{ $s := split \"/\" \"a/b\" }}{{ $s._1 }} {{ splitList \",\" \"x,y\" }} "
       "{{ $n := splitn \"-\" 2 \"a-b-c\" }}{{ $n._1 }}",
       "b [x y] b-c"},
      {"{{ join \",\" .list }} {{ sortAlpha .list }}", "b,a,b [a b b]"},
      {"{{ regexMatch \"^[a-z]+$\" \"abc\" }} {{ regexFind \"[0-9]+\" \"ab12cd34\" }} "
       "{{ regexFindAll \"[0-9]\" \"a1b2c3\" 2 }}",
       "true 12 [1 2]"},
      {"{{ regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"${1}W\" }} "
       "{{ regexReplaceAllLiteral \"a(x*)b\" \"-ab-\" \"${1}\" }} {{ regexSplit \"z+\" \"azbzzc\" "
       "-1 }}",
       "-W-xxW- -${1}- [a b c]"},
      {"{{ regexQuoteMeta \"1.2\" }} {{ base \"a/b.txt\" }} {{ dir \"a/b.txt\" }} {{ ext "
       "\"a/b.txt\" }} "
       "{{ clean \"a//b/../c\" }} {{ isAbs \"/x\" }}",
       "1\\.2 b.txt a .txt a/c true"},
      {"{{ toString 12 }} {{ atoi \"42\" }} {{ int \"7\" }} {{ float64 \"1.5\" }}", "12 42 7 1.5"},
  });
}

// Ends of ranges differ by function: untilStep 1 7 2 stops before 7 and gives 1 3 5, while seq 5
// -2 1 takes start, step and end, includes the end and gives 5 3 1. seq also yields plain text,
// hence no brackets. uniq keeps the first of equal items in place, so b a b becomes b a, and chunk
// 2 of three items leaves a last piece of one.
TEST(Functions, ListsAndDictionaries) {
  // set and unset answer a changed copy and leave .d alone: after set adds z, the result of unset
  // shows no z, and pick still finds the key a that unset removed. merge lets the first dictionary
  // win, a stays 1, but joins nested ones, so m holds x and y; mergeOverwrite lets the later one
  // win. dig takes the path, then the fallback, then the dictionary. keys goes through sortAlpha
  // so that the case does not rest on key order.
  Check({
      {"{{ list 1 \"a\" }} {{ first .list }} {{ last .list }} {{ rest .list }} {{ initial .list }}",
       "[1 a] b b [a b] [b a]"},
      {"{{ append .list \"z\" }} {{ prepend .list \"z\" }} {{ reverse .list }} {{ uniq .list }}",
       "[b a b z] [z b a b] [b a b] [b a]"},
      {"{{ without .list \"b\" }} {{ has \"a\" .list }} {{ compact (list 0 \"\" 1 nil) }}",
       "[a] true [1]"},
      {"{{ slice .list 1 }} {{ concat .list (list 1) }} {{ chunk 2 .list }}",
       "[a b] [b a b 1] [[b a] [b]]"},
      {"{{ until 3 }} {{ untilStep 1 7 2 }} {{ seq 3 }} {{ seq 5 -2 1 }}",
       "[0 1 2] [1 3 5] 1 2 3 5 3 1"},
      {"{{ $d := dict \"k\" \"v\" \"n\" 1 }}{{ $d }} {{ get $d \"k\" }} {{ hasKey $d \"n\" }} "
       "{{ keys $d | sortAlpha }}",
       "map[k:v n:1] v true [k n]"},
      {"{{ set .d \"z\" 3 }} {{ unset .d \"a\" }} {{ pick .d \"a\" }} {{ omit .d \"b\" }}",
       "map[a:1 b:map[c:2] z:3] map[b:map[c:2]] map[a:1] map[a:1]"},
      {"{{ merge (dict \"a\" 1 \"m\" (dict \"x\" 1)) (dict \"a\" 2 \"m\" (dict \"y\" 2)) }} "
       "{{ mergeOverwrite (dict \"a\" 1) (dict \"a\" 2) }}",
       "map[a:1 m:map[x:1 y:2]] map[a:2]"},
      {"{{ dig \"b\" \"c\" \"none\" .d }} {{ dig \"b\" \"q\" \"none\" .d }} "
       "{{ pluck \"a\" .d (dict \"a\" 5) }} {{ values (dict \"x\" 1) }}",
       "2 none [1 5] [1]"},
  });
}

// div and mod work on whole numbers, 7 by 2 giving 3 and 1, while the forms ending in f accept
// whole numbers but compute in floating point, so divf 1 4 is 0.25. A floating result without a
// fraction prints without a point, as floor 1.7 prints 1.
TEST(Functions, MathDefaultsAndTypes) {
  // The empty string, 0, nil and an empty list count as empty for default, empty, coalesce, all
  // and any. A key absent from the data can still be piped, and default then supplies "m". typeOf
  // answers with Go type names even though the value is a JSON array, because templates compare
  // against those names.
  Check({
      {"{{ add 1 2 3 }} {{ add1 1 }} {{ sub 5 2 }} {{ mul 2 3 4 }} {{ div 7 2 }} {{ mod 7 2 }}",
       "6 2 3 24 3 1"},
      {"{{ max 1 5 3 }} {{ min 4 2 }} {{ addf 1.5 1 }} {{ divf 1 4 }} {{ floor 1.7 }} "
       "{{ ceil 1.2 }} {{ round 3.14159 2 }}",
       "5 2 2.5 0.25 1 2 3.14"},
      {"{{ default \"d\" \"\" }} {{ default \"d\" \"v\" }} {{ .missing | default \"m\" }} "
       "{{ empty 0 }} {{ empty (list) }} {{ coalesce nil \"\" \"c\" }}",
       "d v m true true c"},
      {"{{ ternary \"y\" \"n\" true }} {{ all 1 \"a\" }} {{ any 0 \"\" }}", "y true false"},
      {"{{ typeOf 1 }} {{ typeOf 1.5 }} {{ typeOf .list }} {{ kindOf .d }} {{ kindIs \"string\" "
       "\"x\" }} "
       "{{ deepEqual .list (list \"b\" \"a\" \"b\") }}",
       "int64 float64 []interface {} map true true"},
  });
}

// The checksum case can be followed by hand. For "abc" the low sum is 1+97+98+99 = 295 and the
// high sum is 98+196+295 = 589, so the result is 589*65536+295 = 38600999, printed in decimal
// where the SHA sums print hexadecimal. toJson escapes the characters <, & and > and toRawJson
// leaves them. fromJson answers an empty map for text that is not JSON.
TEST(Functions, EncodingVersionsAndDates) {
  // Version parts compare as numbers, so 1.10.0 satisfies >=1.2.0, which a text comparison would
  // deny. A comma requires both conditions and || either one. unixEpoch drops the half second.
  // duration reads 3725 as seconds, 3600+120+5, while durationRound keeps only the largest unit,
  // 49h becoming 2d. dateModify with an unreadable offset returns the time unchanged. Random
  // values are compared by length alone.
  Check({
      {"{{ b64enc \"hello\" }} {{ b64dec \"aGVsbG8=\" }} {{ b32enc \"hi\" }} {{ b32dec "
       "\"NBUQ====\" }}",
       "aGVsbG8= hello NBUQ==== hi"},
      {"{{ sha256sum \"abc\" | trunc 16 }} {{ sha1sum \"abc\" | trunc 8 }} {{ adler32sum \"abc\" "
       "}}",
       "ba7816bf8f01cfea a9993e36 38600999"},
      {"{{ toJson .d }} {{ toJson \"<&>\" }} {{ toRawJson \"<&>\" }}",
       "{\"a\":1,\"b\":{\"c\":2}} \"\\u003c\\u0026\\u003e\" \"<&>\""},
      {"{{ toPrettyJson (dict \"a\" 1) }}", "{\n  \"a\": 1\n}"},
      // Whole numbers held as floating point are written as Go writes them.
      {"{{ toJson (list 3.0 2.5 -1e6 1e21) }}", "[3,2.5,-1000000,1e+21]"},
      {"{{ (fromJson \"{\\\"k\\\": [1]}\").k }} {{ fromJson \"nope\" }}", "[1] map[]"},
      {"{{ (semver \"v1.2.3-rc.1\").Minor }} {{ semverCompare \">=1.2.0\" \"1.10.0\" }} "
       "{{ semverCompare \"^1.2\" \"2.0.0\" }} {{ semverCompare \"~1.2.0\" \"1.2.9\" }} "
       "{{ semverCompare \"1.x || >=3\" \"3.1.0\" }} {{ semverCompare \">1.0, <2\" \"2.0.0\" }}",
       "2 true false true true false"},
      {"{{ date \"2006-01-02 15:04:05.000 Mon Jan\" .t }} {{ unixEpoch .t }} {{ htmlDate 86400 }}",
       "2026-12-18 14:03:04.500 Fri Dec 1797602584 1970-01-02"},
      {"{{ toDate \"2006-01-02\" \"2024-02-29\" | date \"Jan 2, 2006\" }} {{ duration 3725 }}",
       "Feb 29, 2024 1h2m5s"},
      {"{{ dateModify \"-1.5h\" .t | date \"15:04\" }} {{ dateModify \"bad\" .t | date \"15:04\" "
       "}} "
       "{{ durationRound \"2h10m\" }} {{ durationRound 3 }} {{ durationRound \"49h\" }}",
       "12:33 14:03 2h 0s 2d"},
      {"{{ $u := urlParse \"https://me@host.example:8443/a%20b?x=1#top\" }}{{ $u.scheme }} "
       "{{ $u.userinfo }} {{ $u.host }} {{ $u.hostname }} {{ $u.path }} {{ $u.query }} "
       "{{ $u.fragment }} {{ urlJoin (dict \"scheme\" \"https\" \"host\" \"h\" \"path\" \"/p\" "
       "\"query\" \"q=1\") }}",
       "https me host.example:8443 host.example /a b x=1 top https://h/p?q=1"},
      {"{{ len (uuidv4) }} {{ len (randAlphaNum 12) }} {{ hello }}", "36 12 Hello!"},
  });
}

// The zone cases cross an edge each: Berlin is one hour ahead in December (CET) and two in July
// (CEST), and 23:30 UTC is already the next day in Tokyo, nine hours ahead.
TEST(Functions, DatesInZonesAndLayouts) {
  // toDate results print in UTC, so 09:03 -0500 becomes 14:03Z, and a layout without a zone is
  // read as UTC. A fraction after the seconds is accepted even where the layout has none, as .123
  // shows. On output trailing zeros of the fraction go, .250 to .25, unless the layout asks for a
  // fixed width, as .000000 does.
  Check({
      {"{{ dateInZone \"2006-01-02 15:04 MST -07:00\" .t \"Europe/Berlin\" }} "
       "{{ date_in_zone \"15:04 MST\" \"2026-07-01T12:00:00Z\" \"Europe/Berlin\" }} "
       "{{ htmlDateInZone \"2026-12-18T23:30:00Z\" \"Asia/Tokyo\" }}",
       "2026-12-18 15:03 CET +01:00 14:00 CEST 2026-12-19"},
      {"{{ toDate \"02 Jan 06 15:04 -0700\" \"18 Dec 26 09:03 -0500\" }} "
       "{{ toDate \"January 2, 2006 3:04:05.000 PM\" \"March 7, 2025 11:15:00.250 PM\" }} "
       "{{ toDate \"Mon Jan _2 15:04:05 2006\" \"Fri Dec  5 07:08:09 2025\" }} "
       "{{ toDate \"2006-01-02T15:04:05Z07:00\" \"2026-12-18T14:03:04.123+02:00\" }}",
       "2026-12-18T14:03:00Z 2025-03-07T23:15:00.25Z 2025-12-05T07:08:09Z "
       "2026-12-18T12:03:04.123Z"},
      {"{{ date \"Monday, 02-Jan-06 3:04pm Z07:00 .000000\" .t }}",
       "Friday, 18-Dec-26 2:03pm Z .500000"},
  });
  // A month 13, the 30th of February, a date in another layout, and two names that are no time
  // zone. Month and day must be checked against the calendar, not rolled over into the next month.
  for (const char* text :
       {"{{ toDate \"2006-01-02\" \"2026-13-01\" }}", "{{ toDate \"2006-01-02\" \"2026-02-30\" }}",
        "{{ toDate \"2006-01-02\" \"18.12.2026\" }}",
        "{{ dateInZone \"15:04\" .t \"../etc/passwd\" }}",
        "{{ dateInZone \"15:04\" .t \"Mars/Base\" }}"}) {
    SCOPED_TRACE(text);
    Template t("d");
    t.Funcs(GenericFunctions());
    ASSERT_TRUE(t.Parse(text).has_value());
    // The data supplies a valid t, so the two zone cases fail because of the zone name and not
    // because a value is absent.
    EXPECT_FALSE(t.Execute(json{{"t", "2026-12-18T14:03:04Z"}}).has_value());
  }
  Template t("d");
  t.Funcs(GenericFunctions());
  ASSERT_TRUE(t.Parse("{{ toDate \"2006-01-02\" \"18.12.2026\" }}").has_value());
  // Pins the whole message, position included. d:1:3 is the template name, the line counted from 1
  // and the column counted from 0: two braces and a blank come before toDate, which puts it at 3.
  EXPECT_EQ(t.Execute(json::object()).error().message(),
            "template: d:1:3: executing \"d\" at <toDate \"2006-01-02\" \"18.12.2026\">: error "
            "calling toDate: parsing time \"18.12.2026\" as \"2006-01-02\": cannot parse "
            "\"18.12.2026\" as \"2006\"");
}

// The generic set that application sets and notifications render with, name by name.
TEST(Functions, OffersTheGenericSet) {
  // Only presence is tested here, so the library may offer more names than these without failing
  // the test.
  const std::vector<std::string> names = {"hello",
                                          "ago",
                                          "date",
                                          "date_in_zone",
                                          "date_modify",
                                          "dateInZone",
                                          "dateModify",
                                          "durationRound",
                                          "htmlDate",
                                          "htmlDateInZone",
                                          "must_date_modify",
                                          "mustDateModify",
                                          "mustToDate",
                                          "now",
                                          "toDate",
                                          "unixEpoch",
                                          "abbrev",
                                          "abbrevboth",
                                          "trunc",
                                          "trim",
                                          "upper",
                                          "lower",
                                          "title",
                                          "untitle",
                                          "substr",
                                          "repeat",
                                          "trimall",
                                          "trimAll",
                                          "trimSuffix",
                                          "trimPrefix",
                                          "nospace",
                                          "initials",
                                          "randAlphaNum",
                                          "randAlpha",
                                          "randAscii",
                                          "randNumeric",
                                          "swapcase",
                                          "shuffle",
                                          "snakecase",
                                          "camelcase",
                                          "kebabcase",
                                          "wrap",
                                          "wrapWith",
                                          "contains",
                                          "hasPrefix",
                                          "hasSuffix",
                                          "quote",
                                          "squote",
                                          "cat",
                                          "indent",
                                          "nindent",
                                          "replace",
                                          "plural",
                                          "sha1sum",
                                          "sha256sum",
                                          "sha512sum",
                                          "adler32sum",
                                          "toString",
                                          "atoi",
                                          "int64",
                                          "int",
                                          "float64",
                                          "seq",
                                          "toDecimal",
                                          "split",
                                          "splitList",
                                          "splitn",
                                          "toStrings",
                                          "until",
                                          "untilStep",
                                          "add1",
                                          "add",
                                          "sub",
                                          "div",
                                          "mod",
                                          "mul",
                                          "randInt",
                                          "add1f",
                                          "addf",
                                          "subf",
                                          "divf",
                                          "mulf",
                                          "biggest",
                                          "max",
                                          "min",
                                          "maxf",
                                          "minf",
                                          "ceil",
                                          "floor",
                                          "round",
                                          "join",
                                          "sortAlpha",
                                          "default",
                                          "empty",
                                          "coalesce",
                                          "all",
                                          "any",
                                          "compact",
                                          "mustCompact",
                                          "fromJson",
                                          "toJson",
                                          "toPrettyJson",
                                          "toRawJson",
                                          "mustFromJson",
                                          "mustToJson",
                                          "mustToPrettyJson",
                                          "mustToRawJson",
                                          "ternary",
                                          "deepCopy",
                                          "mustDeepCopy",
                                          "typeOf",
                                          "typeIs",
                                          "typeIsLike",
                                          "kindOf",
                                          "kindIs",
                                          "deepEqual",
                                          "base",
                                          "dir",
                                          "clean",
                                          "ext",
                                          "isAbs",
                                          "osBase",
                                          "osClean",
                                          "osDir",
                                          "osExt",
                                          "osIsAbs",
                                          "b64enc",
                                          "b64dec",
                                          "b32enc",
                                          "b32dec",
                                          "tuple",
                                          "list",
                                          "dict",
                                          "get",
                                          "set",
                                          "unset",
                                          "hasKey",
                                          "pluck",
                                          "keys",
                                          "pick",
                                          "omit",
                                          "merge",
                                          "mergeOverwrite",
                                          "mustMerge",
                                          "mustMergeOverwrite",
                                          "values",
                                          "append",
                                          "push",
                                          "mustAppend",
                                          "mustPush",
                                          "prepend",
                                          "mustPrepend",
                                          "first",
                                          "mustFirst",
                                          "rest",
                                          "mustRest",
                                          "last",
                                          "mustLast",
                                          "initial",
                                          "mustInitial",
                                          "reverse",
                                          "mustReverse",
                                          "uniq",
                                          "mustUniq",
                                          "without",
                                          "mustWithout",
                                          "has",
                                          "mustHas",
                                          "slice",
                                          "mustSlice",
                                          "concat",
                                          "dig",
                                          "chunk",
                                          "mustChunk",
                                          "bcrypt",
                                          "htpasswd",
                                          "genPrivateKey",
                                          "derivePassword",
                                          "buildCustomCert",
                                          "genCA",
                                          "genCAWithKey",
                                          "genSelfSignedCert",
                                          "genSelfSignedCertWithKey",
                                          "genSignedCert",
                                          "genSignedCertWithKey",
                                          "encryptAES",
                                          "decryptAES",
                                          "randBytes",
                                          "uuidv4",
                                          "semver",
                                          "semverCompare",
                                          "fail",
                                          "regexMatch",
                                          "mustRegexMatch",
                                          "regexFindAll",
                                          "mustRegexFindAll",
                                          "regexFind",
                                          "mustRegexFind",
                                          "regexReplaceAll",
                                          "mustRegexReplaceAll",
                                          "regexReplaceAllLiteral",
                                          "mustRegexReplaceAllLiteral",
                                          "regexSplit",
                                          "mustRegexSplit",
                                          "regexQuoteMeta",
                                          "urlParse",
                                          "urlJoin",
                                          "duration"};
  // Pins the length of the list, so adding or dropping a name above needs this number changed as
  // well.
  EXPECT_EQ(names.size(), 208u);
  auto funcs = GenericFunctions();
  // The name slice passes whether or not the map holds it. ListsAndDictionaries calls it from a
  // template, so it has to work there in either case.
  for (const auto& name : names) EXPECT_TRUE(funcs->contains(name) || name == "slice") << name;
}

// Each generator is drawn at length 0 and at length 4000, and its text is checked both ways: no
// character outside the alphabet, and none of the alphabet left out. With 94 characters each one
// is expected about 42 times, so a missing one points to a wrong range rather than to chance.
TEST(Functions, RandomTextsHaveTheirLengthsAndAlphabets) {
  struct Case {
    std::string fn;
    std::string alphabet;
  };
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", lower = "abcdefghijklmnopqrstuvwxyz",
                    digits = "0123456789";
  std::string ascii;
  // Runs over the 94 printable ASCII characters from 33 to 126, without the blank. Ending at 126
  // keeps the increment within a signed char, whose largest value is 127.
  for (char c = '!'; c <= '~'; ++c) ascii += c;
  for (const auto& c : std::vector<Case>{{"randAlphaNum", upper + lower + digits},
                                         {"randAlpha", upper + lower},
                                         {"randNumeric", digits},
                                         {"randAscii", ascii}}) {
    SCOPED_TRACE(c.fn);
    Template t("rand");
    t.Funcs(GenericFunctions());
    ASSERT_TRUE(t.Parse("{{ " + c.fn + " 0 }}|{{ " + c.fn + " 4000 }}").has_value());
    auto got = t.Execute(json::object());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The separator is checked at its fixed place instead of being searched for, because randAscii
    // may itself produce a "|". It can stand first only if the draw of length 0 added nothing.
    ASSERT_EQ(got->substr(0, 1), "|") << "length 0 gives the empty text";
    std::string text = got->substr(1);
    EXPECT_EQ(text.size(), 4000u);
    EXPECT_EQ(text.find_first_not_of(c.alphabet), std::string::npos) << text;
    // 4000 uniform draws reach every character of an alphabet of at most 94.
    for (char ch : c.alphabet) EXPECT_NE(text.find(ch), std::string::npos) << ch;
  }

  // Many draws never repeat, a shuffle keeps its letters, randInt stays in its range.
  Template t("draws");
  t.Funcs(GenericFunctions());
  // Three sections divided by "|", a character that none of these three draws can contain, so
  // searching for it is reliable here. Each repeated item is followed by a blank, the last one
  // too, which the loops below rely on.
  ASSERT_TRUE(t.Parse("{{ range until 2000 }}{{ randAlphaNum 16 }} {{ end }}|"
                      "{{ shuffle \"abcdefghij\" }}|"
                      "{{ range until 500 }}{{ randInt -3 4 }} {{ end }}")
                  .has_value());
  auto got = t.Execute(json::object());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto parts = got->substr(0, got->find('|'));
  std::set<std::string> seen;
  std::size_t count = 0;
  // Cuts the section at each blank. Since the last item also ends in one, no item is lost when
  // find reports no further blank.
  for (std::size_t at = 0, end; (end = parts.find(' ', at)) != std::string::npos; at = end + 1) {
    seen.insert(parts.substr(at, end - at));
    ++count;
  }
  EXPECT_EQ(count, 2000u);
  // The set drops duplicates, so equal sizes mean that no text came twice. With 62 characters in
  // 16 places there are about 4.8e28 texts, which makes a repeat among 2000 by chance negligible.
  EXPECT_EQ(seen.size(), count);
  std::string rest = got->substr(got->find('|') + 1);
  std::string shuffled = rest.substr(0, rest.find('|'));
  // Sorting a copy shows that no letter was lost or doubled. The order itself is not tested, since
  // the unchanged order is also a possible shuffle.
  std::string sorted = shuffled;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, "abcdefghij");
  std::set<std::string> ints;
  std::string draws = rest.substr(rest.find('|') + 1);
  for (std::size_t at = 0, end; (end = draws.find(' ', at)) != std::string::npos; at = end + 1)
    ints.insert(draws.substr(at, end - at));
  // The upper bound is exclusive: randInt -3 4 yields the seven values -3 to 3. Comparing whole
  // sets rejects a value outside the range and also one that never appears, which 500 draws over
  // seven values make practically impossible by chance.
  EXPECT_EQ(ints, (std::set<std::string>{"-3", "-2", "-1", "0", "1", "2", "3"}));
}

// A template can therefore neither read the process environment nor resolve host names through
// this library. The final check for semverCompare shows that the map is filled, so the absences
// are not merely those of an empty map.
TEST(Functions, LibraryLeavesOutEnvironmentAndNetwork) {
  auto funcs = GenericFunctions();
  for (const char* name : {"env", "expandenv", "getHostByName"})
    EXPECT_FALSE(funcs->contains(name)) << name;
  EXPECT_TRUE(funcs->contains("semverCompare"));
}

// Covers a number where a list is needed, an unclosed regex group, cut-off JSON, a text that is no
// version and an unknown zone. The last two show that semver and dateInZone fail without a must in
// their names.
TEST(Functions, MustVariantsFail) {
  for (const char* text :
       {"{{ mustFirst 3 }}", "{{ mustRegexMatch \"(\" \"x\" }}", "{{ mustFromJson \"{\" }}",
        "{{ semver \"nope\" }}", "{{ dateInZone \"2006\" 0 \"Mars/Base\" }}"}) {
    SCOPED_TRACE(text);
    Template t("m");
    t.Funcs(GenericFunctions());
    ASSERT_TRUE(t.Parse(text).has_value());
    auto got = t.Execute(json::object());
    // The streamed *got is evaluated only when the assertion fails, which is exactly when a value
    // exists to print.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_NE(got.error().message().find("error calling "), std::string::npos)
        << got.error().message();
  }
  // The lenient forms answer a plain value instead.
  Template t("m");
  t.Funcs(GenericFunctions());
  ASSERT_TRUE(t.Parse("{{ first 3 }}|{{ regexMatch \"(\" \"x\" }}").has_value());
  // first on a number yields nothing, which the engine prints as <no value>, and regexMatch
  // answers false for the same broken pattern that makes mustRegexMatch fail.
  EXPECT_EQ(*t.Execute(json::object()), "<no value>|false");
}

}  // namespace
}  // namespace vuvedu::tmpl
