/*
 * Runs ParseFromQualifiedName over a small table of inputs, with and without a slash.
 */
#include "util/vorn/names.h"

#include <gtest/gtest.h>

namespace vuvedu::vorn {
namespace {

TEST(ParseFromQualifiedName, SplitsAtTheFirstSlash) {
  // The "/app" row pins down that an empty namespace before the slash is kept, not replaced by
  // "dflt".
  struct Case {
    std::string_view text, default_ns, name, ns;
  } cases[] = {
      {"ns/app", "", "app", "ns"},
      {"app", "dflt", "app", "dflt"},
      {"a/b/c", "dflt", "b/c", "a"},
      {"/app", "dflt", "app", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [name, ns] = ParseFromQualifiedName(c.text, c.default_ns);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(ns, c.ns);
  }
}

}  // namespace
}  // namespace vuvedu::vorn
