#include "platform/smd/merge/update.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/smd/schema/schema.h"

namespace vuvedu::smd::merge {
namespace {

using nlohmann::json;

// A small deployment-like schema in the type-description format: containers keyed by name,
// ports by containerPort and protocol (protocol defaults to TCP), an atomic selector map, an
// atomic args list, labels as a map of separately owned entries and finalizers as a set.
constexpr char kSchema[] = R"(
types:
- name: object
  map:
    fields:
    - {name: apiVersion, type: {scalar: string}}
    - {name: kind, type: {scalar: string}}
    - {name: metadata, type: {namedType: meta}}
    - {name: spec, type: {namedType: spec}}
- name: meta
  map:
    fields:
    - {name: name, type: {scalar: string}}
    - {name: labels, type: {map: {elementType: {scalar: string}}}}
    - name: finalizers
      type: {list: {elementType: {scalar: string}, elementRelationship: associative}}
- name: spec
  map:
    fields:
    - {name: replicas, type: {scalar: numeric}}
    - name: selector
      type: {map: {elementType: {scalar: string}, elementRelationship: atomic}}
    - name: containers
      type:
        list:
          elementType: {namedType: container}
          elementRelationship: associative
          keys: [name]
- name: container
  map:
    fields:
    - {name: name, type: {scalar: string}}
    - {name: image, type: {scalar: string}}
    - name: args
      type: {list: {elementType: {scalar: string}, elementRelationship: atomic}}
    - name: ports
      type:
        list:
          elementType: {namedType: port}
          elementRelationship: associative
          keys: [containerPort, protocol]
- name: port
  map:
    fields:
    - {name: containerPort, type: {scalar: numeric}}
    - {name: protocol, type: {scalar: string}, default: TCP}
    - {name: name, type: {scalar: string}}
)";

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = schema::Parse(kSchema);
    ASSERT_TRUE(s) << s.error().message();
    type_ = {*s, (*s)->Find("object")};
  }
  typed::TypedValue Typed(const std::string& text) {
    auto v = type_.FromUnstructured(json::parse(text));
    EXPECT_TRUE(v) << v.error().message();
    return *v;
  }
  // Applies `config` as `manager` over `live` and returns the object (live when unchanged).
  json Apply(json& live, fieldpath::ManagedFields& managers, const std::string& config,
             const std::string& manager, bool force = false, std::string* error = nullptr) {
    auto out = updater_.Apply(Typed(live.dump()), Typed(config), "v1", managers, manager, force);
    if (!out) {
      if (error) *error = out.error().message();
      else ADD_FAILURE() << out.error().message();
      return live;
    }
    managers = out->managers;
    if (out->object) live = out->object->value();
    return live;
  }
  typed::ParseableType type_;
  Updater updater_;
};

TEST_F(UpdaterTest, FieldSetsRoundTripThroughFieldsV1) {
  auto v = Typed(R"({"metadata":{"name":"a","labels":{"app":"x"},"finalizers":["f1"]},
    "spec":{"replicas":2,"selector":{"app":"x"},"containers":[{"name":"c","image":"i",
    "args":["a"],"ports":[{"containerPort":80},{"containerPort":80,"protocol":"UDP"}]}]}})");
  fieldpath::Set set = v.ToFieldSet();
  std::string doc = set.ToFieldsV1();
  EXPECT_EQ(doc,
            R"({"f:metadata":{"f:finalizers":{"v:\"f1\"":{}},"f:labels":{".":{},"f:app":{}},)"
            R"("f:name":{}},"f:spec":{"f:containers":{"k:{\"name\":\"c\"}":{".":{},"f:args":{},)"
            R"("f:image":{},"f:name":{},"f:ports":{"k:{\"containerPort\":80,\"protocol\":\"TCP\"}":)"
            R"({".":{},"f:containerPort":{}},"k:{\"containerPort\":80,\"protocol\":\"UDP\"}":)"
            R"({".":{},"f:containerPort":{},"f:protocol":{}}}}},"f:replicas":{},"f:selector":{}}})");
  auto back = fieldpath::Set::FromFieldsV1(doc);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, set);
  EXPECT_EQ(back->ToFieldsV1(), doc);
  EXPECT_EQ(set.Size(), 15u);

  for (const char* bad : {"[]", R"({"x:1":{}})", R"({"k:notjson":{}})", R"({"f:a":1})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(fieldpath::Set::FromFieldsV1(bad));
  }
}

TEST_F(UpdaterTest, ValidationNamesEachProblem) {
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {R"({"spec":{"bogus":1}})", ".spec.bogus: field not declared in schema"},
      {R"({"spec":{"replicas":"two"}})", ".spec.replicas: expected number, got string"},
      {R"({"spec":{"containers":[{"image":"x"}]}})",
       R"(.spec.containers[0]: an item of a keyed list omits its key field "name")"},
      {R"({"spec":{"containers":[{"name":"a"},{"name":"a"}]}})",
       R"(.spec.containers[name="a"]: duplicate entries for key)"},
      {R"({"metadata":{"labels":[]}})", ".metadata.labels: expected map, got list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto v = type_.FromUnstructured(json::parse(c.value));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
  }
  EXPECT_TRUE(type_.FromUnstructured(json::parse(R"({"spec":{"replicas":null}})")));
}

TEST_F(UpdaterTest, CompareMergeAndRemove) {
  auto live = Typed(R"({"metadata":{"labels":{"a":"1","b":"2"}},"spec":{"replicas":1,
    "containers":[{"name":"x","image":"1"},{"name":"y","image":"1"}]}})");
  auto config = Typed(R"({"metadata":{"labels":{"a":"1","c":"3"}},"spec":{"replicas":2,
    "containers":[{"name":"z","image":"1"},{"name":"x","image":"2"}]}})");
  typed::Comparison cmp = live.Compare(config);
  EXPECT_EQ(cmp.removed.String(),
            ".metadata.labels.b\n.spec.containers[name=\"y\"]\n.spec.containers[name=\"y\"].image\n"
            ".spec.containers[name=\"y\"].name\n");
  EXPECT_EQ(cmp.modified.String(), ".spec.containers[name=\"x\"].image\n.spec.replicas\n");
  EXPECT_EQ(cmp.added.String(),
            ".metadata.labels.c\n.spec.containers[name=\"z\"]\n.spec.containers[name=\"z\"].image\n"
            ".spec.containers[name=\"z\"].name\n");

  // The applied order wins; an item only live has stays after the item it followed.
  EXPECT_EQ(live.Merge(config).value(), json::parse(R"({"metadata":{"labels":{"a":"1","b":"2",
    "c":"3"}},"spec":{"replicas":2,"containers":[{"name":"z","image":"1"},{"name":"x","image":"2"},
    {"name":"y","image":"1"}]}})"));

  EXPECT_EQ(live.RemoveItems(cmp.removed).value(), json::parse(R"({"metadata":{"labels":{"a":"1"}},
    "spec":{"replicas":1,"containers":[{"name":"x","image":"1"}]}})"));
  EXPECT_TRUE(live.Compare(live).IsSame());
}

TEST_F(UpdaterTest, ApplyKeyedListsAndOwnershipAcrossManagers) {
  json live = json::object();
  fieldpath::ManagedFields managers;
  Apply(live, managers, R"({"spec":{"replicas":1,"containers":[{"name":"web","image":"v1",
    "ports":[{"containerPort":80}]}]}})", "alice");
  // Bob adds a sidecar and a UDP port on alice's container; nothing conflicts.
  Apply(live, managers, R"({"spec":{"containers":[{"name":"web","ports":[{"containerPort":80,
    "protocol":"UDP"}]},{"name":"sidecar","image":"s1"}]}})", "bob");
  EXPECT_EQ(live, json::parse(R"({"spec":{"replicas":1,"containers":[{"name":"web","image":"v1",
    "ports":[{"containerPort":80},{"containerPort":80,"protocol":"UDP"}]},
    {"name":"sidecar","image":"s1"}]}})"));
  // Both now share the web item and its name.
  EXPECT_TRUE(managers["bob"].set.Has({"f:spec", "f:containers", R"(k:{"name":"web"})", "f:name"}));
  EXPECT_TRUE(managers["alice"].set.Has({"f:spec", "f:containers", R"(k:{"name":"web"})", "f:name"}));

  // Alice stops applying her port: it goes; bob's UDP port stays.
  Apply(live, managers, R"({"spec":{"replicas":1,"containers":[{"name":"web","image":"v1"}]}})",
        "alice");
  EXPECT_EQ(live["spec"]["containers"][0]["ports"],
            json::parse(R"([{"containerPort":80,"protocol":"UDP"}])"));

  // Bob stops applying the web container: the item stays (alice owns it), his port goes.
  Apply(live, managers, R"({"spec":{"containers":[{"name":"sidecar","image":"s1"}]}})", "bob");
  EXPECT_EQ(live["spec"]["containers"],
            json::parse(R"([{"name":"web","image":"v1"},{"name":"sidecar","image":"s1"}])"));

  // Applying what is already there changes nothing.
  auto same = updater_.Apply(Typed(live.dump()), Typed(R"({"spec":{"containers":[{"name":
    "sidecar","image":"s1"}]}})"), "v1", managers, "bob", false);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->object);
}

TEST_F(UpdaterTest, ConflictsAndForce) {
  json live = json::object();
  fieldpath::ManagedFields managers;
  Apply(live, managers, R"({"spec":{"replicas":1,"selector":{"app":"a"},"containers":[{"name":
    "web","image":"v1","args":["x"]}]}})", "alice");

  // Same values: shared, no conflict.
  Apply(live, managers, R"({"spec":{"replicas":1}})", "bob");
  EXPECT_TRUE(managers["alice"].set.Has({"f:spec", "f:replicas"}));
  EXPECT_TRUE(managers["bob"].set.Has({"f:spec", "f:replicas"}));

  std::string error;
  Apply(live, managers, R"({"spec":{"replicas":3,"selector":{"app":"b"},"containers":[{"name":
    "web","args":["y"]}]}})", "bob", false, &error);
  EXPECT_EQ(error,
            "Apply failed with 3 conflicts: conflicts with \"alice\":\n"
            "- .spec.containers[name=\"web\"].args\n- .spec.replicas\n- .spec.selector");
  EXPECT_EQ(live["spec"]["replicas"], 1);

  Apply(live, managers, R"({"spec":{"replicas":3,"selector":{"app":"b"},"containers":[{"name":
    "web","args":["y"]}]}})", "bob", /*force=*/true);
  EXPECT_EQ(live["spec"]["replicas"], 3);
  EXPECT_EQ(live["spec"]["selector"], json::parse(R"({"app":"b"})"));  // atomic: replaced whole
  EXPECT_FALSE(managers["alice"].set.Has({"f:spec", "f:replicas"}));
  EXPECT_TRUE(managers["alice"].set.Has({"f:spec", "f:containers", R"(k:{"name":"web"})", "f:image"}));

  // Alice no longer owns replicas, so dropping it from her config leaves bob's value.
  Apply(live, managers, R"({"spec":{"containers":[{"name":"web","image":"v1"}]}})", "alice");
  EXPECT_EQ(live["spec"]["replicas"], 3);
}

TEST_F(UpdaterTest, UpdateTakesChangedFieldsAndDropsRemovedOnes) {
  json live = json::object();
  fieldpath::ManagedFields managers;
  Apply(live, managers, R"({"metadata":{"labels":{"a":"1","b":"2"}},"spec":{"replicas":1}})",
        "alice");
  auto out = updater_.Update(Typed(live.dump()), Typed(R"({"metadata":{"labels":{"a":"1"}},
    "spec":{"replicas":5}})"), "v1", managers, "hpa");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->managers["hpa"].set.String(), ".spec.replicas\n");
  EXPECT_FALSE(out->managers["hpa"].applied);
  EXPECT_EQ(out->managers["alice"].set.String(), ".metadata.labels\n.metadata.labels.a\n");
  // Now alice's apply of replicas conflicts with the updater that took it.
  auto again = updater_.Apply(Typed(out->object->value().dump()),
                              Typed(R"({"spec":{"replicas":1}})"), "v1", out->managers, "alice",
                              false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsConflict(again.error()));
}

}  // namespace
}  // namespace vuvedu::smd::merge
