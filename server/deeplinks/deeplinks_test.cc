/*
 * Checks the deep link functions on small JSON objects, without a server. Most link cases run
 * through a table in which each row holds one link and its expected URL or exact error text;
 * further tests cover order, the managed-by URL, the cluster fields that links can see, and the
 * log fields. Error texts are mostly compared in full, including the parts that come from the
 * expression and template libraries, so a change of wording there fails these tests too.
 */
#include "server/deeplinks/deeplinks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vuvedu::deeplinks {
namespace {

using nlohmann::json;

// The condition defaults to nullopt, which means that the link applies without a test; an empty
// string would be a condition to evaluate.
settings::DeepLink Link(std::string url, std::optional<std::string> condition = std::nullopt,
                        std::string title = "link") {
  return settings::DeepLink{.url = std::move(url),
                            .title = std::move(title),
                            .description = std::nullopt,
                            .icon_class = std::nullopt,
                            .condition = std::move(condition)};
}

// Shared by the tests and const, so a test that needs a variant changes a copy.
const json kApp = json::parse(R"({
  "metadata": {"name": "guestbook", "namespace": "vorn",
               "annotations": {"zuzure.redodire.re/managed-by-url": "https://vorn.example.com"}},
  "spec": {"project": "default", "destination": {"server": "https://kube.example"}}
})");
const json kResource = json::parse(R"({"kind": "Deployment", "metadata": {"name": "web"}})");

// Three outcomes fit in two strings: a URL means that the link applies, an error means that it is
// reported, and both empty means that it is dropped without a word.
struct Case {
  settings::DeepLink link;
  std::string url;    // the link's URL when it applies
  std::string error;  // otherwise the error it gives ("" when dropped silently)
};

void Evaluate(const std::vector<Case>& cases, const json& obj) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.url + " if " + c.link.condition.value_or("-"));
    // Links are evaluated one at a time, so item 0 or error 0 belongs to the row at hand. The
    // object is named "web" here, which is why the expected messages end in "resource web" or
    // contain it.
    auto got = EvaluateDeepLinksResponse(obj, "web", {c.link});
    if (!c.url.empty()) {
      // The size is asserted before item 0 is read. The text after << is evaluated only on
      // failure, so indexing an empty list cannot happen on the passing path.
      ASSERT_EQ(got.response.items.size(), 1u) << (got.errors.empty() ? "" : got.errors[0]);
      EXPECT_EQ(got.response.items[0].url, c.url);
      EXPECT_TRUE(got.errors.empty());
    } else {
      EXPECT_TRUE(got.response.items.empty()) << got.response.items[0].url;
      if (c.error.empty()) {
        EXPECT_TRUE(got.errors.empty()) << got.errors[0];
      } else {
        // Exactly one error: a link must stop at its first failing step and not be reported again
        // by a later one.
        ASSERT_EQ(got.errors.size(), 1u);
        EXPECT_EQ(got.errors[0], c.error);
      }
    }
  }
}

TEST(EvaluateDeepLinksResponse, ConditionsTemplatesAndSchemes) {
  // No cluster is given, so the condition on cluster.name has to fail as an unknown name instead
  // of comparing against null.
  const json obj = CreateDeepLinksObject(&kResource, &kApp, nullptr, nullptr);
  // The rows follow the order of evaluation: links that apply, a false condition, conditions of
  // the wrong type or with unknown names, templates that fail to parse, then to execute, and last
  // the scheme check. The relative path "/applications/guestbook" is refused as well, since the
  // check wants a full http or https URL.
  Evaluate(
      {
          {Link("https://logs.example/{{ .app.metadata.name }}"), "https://logs.example/guestbook"},
          {Link("https://logs.example/{{ .application.metadata.name }}"),
           "https://logs.example/guestbook"},
          {Link("https://dash.example/{{ .resource.kind | lower }}/{{ .resource.metadata.name }}",
                "resource.kind == 'Deployment' && app.spec.project == 'default'"),
           "https://dash.example/deployment/web"},
          {Link("https://never.example", "resource.kind == 'Pod'"), "", ""},
          {Link("https://x.example", "app.metadata.name"), "",
           "link condition 'app.metadata.name' evaluated to non-boolean value for resource web"},
          {Link("https://x.example", "1 + 1"), "",
           "link condition '1 + 1' evaluated to non-boolean value for resource web"},
          {Link("https://x.example", "env('HOME') == '/root'"), "",
           "failed to evaluate link condition 'env('HOME') == '/root'' with resource web, "
           "error=unknown function env (1:1)"},
          {Link("https://x.example", "cluster.name == 'in-cluster'"), "",
           "failed to evaluate link condition 'cluster.name == 'in-cluster'' with resource web, "
           "error=unknown name cluster (1:1)"},
          {Link("https://x.example/{{ env \"HOME\" }}"), "",
           "failed to parse link template 'https://x.example/{{ env \"HOME\" }}', "
           "error=template: deep-link:1: function \"env\" not defined"},
          {Link("https://x.example/{{ .app.metadata.name.first }}"), "",
           "failed to evaluate link template 'https://x.example/{{ .app.metadata.name.first }}' "
           "with resource web, error=template: deep-link:1:25: executing \"deep-link\" at "
           "<.app.metadata.name.first>: can't evaluate field first in type interface {}"},
          // Only web URLs reach a browser.
          {Link("HTTPS://Upper.example/"), "HTTPS://Upper.example/"},
          {Link("javascript:alert({{ .app.metadata.name }})"), "",
           "link template 'javascript:alert({{ .app.metadata.name }})' with resource web gave "
           "\"javascript:alert(guestbook)\", which is not an http or https URL"},
          {Link("{{ \"JavaScript\" }}:alert(1)"), "",
           "link template '{{ \"JavaScript\" }}:alert(1)' with resource web gave "
           "\"JavaScript:alert(1)\", which is not an http or https URL"},
          {Link(" https://leading.example"), "",
           "link template ' https://leading.example' with resource web gave "
           "\" https://leading.example\", which is not an http or https URL"},
          {Link("data:text/html,<script>x</script>"), "",
           "link template 'data:text/html,<script>x</script>' with resource web gave "
           "\"data:text/html,<script>x</script>\", which is not an http or https URL"},
          {Link("/applications/{{ .app.metadata.name }}"), "",
           "link template '/applications/{{ .app.metadata.name }}' with resource web gave "
           "\"/applications/guestbook\", which is not an http or https URL"},
      },
      obj);
}

TEST(EvaluateDeepLinksResponse, KeepsOrderAndFieldsAndReportsEveryBadLink) {
  const json obj = CreateDeepLinksObject(nullptr, &kApp, nullptr, nullptr);
  // Good links stand first and last with two bad ones between, which shows that a failure does not
  // end the loop and that the survivors keep their order.
  std::vector<settings::DeepLink> links = {
      Link("https://a.example", std::nullopt, "first"),
      Link("https://b.example", "'x'", "bad condition"),
      Link("https://c.example/{{", std::nullopt, "bad template"),
      Link("https://d.example", "true", "last"),
  };
  // Each optional field is set on a different link, so a value copied to the wrong item would show
  // up in the comparison below.
  links[0].description = "the first";
  links[3].icon_class = "fa-book";
  auto got = EvaluateDeepLinksResponse(obj, "guestbook", links);
  // Whole LinkInfo values are compared, so an optional field that was not configured must stay
  // unset in the result.
  EXPECT_EQ(got.response.items,
            (std::vector<appsvc::LinkInfo>{
                {.title = "first", .url = "https://a.example", .description = "the first"},
                {.title = "last", .url = "https://d.example", .icon_class = "fa-book"}}));
  ASSERT_EQ(got.errors.size(), 2u);
  EXPECT_EQ(got.errors[0],
            "link condition ''x'' evaluated to non-boolean value for resource "
            "guestbook");
  // Only the start is compared here; the rest is the template parser's own description of the
  // unclosed action.
  EXPECT_TRUE(got.errors[1].starts_with("failed to parse link template 'https://c.example/{{'"))
      << got.errors[1];

  // No configured links is a valid input and gives an empty answer without errors.
  auto none = EvaluateDeepLinksResponse(obj, "guestbook", {});
  EXPECT_TRUE(none.response.items.empty());
  EXPECT_TRUE(none.errors.empty());
}

TEST(CreateDeepLinksObject, ManagedByURLComesFromTheApplicationsAnnotation) {
  json obj = CreateDeepLinksObject(nullptr, &kApp, nullptr, nullptr);
  EXPECT_EQ(obj["managedByURL"], "https://vorn.example.com");
  // The key is used both in the condition and at the start of the template, so the scheme comes
  // entirely from the data. The link still passes, because the annotation holds an https URL.
  auto got = EvaluateDeepLinksResponse(
      obj, "guestbook",
      {Link("{{ .managedByURL }}/applications/x", "managedByURL startsWith 'https://'")});
  ASSERT_EQ(got.response.items.size(), 1u);
  EXPECT_EQ(got.response.items[0].url, "https://vorn.example.com/applications/x");

  // Without annotations the key must be absent, not empty, so that conditions can tell the
  // difference.
  json plain = kApp;
  plain["metadata"].erase("annotations");
  EXPECT_FALSE(CreateDeepLinksObject(nullptr, &plain, nullptr, nullptr).contains("managedByURL"));
  json number = kApp;
  // An annotation that is not a string is skipped and not converted to "7".
  number["metadata"]["annotations"]["zuzure.redodire.re/managed-by-url"] = 7;
  EXPECT_FALSE(CreateDeepLinksObject(nullptr, &number, nullptr, nullptr).contains("managedByURL"));
  // Absent objects leave their keys out.
  EXPECT_EQ(CreateDeepLinksObject(nullptr, nullptr, nullptr, nullptr), json::object());
  const json project = {{"metadata", {{"name", "default"}}}};
  // Exact equality also proves that no application or cluster key appears for the two null
  // arguments.
  EXPECT_EQ(CreateDeepLinksObject(&kResource, nullptr, nullptr, &project),
            (json{{"resource", kResource}, {"project", project}}));
}

// Fills the cluster with credentials and connection data beside the permitted fields, then looks
// at the result twice: as JSON and through a rendered link.
TEST(SanitizeCluster, OnlyTheLinkFieldsReachATemplate) {
  v1alpha1::Cluster cluster;
  cluster.server = "https://kube.example";
  cluster.name = "prod";
  cluster.config.bearer_token = "secret-token";
  cluster.config.password = "secret-password";
  cluster.config.tls_client_config.key_data = codec::Bytes{"secret-key"};
  cluster.config.tls_client_config.ca_data = codec::Bytes{"ca"};
  cluster.namespaces = {"a", "b"};
  cluster.shard = 2;
  cluster.project = "team";
  cluster.labels = {{"env", "prod"}};
  cluster.annotations = {{"owner", "ops"}};
  // Not a secret, but not one of the link fields either, so the comparison below fails if it gets
  // through.
  cluster.server_version = "1.30";
  auto data = SanitizeCluster(cluster);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  // Equality with the full expected object catches any extra field, including the CA data, whose
  // value the search for "secret" would miss.
  EXPECT_EQ(*data, json::parse(R"({"server": "https://kube.example", "name": "prod",
      "namespaces": ["a", "b"], "shard": 2, "project": "team", "labels": {"env": "prod"},
      "annotations": {"owner": "ops"}})"));
  // The token, the password and the key all begin with "secret", so one search covers the three
  // wherever they might be nested.
  EXPECT_EQ(data->dump().find("secret"), std::string::npos);

  json obj = CreateDeepLinksObject(nullptr, nullptr, &*data, nullptr);
  // The template asks for the token by its JSON path. The data object has no config key, and the
  // missing value renders as "<no value>" without failing the template, so the link applies but
  // carries no token.
  auto got = EvaluateDeepLinksResponse(
      obj, "prod",
      {Link("https://k.example/{{ .cluster.name }}/{{ .cluster.config.bearerToken }}",
            "cluster.shard == 2 && 'a' in cluster.namespaces")});
  ASSERT_EQ(got.response.items.size(), 1u);
  EXPECT_EQ(got.response.items[0].url, "https://k.example/prod/<no value>");

  // Empty parts are left out; server and name always stand.
  EXPECT_EQ(*SanitizeCluster(v1alpha1::Cluster{}), (json{{"server", ""}, {"name", ""}}));
}

// The size checks guard against extra fields; the lookups by key alone would not notice them.
TEST(LogFields, NameTheApplicationAndTheApplicationSet) {
  v1alpha1::Application app;
  app.metadata.name = "guestbook";
  app.metadata.namespace_ = "vorn";
  app.spec.project = "team";
  auto fields = GetAppLogFields(app);
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields.at("application").Text(), "guestbook");
  EXPECT_EQ(fields.at("app-namespace").Text(), "vorn");
  EXPECT_EQ(fields.at("project").Text(), "team");

  v1alpha1::ApplicationSet set;
  set.metadata.name = "fleet";
  set.metadata.namespace_ = "vorn";
  // An unrendered placeholder is used as the project to show that the log field takes the
  // template's text unchanged.
  set.spec.template_.spec.project = "{{ .project }}";
  auto set_fields = GetAppSetLogFields(set);
  EXPECT_EQ(set_fields.size(), 3u);
  EXPECT_EQ(set_fields.at("applicationSet").Text(), "fleet");
  EXPECT_EQ(set_fields.at("appSet-namespace").Text(), "vorn");
  EXPECT_EQ(set_fields.at("project").Text(), "{{ .project }}");
}

}  // namespace
}  // namespace vuvedu::deeplinks
