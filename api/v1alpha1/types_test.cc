/*
 * Checks the typed records through their public interface: JSON is decoded with FromJSON, then
 * written with ToJSON or examined through predicates and validators, and the outcome is compared
 * with literal JSON or exact messages. Outputs are converted to json before whole-value
 * comparisons, which sorts the keys, so those comparisons ignore key order. Because messages are
 * matched in full, rewording one in a validator means changing it here too.
 */
#include <gtest/gtest.h>

#include "api/v1alpha1/managedentity_types.h"
#include "api/v1alpha1/vuvedu_types.h"

namespace vuvedu::api::v1alpha1 {
namespace {

using nlohmann::json;

TEST(VuveDUTest, JSONFormKeepsWhatWasSetAndOmitsEmptyParts) {
  VuveDU bare;
  ASSERT_TRUE(
      bare.FromJSON(json::parse(R"({"apiVersion":"vuvedu-service.ostrel.tolvar.com/v1alpha1",
      "kind":"VuveDU","metadata":{"name":"a","namespace":"ns"}})")));
  json out = json(bare.ToJSON());
  EXPECT_FALSE(out.contains("spec"));
  EXPECT_FALSE(out.contains("status"));
  EXPECT_FALSE(bare.IsPaused());

  // Built to survive a round trip unchanged: it holds set-but-empty values such as "paused": false
  // and "message": "", and it needs a creationTimestamp because an unset one would be written as
  // null.
  json full = json::parse(R"({
    "apiVersion": "vuvedu-service.ostrel.tolvar.com/v1alpha1", "kind": "VuveDU",
    "metadata": {"name": "a", "namespace": "ns", "resourceVersion": "7",
                 "creationTimestamp": "2024-05-01T12:30:00Z", "labels": {"x": "y"}},
    "spec": {"paused": false, "version": "3.1.9", "url": "https://a.example",
             "oidc": {"enabled": true, "issuer": "i", "clientID": "c", "clientSecret": "s",
                      "requestedIDTokenClaims": {"groups": {"essential": true}}},
             "server": {"replicas": 2, "tlsCert": {"key": "a2V5", "cert": "Y2VydA=="},
                        "resources": {"limits": {"cpu": "1"}}},
             "applicationSet": {"enabled": false},
             "repo": {"replicas": 1}},
    "status": {"phase": "Ready", "externalIP": "10.0.0.1",
               "conditions": [{"type": "QMVAServiceAccountReady", "status": "True",
                               "lastTransitionTime": "2024-05-01T12:30:00Z",
                               "reason": "Done", "message": ""}],
               "serviceAccounts": {"platform": {"name": "sa", "id": "sa-1"}}}})");
  VuveDU instance;
  ASSERT_TRUE(instance.FromJSON(full));
  EXPECT_EQ(json(instance.ToJSON()), full);
  EXPECT_EQ(instance.ToJSON().begin().key(), "apiVersion");  // declaration order
  EXPECT_EQ(instance.GetVersion(), "3.1.9");
  EXPECT_FALSE(instance.IsPaused());
  ASSERT_TRUE(instance.status.service_accounts && instance.status.service_accounts->platform);
  EXPECT_EQ(instance.status.service_accounts->platform->id, "sa-1");

  VuveDU wrong;
  // One failure inside a field, a number where a string belongs, and one at the top, where the
  // value is not an object.
  EXPECT_FALSE(wrong.FromJSON(json::parse(R"({"spec": {"version": 3}})")));
  EXPECT_FALSE(wrong.FromJSON(json::parse("[1]")));
}

TEST(VuveDUTest, ListAlwaysWritesItems) {
  // Nothing was added, yet "items" must be there as [] rather than missing or null.
  VuveDUList list;
  EXPECT_EQ(json(list.ToJSON()["items"]), json::array());
  ASSERT_TRUE(list.FromJSON(json::parse(R"({"items":[{"metadata":{"name":"a"}}]})")));
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].metadata.name, "a");
}

TEST(VuveDUTest, VersionInSupportList) {
  VuveDUVersion catalogue;
  VuveDU instance;
  instance.spec.version = "2.0";
  EXPECT_EQ(instance.ValidateVersionInSupportList(catalogue).error().message(),
            "spec.version \"2.0\" is not in the supported versions list. Supported versions: ");
  catalogue.spec.versions = {{"1.0", "old"}, {"2.0", "new"}};
  EXPECT_TRUE(instance.ValidateVersionInSupportList(catalogue));
  instance.spec.version = "3.0";
  EXPECT_EQ(instance.ValidateVersionInSupportList(catalogue).error().message(),
            "spec.version \"3.0\" is not in the supported versions list. Supported versions: "
            "1.0, 2.0");
  // The annotation's presence is enough: its value is empty, and version 3.0, refused just above,
  // now passes.
  instance.metadata.annotations[kSkipVersionCheckAnnotation] = "";
  EXPECT_TRUE(instance.ValidateVersionInSupportList(catalogue));
}

TEST(ValidatorsTest, OIDCAndTLSCert) {
  const std::string kRequired =
      "the fields \"spec.oidc.issuer\", \"spec.oidc.clientID\" are required when "
      "\"spec.oidc.enabled\" is true";
  VuveDUOIDC oidc;
  EXPECT_TRUE(oidc.Validate(false));
  oidc.enabled = true;
  EXPECT_EQ(oidc.Validate(false).error().message(), kRequired);
  // With true, an enabled record with both fields empty passes, but one with just the issuer set
  // fails either way, with the same message.
  EXPECT_TRUE(oidc.Validate(true));
  oidc.issuer = "https://issuer";
  EXPECT_EQ(oidc.Validate(false).error().message(), kRequired);
  EXPECT_EQ(oidc.Validate(true).error().message(), kRequired);

  struct Case {
    const char* key;
    const char* cert;
    const char* ca;
    const char* error;
  };
  // The first row also shows that an empty ca is accepted. The failing rows cover a missing key,
  // characters outside the base64 alphabet, bytes that aren't UTF-8 and missing "==" padding; a
  // null error marks a row that must pass.
  const Case cases[] = {
      {"a2V5", "Y2VydA==", "", nullptr},
      {"", "Y2VydA==", "",
       "the fields \"spec.server.tlsCert.key\" and \"spec.server.tlsCert.cert\" are required"},
      {"a2V5!", "Y2VydA==", "", "the field \"spec.server.tlsCert.key\" must be base64-encoded"},
      // "/w==" is valid base64 of the byte 0xff, which is not UTF-8.
      {"/w==", "Y2VydA==", "", "the field \"spec.server.tlsCert.key\" must be base64-encoded"},
      {"a2V5", "Y2VydA", "", "the field \"spec.server.tlsCert.cert\" must be base64-encoded"},
      {"a2V5", "Y2VydA==", "%%", "the field \"spec.server.tlsCert.ca\" must be base64-encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + c.cert + "/" + c.ca);
    TLSCert tls{c.key, c.cert, c.ca, std::nullopt};
    auto st = tls.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(st);
    } else {
      // ASSERT ends the test here if validation passed, before error() is read.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(ManagedEntityTest, ClusterTypeFromTarget) {
  struct Case {
    const char* target;  // JSON of targetRef, or "" for none
    const char* type;
  };
  // The first row has a lower-case kind and no apiGroup, the second an explicit empty apiGroup;
  // both count as core namespaces, and the project alone separates their types.
  const Case cases[] = {
      {R"({"kind":"namespace","name":"n","project":"p"})", "StavelNamespaceInProject"},
      {R"({"apiGroup":"","kind":"Namespace","name":"n"})", "StavelNamespace"},
      {R"({"apiGroup":"cluster.x-k8s.io","kind":"Cluster","project":"p"})", "DQXClusterInProject"},
      {R"({"apiGroup":"cluster.x-k8s.io","kind":"Cluster"})", "DQXCluster"},
      {R"({"apiGroup":"apps","kind":"Deployment"})", "Unknown"},
      {"", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ManagedEntity me;
    json value = {{"metadata", {{"name", "x"}}}};
    // The "" row leaves out the whole spec, which gives an entity without a targetRef.
    if (*c.target) value["spec"] = {{"targetRef", json::parse(c.target)}};
    ASSERT_TRUE(me.FromJSON(value));
    EXPECT_EQ(me.DeriveClusterType(), c.type);
  }
}

TEST(ManagedEntityTest, SpecAndStatusAlwaysWritten) {
  ManagedEntity me;
  me.metadata.name = "ns1-p1";
  json out = json(me.ToJSON());
  EXPECT_EQ(out["spec"], json::object());
  // secretRef is the one status key written without an omission rule, so it alone remains.
  EXPECT_EQ(out["status"], json({{"secretRef", json::object()}}));
  // The group is set to "" and the namespace is unset, so the expected JSON below has an
  // "apiGroup" key but no "namespace".
  me.spec.target_ref = TargetRef{std::string(), std::string("Namespace"), std::string("ns1"),
                                 std::nullopt, std::string("p1")};
  me.spec.disable_compression = false;
  out = json(me.ToJSON());
  EXPECT_EQ(out["spec"], json::parse(R"({"targetRef":{"apiGroup":"","kind":"Namespace",
      "name":"ns1","project":"p1"},"disableCompression":false})"));
}

}  // namespace
}  // namespace vuvedu::api::v1alpha1
