/*
 * Runs CreateThreeWayJSONMergePatch on literal original, modified and current documents and
 * compares the patch it returns with the expected one as parsed JSON, so that key order and
 * spacing in the literals do not count.
 */
#include "platform/jsonmergepatch/jsonmergepatch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vuvedu::jsonmergepatch {
namespace {

using nlohmann::json;

TEST(CreateThreeWayJSONMergePatchTest, Cases) {
  struct Case {
    std::string name;
    // A null in `patch` marks a key to delete: going from {"a":1,"b":2} to {"a":3} expects
    // "b":null, while "c", which only `current` holds, stays out of the patch.
    std::string original, modified, current, patch;
  };
  std::vector<Case> cases = {
      {"changed, removed, and a field only current has", R"({"a":1,"b":2})", R"({"a":3})",
       R"({"a":1,"b":2,"c":4})", R"({"a":3,"b":null})"},
      {"maps on both sides recurse", R"({"m":{"x":1,"y":2}})", R"({"m":{"x":1,"z":3}})",
       R"({"m":{"x":1,"y":2,"w":5}})", R"({"m":{"y":null,"z":3}})"},
      {"an explicitly empty map is set", "{}", R"({"m":{}})", "{}", R"({"m":{}})"},
      {"nulls in the config delete, an added map drops its nulls", "{}",
       R"({"m":{"a":null,"b":1},"n":null})", "{}", R"({"m":{"a":null,"b":1},"n":null})"},
      {"lists are replaced whole", R"({"l":[1]})", R"({"l":[1,2]})", R"({"l":[1]})",
       R"({"l":[1,2]})"},
      {"equal values give no patch, numbers by value", R"({"n":1,"l":[{"a":1}]})",
       R"({"n":1,"l":[{"a":1}]})", R"({"n":1.0,"l":[{"a":1.0}]})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateThreeWayJSONMergePatch(json::parse(c.original), json::parse(c.modified),
                                           json::parse(c.current)),
              json::parse(c.patch));
  }
}

}  // namespace
}  // namespace vuvedu::jsonmergepatch
