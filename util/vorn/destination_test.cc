#include "util/vorn/destination.h"

#include <gtest/gtest.h>

#include <map>

namespace vuvedu::vorn {
namespace {

class FakeClusters : public ClusterGetter {
 public:
  std::map<std::string, std::vector<std::string>> by_name;
  std::vector<std::string> asked;

  errors::Result<v1alpha1::Cluster> GetCluster(const context::Context&,
                                               const std::string& server) override {
    // Recorded before the check, so failed lookups show up in `asked` too.
    asked.push_back(server);
    if (server != "https://a")
      return errors::Fail(
          errors::Error(errors::Code::kNotFound, "cluster \"" + server + "\" not found"));
    v1alpha1::Cluster c;
    c.server = server;
    c.name = "a";
    return c;
  }
  errors::Result<std::vector<std::string>> GetClusterServersByName(
      const context::Context&, const std::string& name) override {
    // The name "broken" stands for a lookup that itself fails. Any other unknown name gets an
    // empty list, which operator[] inserts, and so reaches the "no clusters with this name" error.
    if (name == "broken") return errors::Fail(errors::Error("informer down"));
    return by_name[name];
  }
};

TEST(GetDestinationServer, ResolvesServersAndNames) {
  FakeClusters clusters;
  clusters.by_name["one"] = {"https://a"};
  clusters.by_name["three"] = {"https://a", "https://b", "https://c"};
  auto ctx = context::Background();
  // An empty `error` marks a case that must succeed with `want`; otherwise `want` is not looked
  // at.
  struct Case {
    std::string name, server, want, error;
  } cases[] = {
      {"", "https://a//", "https://a", ""},
      {"one", "", "https://a", ""},
      {"n", "https://a", "",
       "application destination can't have both name and server defined: n https://a"},
      {"none", "", "", "there are no clusters with this name: none"},
      {"three", "", "", "there are 3 clusters with the same name: [https://a https://b https://c]"},
      {"broken", "", "", "error getting cluster by name \"broken\": informer down"},
      {"", "", "", "Destination server missing from app spec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.server);
    auto got = GetDestinationServer(ctx, {.server = c.server, .name = c.name}, clusters);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(GetDestinationCluster, QuotesTheServerAsWritten) {
  FakeClusters clusters;
  auto ctx = context::Background();
  auto found = GetDestinationCluster(ctx, {.server = "https://a/"}, clusters);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->name, "a");
  auto missing = GetDestinationCluster(ctx, {.server = "https://b//"}, clusters);
  ASSERT_FALSE(missing);
  // The two spellings differ on purpose: the outer text has the server as the destination wrote
  // it, the inner one the trimmed form that GetCluster received.
  EXPECT_EQ(missing.error().message(),
            "error getting cluster by server \"https://b//\": cluster \"https://b\" not found");
  // The code of the inner error must survive the wrapping, so that callers can still tell a
  // missing cluster from other failures.
  EXPECT_EQ(errors::CodeOf(missing.error()), errors::Code::kNotFound);
  EXPECT_EQ(clusters.asked.back(), "https://b");
}

TEST(GetPermittedRepos, KeepsWhatTheSourcePatternsAllow) {
  v1alpha1::AppProject project;
  // The pattern admits "/app" and "/apps" on this host, but neither "/b" nor another host.
  project.spec.source_repos = {"https://git.example.com/a*"};
  std::vector<v1alpha1::Repository> repos(3);
  repos[0].repo = "https://git.example.com/app";
  repos[1].repo = "https://git.example.com/b";
  repos[2].repo = "https://other.example.com/app";
  auto kept = GetPermittedRepos(project, repos);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].repo, "https://git.example.com/app");
  std::vector<v1alpha1::RepoCreds> creds(2);
  creds[0].url = "https://other.example.com";
  creds[1].url = "https://git.example.com/apps";
  auto kept_creds = GetPermittedReposCredentials(project, creds);
  // The survivor is the second input, so it moves to index 0 of the result.
  ASSERT_EQ(kept_creds.size(), 1u);
  EXPECT_EQ(kept_creds[0].url, "https://git.example.com/apps");
}

}  // namespace
}  // namespace vuvedu::vorn
