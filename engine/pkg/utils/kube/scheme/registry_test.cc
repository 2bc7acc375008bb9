/*
 * Exercises quantities, decoding, defaults and version conversion on literal JSON, using the
 * definitions built into the program. Quantities run through a table of input and expected text;
 * the registry tests decode a pod, break copies of it step by step and read the errors, then look
 * at single defaulted fields. The last test feeds in whole objects and expects them back
 * unchanged, so it fails when a field is missing from the definitions or is dropped as empty.
 */
#include "engine/pkg/utils/kube/scheme/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/scheme/quantity.h"

namespace vuvedu::engine::scheme {
namespace {

using nlohmann::json;

TEST(CanonicalQuantity, Forms) {
  // Worked cases: "0.5Gi" is 512Mi, a whole number one suffix down, while "1536Mi" stays because
  // 1.5Gi is not whole. "1e19" becomes "10e18", as exponents go in steps of three, and "1e-10"
  // rounds up to "1e-9". 8Ei is 2^63, one more than the largest int64, so it turns into
  // 9223372036854775807, while 7Ei still fits.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1000m", "1"},
      {"0.5", "500m"},
      {"1500m", "1500m"},
      {"1.5", "1500m"},
      {"1000", "1k"},
      {"1500", "1500"},
      {"1024Mi", "1Gi"},
      {"0.5Gi", "512Mi"},
      {"1536Mi", "1536Mi"},
      {"100Ki", "100Ki"},
      {"1e3", "1e3"},
      {"1000e-3", "1"},
      {"0", "0"},
      {"-2000m", "-2"},
      {"0.1n", "1n"},
      {"2M", "2M"},
      // A whole number already canonical in value keeps its spelling; binary amounts past
      // 64 bits saturate.
      {"+1", "+1"},
      {"1E3", "1E3"},
      {"05", "05"},
      {"1e0", "1e0"},
      {"1.0", "1"},
      {"-0", "0"},
      {"1e19", "10e18"},
      {"1e-10", "1e-9"},
      {"7Ei", "7Ei"},
      {"8Ei", "9223372036854775807"},
      {"-9Ei", "-9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CanonicalQuantity(c.in);
    // An ASSERT, because the next line reads the value, which a failed result does not have.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // No digits at all, then a suffix that does not exist: both give an error, not a guess.
  EXPECT_FALSE(CanonicalQuantity("abc"));
  EXPECT_FALSE(CanonicalQuantity("1X"));
}

TEST(Registry, DecodeAndDefaults) {
  json pod = json::parse(R"({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p",
    "creationTimestamp": "2024-01-02T05:04:05.25+02:00"},
    "spec": {"containers": [{"name": "c", "image": "nginx", "ports": [{"containerPort": 80}],
      "livenessProbe": {"httpGet": {"port": "http"}}}]}})");
  auto decoded = DecodeStrict(pod);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // 05:04:05.25 at two hours ahead of UTC is 03:04:05 in UTC, and the quarter second goes because
  // `creationTimestamp` is written in whole seconds.
  EXPECT_EQ((*decoded)["metadata"]["creationTimestamp"], "2024-01-02T03:04:05Z");

  // Copied from `pod`, which stays intact for the defaults below.
  json bad = pod;
  bad["spec"]["containers"][0]["bogus"] = 1;
  auto strict = DecodeStrict(bad);
  ASSERT_FALSE(strict);
  // The path has the list index and no leading dot.
  EXPECT_EQ(strict.error().message(), "unknown field \"spec.containers[0].bogus\"");
  // The same object passes without strictness, since an unknown field is then dropped.
  EXPECT_TRUE(Decode(bad));
  // A string where the definition wants an integer fails in either mode; only unknown fields are
  // treated differently.
  bad["spec"]["containers"][0]["ports"][0]["containerPort"] = "80";
  EXPECT_FALSE(Decode(bad));
  // Nothing is wrong with the fields here; the kind itself is not registered.
  EXPECT_FALSE(DecodeStrict(json::parse(R"({"apiVersion": "example.com/v1", "kind": "W"})")));

  // Runs on the object as parsed, not on the decoded one: defaults do not depend on decoding
  // first.
  SetDefaults(pod);
  const json& c = pod["spec"]["containers"][0];
  // "nginx" has no tag, which means latest, so the image is pulled always. The Deployment below
  // uses "nginx:1.2" and gets "IfNotPresent".
  EXPECT_EQ(c["imagePullPolicy"], "Always");
  EXPECT_EQ(c["ports"][0]["protocol"], "TCP");
  EXPECT_EQ(c["livenessProbe"]["periodSeconds"], 10);
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["scheme"], "HTTP");
  EXPECT_EQ(pod["spec"]["restartPolicy"], "Always");

  json deployment = json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
    "spec": {"strategy": {"type": "Recreate"}, "template": {"spec": {"containers": [
      {"name": "c", "image": "nginx:1.2"}]}}}})");
  SetDefaults(deployment);
  EXPECT_EQ(deployment["spec"]["replicas"], 1);
  // Rolling update settings belong only to the RollingUpdate strategy, so Recreate must not be
  // given them.
  EXPECT_FALSE(deployment["spec"]["strategy"].contains("rollingUpdate"));
  EXPECT_EQ(deployment["spec"]["template"]["spec"]["containers"][0]["imagePullPolicy"],
            "IfNotPresent");

  // `maxReplicas` exists in both versions, so the strict check against the v2 definition passes
  // and only `apiVersion` changes.
  auto converted = ConvertToVersion(
      json::parse(R"({"apiVersion": "autoscaling/v1", "kind": "HorizontalPodAutoscaler",
        "metadata": {"name": "h"}, "spec": {"maxReplicas": 3}})"),
      "v2");
  ASSERT_TRUE(converted) << converted.error().message();
  EXPECT_EQ((*converted)["apiVersion"], "autoscaling/v2");
}

// Live objects of a current Kubernetes release decode strictly and keep every field: they are
// already in the canonical encoding, so decoding gives them back unchanged.
TEST(Registry, CurrentFieldsDecodeStrictly) {
  // Some values are empty and must still survive the dropping of empty fields: `hostUsers` is
  // false, a condition's `message` is "", and the StatefulSet's `selector` is {}.
  const char* objects[] = {
      R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
        "spec": {"selector": {"matchLabels": {"app": "d"}}, "template": {
          "metadata": {"labels": {"app": "d"}},
          "spec": {"hostUsers": false, "os": {"name": "linux"},
            "schedulingGates": [{"name": "quota"}],
            "resourceClaims": [{"name": "gpu", "source": {"resourceClaimTemplateName": "t"}}],
            "topologySpreadConstraints": [{"maxSkew": 1, "topologyKey": "zone",
              "whenUnsatisfiable": "DoNotSchedule", "matchLabelKeys": ["pod-template-hash"],
              "nodeAffinityPolicy": "Honor"}],
            "securityContext": {"seccompProfile": {"type": "RuntimeDefault"},
              "appArmorProfile": {"type": "RuntimeDefault"}},
            "initContainers": [{"name": "proxy", "image": "p", "restartPolicy": "Always"}],
            "containers": [{"name": "d", "image": "x",
              "livenessProbe": {"grpc": {"port": 9000, "service": "health"}},
              "startupProbe": {"tcpSocket": {"port": "http"}, "terminationGracePeriodSeconds": 3},
              "lifecycle": {"preStop": {"sleep": {"seconds": 5}}},
              "resizePolicy": [{"resourceName": "cpu", "restartPolicy": "NotRequired"}],
              "resources": {"claims": [{"name": "gpu"}], "limits": {"cpu": "1"}}}],
            "ephemeralContainers": [{"name": "debug", "image": "busybox",
              "targetContainerName": "d"}],
            "volumes": [{"name": "secrets", "csi": {"driver": "secrets-store.csi.k8s.io",
                "volumeAttributes": {"class": "vault"}}},
              {"name": "scratch", "ephemeral": {"volumeClaimTemplate": {"spec": {
                "accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "1Gi"}}}}}},
              {"name": "token", "projected": {"sources": [{"clusterTrustBundle": {
                "signerName": "example.com/signer", "path": "ca.pem"}}]}}]}}}})",
      R"({"apiVersion": "v1", "kind": "Service", "metadata": {"name": "s"},
        "spec": {"ipFamilies": ["IPv4"], "ipFamilyPolicy": "SingleStack",
          "clusterIPs": ["10.0.0.1"], "internalTrafficPolicy": "Local",
          "trafficDistribution": "PreferClose",
          "ports": [{"port": 80, "appProtocol": "http"}]},
        "status": {"conditions": [{"type": "Ready", "status": "True",
          "lastTransitionTime": "2024-01-02T03:04:05Z", "reason": "R", "message": ""}]}})",
      R"({"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "j"},
        "spec": {"backoffLimitPerIndex": 2, "completionMode": "Indexed", "podReplacementPolicy":
          "Failed", "podFailurePolicy": {"rules": [{"action": "Ignore", "onPodConditions": [
            {"type": "DisruptionTarget"}]}]},
          "template": {"spec": {"containers": [{"name": "j", "image": "x"}]}}}})",
      R"({"apiVersion": "apps/v1", "kind": "StatefulSet", "metadata": {"name": "s"},
        "spec": {"selector": {}, "serviceName": "s", "ordinals": {"start": 1},
          "persistentVolumeClaimRetentionPolicy": {"whenDeleted": "Delete"},
          "template": {"spec": {"containers": [{"name": "s", "image": "x"}]}}}})",
  };
  for (const char* text : objects) {
    json object = json::parse(text);
    // Names the kind in failure messages, as the objects are otherwise told apart only by
    // position.
    SCOPED_TRACE(object["kind"].get<std::string>());
    auto decoded = DecodeStrict(object);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Compares parsed values, so the order of keys in the text above does not matter, but the
    // order of list items does.
    EXPECT_EQ(*decoded, object);
  }
}

}  // namespace
}  // namespace vuvedu::engine::scheme
