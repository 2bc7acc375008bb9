/*
 * Checks the normaliser through its public functions: the table of type names, the built-in
 * handling of Rollouts, and fields configured by overrides. Objects are changed in place, so the
 * tests that normalise read the result from the same JSON value.
 */
#include "util/vorn/normalizers/known_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vuvedu::vorn::normalizers {
namespace {

using nlohmann::json;

// Holds the quantity notations the tests need, a milli value, a binary suffix and a bare number,
// next to a field that a PodSpec does not declare.
json Rollout() {
  return json::parse(R"({"apiVersion":"dovivudu.re/v1alpha1","kind":"Rollout",
    "metadata":{"name":"r"},
    "spec":{"template":{"spec":{"unknownField":1,"containers":[{"name":"c","image":"i",
      "resources":{"limits":{"cpu":"1000m","memory":"1024Mi"},"requests":{"cpu":0.5}}}]}}}})");
}

TEST(KnownTypesTest, TableHasTheCoreTypes) {
  auto names = KnownTypeNames();
  for (const char* want : {"core/v1/PodSpec", "core/v1/Container", "core/v1/ResourceRequirements",
                           "core/Quantity", "meta/v1/Duration"}) {
    EXPECT_TRUE(std::find(names.begin(), names.end(), want) != names.end()) << want;
  }
  // Every structure type of the core v1 group, plus the quantity and the duration.
  EXPECT_EQ(names.size(), 208u);
  for (const char* want : {"core/v1/CSIVolumeSource", "core/v1/EphemeralVolumeSource",
                           "core/v1/GRPCAction", "core/v1/SleepAction",
                           "core/v1/ContainerResizePolicy", "core/v1/PodOS",
                           "core/v1/PodSchedulingGate", "core/v1/PodResourceClaim"}) {
    EXPECT_TRUE(std::find(names.begin(), names.end(), want) != names.end()) << want;
  }
}

TEST(KnownTypesTest, RolloutDefaultRemarshalsThePodSpec) {
  auto n = NewKnownTypesNormalizer({});
  ASSERT_TRUE(n);
  json obj = Rollout();
  ASSERT_TRUE((*n)->Normalize(obj));
  const json& spec = obj["spec"]["template"]["spec"];
  EXPECT_FALSE(spec.contains("unknownField"));
  // 1000m is 1000 thousandths and becomes 1, 1024Mi becomes 1Gi, and the bare number 0.5 becomes
  // the string 500m.
  const json& res = spec["containers"][0]["resources"];
  EXPECT_EQ(res["limits"]["cpu"], "1");
  EXPECT_EQ(res["limits"]["memory"], "1Gi");
  EXPECT_EQ(res["requests"]["cpu"], "500m");
}

TEST(KnownTypesTest, ConfiguredFields) {
  std::map<std::string, v1alpha1::ResourceOverride> overrides;
  // Replaces the Rollout default: only the containers' list is normalised now.
  overrides["dovivudu.re/Rollout"].known_type_fields = {
      {"spec.template.spec.containers", "core/v1/Container"}, {"spec.x", "core/v1/NoSuchType"}};
  // spec.missing.path leads nowhere in the Job below; normalising it must still succeed.
  overrides["example.com/Job"].known_type_fields = {{"spec.timeout", "meta/v1/Duration"},
                                                    {"spec.cpu", "core/Quantity"},
                                                    {"spec.missing.path", "core/Quantity"}};
  auto n = NewKnownTypesNormalizer(overrides);
  // The unsupported core/v1/NoSuchType entry must not fail the construction.
  ASSERT_TRUE(n);

  json rollout = Rollout();
  // A list element that is not an object is left as it is, and the element beside it is still
  // normalised.
  rollout["spec"]["template"]["spec"]["containers"].push_back("not an object");
  ASSERT_TRUE((*n)->Normalize(rollout));
  const json& spec = rollout["spec"]["template"]["spec"];
  EXPECT_TRUE(spec.contains("unknownField"));  // the default no longer applies
  EXPECT_EQ(spec["containers"][0]["resources"]["limits"]["cpu"], "1");
  EXPECT_EQ(spec["containers"][1], "not an object");

  json job = json::parse(R"({"apiVersion":"example.com/v1","kind":"Job",
    "spec":{"timeout":"60s","cpu":"2000m"}})");
  ASSERT_TRUE((*n)->Normalize(job));
  EXPECT_EQ(job["spec"]["timeout"], "1m0s");
  EXPECT_EQ(job["spec"]["cpu"], "2");

  // Unlike an unknown type name or an absent path, text that does not parse as a quantity makes
  // Normalize fail.
  json bad = json::parse(R"({"apiVersion":"example.com/v1","kind":"Job","spec":{"cpu":"lots"}})");
  EXPECT_FALSE((*n)->Normalize(bad));
}

}  // namespace
}  // namespace vuvedu::vorn::normalizers
