/*
 * Exercises the generator types through their conversions, small accessors and codecs. Raw JSON is
 * decoded into a nested matrix or merge and then widened to the full form, with empty and
 * malformed input checked along the way. The API URL lookup and the shared-projects default run on
 * values built in place. A generator tree holding a nested raw merge then goes through JSON and
 * protobuf and must come back equal, and its JSON text is searched for details that equality alone
 * would not pin down.
 */
#include "pkg/apis/application/v1alpha1/generators.h"

#include <gtest/gtest.h>

namespace vuvedu::application::v1alpha1 {
namespace {

TEST(GeneratorsTest, NestedCombinations) {
  // A third level of matrix is not expressible: the key is ignored on decoding.
  codec::RawJSON raw(
      R"({"generators":[{"list":{"elements":[{"a":"1"}]},"matrix":{"x":1}},
                                       {"clusters":{"selector":{"matchLabels":{"env":"prod"}}}}]})");
  auto nested = ToNestedMatrixGenerator(raw);
  ASSERT_TRUE(nested) << nested.error().message();
  ASSERT_TRUE(nested->has_value());
  ASSERT_EQ((*nested)->generators.size(), 2u);
  EXPECT_EQ((*nested)->generators[0].list->elements[0], R"({"a":"1"})");

  MatrixGenerator full = ToMatrixGenerator(**nested);
  ASSERT_EQ(full.generators.size(), 2u);
  EXPECT_TRUE(full.generators[1].clusters.has_value());
  // The first entry's input had a `matrix` key, but the terminal type has no field to hold it, so
  // nothing reaches the full form.
  EXPECT_TRUE(full.generators[0].matrix.empty());
  EXPECT_EQ(full.template_, ApplicationSetTemplate{});

  // Empty input is a success holding none, while malformed text is an error; callers must test the
  // result before the optional inside it.
  EXPECT_FALSE(ToNestedMatrixGenerator(codec::RawJSON())->has_value());
  EXPECT_FALSE(ToNestedMergeGenerator(codec::RawJSON("{not json")));
  auto merge =
      ToNestedMergeGenerator(codec::RawJSON(R"({"generators":[],"mergeKeys":["server"]})"));
  ASSERT_TRUE(merge && merge->has_value());
  EXPECT_EQ(ToMergeGenerator(**merge).merge_keys, std::vector<std::string>{"server"});
}

TEST(GeneratorsTest, ProvidersAndFlags) {
  SCMProviderGenerator scm;
  scm.bitbucket = SCMProviderGeneratorBitbucket{.owner = "o"};
  // Bitbucket has no `api` field here, so a set provider still yields an empty URL.
  EXPECT_EQ(scm.CustomApiUrl(), "");
  scm.gitea = SCMProviderGeneratorGitea{.owner = "o", .api = "https://gitea"};
  EXPECT_EQ(scm.CustomApiUrl(), "https://gitea");

  PullRequestGenerator pr;
  pr.bitbucket = PullRequestGeneratorBitbucket{.owner = "o", .repo = "r", .api = "https://bb"};
  EXPECT_EQ(pr.CustomApiUrl(), "https://bb");

  SCMProviderGeneratorGitlab gitlab;
  // Unset counts as true, so only an explicit false turns sharing off.
  EXPECT_TRUE(gitlab.WillIncludeSharedProjects());
  gitlab.include_shared_projects = false;
  EXPECT_FALSE(gitlab.WillIncludeSharedProjects());
}

TEST(GeneratorsTest, RoundTrips) {
  ApplicationSetGenerator g;
  g.matrix = MatrixGenerator{};
  ApplicationSetNestedGenerator inner;
  // The zero is deliberate: a present 0 must stay distinct from an absent value.
  inner.git = GitGenerator{.repo_url = "https://h/r",
                           .directories = {{.path = "apps/*"}},
                           .revision = "HEAD",
                           .requeue_after_seconds = 0};
  inner.merge = codec::RawJSON(R"({"generators":[],"mergeKeys":["a"]})");
  g.matrix->generators.push_back(inner);
  ApplicationSetNestedGenerator plugin;
  plugin.plugin = PluginGenerator{.config_map_ref = {"cm"},
                                  .input = {.parameters = {{"n", nlohmann::json{{"k", 1}}}}}};
  g.matrix->generators.push_back(plugin);
  // Several kinds are set on one entry so that a single round trip covers them all.
  g.pull_request =
      PullRequestGenerator{.gitlab = PullRequestGeneratorGitLab{.project = "1", .labels = {"x"}},
                           .filters = {{.branch_match = "feat-.*"}}};
  g.scm_provider = SCMProviderGenerator{
      .gitlab = SCMProviderGeneratorGitlab{.group = "g", .include_shared_projects = false},
      .azure_dev_ops = SCMProviderGeneratorAzureDevOps{.organization = "o", .team_project = "t"}};

  auto json = codec::FromJSON<ApplicationSetGenerator>(codec::ToJSON(g));
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, g);
  auto proto = codec::FromProto<ApplicationSetGenerator>(codec::ToProto(g));
  ASSERT_TRUE(proto) << proto.error().message();
  EXPECT_EQ(*proto, g);

  std::string text = codec::ToJSON(g);
  // The nested merge appears as a JSON object with its text unchanged, not as a quoted string.
  EXPECT_NE(text.find(R"("merge":{"generators":[],"mergeKeys":["a"]})"), std::string::npos) << text;
  // `access_token_ref` is not optional, so it is written even when both its strings are empty.
  EXPECT_NE(text.find(R"("accessTokenRef":{"secretName":"","key":""})"), std::string::npos);
  EXPECT_NE(text.find(R"("requeueAfterSeconds":0)"), std::string::npos);
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
