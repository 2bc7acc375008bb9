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

TEST(FNVaTest, KnownValues64) {
  struct Case {
    std::string_view text;
    uint64_t want;
  } cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FNVa64(c.text), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::hash
