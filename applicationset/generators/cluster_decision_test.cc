// The ClusterDecisionResource generator over placement resources of a custom kind on the fake
// cluster, with clusters from a running cluster informer.
#include "applicationset/generators/cluster_decision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "applicationset/generators/test_appsets.h"
#include "platform/kube/informer.h"
#include "test/env/log_capture.h"
#include "test/fakekube/server.h"
#include "util/base64/base64.h"
#include "util/settings/cluster_informer.h"

namespace vuvedu::applicationset::generators {
namespace {

using nlohmann::json;
using testing::AppSet;
using ::testing::ElementsAre;
using testing::Entry;
using ::testing::HasSubstr;

// Each test gets its own fake API server, custom resource definition and "placement" config map,
// along with an informer on its own thread. That thread uses `informer_` and `run_ctx_`, so it has
// to end before the members are destroyed.
class DuckTypeGeneratorTest : public ::testing::Test {
 protected:
  // The definition of the custom kind comes first, so the tests can later create
  // `PlacementDecision` objects. The cluster secrets go in before the informer starts, so that
  // once its cache has synced a test can count on both clusters being known.
  void SetUp() override {
    Create({{"apiVersion", "apiextensions.k8s.io/v1"},
            {"kind", "CustomResourceDefinition"},
            {"metadata", {{"name", "placementdecisions.placement.example.com"}}},
            {"spec",
             {{"group", "placement.example.com"},
              {"scope", "Namespaced"},
              {"names",
               {{"plural", "placementdecisions"},
                {"singular", "placementdecision"},
                {"kind", "PlacementDecision"},
                {"listKind", "PlacementDecisionList"}}},
              {"versions", {{{"name", "v1"}, {"served", true}, {"storage", true}}}}}}});
    // The name "42" is there for a decision that holds the number 42, to prove that the two are
    // compared as text. Secret data is base64 in the API, hence the encoding.
    for (const auto& [name, server] : std::vector<std::pair<std::string, std::string>>{
             {"prod", "https://prod.example.com"}, {"42", "https://answer.example.com"}}) {
      Create({{"apiVersion", "v1"},
              {"kind", "Secret"},
              {"metadata",
               {{"name", name + "-secret"},
                {"namespace", "vorncd"},
                {"labels", {{"zuzure.redodire.re/secret-type", "cluster"}}}}},
              {"data", {{"name", base64::Encode(name)}, {"server", base64::Encode(server)}}}});
    }
    ConfigMap("placement", {{"apiVersion", "placement.example.com/v1"},
                            {"kind", "placementdecisions"},
                            {"statusListKey", "decisions"},
                            {"matchKey", "clusterName"}});
    auto informer = settings::NewClusterInformer(kube_.Client(), "vorncd");
    ASSERT_TRUE(informer);
    informer_ = std::move(*informer);
    // `Run` holds its thread until the context is cancelled; the wait on the next line keeps tests
    // from reading a cache that is still filling.
    runner_ = std::thread([this] { informer_->Run(run_ctx_); });
    ASSERT_TRUE(kube::WaitForCacheSync(run_ctx_, {&informer_->Informer()}));
  }

  void TearDown() override {
    // Cancelling comes before joining, since the join would otherwise wait on a `Run` that does
    // not end. GoogleTest calls this even after a fatal failure in `SetUp`, where the thread may
    // not have been started, hence the `joinable` check.
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  void Create(const json& object) { kube_.api().Create(object); }

  void ConfigMap(const std::string& name, json data) {
    Create({{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"namespace", "vorncd"}}},
            {"data", std::move(data)}});
  }

  void Decision(const std::string& name, const json& labels, const json& status) {
    json object = {{"apiVersion", "placement.example.com/v1"},
                   {"kind", "PlacementDecision"},
                   {"metadata", {{"name", name}, {"namespace", "vorncd"}, {"labels", labels}}}};
    // A null status leaves the key out altogether, which gives a resource with no status at all.
    if (!status.is_null()) object["status"] = status;
    Create(object);
  }

  // Builds a new generator for each call, with one client in both roles. The last argument to
  // `GenerateParams` is null because this generator does not use it.
  errors::Result<std::vector<json>> Generate(std::string_view entry, bool go_template = false) {
    auto generator = NewDuckTypeGenerator(context::Background(), kube_.Client(), kube_.Client(),
                                          "vorncd", informer_.get());
    auto parsed = Entry(entry);
    return generator->GenerateParams(&parsed, AppSet(go_template), nullptr);
  }

  static std::vector<std::string> Names(const std::vector<json>& sets) {
    std::vector<std::string> names;
    for (const auto& s : sets) names.push_back(s["name"]);
    return names;
  }

  fakekube::Server kube_;
  std::unique_ptr<settings::ClusterInformer> informer_;
  // Members are initialized in the order declared, so this pair must stay above the two that copy
  // from it.
  std::pair<context::Context, context::CancelFunc> run_ =
      context::WithCancel(context::Background());
  context::Context run_ctx_ = run_.first;
  context::CancelFunc cancel_ = run_.second;
  std::thread runner_;
};

// The selector picks five resources and leaves out "db". From web-a, "prod" and "in-cluster" match
// and "unknown" does not; web-b matches through the number 42; web-c, web-d and web-e hold nothing
// usable and add only warnings. That leaves three sets, in the order of the resources and of their
// lists.
TEST_F(DuckTypeGeneratorTest, MatchedDecisionsInResourceAndListOrder) {
  Decision("web-a", {{"placement", "web"}},
           {{"decisions",
             {{{"clusterName", "prod"}, {"weight", 1000000}, {"server", "https://override"}},
              {{"clusterName", "unknown"}},
              {{"clusterName", "in-cluster"}}}}});
  Decision("web-b", {{"placement", "web"}}, {{"decisions", {{{"clusterName", 42}}}}});
  Decision("web-c", {{"placement", "web"}}, {{"decisions", "not a list"}});
  Decision("web-d", {{"placement", "web"}}, {{"decisions", {"not an object", nullptr}}});
  Decision("web-e", {{"placement", "web"}}, nullptr);
  Decision("db", {{"placement", "db"}}, {{"decisions", {{{"clusterName", "prod"}}}}});
  testenv::LogCapture logs;
  auto out = Generate(R"(
clusterDecisionResource:
  configMapRef: placement
  labelSelector: {matchLabels: {placement: web}}
  values: {name: '{{name}}-x'})");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(Names(*out), (std::vector<std::string>{"prod", "in-cluster", "42"}));
  // The decision's "server" has replaced the one from the secret, the whole number is written
  // without an exponent, and the braces in the value are still there because the values are not
  // rendered.
  EXPECT_EQ((*out)[0], (json{{"name", "prod"},
                             {"server", "https://override"},
                             {"clusterName", "prod"},
                             {"weight", "1000000"},
                             {"values.name", "{{name}}-x"}}));
  EXPECT_EQ((*out)[1]["server"], "https://kubernetes.default.svc");
  EXPECT_EQ((*out)[2]["server"], "https://answer.example.com");
  EXPECT_EQ((*out)[2]["clusterName"], "42");
  EXPECT_THAT(logs.Text(),
              HasSubstr("clusterDecisionResource: web-c, status.decisions is not a list"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("clusterDecisionResource: web-d, a decision in status.decisions"));
  EXPECT_THAT(logs.Text(), HasSubstr("clusterDecisionResource: web-e, has no status"));
  // Only "unknown" counts here: what web-c and web-d hold is dropped before the lookup against the
  // clusters.
  EXPECT_EQ(logs.Count("unmatched cluster in VuveDU"), 1u);

  // By name; text-template mode keeps the values as a map of texts, unrendered.
  auto one = Generate(R"(
clusterDecisionResource:
  configMapRef: placement
  name: db
  values: {name: '{{ .name }}'})",
                      true);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]["values"], (json{{"name", "{{ .name }}"}}));
}

// The config map "defaults" has no `statusListKey`, so the decision is looked for under
// status.clusters, where "web" has it.
TEST_F(DuckTypeGeneratorTest, TheStatusKeyDefaultsToClusters) {
  ConfigMap("defaults", {{"apiVersion", "placement.example.com/v1"},
                         {"kind", "placementdecisions"},
                         {"matchKey", "clusterName"}});
  ConfigMap("no-match-key",
            {{"apiVersion", "placement.example.com/v1"}, {"kind", "placementdecisions"}});
  Decision("web", {{"placement", "web"}}, {{"clusters", {{{"clusterName", "prod"}}}}});
  auto out = Generate("clusterDecisionResource: {configMapRef: defaults, name: web}");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(Names(*out), (std::vector<std::string>{"prod"}));
  // Missing pieces give nothing, without an error.
  for (const char* entry : {"clusterDecisionResource: {configMapRef: no-match-key, name: web}",
                            "clusterDecisionResource: {configMapRef: placement, name: web}"}) {
    SCOPED_TRACE(entry);
    // The first entry stops at the absent `matchKey`; the second has one, but "placement" reads
    // status.decisions and "web" fills only status.clusters.
    auto none = Generate(entry);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
  }
}

// No decision resource is created in this test, so a case that passes the checks on the definition
// still ends in an error, either from the list call or from its empty result.
TEST_F(DuckTypeGeneratorTest, DefinitionErrors) {
  // Three ways to spoil the reference: "v1" has no slash and gives index -1, a missing kind reads
  // as empty text, and "/v1" puts the slash at 0, where at least 1 is needed.
  ConfigMap("no-group", {{"apiVersion", "v1"}, {"kind", "placementdecisions"}, {"matchKey", "c"}});
  ConfigMap("no-kind", {{"apiVersion", "placement.example.com/v1"}, {"matchKey", "c"}});
  ConfigMap("empty-group",
            {{"apiVersion", "/v1"}, {"kind", "placementdecisions"}, {"matchKey", "c"}});
  // Well formed, so it passes the checks and fails only when the list asks for a resource that the
  // server does not serve.
  ConfigMap("unknown-kind",
            {{"apiVersion", "placement.example.com/v1"}, {"kind", "nothings"}, {"matchKey", "c"}});
  struct Case {
    const char* entry;
    const char* error;
  };
  // A name together with a selector, and neither of them, must give the same definition error. The
  // case with `matchExpressions` alone proves that expressions count as a selector, because it
  // gets as far as the empty list.
  const Case cases[] = {
      {"clusterDecisionResource: {configMapRef: nothere, name: x}", "error reading configMapRef: "},
      {"clusterDecisionResource: {configMapRef: no-group, name: x}",
       "there is a problem with the apiVersion, kind or resourceName provided"},
      {"clusterDecisionResource: {configMapRef: empty-group, name: x}",
       "there is a problem with the apiVersion, kind or resourceName provided"},
      {"clusterDecisionResource: {configMapRef: no-kind, name: x}",
       "there is a problem with the apiVersion, kind or resourceName provided"},
      {"clusterDecisionResource: {configMapRef: placement, name: x, labelSelector: {matchLabels: "
       "{a: b}}}",
       "there is a problem with the definition of the ClusterDecisionResource generator"},
      {"clusterDecisionResource: {configMapRef: placement}",
       "there is a problem with the definition of the ClusterDecisionResource generator"},
      {"clusterDecisionResource: {configMapRef: placement, labelSelector: {matchExpressions: "
       "[{key: placement, operator: In, values: [none]}]}}",
       "no clusterDecisionResources found"},
      {"clusterDecisionResource: {configMapRef: unknown-kind, name: x}",
       "failed to get dynamic resources: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto out = Generate(c.entry);
    ASSERT_FALSE(out);
    // Only the start is compared, because the wrapped errors go on with the text of their cause.
    EXPECT_THAT(out.error().message(), ::testing::StartsWith(c.error));
  }
  // Null clients and a null informer are enough here, as `GetRequeueAfter` reads only the entry. A
  // stated 0 comes back as zero, and an absent field gives the default of three minutes.
  auto generator = NewDuckTypeGenerator(context::Background(), nullptr, nullptr, "vorncd", nullptr);
  EXPECT_EQ(generator->GetRequeueAfter(
                Entry("clusterDecisionResource: {configMapRef: p, requeueAfterSeconds: 0}")),
            duration::Duration(0));
  EXPECT_EQ(generator->GetRequeueAfter(Entry("clusterDecisionResource: {configMapRef: p}")),
            std::chrono::minutes(3));
}

}  // namespace
}  // namespace vuvedu::applicationset::generators
