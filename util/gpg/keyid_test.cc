/*
 * Runs one table of key IDs through both predicates and the normal form, with lengths beside 16
 * and 40 among the cases.
 */
#include "util/gpg/keyid.h"

#include <gtest/gtest.h>

namespace vuvedu::gpg {
namespace {

TEST(KeyIDTest, Forms) {
  struct Case {
    std::string id;
    bool is_long, is_short;
    std::string normal;
  };
  // Mixed letter case shows that both cases count as digits and that the cut keeps them:
  // characters 24 to 39 are E5F60718293a4b5c.
  const std::string long_id = "4AEE18F83AFDEB23a1b2c3d4E5F60718293a4b5c";
  const std::vector<Case> cases = {
      {long_id, true, false, "E5F60718293a4b5c"},
      {"0123456789abcDEF", false, true, "0123456789abcDEF"},
      {"0123456789abcDE", false, false, ""},   // 15 digits
      {"0123456789abcDEG", false, false, ""},  // not hexadecimal
      {long_id + "0", false, false, ""},       // 41 digits
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLongKeyID(c.id), c.is_long) << c.id;
    EXPECT_EQ(IsShortKeyID(c.id), c.is_short) << c.id;
    EXPECT_EQ(KeyID(c.id), c.normal) << c.id;
  }
}

}  // namespace
}  // namespace vuvedu::gpg
