/*
 * Checks the normalisation that objects go through before they are compared, the rewriting of
 * built-in kinds into canonical form, and the masking of Secret data. Objects are built from JSON
 * text, passed through Normalize, Remarshal or HideSecretData, and compared with the JSON expected
 * afterwards. Failures inside Normalize are observed through its log, so those tests point a
 * Logger at a string stream and search the text. RecordingNormalizer plays the custom normaliser,
 * showing whether it ran and what a failed run leaves behind.
 */
#include "engine/pkg/diff/normalize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/pkg/diff/last_applied.h"
#include "util/log/log.h"

namespace vuvedu::engine::diff {
namespace {

using nlohmann::json;

// Records the objects it sees and fails when asked to.
class RecordingNormalizer : public Normalizer {
 public:
  explicit RecordingNormalizer(bool fail) : fail_(fail) {}
  // The object is marked before the failure is returned, so a test can tell a change that was kept
  // from one that was rolled back.
  errors::Status Normalize(json& object) const override {
    ++calls;
    object["normalized"] = true;
    if (fail_) return errors::Fail("boom");
    return {};
  }
  // Mutable because the interface declares Normalize const, yet the call still has to be counted.
  mutable int calls = 0;

 private:
  bool fail_;
};

// A failing custom normaliser does not stop the call: the built-in removal of creationTimestamp
// holds, and the error only shows up in the log.
TEST(NormalizeTest, BuiltInStepsAndCustomNormalizer) {
  std::ostringstream out;
  log::Logger logger;
  logger.SetOutput(&out);
  logger.SetLevel(log::Level::kDebug);
  auto failing = std::make_shared<RecordingNormalizer>(true);
  json object = json::parse(R"({"apiVersion": "example.com/v1", "kind": "Widget",
    "metadata": {"name": "w", "namespace": "n", "creationTimestamp": "2024-01-01T00:00:00Z"}})");
  Normalize(&object, {WithNormalizer(failing), WithLogr(&logger)});
  EXPECT_FALSE(object["metadata"].contains("creationTimestamp"));
  EXPECT_TRUE(object["normalized"]);  // what it changed before failing stays
  // The logged name is the group, version and kind followed by namespace and name, hence "/n/w" at
  // the end.
  EXPECT_NE(out.str().find("Failed to normalize example.com/v1, Kind=Widget/n/w"),
            std::string::npos)
      << out.str();

  auto skipped = std::make_shared<RecordingNormalizer>(false);
  json role = json::parse(R"({"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "Role",
    "metadata": {"name": "r"}, "rules": []})");
  // Skipping affects the custom normaliser alone. The built-in role step still runs, which is why
  // the empty rules list turns into null below.
  Normalize(&role, {WithNormalizer(skipped), WithSkipFullNormalize(true)});
  EXPECT_EQ(skipped->calls, 0);
  EXPECT_TRUE(role["rules"].is_null());
  // A null object is accepted; the test passes if the call returns.
  Normalize(nullptr);
}

// Rules of an aggregated ClusterRole become null only when the option asks for it. Otherwise they
// stay as given, and a role without a rules key does not gain one.
TEST(NormalizeTest, Roles) {
  const json aggregated = json::parse(R"({"apiVersion": "rbac.authorization.k8s.io/v1",
    "kind": "ClusterRole", "metadata": {"name": "r"},
    "aggregationRule": {"clusterRoleSelectors": []}, "rules": [{"verbs": ["get"]}]})");
  json ignored = aggregated;
  Normalize(&ignored, {IgnoreAggregatedRoles(true)});
  EXPECT_TRUE(ignored["rules"].is_null());
  json kept = aggregated;
  Normalize(&kept);
  EXPECT_EQ(kept["rules"], aggregated["rules"]);

  std::ostringstream out;
  log::Logger logger;
  logger.SetOutput(&out);
  json malformed = aggregated;
  // Text in place of an object makes the aggregation rule unreadable, so the rules must survive
  // even with the option on, and a message names the resource.
  malformed["aggregationRule"] = "text";
  Normalize(&malformed, {IgnoreAggregatedRoles(true), WithLogr(&logger)});
  EXPECT_EQ(malformed["rules"], aggregated["rules"]);
  EXPECT_NE(out.str().find("Malformed aggregationRule in resource 'r', won't modify."),
            std::string::npos);

  json absent = aggregated;
  absent.erase("rules");
  absent.erase("aggregationRule");
  Normalize(&absent);
  EXPECT_FALSE(absent.contains("rules"));
}

// stringData is folded into data as base64 and wins over an existing key: "new" replaces the old
// value of "a" as "bmV3". A null entry becomes an empty string, so it compares equal to an empty
// value.
TEST(NormalizeTest, Secrets) {
  json secret = json::parse(R"({"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "s"},
    "data": {"a": "b2xk", "e": null, "f": ""}, "stringData": {"a": "new"}})");
  Normalize(&secret);
  EXPECT_FALSE(secret.contains("stringData"));
  EXPECT_EQ(secret["data"], json::parse(R"({"a": "bmV3", "e": "", "f": ""})"));
  // A value that is not a text is folded unchanged (and the typed step then gives up).
  json number = json::parse(R"({"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "s"},
    "stringData": {"n": 5}})");
  NormalizeSecret(&number);
  EXPECT_EQ(number["data"], json::parse(R"({"n": 5})"));

  std::ostringstream out;
  log::Logger logger;
  logger.SetOutput(&out);
  json invalid = json::parse(R"({"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "s"},
    "data": {"a": "not base64!"}, "stringData": {"b": "x"}})");
  // The fold of "x" into "eA==" happens before the typed conversion, so it stays although the bad
  // base64 in "a" makes that conversion fail. The failure is logged.
  Normalize(&invalid, {WithLogr(&logger)});
  EXPECT_EQ(invalid["data"], json::parse(R"({"a": "not base64!", "b": "eA=="})"));
  EXPECT_NE(out.str().find("Failed to convert from unstructured into Secret"), std::string::npos);
}

// Two Endpoints that differ only in the order of subsets, addresses and ports must normalise to
// equal objects, with missing port protocols filled in.
TEST(NormalizeTest, EndpointsOrderAndProtocol) {
  const json a = json::parse(R"({"apiVersion": "v1", "kind": "Endpoints",
    "metadata": {"name": "e"}, "subsets": [
      {"addresses": [{"ip": "10.0.0.2"}, {"ip": "10.0.0.1", "targetRef": {"uid": "b"}},
                     {"ip": "10.0.0.1", "targetRef": {"uid": "a"}}, {"ip": "10.0.0.1"}],
       "ports": [{"port": 80}, {"port": 443, "protocol": "TCP"}]},
      {"addresses": [{"ip": "10.0.1.1"}], "ports": [{"port": 53, "protocol": "UDP"}]}]})");
  json b = a;
  std::swap(b["subsets"][0], b["subsets"][1]);
  // After the swap the subset with four addresses sits at index 1; reversing the other one's
  // single address would change nothing.
  std::reverse(b["subsets"][1]["addresses"].begin(), b["subsets"][1]["addresses"].end());
  std::reverse(b["subsets"][1]["ports"].begin(), b["subsets"][1]["ports"].end());
  json na = a, nb = b;
  Normalize(&na);
  Normalize(&nb);
  EXPECT_EQ(na, nb);
  for (const json& subset : na["subsets"]) {
    for (const json& port : subset["ports"]) EXPECT_TRUE(port.contains("protocol"));
    if (subset["addresses"].size() == 4) {
      EXPECT_EQ(subset["addresses"][0], json::parse(R"({"ip": "10.0.0.1"})"));
      EXPECT_EQ(subset["addresses"][1]["targetRef"]["uid"], "a");
      EXPECT_EQ(subset["addresses"][3]["ip"], "10.0.0.2");
    }
  }
}

// Quantities are rewritten to their canonical text: 1000m is 1000/1000, so "1", and 0.5Gi is 0.5 *
// 1024 Mi, so "512Mi".
TEST(RemarshalTest, CanonicalFormsOrUnchanged) {
  Options options = ApplyOptions({});
  json pod = json::parse(R"({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p"},
    "spec": {"containers": [{"name": "c", "image": "i", "resources": {"limits":
      {"cpu": "1000m", "memory": "0.5Gi"}}, "ports": [{"containerPort": 80.0}]}]}})");
  json out = Remarshal(pod, options);
  const json& c = out["spec"]["containers"][0];
  EXPECT_EQ(c["resources"]["limits"], json::parse(R"({"cpu": "1", "memory": "512Mi"})"));
  // The type is checked because the JSON library treats 80 and 80.0 as equal.
  EXPECT_TRUE(c["ports"][0]["containerPort"].is_number_integer());
  EXPECT_EQ(out["spec"].size(), 1u);  // nothing added

  json unknown_field = pod;
  unknown_field["spec"]["bogus"] = 1;
  // One unknown field makes the whole object come back untouched, "1000m" included. A kind outside
  // the built-in scheme is also returned as it was.
  EXPECT_EQ(Remarshal(unknown_field, options), unknown_field);
  json custom = json::parse(R"({"apiVersion": "example.com/v1", "kind": "W", "cpu": "1000m"})");
  EXPECT_EQ(Remarshal(custom, options), custom);
}

// The data argument is spliced in as raw JSON text, so callers can pass an object, a quoted string
// or null.
json Secret(const std::string& data) {
  return json::parse(R"({"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "s"},
    "data": )" + data +
                     "}");
}

// For each key, equal values share a mask and different values get masks of different length, so a
// change stays visible without the value. Target and last-applied both hold "eA==" for "a" and get
// 8 plus signs, while live holds "eQ==" and gets 12.
TEST(HideSecretDataTest, MasksConsistently) {
  json live = Secret(R"({"a": "eQ==", "only": "eg=="})");
  live["metadata"]["annotations"][std::string(kLastAppliedConfigAnnotation)] =
      Secret(R"({"a": "eA=="})").dump();
  live["metadata"]["annotations"]["token"] = "secret";
  const json live_before = live;
  auto masked = HideSecretData(Secret(R"({"a": "eA=="})"), live, {{"token", false}});
  ASSERT_TRUE(masked) << masked.error().message();
  // Masking works on copies; the caller's live object must not change.
  EXPECT_EQ(live, live_before);
  const json& target = *masked->first;
  const json& live_copy = *masked->second;
  EXPECT_EQ(target["data"]["a"], "++++++++");
  EXPECT_EQ(live_copy["data"]["a"], "++++++++++++");
  EXPECT_EQ(live_copy["data"]["only"], "++++++++");
  EXPECT_EQ(live_copy["metadata"]["annotations"]["token"], "++++++++");
  // The last-applied annotation is still JSON text after masking, so it is parsed again to look at
  // the data inside.
  json last =
      json::parse(live_copy["metadata"]["annotations"][std::string(kLastAppliedConfigAnnotation)]
                      .get<std::string>());
  EXPECT_EQ(last["data"]["a"], "++++++++");

  // With the flag true for the last-applied annotation, its whole text is replaced by a mask
  // instead of only the data within it.
  auto hidden_annotation =
      HideSecretData(std::nullopt, live, {{std::string(kLastAppliedConfigAnnotation), true}});
  ASSERT_TRUE(hidden_annotation);
  EXPECT_EQ(hidden_annotation->second->at(
                "metadata")["annotations"][std::string(kLastAppliedConfigAnnotation)],
            "++++++++");

  // Live supplies the key "a", so the target's data has to be read as a map, and text there is an
  // error. Null data passes, and so does the same text when there is no live side.
  auto bad = HideSecretData(Secret(R"("text")"), Secret(R"({"a": "eA=="})"), {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("unstructured.NestedMap error: "))
      << bad.error().message();
  auto null_data = HideSecretData(Secret("null"), Secret(R"({"a": "eA=="})"), {});
  ASSERT_TRUE(null_data);
  auto no_keys = HideSecretData(Secret(R"("text")"), std::nullopt, {});
  ASSERT_TRUE(no_keys);
}

}  // namespace
}  // namespace vuvedu::engine::diff
