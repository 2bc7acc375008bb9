#include "engine/pkg/diff/structured_merge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/scheme/scheme.h"

namespace vuvedu::engine::diff {
namespace {

using nlohmann::json;

std::shared_ptr<const kube::GVKParser> Parser() {
  static auto parser =
      *kube::NewGVKParser(std::make_shared<const json>(json::parse(scheme::OpenAPIDocument())));
  return parser;
}

// A live Deployment: "vuvedu" applied the image, the team label and the port; "hpa" set the
// replicas; the last-applied annotation is there as kubectl leaves it.
json Live() {
  return json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web",
    "namespace":"default","labels":{"team":"a"},
    "annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}"},
    "managedFields":[
     {"manager":"vuvedu","operation":"Apply","apiVersion":"apps/v1","fieldsType":"FieldsV1",
      "fieldsV1":{"f:metadata":{"f:labels":{"f:team":{}}},"f:spec":{"f:template":{"f:spec":
      {"f:containers":{"k:{\"name\":\"web\"}":{".":{},"f:name":{},"f:image":{},"f:ports":
      {"k:{\"containerPort\":80,\"protocol\":\"TCP\"}":{".":{},"f:containerPort":{}}}}}}}}}},
     {"manager":"hpa","operation":"Update","apiVersion":"apps/v1","fieldsType":"FieldsV1",
      "fieldsV1":{"f:spec":{"f:replicas":{}}}}]},
    "spec":{"replicas":4,"template":{"spec":{"containers":[{"name":"web","image":"nginx:1",
    "ports":[{"containerPort":80,"protocol":"TCP"}]}]}}}})");
}

TEST(StructuredMergeDiff, AbsentSides) {
  auto created = StructuredMergeDiff(Live(), std::nullopt, Parser().get(), "vuvedu");
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->modified);
  EXPECT_EQ(created->normalized_live, "null");
  auto deleted = StructuredMergeDiff(std::nullopt, Live(), Parser().get(), "vuvedu");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->modified);
  EXPECT_EQ(deleted->predicted_live, "null");
}

TEST(StructuredMergeDiff, PredictsTheServerSideApply) {
  // Nothing changes: both sides are live as it is, annotation included.
  json same = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":
    "web","namespace":"default","labels":{"team":"a"}},"spec":{"template":{"spec":{"containers":
    [{"name":"web","image":"nginx:1","ports":[{"containerPort":80}]}]}}}})");
  auto unchanged = StructuredMergeDiff(same, Live(), Parser().get(), "vuvedu");
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_FALSE(unchanged->modified);
  EXPECT_EQ(unchanged->predicted_live, unchanged->normalized_live);
  EXPECT_NE(unchanged->normalized_live.find("last-applied-configuration"), std::string::npos);

  // The config drops the team label (applied before: removed), leaves replicas to the
  // autoscaler (kept) and changes the image.
  json config = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":
    "web","namespace":"default"},"spec":{"template":{"spec":{"containers":[{"name":"web",
    "image":"nginx:2","ports":[{"containerPort":80}]}]}}}})");
  auto result = StructuredMergeDiff(config, Live(), Parser().get(), "vuvedu");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->modified);
  json predicted = json::parse(result->predicted_live);
  EXPECT_FALSE(predicted["metadata"].contains("labels"));
  EXPECT_EQ(predicted["spec"]["replicas"], 4);
  EXPECT_EQ(predicted["spec"]["template"]["spec"]["containers"][0]["image"], "nginx:2");
  EXPECT_FALSE(predicted["metadata"]["annotations"].contains(
      "kubectl.kubernetes.io/last-applied-configuration"));

  json bad = config;
  bad["spec"]["bogus"] = 1;
  auto failed = StructuredMergeDiff(bad, Live(), Parser().get(), "vuvedu");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "error building typed value from config resource: .spec.bogus: field not declared in "
            "schema");
}

}  // namespace
}  // namespace vuvedu::engine::diff
