/*
 * Checks the formatting helpers against literal expected texts: quoting, the printf verbs,
 * user-defined types, operand spacing and error wrapping. The two larger tests run tables of
 * got/want or in/want pairs, and the rest assert single calls. Nothing is shared between tests, so
 * they can run in any order.
 */
#include "util/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace vuvedu::gofmt {
namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\nc\rd\a\b\f\v", R"("a\tb\nc\rd\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"bad \xff\xc3", R"("bad \xff\xc3")"},
      {"nbsp\xc2\xa0zwsp\xe2\x80\x8b", R"("nbsp\u00a0zwsp\u200b")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  const errors::Error err("connection refused");
  const std::vector<std::string> names = {"a", "b c"};
  const std::map<std::string, int> counts = {{"b", 2}, {"a", 1}};
  // Has no key order of its own, so FormatMap sorts the rendered entries; without that, the
  // expected "y" before "z" would depend on hashing.
  const std::unordered_map<std::string, std::string> labels = {{"z", "1"}, {"y", "2"}};
  const std::optional<int> none;
  const nlohmann::json doc = nlohmann::json::parse(R"({"k":[1,"x",null,true,2.5]})");
  // Each Sprintf runs while this table is built, before the loop checks anything. Precision
  // applies before width: `%5.1s` cuts "xyz" to "x", then pads with four spaces. Width counts
  // characters rather than bytes, so the five-byte, three-character text under `%6s` gets three
  // spaces. A `*` takes its number from the argument before the value: 4 then 1 gives "   1".
  const Case cases[] = {
      {Sprintf("failed to get repo %q: %w", "https://x", err),
       R"(failed to get repo "https://x": connection refused)"},
      {Sprintf("%s|%v|%d|%t", std::string("s"), 42, -7, true), "s|42|-7|true"},
      {Sprintf("[%5s][%-5s][%05d][%-4d][%+d][%x][%X][%#x][%o][%b]", "ab", "ab", 42, 7, 3, 255, 255,
               255, 8, 5),
       "[   ab][ab   ][00042][7   ][+3][ff][FF][0xff][10][101]"},
      {Sprintf("%f %.2f %8.3f %-8.1f| %e %g %v", 1.5, 3.14159, 2.0, 2.25, 1e6, 0.0001, 0.1),
       "1.500000 3.14    2.000 2.2     | 1.000000e+06 0.0001 0.1"},
      {Sprintf("%v %v %v %v %v", 1e6, 123456.0, 1e-5, 3.0, -0.5), "1e+06 123456 1e-05 3 -0.5"},
      {Sprintf("%v %v", 0.1f, 0.1), "0.1 0.1"},
      {Sprintf("%v %v %v", 1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0), "+Inf -Inf NaN"},
      {Sprintf("%v %q %v", names, names, std::vector<int>{}), R"([a b c] ["a" "b c"] [])"},
      {Sprintf("%v %v", counts, labels), "map[a:1 b:2] map[y:2 z:1]"},
      {Sprintf("%v %v %v %v", nullptr, none, std::optional<int>(3), std::set<int>{3, 1}),
       "<nil> <nil> 3 [1 3]"},
      {Sprintf("%v %s %d", 90s, 3min, 1500ms), "1m30s 3m0s 1500000000"},
      {Sprintf("%v", doc), "map[k:[1 x <nil> true 2.5]]"},
      {Sprintf("%.3s|%.10s|%5.1s|", "abcdef", "ab", "xyz"), "abc|ab|    x|"},
      {Sprintf("%q %v %s", err, err, err),
       R"("connection refused" connection refused connection refused)"},
      {Sprintf("%6s|%-4v|", "\xc3\xa9t\xc3\xa9", true), "   \xc3\xa9t\xc3\xa9|true|"},
      {Sprintf("%*d|%-*d|%.*f", 4, 1, 3, 2, 1, 2.25), "   1|2  |2.2"},
      {Sprintf("100%% %c %q %x", 'x', 65, "hi"), "100% x 'A' 6869"},
      {Sprintf("%T %T %T", "s", 1, names), "string int slice"},
      {Sprintf("%d %s", 5), "5 %!s(MISSING)"},
      {Sprintf("%d", 1, "x", 2), "1%!(EXTRA string=x, int=2)"},
      {Sprintf("%s %d", 5, "text"), "5 text"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%s", 'c'), "c"},
  };
  for (const Case& c : cases) {
    // The format string is not kept in the case, so the expected text identifies a failing row.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Its String() member satisfies the Stringer concept, so MakeArg picks FormatStringer and the verb
// then applies to the returned text.
struct Named {
  std::string name;
  std::string String() const { return "named:" + name; }
};
// Without String() or a formatter it reaches MakeArg's enum branch and prints its underlying
// number.
enum class Color { kRed = 2 };

TEST(Sprintf, UserTypes) {
  EXPECT_EQ(Sprintf("%v %q", Named{"a"}, Named{"b"}), R"(named:a "named:b")");
  EXPECT_EQ(Sprintf("%v", std::vector<Named>{{"x"}, {"y"}}), "[named:x named:y]");
  EXPECT_EQ(Sprintf("%d", Color::kRed), "2");
  EXPECT_EQ(Sprintf("%q", std::filesystem::path("/tmp/a b")), R"("/tmp/a b")");
}

TEST(Sprint, SpacesBetweenNonTexts) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  // An error does not count as a text here, so 3 and the error get a space, while "x" suppresses
  // it on both sides.
  EXPECT_EQ(Sprint(1, 2, "x", 3, errors::Error("e")), "1 2x3 e");
  EXPECT_EQ(Sprint(errors::Error("failed"), errors::Error("again")), "failed again");
}

TEST(Errorf, WrapsTheCause) {
  const errors::Error sentinel = errors::Error::Sentinel(errors::Code::kNotFound, "not found");
  errors::Error err = Errorf("failed to get repo %q: %w", "r", sentinel);
  EXPECT_EQ(err.message(), R"(failed to get repo "r": not found)");
  EXPECT_TRUE(errors::Is(err, sentinel));
  EXPECT_EQ(errors::CodeOf(err), errors::Code::kNotFound);

  // The message equals the cause's own, so only the Is check shows that the cause was kept.
  errors::Error bare = Errorf("%w", sentinel);
  EXPECT_EQ(bare.message(), "not found");
  EXPECT_TRUE(errors::Is(bare, sentinel));

  // With no `%w`, Format leaves the wrapped pointer null and the error has no cause.
  errors::Error plain = Errorf("unknown output format: %s", "wide");
  EXPECT_EQ(plain.message(), "unknown output format: wide");
  EXPECT_EQ(plain.Unwrap(), nullptr);
}

}  // namespace
}  // namespace vuvedu::gofmt
