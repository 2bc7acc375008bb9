/*
 * Checks the random text functions by length, alphabet and error prefix, since the drawn
 * characters themselves cannot be predicted.
 */
#include "util/rand/rand.h"

#include <set>

#include <gtest/gtest.h>

namespace vuvedu::rand {
namespace {

bool AllIn(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(RandTest, LengthsAndAlphabets) {
  // Length 0 covers the empty result; 1 and 5 are odd, so RandHex has to cut a single spare digit.
  struct Case {
    size_t n;
  } cases[] = {{0}, {1}, {5}, {64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto letters = String(c.n);
    ASSERT_TRUE(letters.has_value());
    EXPECT_EQ(letters->size(), c.n);
    EXPECT_TRUE(AllIn(*letters, kLetters)) << *letters;

    auto hex = RandHex(c.n);
    ASSERT_TRUE(hex.has_value());
    EXPECT_EQ(hex->size(), c.n);
    EXPECT_TRUE(AllIn(*hex, "0123456789abcdef")) << *hex;

    auto digits = StringFromCharset(c.n, "01");
    ASSERT_TRUE(digits.has_value());
    EXPECT_EQ(digits->size(), c.n);
    EXPECT_TRUE(AllIn(*digits, "01")) << *digits;
  }
}

TEST(RandTest, DrawsCoverTheAlphabet) {
  auto s = StringFromCharset(2000, "abc");
  ASSERT_TRUE(s.has_value());
  // The chance that a letter is missing is about 3 * (2/3)^2000, so a failure here points at the
  // drawing and not at bad luck.
  EXPECT_EQ(std::set<char>(s->begin(), s->end()), (std::set<char>{'a', 'b', 'c'}));
  EXPECT_NE(*String(32), *String(32));
}

TEST(RandTest, EmptyCharsetFails) {
  auto s = StringFromCharset(3, "");
  ASSERT_FALSE(s.has_value());
  // rfind from position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(s.error().message().rfind("failed to generate random string: ", 0), 0u);
}

}  // namespace
}  // namespace vuvedu::rand
