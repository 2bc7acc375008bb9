/*
 * Pins the JSON and protobuf encodings of ObjectMeta, OwnerReference and Condition to exact text
 * and bytes, so that a changed key, number, field order or omission rule fails here. It also sends
 * one filled ObjectMeta through protobuf and back.
 */
#include "pkg/apis/meta/v1/object_meta.h"

#include <gtest/gtest.h>

#include "pkg/apis/meta/v1/types.h"

namespace vuvedu::metav1 {
namespace {

TEST(ObjectMeta, JSONFollowsKubernetes) {
  EXPECT_EQ(codec::ToJSON(ObjectMeta{}), R"({"creationTimestamp":null})");
  ObjectMeta m;
  m.name = "app";
  m.namespace_ = "ns";
  m.creation_timestamp = Time(std::chrono::seconds(1714559400));
  m.labels = {{"a", "1"}};
  m.owner_references = {{"v1", "Pod", "p", "u1", true, std::nullopt}};
  m.managed_fields = {{"kubectl", "Apply", "v1", std::nullopt, "FieldsV1", R"({"f:a":{}})", ""}};
  EXPECT_EQ(codec::ToJSON(m),
            R"({"name":"app","namespace":"ns","creationTimestamp":"2024-05-01T10:30:00Z",)"
            R"("labels":{"a":"1"},"ownerReferences":[{"apiVersion":"v1","kind":"Pod","name":"p",)"
            R"("uid":"u1","controller":true}],"managedFields":[{"manager":"kubectl",)"
            R"("operation":"Apply","apiVersion":"v1","fieldsType":"FieldsV1","fieldsV1":{"f:a":{}}}]})");
  auto back = codec::FromProto<ObjectMeta>(codec::ToProto(m));
  // Stops the test on a decode error, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(ObjectMeta, ProtobufNumbersAreKubernetes) {
  ObjectMeta m;
  m.finalizers = {"f"};
  m.deletion_grace_period_seconds = 0;
  // deletionGracePeriodSeconds 10 (varint, present although zero), finalizers 14.
  EXPECT_EQ(codec::ToProto(m), std::string("\x50\x00\x72\x01" "f", 5));
  OwnerReference o{"v1", "Pod", "", "", std::nullopt, false};
  // A tag is the field number times 8 plus the wire type: 0x38 is field 7 as a varint, written for
  // a set false, while empty strings and nullopt vanish. The length 11 is given because the
  // literal ends in a zero byte.
  EXPECT_EQ(codec::ToProto(o), std::string("\x0a\x03Pod\x2a\x02v1\x38\x00", 11));
  Condition c{"Ready", "True", 0, {}, "", ""};
  EXPECT_EQ(codec::ToJSON(c),
            R"({"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""})");
}

}  // namespace
}  // namespace vuvedu::metav1
