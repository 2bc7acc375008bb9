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


using nlohmann::json;

// Every shape a writer may give a field reads as the empty value, never as an exception.
TEST(JSONReadTest, WrongShapesReadAsEmpty) {
  const std::vector<json> shapes = {json(),         json(2024),       json(-1.5),
                                    json(true),     json("text"),     json::array({1, "a"}),
                                    json::object(), json{{"name", 7}}};
  for (const json& shape : shapes) {
    SCOPED_TRACE(shape.dump());
    const json object = {{"metadata", shape}, {"name", shape}};
    for (const json* doc : {&object, &shape}) {
      EXPECT_NO_THROW({
        (void)String(*doc, {"metadata", "name"});
        (void)StringView(*doc, {"metadata", "name"});
        (void)Int(*doc, {"metadata", "name"});
        (void)Bool(*doc, {"metadata", "name"});
        (void)Object(*doc, "metadata").size();
        (void)Array(*doc, "metadata").size();
        (void)Strings(*doc, "name");
        (void)StringMap(*doc, {"metadata"});
      });
    }
    if (!shape.is_string()) {
      EXPECT_EQ(String(object, "name"), "");
      EXPECT_EQ(String(object, "name", "fallback"), "fallback");
      EXPECT_EQ(AsString(shape), "");
    }
    if (!shape.is_object()) {
      EXPECT_EQ(Object(object, "metadata"), json::object());
    }
    if (!shape.is_array()) {
      EXPECT_EQ(Array(object, "metadata"), json::array());
    }
  }
}

TEST(JSONReadTest, ReadsWellFormedValues) {
  json object = json::parse(R"({
    "metadata": {"name": "web", "labels": {"app": "web", "tier": 3}},
    "spec": {"replicas": 3, "paused": true, "big": 18446744073709551615, "ratio": 0.5},
    "args": ["a", 1, "b", null]
  })");
  EXPECT_EQ(String(object, {"metadata", "name"}), "web");
  EXPECT_EQ(StringView(object, {"metadata", "name"}), "web");
  EXPECT_EQ(String(object, {"metadata"}), "");  // a single-name path, not a text
  EXPECT_EQ(Int(object, {"spec", "replicas"}), 3);
  EXPECT_EQ(Int(object, {"spec", "big"}, -1), -1);    // does not fit
  EXPECT_EQ(Int(object, {"spec", "ratio"}, -1), -1);  // has a fraction
  EXPECT_TRUE(Bool(object, {"spec", "paused"}));
  EXPECT_TRUE(Bool(object, {"spec", "missing"}, true));
  EXPECT_EQ(Strings(object, "args"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(StringMap(object, {"metadata", "labels"}),
            (std::map<std::string, std::string>{{"app", "web"}}));
  EXPECT_EQ(Find(object, {}), &object);
  EXPECT_EQ(Find(object, {"metadata", "name", "deeper"}), nullptr);
  ASSERT_NE(Find(object, "spec"), nullptr);
  EXPECT_EQ(Find(object, "spec")->size(), 4u);
}

}  // namespace
}  // namespace vuvedu::jsonread
