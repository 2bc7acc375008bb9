/*
 * Checks how option text becomes a table of flag defaults and how the typed lookups read it. The
 * parsing tests feed rows to ParseFlagDefaults and touch no shared state. The lookup tests install
 * a process-wide table through SetFlagDefaults first, so a lookup sees whatever was set last.
 */
#include "util/config/flags.h"

#include <gtest/gtest.h>

namespace vuvedu::config {
namespace {

using Table = std::map<std::string, std::string>;

// An entry with an equals sign is stored under its whole text as "true", and the part after the
// sign goes to the plain name unless that name also has a separate value. So --server=a:1 and
// --server b:2 give b:2 in either order.
TEST(ParseFlagDefaults, Table) {
  struct Case {
    std::string opts;
    Table want;
  };
  const Case cases[] = {
      {"", {}},
      {"  \n\t ", {}},
      {"--grpc-web --plaintext", {{"grpc-web", "true"}, {"plaintext", "true"}}},
      {"--server cd.example.com:443 --insecure",
       {{"server", "cd.example.com:443"}, {"insecure", "true"}}},
      {"--plaintext=false", {{"plaintext=false", "true"}, {"plaintext", "false"}}},
      {"--plaintext False", {{"plaintext", "False"}}},
      {"--server=a:1 --server b:2", {{"server=a:1", "true"}, {"server", "b:2"}}},
      {"--server b:2 --server=a:1", {{"server=a:1", "true"}, {"server", "b:2"}}},
      {"--server a --server b", {{"server", "b"}}},
      {"--header 'A: 1,B: 2'", {{"header", "A: 1,B: 2"}}},
      {"--header ''", {{"header", ""}}},
      {"--header \"a \\\"q\\\" \\$x \\n\"", {{"header", "a \"q\" $x \\n"}}},
      {"--auth-token a\\ b\\\nc", {{"auth-token", "a bc"}}},
      {"-- --core", {{"core", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    auto table = ParseFlagDefaults(c.opts);
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ(*table, c.want);
  }
}

// A single dash does not make a flag, so -H counts as a stray value. In --server a b the flag
// takes a, leaving b without one.
TEST(ParseFlagDefaults, Errors) {
  struct Case {
    std::string opts;
    std::string error;
  };
  const Case cases[] = {
      {"cd.example.com --server", "VUVEDU_OPTS invalid at 'cd.example.com'"},
      {"-H x", "VUVEDU_OPTS invalid at '-H'"},
      {"--server a b", "VUVEDU_OPTS invalid at 'b'"},
      {"--server 'open", "Unterminated single-quoted string"},
      {"--server \"open", "Unterminated double-quoted string"},
      {"--server x\\", "Unterminated backslash-escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    auto table = ParseFlagDefaults(c.opts);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message(), c.error);
  }
}

TEST(FlagLookups, TypedDefaults) {
  SetFlagDefaults({{"plaintext", "true"},
                   {"insecure", "TRUE"},
                   {"http-retry-max", "4"},
                   {"header", "A: 1,\"B: 2,3\""},
                   {"empty", ""}});
  EXPECT_TRUE(GetBoolFlag("plaintext"));
  EXPECT_FALSE(GetBoolFlag("insecure"));
  EXPECT_FALSE(GetBoolFlag("core"));
  EXPECT_EQ(GetFlag("server", "fallback"), "fallback");
  EXPECT_EQ(GetIntFlag("http-retry-max", 0), 4);
  EXPECT_EQ(GetIntFlag("absent", 7), 7);
  EXPECT_EQ(GetStringSliceFlag("header", {}), (std::vector<std::string>{"A: 1", "B: 2,3"}));
  EXPECT_EQ(GetStringSliceFlag("empty", {"x"}), std::vector<std::string>{});
  EXPECT_EQ(GetStringSliceFlag("absent", {"x"}), std::vector<std::string>{"x"});
  // The table outlives the test, so it is emptied for whichever runs next.
  SetFlagDefaults({});
}

// EXPECT_EXIT runs each block in a child process, so these tables never reach the parent.
// 4294967297 is 2^32 + 1 and would wrap to 1 if cut to 32 bits.
TEST(FlagLookupsDeathTest, MalformedNumbersEndTheProcess) {
  EXPECT_EXIT(
      {
        SetFlagDefaults({{"http-retry-max", "many"}});
        GetIntFlag("http-retry-max", 0);
      },
      ::testing::ExitedWithCode(1),
      "invalid value for --http-retry-max in VUVEDU_OPTS: ..many.. is not a whole number");
  EXPECT_EXIT(
      {
        SetFlagDefaults({{"http-retry-max", "4294967297"}});
        GetIntFlag("http-retry-max", 0);
      },
      ::testing::ExitedWithCode(1),
      "invalid value for --http-retry-max in VUVEDU_OPTS: ..4294967297.. is out of range");
}

}  // namespace
}  // namespace vuvedu::config
