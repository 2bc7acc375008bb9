#include "util/jsonread/jsonread.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vuvedu::jsonread {
namespace {

using nlohmann::json;

// Every shape a writer may give a field reads as the empty value, never as an exception.
TEST(JsonReadTest, WrongShapesReadAsEmpty) {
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

TEST(JsonReadTest, ReadsWellFormedValues) {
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
