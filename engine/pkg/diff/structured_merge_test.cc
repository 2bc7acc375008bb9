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

// Answers with a fixed text, as a cluster's server-side dry run would.
class FakeDryRunner : public ServerSideDryRunner {
 public:
  explicit FakeDryRunner(json answer) : answer_(std::move(answer)) {}
  errors::Result<std::string> Run(const context::Context&, const json& object,
                                  const std::string& manager) const override {
    sent = object;
    sent_manager = manager;
    return answer_.dump();
  }
  mutable json sent;
  mutable std::string sent_manager;

 private:
  json answer_;
};

TEST(ServerSideDiff, WebhookMutationsAndSecrets) {
  // The dry run answers with live plus the new image (the manager's) and an annotation a
  // webhook added.
  json answer = Live();
  answer["metadata"]["resourceVersion"] = "7";
  answer["metadata"]["annotations"]["webhook"] = "added";
  answer["metadata"]["managedFields"].push_back(json::parse(
      R"({"manager":"webhook","operation":"Update","apiVersion":"apps/v1","fieldsType":
      "FieldsV1","fieldsV1":{"f:metadata":{"f:annotations":{"f:webhook":{}}}}})"));
  answer["spec"]["template"]["spec"]["containers"][0]["image"] = "nginx:2";
  auto runner = std::make_shared<FakeDryRunner>(answer);
  json config = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":
    "web","namespace":"default","labels":{"team":"a"}},"spec":{"template":{"spec":{"containers":
    [{"name":"web","image":"nginx:2","ports":[{"containerPort":80}]}]}}}})");
  std::vector<Option> options = {WithServerSideDryRunner(runner), WithManager("vuvedu"),
                                 WithGVKParser(Parser())};
  auto trimmed = ServerSideDiff(config, Live(), options);
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  EXPECT_TRUE(trimmed->modified);
  EXPECT_EQ(runner->sent_manager, "vuvedu");
  json predicted = json::parse(trimmed->predicted_live);
  EXPECT_EQ(predicted["spec"]["template"]["spec"]["containers"][0]["image"], "nginx:2");
  EXPECT_FALSE(predicted["metadata"]["annotations"].contains("webhook"));
  for (const std::string& side : {trimmed->predicted_live, trimmed->normalized_live}) {
    EXPECT_EQ(side.find("managedFields"), std::string::npos);
    EXPECT_EQ(side.find("resourceVersion"), std::string::npos);
    EXPECT_EQ(side.find("last-applied-configuration"), std::string::npos);
  }

  options.push_back(WithIgnoreMutationWebhook(false));
  auto whole = ServerSideDiff(config, Live(), options);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(json::parse(whole->predicted_live)["metadata"]["annotations"]["webhook"], "added");

  // Secrets: data masked on both sides.
  json secret = json::parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s",
    "managedFields":[{"manager":"vuvedu","operation":"Apply","apiVersion":"v1","fieldsType":
    "FieldsV1","fieldsV1":{"f:data":{".":{},"f:a":{}}}}]},"data":{"a":"eQ=="}})");
  json secret_live = secret;
  secret_live["data"]["a"] = "eA==";
  auto masked = ServerSideDiff(secret, secret_live,
                               {WithServerSideDryRunner(std::make_shared<FakeDryRunner>(secret)),
                                WithManager("vuvedu"), WithGVKParser(Parser())});
  ASSERT_TRUE(masked) << masked.error().message();
  EXPECT_TRUE(masked->modified) << masked->predicted_live << "\n" << masked->normalized_live;
  EXPECT_EQ(json::parse(masked->predicted_live)["data"]["a"], "++++++++");
  EXPECT_EQ(json::parse(masked->normalized_live)["data"]["a"], "++++++++++++");

  auto no_runner = ServerSideDiff(config, Live(), {});
  ASSERT_FALSE(no_runner);
  EXPECT_EQ(no_runner.error().message(), "serverSideDiff error: serverSideDryRunner is null");
}

}  // namespace
}  // namespace vuvedu::engine::diff
