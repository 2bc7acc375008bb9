/*
 * Checks which source GetRevision takes its number from, and what it gives for text that is not a
 * number, numbers beyond 64 bits, and absent objects.
 */
#include "util/resource/resource.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace vuvedu::resource {
namespace {

using nlohmann::json;

// The top-level "revision" of 9 is a decoy: a case that wants 3, 7 or 0 would show 9 if the
// annotation were passed over.
json WithAnnotation(const std::string& key, const std::string& value) {
  return {{"metadata", {{"annotations", {{key, value}}}}}, {"revision", 9}};
}

TEST(GetRevision, AnnotationsThenTopLevelField) {
  constexpr char kDeploy[] = "deployment.kubernetes.io/revision";
  struct Case {
    json object;
    int64_t want;
  } cases[] = {
      {WithAnnotation(kDeploy, "3"), 3},
      {WithAnnotation(kDeploy, "abc"), 0},  // not a number: 0, the field is not looked at
      {WithAnnotation("rollout.dovivudu.re/revision", "7"), 7},
      {WithAnnotation(kDeploy, "99999999999999999999"), std::numeric_limits<int64_t>::max()},
      {WithAnnotation(kDeploy, "-99999999999999999999"), std::numeric_limits<int64_t>::min()},
      {json{{"revision", 5}}, 5},
      {json{{"revision", "5"}}, 0},
      {json::object(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object.dump());
    EXPECT_EQ(GetRevision(&c.object), c.want);
  }
  EXPECT_EQ(GetRevision(nullptr), 0);
}

}  // namespace
}  // namespace vuvedu::resource
