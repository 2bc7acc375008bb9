/*
 * Checks which field paths differ between two cluster specs and how the "spec is different"
 * message is worded. The cases edit a copy of one stored cluster and expect a flat list of path
 * segments. The message is checked with differences, without differences and after a failed
 * comparison.
 */
#include "util/vorn/record_diff.h"

#include <gtest/gtest.h>

#include "pkg/apis/application/v1alpha1/cluster.h"

namespace vuvedu::vorn {
namespace {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

TEST(SpecDiffTest, NamesTheDifferingFields) {
  v1alpha1::Cluster stored;
  stored.server = "https://kube.example.com";
  stored.name = "prod";
  stored.namespaces = {"a"};
  stored.config.bearer_token = "old";
  struct Case {
    std::string name;
    std::function<void(v1alpha1::Cluster&)> change;
    std::vector<std::string> paths;
  };
  // Each step of a path is its own entry, so a changed `config.bearer_token` gives "config" and
  // then "bearerToken". A grown list gives the index of the added element: going from {"a"} to
  // {"a", "b"} gives "namespaces" and "1".
  const std::vector<Case> cases = {
      {"same", [](v1alpha1::Cluster&) {}, {}},
      {"nested and top-level",
       [](v1alpha1::Cluster& c) {
         c.config.bearer_token = "new";
         c.server = "https://other.example.com";
       },
       {"config", "bearerToken", "server"}},
      {"list grown",
       [](v1alpha1::Cluster& c) { c.namespaces.push_back("b"); },
       {"namespaces", "1"}},
      {"field only one side has", [](v1alpha1::Cluster& c) { c.project = "team"; }, {"project"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1alpha1::Cluster requested = stored;
    c.change(requested);
    auto paths = GetDifferentPathsBetweenStructs(stored, requested);
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(*paths, c.paths);
  }

  // Equal specs still produce the upsert message; only the list of keys is left out.
  v1alpha1::Cluster requested = stored;
  EXPECT_EQ(GenerateSpecIsDifferentErrorMessage("cluster", stored, requested),
            "existing cluster spec is different; use upsert flag to force update");
  requested.config.bearer_token = "new";
  requested.server = "https://other.example.com";
  EXPECT_EQ(GenerateSpecIsDifferentErrorMessage("cluster", stored, requested),
            "existing cluster spec is different; use upsert flag to force update; difference in "
            "keys \"config,bearerToken,server\"");
}

TEST(SpecDiffTest, TextsThatAreNotJSON) {
  auto paths = GetDifferentPathsBetweenJSON("{", "{}");
  ASSERT_FALSE(paths);
  EXPECT_TRUE(paths.error().message().starts_with("error during diff: "))
      << paths.error().message();
  // The failed result is passed on as it is, and the message falls back to the form without keys.
  EXPECT_EQ(SpecIsDifferentErrorMessage("repository", paths),
            "existing repository spec is different; use upsert flag to force update");
}

}  // namespace
}  // namespace vuvedu::vorn
