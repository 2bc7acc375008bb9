/*
 * Checks SanitizeName and SlugifyName against tables of inputs and exact results, with the edge
 * cases in mind: invalid bytes, empty text, both truncation modes and a maximum of 0. Two long
 * names built in code cover the 253-character limit together with trimming.
 */
#include "applicationset/utils/names.h"

#include <gtest/gtest.h>

namespace vuvedu::applicationset::utils {
namespace {

TEST(SanitizeName, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"Guestbook", "guestbook"},
           {"team_a/guest.book", "team-a-guest.book"},
           {"--.web.--", "web"},
           {"a b\tc", "a-b-c"},
           {"Zürich", "z-rich"},  // one "-" per character, also a multi-byte one
           {"\xff", ""},
           {"", ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeName(c.in), c.want);
  }

  // 300 characters: at most 253, no "-" or "." at the ends, lower case.
  std::string long_name = std::string(252, 'A') + "_" + std::string(47, 'b');
  // The cut at 253 keeps the 252 letters and the dash made from "_"; trimming then removes that
  // dash.
  std::string got = SanitizeName(long_name);
  EXPECT_EQ(got, std::string(252, 'a'));
  // Here the leading "." takes one of the 253 places before it is trimmed, which leaves 252
  // letters.
  got = SanitizeName("." + std::string(299, 'X'));
  EXPECT_EQ(got.size(), 252u);
  EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
}

TEST(SlugifyName, Table) {
  struct Case {
    std::string text;
    std::size_t max;
    bool smart;
    std::string want;
  };
  // With 50 the limit falls inside "description", so the slug is cut at the dash before it, at
  // index 40. With 20 that dash is at index 17.
  const std::string branch = "feature/JIRA-1234_Add a very long.branch description for the slug";
  for (const auto& c : std::vector<Case>{
           {branch, 50, true, "feature-jira-1234-add-a-very-long-branch"},
           {branch, 20, true, "feature-jira-1234"},
           {branch, 10, false, "feature-ji"},
           {"a-b-c-d-e-f", 10, false, "a-b-c-d-e"},  // cut to 10, then the trailing "-" goes
           {"ab..cd--ef", 50, true, "ab-cd-ef"},
           {"abcdefghijklmnop", 5, true, "abcde"},  // no "-" to cut at
           {"abc-defghijklmnop", 5, true, "abc"},
           {"abc-def", 3, true, "abc"},  // a "-" right at the maximum
           {"short", 50, true, "short"},
           {"whole-text", 0, true, "whole-text"},
           {"whole-text", 0, false, ""},
       }) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.max));
    std::string got = SlugifyName(c.text, c.max, c.smart);
    EXPECT_EQ(got, c.want);
    // A maximum of 0 is left out because with smart truncation it means no limit.
    if (c.max > 0) {
      EXPECT_LE(got.size(), c.max);
    }
  }
}

}  // namespace
}  // namespace vuvedu::applicationset::utils
