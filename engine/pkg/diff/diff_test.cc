#include "engine/pkg/diff/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/diff/last_applied.h"

namespace vuvedu::engine::diff {
namespace {

using nlohmann::json;

json Widget(json spec) {
  return {{"apiVersion", "example.com/v1"},
          {"kind", "Widget"},
          {"metadata", {{"name", "w"}}},
          {"spec", std::move(spec)}};
}

json Patched(json object, const std::string& patch) {
  object.merge_patch(json::parse(patch));
  return object;
}

// `object` carrying `last_applied` in its last-applied annotation.
json WithLastApplied(json object, const json& last_applied) {
  object["metadata"]["annotations"][std::string(kLastAppliedConfigAnnotation)] =
      last_applied.dump();
  return object;
}

TEST(DiffTest, PredictsLiveAfterApply) {
  const json live = json::parse(R"({"apiVersion": "v1", "kind": "Service",
      "metadata": {"name": "web", "namespace": "web", "uid": "u1"},
      "spec": {"clusterIP": "10.0.0.1", "paused": true,
               "ports": [{"name": "http", "port": 80, "protocol": "TCP", "targetPort": 80}]}})");
  // The config as applied: no namespace, no server-filled fields.
  const json config = json::parse(R"({"apiVersion": "v1", "kind": "Service",
      "metadata": {"name": "web", "annotations": {}},
      "spec": {"ports": [{"name": "http", "port": 80}]}})");
  const json paused = Patched(config, R"({"spec": {"paused": true}})");
  const json widget = Widget({{"size", 1}, {"color", "red"}});
  const json widget_live = Patched(widget, R"({"spec": {"extra": "x"}})");
  struct Case {
    std::string name;
    json config;
    json live;
    bool modified;
    json predicted;
  };
  std::vector<Case> cases = {
      {"fields only live has, inside lists too, are no difference", config, live, false, live},
      {"a changed scalar", Patched(config, R"({"spec": {"clusterIP": "10.0.0.2"}})"), live, true,
       Patched(live, R"({"spec": {"clusterIP": "10.0.0.2"}})")},
      {"a changed list entry replaces the list whole",
       Patched(config, R"({"spec": {"ports": [{"name": "http", "port": 81}]}})"), live, true,
       Patched(live, R"({"spec": {"ports": [{"name": "http", "port": 81}]}})")},
      {"a field dropped from the config that the last-applied object has is removed", config,
       WithLastApplied(live, paused), true,
       Patched(WithLastApplied(live, paused), R"({"spec": {"paused": null}})")},
      {"a field that the last-applied object has and the config keeps stays",
       Patched(config, R"({"spec": {"paused": true}})"), WithLastApplied(live, paused), false,
       WithLastApplied(live, paused)},
      {"custom kind: three-way against the last-applied object", Widget({{"size", 2}}),
       WithLastApplied(widget_live, widget), true,
       WithLastApplied(Widget({{"size", 2}, {"extra", "x"}}), widget)},
      {"an unreadable last-applied annotation leaves the two-way diff", Widget({{"size", 1}}),
       Patched(widget_live, R"({"metadata": {"annotations":
           {"kubectl.kubernetes.io/last-applied-configuration": "{not json"}}})"),
       false, Patched(widget_live, R"({"metadata": {"annotations":
           {"kubectl.kubernetes.io/last-applied-configuration": "{not json"}}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json config_before = c.config;
    const json live_before = c.live;
    auto result = Diff(c.config, c.live);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->modified, c.modified);
    EXPECT_EQ(json::parse(result->predicted_live), c.predicted);
    EXPECT_EQ(json::parse(result->normalized_live), c.live);
    EXPECT_EQ(c.config, config_before);
    EXPECT_EQ(c.live, live_before);
  }
}

TEST(DiffTest, AbsentSides) {
  const json object = Widget({{"size", 1}});
  struct Case {
    std::string name;
    std::optional<json> config;
    std::optional<json> live;
    std::string error;  // empty: success
    bool modified;
    std::string normalized_live;
    std::string predicted_live;
  };
  std::vector<Case> cases = {
      {"live only", std::nullopt, object, "", false, object.dump(), "null"},
      {"config only", object, std::nullopt, "", true, "null", object.dump()},
      {"neither", std::nullopt, std::nullopt, "both live and config are null objects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Diff(c.config, c.live);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->modified, c.modified);
    EXPECT_EQ(result->normalized_live, c.normalized_live);
    EXPECT_EQ(result->predicted_live, c.predicted_live);
  }
}

TEST(DiffTest, TextsAreCanonical) {
  // Keys sorted and <, >, & escaped, whatever order the objects were written in.
  json live = json::parse(R"({"spec":{"z":1,"a":"<a&b>"},"kind":"Widget"})");
  json config = json::parse(R"({"kind":"Widget","spec":{"a":"<a&b>","z":1}})");
  auto result = Diff(config, live);
  ASSERT_TRUE(result) << result.error().message();
  const std::string want = R"({"kind":"Widget","spec":{"a":"\u003ca\u0026b\u003e","z":1}})";
  EXPECT_EQ(result->normalized_live, want);
  EXPECT_EQ(result->predicted_live, want);
  EXPECT_FALSE(result->modified);
}

TEST(DiffArrayTest, PairsByPosition) {
  const json a = Widget({{"size", 1}});
  const json b = Widget({{"size", 2}});
  auto list = DiffArray({a, b}, {a, a});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->diffs.size(), 2u);
  EXPECT_FALSE(list->diffs[0].modified);
  EXPECT_TRUE(list->diffs[1].modified);
  EXPECT_TRUE(list->modified);

  auto mismatched = DiffArray({a, b}, {a, b, a});
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "left and right arrays have mismatched lengths");

  auto failing = DiffArray({a, std::nullopt, a}, {a, std::nullopt, a});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "both live and config are null objects");
}

}  // namespace
}  // namespace vuvedu::engine::diff
