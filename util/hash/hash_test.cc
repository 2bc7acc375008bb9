#include "util/hash/hash.h"

#include <gtest/gtest.h>

namespace vuvedu::hash {
namespace {

TEST(FNVaTest, KnownValues) {
  struct Case {
    std::string_view text;
    uint32_t want;
  } cases[] = {
      {"", 0x811c9dc5u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FNVa(c.text), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::hash
