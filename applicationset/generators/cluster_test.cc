// The Cluster generator over cluster secrets of a fake cluster.
#include "applicationset/generators/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applicationset/generators/test_appsets.h"
#include "test/fakekube/server.h"
#include "util/base64/base64.h"

namespace vuvedu::applicationset::generators {
namespace {

using nlohmann::json;
using testing::AppSet;
using ::testing::ElementsAre;
using testing::Entry;

// No informer is involved: the generator gets the fake server's client directly, and a new one is
// built for each `Generate` call.
class ClusterGeneratorTest : public ::testing::Test {
 protected:
  // A cluster secret in "vorncd"; `data` holds the decoded values.
  void AddSecret(const std::string& name, const std::map<std::string, std::string>& data,
                 json labels = json::object(), json annotations = json::object()) {
    // Set after the caller's labels, so the secret is of the cluster type whatever the caller
    // passes.
    labels["zuzure.redodire.re/secret-type"] = "cluster";
    json encoded = json::object();
    for (const auto& [k, v] : data) encoded[k] = base64::Encode(v);
    json metadata = {{"name", name}, {"namespace", "vorncd"}, {"labels", labels}};
    if (!annotations.empty()) metadata["annotations"] = annotations;
    kube_.api().Create(
        {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", metadata}, {"data", encoded}});
  }

  errors::Result<std::vector<json>> Generate(std::string_view entry, bool go_template) {
    auto generator = NewClusterGenerator(context::Background(), kube_.Client(), "vorncd");
    auto parsed = Entry(entry);
    return generator->GenerateParams(&parsed, AppSet(go_template), nullptr);
  }

  static std::vector<std::string> Names(const std::vector<json>& sets) {
    std::vector<std::string> names;
    for (const auto& s : sets) names.push_back(s["name"]);
    return names;
  }

  fakekube::Server kube_;
};

// With no secrets at all, an empty selector still gives the local cluster, and its `project` is
// present as empty text rather than absent.
TEST_F(ClusterGeneratorTest, TheLocalClusterUnlessTheSelectorNarrows) {
  auto alone = Generate("clusters: {}", false);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(*alone, (std::vector<json>{json{{"name", "in-cluster"},
                                            {"nameNormalized", "in-cluster"},
                                            {"server", "https://kubernetes.default.svc"},
                                            {"project", ""}}}));
  for (const char* entry : {"clusters: {selector: {matchLabels: {env: prod}}}",
                            "clusters: {selector: {matchExpressions: [{key: env, operator: "
                            "Exists}]}}"}) {
    // One label or one expression is enough to drop the local cluster, and with no secrets to
    // match the result is an empty list, not an error.
    SCOPED_TRACE(entry);
    auto none = Generate(entry, false);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  auto flat_list =
      Generate("clusters: {flatList: true, selector: {matchLabels: {env: prod}}}", true);
  // `flatList` keeps its single set even with nothing to hold: one set with an empty array, where
  // the plain form above gave no sets.
  ASSERT_TRUE(flat_list);
  EXPECT_EQ(*flat_list, (std::vector<json>{json{{"clusters", json::array()}}}));
}

TEST_F(ClusterGeneratorTest, SecretsInBothModes) {
  AddSecret("a", {{"name", "Prod_East"}, {"server", "https://east"}, {"project", "team"}},
            {{"env", "prod"}}, {{"owner", "ops"}});
  // This secret has no `env` label, so the placeholder in `where` finds no value for it, nor for
  // the local cluster. Flat mode does not fail on that, and all three sets are still expected.
  AddSecret("b", {{"name", "bare"}, {"server", "https://bare"}});
  auto flat = Generate("clusters: {values: {where: '{{name}}@{{metadata.labels.env}}'}}", false);
  ASSERT_TRUE(flat) << flat.error().message();
  ASSERT_EQ(flat->size(), 3u);
  EXPECT_THAT(Names(*flat), ElementsAre("Prod_East", "bare", "in-cluster"));
  // `name` keeps "Prod_East" as written, while `nameNormalized` has it in lower case with a dash
  // for the underscore. `values.where` is rendered from other keys of the same set: the name, "@"
  // and the `env` label give "Prod_East@prod".
  EXPECT_EQ((*flat)[0], (json{{"name", "Prod_East"},
                              {"nameNormalized", "prod-east"},
                              {"server", "https://east"},
                              {"project", "team"},
                              {"metadata.annotations.owner", "ops"},
                              {"metadata.labels.env", "prod"},
                              {"metadata.labels.zuzure.redodire.re/secret-type", "cluster"},
                              {"values.where", "Prod_East@prod"}}));
  // No labels beyond the type, no annotations: no metadata keys but the type's.
  EXPECT_FALSE((*flat)[1].contains("metadata"));

  // The selector leaves only "a": "b" has no `env` label and the local cluster is dropped. In
  // text-template mode metadata and values are nested maps, and the value is rendered here too.
  auto go = Generate(
      "clusters: {values: {where: '{{ .name }}'}, selector: {matchLabels: {env: prod}}}", true);
  ASSERT_TRUE(go) << go.error().message();
  EXPECT_EQ(*go,
            (std::vector<json>{json{
                {"name", "Prod_East"},
                {"nameNormalized", "prod-east"},
                {"server", "https://east"},
                {"project", "team"},
                {"metadata",
                 {{"annotations", {{"owner", "ops"}}},
                  {"labels", {{"env", "prod"}, {"zuzure.redodire.re/secret-type", "cluster"}}}}},
                {"values", {{"where", "Prod_East"}}}}}));
}

TEST_F(ClusterGeneratorTest, LocalSecretsSameNamesAndFlatLists) {
  // This secret carries the local cluster's server address, so it takes the place of the built-in
  // "in-cluster" set. With the two secrets named "dup", three secrets come down to two sets.
  AddSecret("local", {{"name", "mine"}, {"server", "https://kubernetes.default.svc"}});
  AddSecret("x-first", {{"name", "dup"}, {"server", "https://one"}});
  AddSecret("y-second", {{"name", "dup"}, {"server", "https://two"}});
  auto sets = Generate("clusters: {}", false);
  ASSERT_TRUE(sets) << sets.error().message();
  // The local cluster is listed once, under its secret's name; of two secrets named alike the
  // later one stays.
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_THAT(Names(*sets), ElementsAre("dup", "mine"));
  EXPECT_EQ((*sets)[0]["server"], "https://two");

  // A user value for the type label does not widen the list.
  auto typed = Generate(
      "clusters: {selector: {matchLabels: {zuzure.redodire.re/secret-type: scm-creds}}}", false);
  ASSERT_TRUE(typed);
  // Had the user's value been applied, none of the three secrets would match, as each is labelled
  // "cluster", and the size would be 0.
  EXPECT_EQ(typed->size(), 2u);

  auto flat_list = Generate("clusters: {flatList: true}", true);
  ASSERT_TRUE(flat_list);
  ASSERT_EQ(flat_list->size(), 1u);
  // The same merging holds in the flat list: one set with two clusters, not three.
  EXPECT_EQ((*flat_list)[0]["clusters"].size(), 2u);
}

TEST_F(ClusterGeneratorTest, Failures) {
  // The action is not closed, so the template cannot be parsed. This test adds no secrets, so only
  // the local cluster is there to be rendered, and the message expected is the one for it.
  auto bad_value = Generate("clusters: {values: {x: '{{ .name'}}", true);
  ASSERT_FALSE(bad_value);
  EXPECT_THAT(bad_value.error().message(),
              ::testing::StartsWith("error appending templated values for local cluster: "));
  // `Bogus` is not a label selector operator, so the conversion fails, and the message carries
  // both layers of wrapping.
  auto bad_selector =
      Generate("clusters: {selector: {matchExpressions: [{key: a, operator: Bogus}]}}", false);
  ASSERT_FALSE(bad_selector);
  EXPECT_THAT(bad_selector.error().message(),
              ::testing::StartsWith("error getting cluster secrets: error converting label "
                                    "selector: "));
  auto generator = NewClusterGenerator(context::Background(), kube_.Client(), "vorncd");
  auto empty = generator->GenerateParams(nullptr, AppSet(false), nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "ApplicationSet is empty");
}

}  // namespace
}  // namespace vuvedu::applicationset::generators
