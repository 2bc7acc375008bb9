#include "util/jsonread/jsonread.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vuvedu::jsonread {
namespace {

std::string Nested(int levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JSONReadTest, NestingLimit) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {Nested(kMaxDepth + 1, '[', ']'), true},
      {Nested(kMaxDepth + 2, '[', ']'), false},
      {std::string(200000, '['), false},  // cut off long before the end
      {R"({"a":)" + Nested(kMaxDepth, '[', ']') + "}", true},
      {R"({"a":)" + Nested(kMaxDepth + 1, '[', ']') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto doc = Parse(c.text);
    EXPECT_EQ(doc.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(doc.error(), ErrNestedTooDeeply()));
      EXPECT_EQ(doc.error().message(), "JSON nested too deeply");
    }
  }
}

TEST(JSONReadTest, ValuesAndSyntaxErrors) {
  auto doc = Parse(R"( {"b": [1, 2.5, "x", null, true], "a": {}} )");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->dump(), R"({"a":{},"b":[1,2.5,"x",null,true]})");
  auto ordered = ParseOrdered(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
  for (const char* bad : {"", "{", "[1,]", "nul", "1 2"}) {
    SCOPED_TRACE(bad);
    auto r = Parse(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(errors::Is(r.error(), ErrNestedTooDeeply()));
    EXPECT_NE(r.error().message().find("parse error"), std::string::npos) << r.error().message();
  }
}

TEST(JSONReadTest, TypedMembersNeverThrow) {
  auto doc = Parse(R"({"s": "x", "n": 5, "o": {}, "a": [], "z": null})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(StringMember(*doc, "s").value(), "x");
  EXPECT_EQ(StringMember(*doc, "missing").value(), "");
  EXPECT_EQ(StringMember(*doc, "z").value(), "");
  EXPECT_EQ(StringMember(*doc, "n").error().message(), "n: expected a string, got number");
  EXPECT_EQ(StringMember(*doc, "o").error().message(), "o: expected a string, got object");
  EXPECT_EQ(*ObjectMember(*doc, "o"), &(*doc)["o"]);
  EXPECT_EQ(*ObjectMember(*doc, "missing"), nullptr);
  EXPECT_EQ(ObjectMember(*doc, "s").error().message(), "s: expected an object, got string");
  EXPECT_EQ(*ArrayMember(*doc, "a"), &(*doc)["a"]);
  EXPECT_EQ(ArrayMember(*doc, "o").error().message(), "o: expected an array, got object");
  EXPECT_EQ(StringMember(nlohmann::json(5), "s").value(), "");
}

}  // namespace
}  // namespace vuvedu::jsonread
