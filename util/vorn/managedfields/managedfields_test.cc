/*
 * Exercises Normalize on one Deployment whose live and config forms differ in two spec fields,
 * each owned by a different manager. The fixtures are rebuilt by functions, so a test can alter
 * its own copy and still compare against a fresh one. The cases cover a successful removal, the
 * inputs that leave nothing to remove, and a field set that cannot be read.
 */
#include "util/vorn/managedfields/managedfields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/gvk_parser.h"
#include "engine/pkg/utils/kube/scheme/scheme.h"

namespace vuvedu::vorn::managedfields {
namespace {

using nlohmann::json;

// hpa owns replicas and paused, vuvedu owns minReadySeconds. Tests that trust hpa rely on its
// entry being first and on paused matching Config().
json Live() {
  return json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"web","namespace":"shop","managedFields":[
      {"manager":"hpa","operation":"Update","apiVersion":"apps/v1","fieldsType":"FieldsV1",
       "fieldsV1":{"f:spec":{"f:replicas":{},"f:paused":{}}}},
      {"manager":"vuvedu","operation":"Apply","apiVersion":"apps/v1","fieldsType":"FieldsV1",
       "fieldsV1":{"f:spec":{"f:minReadySeconds":{}}}}]},
    "spec":{"replicas":5,"paused":false,"minReadySeconds":10}})");
}

// Differs from Live() in replicas (2 against 5) and minReadySeconds (3 against 10), and carries no
// managedFields, since ownership is read from the live side alone.
json Config() {
  return json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"web","namespace":"shop"},
    "spec":{"replicas":2,"paused":false,"minReadySeconds":3}})");
}

TEST(ManagedFieldsTest, TrustedManagersDropTheirChangedFields) {
  auto deployment = engine::scheme::StaticParser()->Type({"apps", "v1", "Deployment"});
  // The default-constructed type is invalid, so the second pass goes through the deduced type and
  // must give the same result as the schema.
  for (const auto& type : {deployment, smd::typed::ParseableType{}}) {
    SCOPED_TRACE(type.IsValid() ? "typed" : "deduced");
    json live = Live();
    json config = Config();
    auto got = Normalize(&live, &config, {"hpa"}, type);
    ASSERT_TRUE(got) << got.error().message();
    auto& [new_live, new_config] = *got;
    ASSERT_TRUE(new_live && new_config);
    // replicas differ and hpa owns them: gone from both; paused is equal: stays.
    EXPECT_FALSE((*new_live)["spec"].contains("replicas"));
    EXPECT_FALSE((*new_config)["spec"].contains("replicas"));
    EXPECT_EQ((*new_live)["spec"]["paused"], false);
    EXPECT_EQ((*new_config)["spec"]["paused"], false);
    // minReadySeconds differs but its owner is not trusted.
    EXPECT_EQ((*new_live)["spec"]["minReadySeconds"], 10);
    EXPECT_EQ((*new_config)["spec"]["minReadySeconds"], 3);
    EXPECT_EQ(live, Live());  // inputs untouched
  }
}

TEST(ManagedFieldsTest, NothingToDo) {
  json live = Live();
  json config = Config();
  auto none = Normalize(&live, &config, {}, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->first || none->second);
  auto no_live = Normalize(nullptr, &config, {"hpa"}, {});
  ASSERT_TRUE(no_live);
  EXPECT_FALSE(no_live->first || no_live->second);
  // No entry matches this manager, so nothing is cut and full copies come back, unlike the two
  // empty optionals of the cases above.
  auto untrusted = Normalize(&live, &config, {"someone-else"}, {});
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->first, Live());
  EXPECT_EQ(untrusted->second, Config());
  // A config the schema rejects: copies come back unchanged.
  json odd = Config();
  odd["spec"]["noSuchField"] = 1;
  auto deployment = engine::scheme::StaticParser()->Type({"apps", "v1", "Deployment"});
  // hpa is trusted and replicas differs, so an unchanged replicas here shows that the typed
  // conversion failed before any removal.
  auto invalid = Normalize(&live, &odd, {"hpa"}, deployment);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->second, odd);
}

TEST(ManagedFieldsTest, UnreadableFieldSetFails) {
  json live = Live();
  // Entry 0 belongs to hpa, the trusted manager; a broken set under an untrusted one would be
  // skipped before being parsed. The key lacks a prefix such as "f:", which marks a field name in
  // FieldsV1.
  live["metadata"]["managedFields"][0]["fieldsV1"] = json::parse(R"({"bad key":{}})");
  json config = Config();
  auto got = Normalize(&live, &config, {"hpa"}, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("error normalizing manager hpa: "))
      << got.error().message();
}

}  // namespace
}  // namespace vuvedu::vorn::managedfields
