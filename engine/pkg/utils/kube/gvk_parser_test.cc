/*
 * Tests the built-in parser, the parser made from a cluster document, and the choice between the
 * two. Small documents are assembled from one-field models, so a test can tell by name or schema
 * pointer which model won. The built-in tests check model names and feed whole manifests through
 * the typed reader. The last test depends on state that lasts for the process: the first non-null
 * parser handed to ResolveParseableType fixes the name map, so an earlier call in the same binary
 * could change its result.
 */
#include "engine/pkg/utils/kube/gvk_parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/pkg/utils/kube/scheme/scheme.h"
#include "util/log/log.h"

namespace vuvedu::engine::kube {
namespace {

using nlohmann::json;
using vuvedu::kube::GroupVersionKind;

// Wraps the definitions in the one top-level key the parser needs; without it construction fails,
// as the empty object further down shows.
std::shared_ptr<const json> Document(const json& definitions) {
  return std::make_shared<const json>(json{{"definitions", definitions}});
}

// A minimal model: an object with one string property that claims exactly one kind. The property
// name differs between calls, so models that claim the same kind are not identical.
json Model(const std::string& group, const std::string& version, const std::string& kind,
           const std::string& field) {
  return {{"type", "object"},
          {"properties", {{field, {{"type", "string"}}}}},
          {"x-kubernetes-group-version-kind",
           json::array({{{"group", group}, {"version", version}, {"kind", kind}}})}};
}

TEST(StaticParser, ResolvesEveryBuiltInKind) {
  auto parser = scheme::StaticParser();
  ASSERT_TRUE(parser);
  // Both calls must yield the same object, since later checks compare schemas by address.
  EXPECT_EQ(parser.get(), scheme::StaticParser().get());
  // A floor rather than an exact count, so added kinds do not break the test.
  EXPECT_GT(parser->gvks().size(), 250u);
  for (const auto& [gvk, name] : parser->gvks()) {
    SCOPED_TRACE(gvk.String());
    EXPECT_TRUE(parser->Type(gvk).IsValid());
    EXPECT_TRUE(name.starts_with("io.k8s.")) << name;
  }
  struct Case {
    GroupVersionKind gvk;
    const char* name;
  } newer[] = {
      {{"networking.k8s.io", "v1", "Ingress"}, "io.k8s.api.networking.v1.Ingress"},
      {{"networking.k8s.io", "v1", "IngressClass"}, "io.k8s.api.networking.v1.IngressClass"},
      {{"batch", "v1", "CronJob"}, "io.k8s.api.batch.v1.CronJob"},
      {{"autoscaling", "v2", "HorizontalPodAutoscaler"},
       "io.k8s.api.autoscaling.v2.HorizontalPodAutoscaler"},
      {{"policy", "v1", "PodDisruptionBudget"}, "io.k8s.api.policy.v1.PodDisruptionBudget"},
      {{"discovery.k8s.io", "v1", "EndpointSlice"}, "io.k8s.api.discovery.v1.EndpointSlice"},
      {{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"},
       "io.k8s.apiextensions-apiserver.pkg.apis.apiextensions.v1.CustomResourceDefinition"},
      // Claimed by two definitions in the document; the one that sorts first keeps it.
      {{"batch", "v1", "Job"}, "io.k8s.api.batch.v1.Job"},
  };
  for (const Case& c : newer) {
    SCOPED_TRACE(c.gvk.String());
    ASSERT_TRUE(parser->gvks().contains(c.gvk));
    EXPECT_EQ(parser->gvks().at(c.gvk), c.name);
  }
}

TEST(StaticParser, ReadsEverydayObjects) {
  auto parser = scheme::StaticParser();
  struct Case {
    GroupVersionKind gvk;
    const char* object;
  } cases[] = {
      {{"apps", "v1", "Deployment"}, R"({"apiVersion":"apps/v1","kind":"Deployment",
        "metadata":{"name":"web","labels":{"app":"web"}},"spec":{"replicas":2,
        "selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},
        "spec":{"containers":[{"name":"web","image":"nginx","ports":[{"containerPort":80}],
        "resources":{"limits":{"cpu":1,"memory":"64Mi"}}}],
        "topologySpreadConstraints":[{"maxSkew":1,"topologyKey":"zone",
        "whenUnsatisfiable":"DoNotSchedule"}]}}}})"},
      {{"networking.k8s.io", "v1", "Ingress"}, R"({"apiVersion":"networking.k8s.io/v1",
        "kind":"Ingress","metadata":{"name":"i"},"spec":{"ingressClassName":"nginx",
        "rules":[{"host":"a","http":{"paths":[{"path":"/","pathType":"Prefix",
        "backend":{"service":{"name":"s","port":{"number":80}}}}]}}]}})"},
      {{"", "v1", "Service"}, R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s"},
        "spec":{"ports":[{"port":80,"targetPort":"http"},{"port":80,"protocol":"UDP",
        "targetPort":8080}]}})"},
      {{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}, R"({"apiVersion":
        "apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","metadata":{"name":"a.b"},
        "spec":{"group":"b","names":{"kind":"A","plural":"as"},"scope":"Namespaced",
        "versions":[{"name":"v1","served":true,"storage":true,"schema":{"openAPIV3Schema":
        {"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})"},
      {{"batch", "v1", "CronJob"}, R"({"apiVersion":"batch/v1","kind":"CronJob",
        "metadata":{"name":"c"},"spec":{"schedule":"* * * * *","jobTemplate":{"spec":{"template":
        {"spec":{"restartPolicy":"Never","containers":[{"name":"c","image":"busybox"}]}}}}}})"},
  };
  // FromUnstructured checks the object against the schema, so a field the built-in types lack
  // fails here with its path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gvk.String());
    auto typed = parser->Type(c.gvk).FromUnstructured(json::parse(c.object));
    ASSERT_TRUE(typed) << typed.error().message();
  }
  // Service ports are keyed by port and protocol, the protocol defaulting to TCP.
  auto svc = parser->Type({"", "v1", "Service"})
                 .FromUnstructured(json::parse(cases[2].object));
  // The manifest lists port 80 twice, once without a protocol and once as UDP, so the port number
  // alone would not tell the two items apart.
  EXPECT_TRUE(svc->ToFieldSet().Has(
      {"f:spec", "f:ports", R"(k:{"port":80,"protocol":"TCP"})", "f:targetPort"}));
  // The misspelt replica must be rejected, with the full path in the message, rather than silently
  // dropped.
  auto bad = parser->Type({"apps", "v1", "Deployment"})
                 .FromUnstructured(json::parse(R"({"spec":{"replica":2}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), ".spec.replica: field not declared in schema");
}

TEST(NewGVKParser, DropsModelsThatClaimAKindAgain) {
  std::ostringstream out;
  auto logger = log::NewWithCurrentConfig();
  logger->SetOutput(&out);
  // A json object keeps its keys sorted, so a.Deployment comes before b.Deployment although it is
  // written second, and takes the kind. b.Deployment and c.Both claim it again, which gives two
  // duplicates.
  json defs = {
      {"b.Deployment", Model("apps", "v1", "Deployment", "b")},
      {"a.Deployment", Model("apps", "v1", "Deployment", "a")},
      {"c.Both", {{"x-kubernetes-group-version-kind",
                   json::array({{{"group", "x"}, {"version", "v1"}, {"kind", "Other"}},
                                {{"group", "apps"}, {"version", "v1"}, {"kind", "Deployment"}}})}}},
      {"d.Numeric", {{"x-kubernetes-group-version-kind",
                      json::array({{{"group", "x"}, {"version", 1}, {"kind", "Num"}}, 7})}}},
      {"e.Shared", {{"type", "object"}}},
  };
  auto parser = NewGVKParser(Document(defs), logger.get());
  ASSERT_TRUE(parser) << parser.error().message();
  EXPECT_EQ((*parser)->gvks().at({"apps", "v1", "Deployment"}), "a.Deployment");
  EXPECT_FALSE((*parser)->gvks().contains({"x", "v1", "Other"}));  // lost with its other kind
  // e.Shared names no kind, so it adds nothing to the count either.
  EXPECT_EQ((*parser)->gvks().size(), 1u);                         // the numeric version gives none
  EXPECT_NE(out.str().find("Duplicate GVKs detected in OpenAPI schema."), std::string::npos);
  // Listed once per dropped model, not once per kind: b.Deployment and c.Both each add an entry,
  // joined by a space.
  EXPECT_NE(out.str().find("apps/v1, Kind=Deployment apps/v1, Kind=Deployment"), std::string::npos)
      << out.str();

  auto none = NewGVKParser(std::make_shared<const json>(json::object()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "error getting openapi data: no definitions in the OpenAPI document");
}

TEST(ResolveParseableType, PrefersBuiltInTypesAndFallsBackToTheCluster) {
  // The model name is what matters: it matches a built-in one, so the lookup leaves this
  // document's own one-field model unused.
  auto first = *NewGVKParser(Document({
      {"io.k8s.api.apps.v1.Deployment", Model("apps", "v1", "Deployment", "only")},
  }));
  // The first parser fixes the name map for the process.
  auto deployment = ResolveParseableType({"apps", "v1", "Deployment"}, first.get());
  ASSERT_TRUE(deployment.IsValid());
  EXPECT_EQ(deployment.schema, scheme::StaticParser()->schema());

  // x.Deployment is not a built-in name. The kind still resolves to the built-in type, because the
  // map from the first parser gives io.k8s.api.apps.v1.Deployment; Widget is not in that map and
  // comes from this parser.
  auto other = *NewGVKParser(Document({
      {"x.Deployment", Model("apps", "v1", "Deployment", "other")},
      {"x.Widget", Model("example.com", "v1", "Widget", "size")},
  }));
  EXPECT_EQ(ResolveParseableType({"apps", "v1", "Deployment"}, other.get()).schema,
            scheme::StaticParser()->schema());
  auto widget = ResolveParseableType({"example.com", "v1", "Widget"}, other.get());
  ASSERT_TRUE(widget.IsValid());
  EXPECT_EQ(widget.schema, other->schema());
  EXPECT_FALSE(ResolveParseableType({"example.com", "v1", "Gadget"}, other.get()).IsValid());

  // Without a parser the name map is not consulted, so even a built-in kind gets the deduced type.
  auto deduced = ResolveParseableType({"apps", "v1", "Deployment"}, nullptr);
  ASSERT_TRUE(deduced.IsValid());
  EXPECT_EQ(deduced.type, deduced.schema->Deduced());
}

}  // namespace
}  // namespace vuvedu::engine::kube
