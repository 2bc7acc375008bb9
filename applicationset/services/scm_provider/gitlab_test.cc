/*
 * Runs the GitLab provider against a local fake server filled with a chosen set of projects.
 * GitLabFixture::Make starts the fake with its own CA, and Provider builds a new provider that is
 * given this CA as data, so requests pass through the TLS setup of NewGitlabClient and not through
 * an injected transport. Tests check the returned records and, where paging, tokens or the number
 * of calls matter, the requests the fake has recorded.
 */
#include "applicationset/services/scm_provider/gitlab.h"

#include <gtest/gtest.h>

#include "test/env/scoped_env.h"
#include "test/fakescm/fakescm.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

using fakescm::Host;

// The fake is declared after the CA and therefore destroyed before it. Both are held by pointer,
// so they keep their addresses when Make returns the fixture.
struct GitLabFixture {
  std::unique_ptr<fakecloud::TestCA> ca;
  std::unique_ptr<fakescm::Fake> fake;

  static GitLabFixture Make(fakescm::Data data) {
    GitLabFixture f;
    f.ca = std::make_unique<fakecloud::TestCA>(*fakecloud::TestCA::Make());
    f.fake = std::make_unique<fakescm::Fake>(*f.ca, Host::kGitLab, std::move(data));
    EXPECT_TRUE(f.fake->Start());
    return f;
  }
  // The default token is not empty, so GITLAB_TOKEN plays no part unless a test passes "".
  std::unique_ptr<GitlabProvider> Provider(bool all_branches = false, std::string token = "tok",
                                           bool subgroups = false, bool shared = true,
                                           std::string topic = "") {
    auto p = NewGitlabProvider("team", std::move(token), fake->api_url(), all_branches, subgroups,
                               shared, false, "", topic, ca->ca_cert_pem);
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  }
};

// Each project covers one case: "app" is complete, "tagged" has a deleted default branch and only
// old-style tags, "deep" is listed only with subgroups and "shared" only with shared projects.
fakescm::Data SmallGroup() {
  fakescm::Data data;
  data.repos.push_back({.org = "team",
                        .name = "app",
                        .id = 7,
                        .default_branch = "main",
                        .branches = {{"main", "aaa"}, {"dev", "bbb"}},
                        .labels = {"prod"},
                        .files = {"apps/one.yaml", "README.md"},
                        .ssh_url = "ssh://git@h/team/app.git",
                        .http_url = "https://h/team/app.git"});
  data.repos.push_back({.org = "team",
                        .name = "tagged",
                        .id = 8,
                        .default_branch = "gone",
                        .branches = {{"main", "ccc"}},
                        .tag_list = {"old-tag"}});
  data.repos.push_back({.org = "team/sub",
                        .name = "deep",
                        .id = 9,
                        .default_branch = "main",
                        .branches = {{"main", "ddd"}},
                        .in_subgroup = true});
  data.repos.push_back({.org = "other",
                        .name = "shared",
                        .id = 10,
                        .default_branch = "main",
                        .branches = {{"main", "eee"}},
                        .shared = true});
  data.repos.back().org = "team";  // shared into the group
  return data;
}

TEST(GitlabProvider, ListsByPagesWithTheGroupOptionsSentEveryTime) {
  fakescm::Data data;
  // At 100 a page, 250 projects need three requests.
  for (int i = 0; i < 250; ++i) {
    data.repos.push_back(
        {.org = "team", .name = "r" + std::to_string(i), .id = i + 1, .default_branch = "main"});
  }
  auto f = GitLabFixture::Make(data);
  auto repos = f.Provider(false, "tok", true, false, "")->ListRepos({}, "");
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_EQ(repos->size(), 250u);
  auto requests = f.fake->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Options that are off or empty are sent too, as with_shared=false and topic=, so the server's
    // own defaults never decide.
    EXPECT_EQ(requests[i].target,
              "/api/v4/groups/team/projects?per_page=100&page=" + std::to_string(i + 1) +
                  "&include_subgroups=true&with_shared=false&topic=");
    EXPECT_EQ(requests[i].headers["private-token"], "tok");
  }
}

// Each row sets the group options differently: without subgroups "deep" is left out, without
// shared projects "shared" is, and the topic "prod" leaves only "app", the one project that has
// it. Names are compared in the order in which SmallGroup adds them.
TEST(GitlabProvider, RecordsClonesLabelsAndGroupFilters) {
  auto f = GitLabFixture::Make(SmallGroup());
  struct Case {
    std::string protocol;
    bool subgroups;
    bool shared;
    std::string topic;
    std::vector<std::string> names;
    std::string first_url;
    std::string error;
  } cases[] = {
      {"", false, true, "", {"app", "tagged", "shared"}, "ssh://git@h/team/app.git", ""},
      {"ssh", true, false, "", {"app", "tagged", "deep"}, "ssh://git@h/team/app.git", ""},
      {"https", true, true, "prod", {"app"}, "https://h/team/app.git", ""},
      {"git", false, true, "", {}, "", "unknown clone protocol for Gitlab git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + "/" + c.topic);
    auto repos =
        f.Provider(false, "tok", c.subgroups, c.shared, c.topic)->ListRepos({}, c.protocol);
    if (!c.error.empty()) {
      ASSERT_FALSE(repos);
      // Here the group does have projects, so the first one already triggers the protocol error.
      EXPECT_EQ(repos.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(repos) << repos.error().message();
    std::vector<std::string> names;
    for (const auto& r : *repos) names.push_back(r.repository);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ((*repos)[0].url, c.first_url);
  }
  auto repos = f.Provider()->ListRepos({}, "");
  ASSERT_TRUE(repos);
  EXPECT_EQ((*repos)[0].labels, std::vector<std::string>{"prod"});
  EXPECT_EQ((*repos)[1].labels, std::vector<std::string>{"old-tag"});  // the older tag list
  EXPECT_EQ((*repos)[0].organization, "team");
  // The id must be held as an integer; the text "7" would be a different value of the variant.
  EXPECT_EQ((*repos)[0].repository_id, RepositoryId(int64_t{7}));
  EXPECT_EQ((*repos)[0].sha, "");
}

TEST(GitlabProvider, BranchesPathsAndNotFound) {
  auto f = GitLabFixture::Make(SmallGroup());
  auto repos = f.Provider()->ListRepos({}, "");
  ASSERT_TRUE(repos);
  const Repository& app = (*repos)[0];
  const Repository& tagged = (*repos)[1];  // its default branch was deleted

  // The default setting asks for "main" only, although "app" also has "dev".
  auto one = f.Provider()->GetBranches({}, app);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].branch, "main");
  EXPECT_EQ((*one)[0].sha, "aaa");
  EXPECT_EQ((*one)[0].url, app.url);

  auto all = f.Provider(true)->GetBranches({}, app);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  // The lookup of the branch "gone" is answered with 404, which means no records and no error.
  auto none = f.Provider()->GetBranches({}, tagged);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  Repository missing = app;
  // Only the id is changed, while organisation and name still point to "app". The empty result
  // shows that GetBranches goes by the id, and that a missing project counts as gone when all
  // branches are listed too.
  missing.repository_id = int64_t{999};
  auto gone = f.Provider(true)->GetBranches({}, missing);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(gone->empty());

  struct PathCase {
    std::string path;
    bool want;
  } paths[] = {{"README.md", true}, {"apps", true}, {"apps/one.yaml", true}, {"nope", false}};
  for (const auto& c : paths) {
    // Cleared for each path, so the count below covers this one call.
    f.fake->clear_requests();
    auto has = f.Provider()->RepoHasPath({}, (*one)[0], c.path);
    ASSERT_TRUE(has) << c.path << ": " << has.error().message();
    EXPECT_EQ(*has, c.want) << c.path;
    // The project lookup, the file, and for anything but a file the tree.
    EXPECT_EQ(f.fake->requests().size(),
              c.path == "README.md" || c.path == "apps/one.yaml" ? 2u : 3u);
  }
  Repository elsewhere = (*one)[0];
  // Now the project lookup itself fails. That is an error, whereas a missing path inside a known
  // project is false.
  elsewhere.organization = "nobody";
  auto err = f.Provider()->RepoHasPath({}, elsewhere, "x");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("error getting Project Info: GET "))
      << err.error().message();
}

TEST(GitlabProvider, TokenFromTheSectionTheEnvironmentOrNone) {
  auto f = GitLabFixture::Make(SmallGroup());
  struct Case {
    const char* env;
    std::string token;
    // No value means that the header must be absent altogether, not sent empty.
    std::optional<std::string> sent;
  } cases[] = {
      {"from-env", "", "from-env"}, {"from-env", "mine", "mine"}, {nullptr, "", std::nullopt}};
  for (const auto& c : cases) {
    // Lives for one round of the loop, so it is in place when Provider reads the variable.
    testenv::ScopedEnv env("GITLAB_TOKEN", c.env);
    f.fake->clear_requests();
    ASSERT_TRUE(f.Provider(false, c.token)->ListRepos({}, ""));
    auto headers = f.fake->requests().at(0).headers;
    // The subscript would insert a missing key, so absence is tested with contains.
    if (c.sent) {
      EXPECT_EQ(headers["private-token"], *c.sent);
    } else {
      EXPECT_FALSE(headers.contains("private-token"));
    }
  }
}

TEST(GitlabProvider, TrustsTheGivenAuthorityOrNothingWhenInsecure) {
  auto f = GitLabFixture::Make(SmallGroup());
  // No CA path and no CA data are given, so the fake's certificate is not accepted. Building the
  // provider still succeeds, as nothing is sent before the first listing.
  auto untrusted =
      NewGitlabProvider("team", "t", f.fake->api_url(), false, false, true, false, "", "", "");
  ASSERT_TRUE(untrusted);
  auto failed = (*untrusted)->ListRepos({}, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("error listing projects for team: GET "));
  // Differs from the call above only in the insecure flag, so that flag alone makes the listing
  // work.
  auto insecure =
      NewGitlabProvider("team", "t", f.fake->api_url(), false, false, true, true, "", "", "");
  ASSERT_TRUE(insecure);
  EXPECT_TRUE((*insecure)->ListRepos({}, ""));
}

}  // namespace
}  // namespace vuvedu::applicationset::services::scm_provider
