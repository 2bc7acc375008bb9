/*
 * Runs RemoveWebhookMutation on a Pod whose dry-run answer mixes the manager's change with
 * injected ones, then on two inputs it must refuse. A table tries IsCompositeKeyField on bare
 * paths, without a schema. Both parts turn on ports keyed by two fields, whose protocol must
 * outlive the trimming although the manager doesn't own it.
 */
#include "engine/pkg/diff/webhook_mutation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/scheme/scheme.h"

namespace vuvedu::engine::diff {
namespace {

using nlohmann::json;

std::shared_ptr<const kube::GVKParser> WebhookParser() {
  static auto parser =
      *kube::NewGVKParser(std::make_shared<const json>(json::parse(scheme::OpenAPIDocument())));
  return parser;
}

TEST(RemoveWebhookMutation, KeepsOnlyTheManagersChanges) {
  // The dry run's answer: the manager changed the image; a webhook injected a sidecar and an
  // annotation; the port's protocol belongs to another manager.
  json predicted = json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p",
    "annotations":{"injected":"yes"},"managedFields":[
     {"manager":"vuvedu","operation":"Apply","apiVersion":"v1","fieldsType":"FieldsV1",
      "fieldsV1":{"f:spec":{"f:containers":{"k:{\"name\":\"app\"}":{".":{},"f:name":{},
      "f:image":{},"f:ports":{"k:{\"containerPort\":80,\"protocol\":\"TCP\"}":{".":{},
      "f:containerPort":{}}}}}}}},
     {"manager":"webhook","operation":"Update","apiVersion":"v1","fieldsType":"FieldsV1",
      "fieldsV1":{"f:metadata":{"f:annotations":{".":{},"f:injected":{}}}}}]},
    "spec":{"containers":[{"name":"app","image":"app:2","ports":[{"containerPort":80,
    "protocol":"TCP"}]},{"name":"proxy","image":"proxy"}]}})");
  json live = json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},
    "spec":{"containers":[{"name":"app","image":"app:1","ports":[{"containerPort":80,
    "protocol":"TCP"}]}]}})");
  auto out = RemoveWebhookMutation(predicted, live, WebhookParser().get(), "vuvedu");
  ASSERT_TRUE(out) << out.error().message();
  // The `proxy` container is in no managed-fields entry at all; it goes because vuvedu doesn't own
  // it, not because a webhook does. The image comes from the answer, app:2 over app:1.
  EXPECT_EQ((*out)["spec"], json::parse(R"({"containers":[{"name":"app","image":"app:2",
    "ports":[{"containerPort":80,"protocol":"TCP"}]}]})"));
  EXPECT_FALSE((*out)["metadata"].contains("annotations"));

  // Copied from the answer that worked, so the absent managed fields are the sole cause of the
  // error.
  json bare = predicted;
  bare["metadata"].erase("managedFields");
  auto no_fields = RemoveWebhookMutation(bare, live, WebhookParser().get(), "vuvedu");
  ASSERT_FALSE(no_fields);
  EXPECT_EQ(no_fields.error().message(),
            "predictedLive for resource Pod/p must have the managedFields");
  // `predicted` still has its managed fields, yet no entry names `someone`: the call fails rather
  // than returning live unchanged.
  auto other = RemoveWebhookMutation(predicted, live, WebhookParser().get(), "someone");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "no managed fields found for manager: someone");
}

TEST(IsCompositeKeyField, Cases) {
  struct Case {
    smd::fieldpath::Path path;
    bool want;
  } cases[] = {
      {{}, false},
      {{"f:spec", "f:ports", R"(k:{"port":80,"protocol":"TCP"})", "f:protocol"}, true},
      {{"f:spec", "f:ports", R"(k:{"port":80,"protocol":"TCP"})", "f:name"}, false},
      {{"f:spec", "f:containers", R"(k:{"name":"a"})", "f:name"}, false},
      {{"f:spec", "f:ports", R"(k:{"port":80,"protocol":"TCP"})"}, false},
      {{"f:a", R"(k:{"port":80,"protocol":"TCP"})", "f:b", "f:protocol"}, true},
  };
  // The last row shows that any earlier key counts, not just the nearest element: `f:b` stands
  // between the key and `f:protocol`. The row ending in the key itself is false, as its last
  // element is no field.
  for (const Case& c : cases) {
    SCOPED_TRACE(smd::fieldpath::PathString(c.path));
    EXPECT_EQ(IsCompositeKeyField(c.path), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::engine::diff
