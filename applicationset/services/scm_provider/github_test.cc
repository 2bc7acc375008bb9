/*
 * Checks the GitHub provider, and the filtering ListRepos function on top of it, against an
 * in-process fake server. The fixture starts a test CA and a fake GitHub, then overrides the
 * public endpoint so that a provider built without a URL reaches the fake. Tests call the provider
 * and compare both its records and the requests the fake has logged. Start has to run before
 * Provider, because the provider takes its transport from the current CA. The misbehaving-host
 * test at the end stands apart from the fixture and brings its own transports.
 */
#include "applicationset/services/scm_provider/github.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applicationset/services/scm_provider/listing.h"
#include "platform/scm/scm.h"
#include "test/env/scoped_env.h"
#include "test/fakecloud/fakecloud.h"
#include "test/gitserver/gitserver.h"
#include "test/loopback/server.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace v1alpha1 = application::v1alpha1;
using Fake = fakecloud::GitHub;

// An organisation "acme" on a fake GitHub, reached as the public API.
class GithubProviderTest : public ::testing::Test {
 protected:
  // A test that needs other data calls Start again, which replaces the fake and so begins a new
  // request log.
  void SetUp() override { Start({}); }

  void Start(Fake::Options options) {
    auto ca = fakecloud::TestCA::Make();
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<fakecloud::TestCA>(std::move(*ca));
    // The test is on the map, not on the repositories: a caller that wants "acme" to have none
    // must enter it with an empty list, or the defaults are filled in.
    if (options.orgs.empty()) options.orgs["acme"] = DefaultRepos();
    // Set here for every start, so a value the caller puts in this option is overwritten.
    options.personal_tokens = {"ghp_secret"};
    fake_ = std::make_unique<Fake>(*ca_, std::move(options));
    ASSERT_TRUE(fake_->Start());
    // Drops the old override before the new one is built. Assignment alone would construct the new
    // one first and destroy the old one after it.
    endpoint_.reset();
    endpoint_ = std::make_unique<platform::scm::ScopedEndpointOverride>(
        platform::scm::Service::kGitHub, fake_->api_url());
  }

  // Three shapes of repository: two branches with "main" as default, a default branch with another
  // name, and "gone", whose default branch is not among its branches. Tests rely on this order and
  // reach "gone" as index 2.
  static std::vector<Fake::Repo> DefaultRepos() {
    return {
        {.id = 1,
         .name = "app-config",
         .topics = {"deploy", "team-a"},
         .branches = {{"main", "1111111111aaaa"}, {"dev", "2222222222bbbb"}},
         .files = {"apps/dev/kustomization.yaml", "README.md"}},
        {.id = 2,
         .name = "bravo",
         .default_branch = "trunk",
         .branches = {{"trunk", "3333333333cccc"}},
         .files = {"charts/Chart.yaml"}},
        {.id = 3, .name = "gone", .default_branch = "deleted", .branches = {}},
    };
  }

  // The empty URL selects the public API, which the override redirects to the fake. An empty token
  // leaves the choice to GITHUB_TOKEN, so tests about authorization must control that variable.
  std::unique_ptr<GithubProvider> Provider(bool all_branches, std::string token = "") {
    auto provider = NewGithubProvider("acme", std::move(token), "", all_branches, ca_->Transport());
    EXPECT_TRUE(provider) << provider.error().message();
    return std::move(*provider);
  }

  // Request targets in the order the fake logged them since the last Start, path and query
  // together.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : fake_->GetStats().requests) out.push_back(r.target);
    return out;
  }

  std::unique_ptr<fakecloud::TestCA> ca_;
  std::unique_ptr<Fake> fake_;
  std::unique_ptr<platform::scm::ScopedEndpointOverride> endpoint_;
  context::Context ctx_;
};

TEST_F(GithubProviderTest, ListsAnOrganisationPageByPage) {
  Fake::Options options;
  // 250 repositories at 100 a page make three pages of 100, 100 and 50, so the last page is a
  // partly filled one.
  for (int i = 1; i <= 250; ++i) {
    options.orgs["acme"].push_back({.id = i, .name = "repo-" + std::to_string(i)});
  }
  Start(std::move(options));
  auto repos = Provider(false)->ListRepos(ctx_, "");
  ASSERT_TRUE(repos) << repos.error().message();
  ASSERT_EQ(repos->size(), 250u);
  EXPECT_EQ((*repos)[249].repository, "repo-250");
  EXPECT_EQ(std::get<int64_t>((*repos)[249].repository_id), 250);
  // The exact list also proves that nothing is asked for after the third page.
  EXPECT_THAT(Targets(), ElementsAre("/api/v3/orgs/acme/repos?page=1&per_page=100",
                                     "/api/v3/orgs/acme/repos?page=2&per_page=100",
                                     "/api/v3/orgs/acme/repos?page=3&per_page=100"));
}

TEST_F(GithubProviderTest, CloneProtocols) {
  struct Case {
    std::string protocol;
    std::string url;  // of app-config; "" for a failure
    std::string error;
  } cases[] = {
      {"", "git@127.0.0.1:acme/app-config.git", ""},
      {"ssh", "git@127.0.0.1:acme/app-config.git", ""},
      {"https",
       "https://" + fake_->api_url().substr(8, fake_->api_url().find("/api") - 8) +
           "/acme/app-config.git",
       ""},
      {"git", "", "unknown clone protocol for GitHub git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto repos = Provider(false)->ListRepos(ctx_, c.protocol);
    if (!c.error.empty()) {
      ASSERT_FALSE(repos);
      EXPECT_EQ(repos.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(repos) << repos.error().message();
    EXPECT_EQ((*repos)[0].url, c.url);
    EXPECT_EQ((*repos)[0].organization, "acme");
    EXPECT_EQ((*repos)[0].branch, "main");
    EXPECT_THAT((*repos)[0].labels, ElementsAre("deploy", "team-a"));
    // Listing repositories yields no commit; the sha is filled in when GetBranches expands the
    // record.
    EXPECT_EQ((*repos)[0].sha, "");
  }
  // An unknown protocol fails only once a repository is listed.
  Fake::Options empty;
  // An entry with no repositories keeps the map from being empty, so Start does not add the
  // default ones.
  empty.orgs["acme"] = {};
  empty.orgs["other"] = {{.id = 9, .name = "x"}};
  Start(std::move(empty));
  auto repos = Provider(false)->ListRepos(ctx_, "git");
  ASSERT_TRUE(repos) << repos.error().message();
  // The same "git" that failed in the table succeeds here, since there is no repository to build a
  // URL for.
  EXPECT_TRUE(repos->empty());
}

TEST_F(GithubProviderTest, BranchesDefaultOrAll) {
  auto repos = Provider(false)->ListRepos(ctx_, "");
  ASSERT_TRUE(repos);
  // Without all_branches only the record's own branch is looked up, so "dev" must not appear
  // although the fake has it.
  auto defaults = Provider(false)->GetBranches(ctx_, (*repos)[0]);
  ASSERT_TRUE(defaults) << defaults.error().message();
  ASSERT_EQ(defaults->size(), 1u);
  EXPECT_EQ((*defaults)[0].branch, "main");
  EXPECT_EQ((*defaults)[0].sha, "1111111111aaaa");
  // Labels belong to the repository and are carried over to its branch records.
  EXPECT_EQ((*defaults)[0].labels, (*repos)[0].labels);

  // A default branch GitHub answers 404 for: no records, no error.
  auto gone = Provider(false)->GetBranches(ctx_, (*repos)[2]);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(gone->empty());

  // The same record with all_branches set gives both branches, in the order the fake holds them.
  auto all = Provider(true)->GetBranches(ctx_, (*repos)[0]);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].branch, "dev");
  EXPECT_EQ((*all)[1].sha, "2222222222bbbb");

  // Another failure names the repository.
  Repository unknown = (*repos)[0];
  // Nothing in the fake has this name. Unlike the deleted default branch above, this must come
  // back as an error and not as an empty list.
  unknown.repository = "nope";
  auto failed = Provider(true)->GetBranches(ctx_, unknown);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("error listing branches for acme/nope: "));
}

TEST_F(GithubProviderTest, RepoHasPathForFilesAndFolders) {
  // Built by hand with no id, URL or sha: organisation, repository and branch are enough for a
  // path check.
  Repository repo{.organization = "acme", .repository = "app-config", .branch = "main"};
  auto provider = Provider(false);
  // The fake stores only file paths, so "apps" and "apps/dev" exist merely as parents of
  // apps/dev/kustomization.yaml and must still be found.
  for (auto [path, want] : {std::pair{"README.md", true}, std::pair{"apps/dev", true},
                            std::pair{"apps", true}, std::pair{"missing", false}}) {
    SCOPED_TRACE(path);
    auto has = provider->RepoHasPath(ctx_, repo, path);
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_EQ(*has, want);
  }
  // The branch travels as ref; a missing path is a plain false, not an error.
  EXPECT_EQ(Targets().back(), "/api/v3/repos/acme/app-config/contents/missing?ref=main");
}

TEST_F(GithubProviderTest, TokenOrEnvironmentOrAnonymous) {
  {
    // The variable is held for the whole block, which covers both building the provider and
    // sending the request. With no token from either source the request goes out without
    // authorization.
    testenv::ScopedEnv unset("GITHUB_TOKEN", nullptr);
    ASSERT_TRUE(Provider(false)->ListRepos(ctx_, ""));
    EXPECT_EQ(fake_->GetStats().requests.back().authorization, "");
  }
  {
    testenv::ScopedEnv env("GITHUB_TOKEN", "ghp_secret");
    ASSERT_TRUE(Provider(false)->ListRepos(ctx_, ""));
    EXPECT_EQ(fake_->GetStats().requests.back().authorization, "Bearer ghp_secret");
    // A token of the section wins over the environment; the fake refuses this one.
    auto refused = Provider(false, "ghp_wrong")->ListRepos(ctx_, "");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("error listing repositories for acme: "));
    // The refused token must not turn up in the error text.
    EXPECT_THAT(refused.error().message(), ::testing::Not(HasSubstr("ghp_wrong")));
  }
}

// Filters work on two levels. Filters of one level are alternatives, so "^a" or "^b" keeps both
// repositories, while a record has to pass both levels when both are given: "^a" with "^main$"
// leaves only app-config/main. The repository "gone" is missing from every expected list because
// it expands to no branch.
TEST_F(GithubProviderTest, FiltersAtBothLevels) {
  using F = v1alpha1::SCMProviderGeneratorFilter;
  struct Case {
    const char* name;
    std::vector<F> filters;
    std::vector<std::string> want;  // repository/branch
    // Counts how often a path was looked up. "apps///" costs 2, one for each of the two branch
    // records, as "gone" has none to check. With "^bravo$" in the same filter the expression rules
    // out app-config first, so "charts/" costs only 1.
    int contents_requests;
  } cases[] = {
      {"no filters", {}, {"app-config/main", "bravo/trunk"}, 0},
      {"repository and branch levels both apply",
       {F{.repository_match = "^a"}, F{.branch_match = "^main$"}},
       {"app-config/main"},
       0},
      {"repository alternatives",
       {F{.repository_match = "^a"}, F{.repository_match = "^b"}},
       {"app-config/main", "bravo/trunk"},
       0},
      {"unanchored search", {F{.repository_match = "config"}}, {"app-config/main"}, 0},
      {"labels", {F{.label_match = "^team-"}}, {"app-config/main"}, 0},
      {"expression before paths",
       {F{.repository_match = "^bravo$", .paths_exist = {"charts/"}}},
       {"bravo/trunk"},
       1},
      {"trailing slashes trimmed", {F{.paths_exist = {"apps///"}}}, {"app-config/main"}, 2},
      {"paths that must be absent", {F{.paths_do_not_exist = {"charts"}}}, {"app-config/main"}, 2},
      {"an empty filter is ignored", {F{}}, {"app-config/main", "bravo/trunk"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that the lookups counted below are not added to those of
    // earlier cases.
    Start({});
    auto provider = Provider(false);
    // The free function, not the provider's method: it lists, expands branches and applies the
    // filters.
    auto got = ListRepos(ctx_, *provider, c.filters, "");
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names;
    for (const auto& r : *got) names.push_back(r.repository + "/" + r.branch);
    // Compares whole vectors, so the order of the records matters as well.
    EXPECT_EQ(names, c.want);
    int contents = 0;
    // Each comparison adds 0 or 1.
    for (const auto& t : Targets()) contents += t.find("/contents/") != std::string::npos;
    EXPECT_EQ(contents, c.contents_requests);
  }
}

TEST_F(GithubProviderTest, AnInvalidExpressionFailsBeforeAnyRequest) {
  using F = v1alpha1::SCMProviderGeneratorFilter;
  for (auto [filter, error] :
       {std::pair{F{.repository_match = "("}, "error compiling RepositoryMatch regexp \"(\""},
        std::pair{F{.label_match = "["}, "error compiling LabelMatch regexp \"[\""},
        std::pair{F{.branch_match = "a)"}, "error compiling BranchMatch regexp \"a)\""}}) {
    // The bad expression comes second, after a valid filter, so passing requires that the whole
    // list is compiled before the listing starts.
    auto got = ListRepos(ctx_, *Provider(false), {F{.repository_match = "ok"}, filter}, "");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(error));
  }
  // Checked once after the loop: the fake is not restarted in between, so the log covers all three
  // cases.
  EXPECT_TRUE(fake_->GetStats().requests.empty());
}

// The clone URLs GitHub reports work with git: the fake names real servers, and ls-remote on
// them gives the heads the fake reports as branches.
TEST_F(GithubProviderTest, CloneURLsReachRealGitServers) {
  auto dir = testgit::ScratchDir::Make();
  ASSERT_TRUE(dir);
  // A real repository whose commit is known; the fake then reports that commit as the head of
  // "main".
  auto bare = testgit::MakeBareRepo((*dir)->path());
  ASSERT_TRUE(bare) << bare.error().message();
  // The daemon has to stay up until ls-remote has run, so it is held for the whole test.
  auto daemon = testgit::Daemon::Start((*dir)->path());
  ASSERT_TRUE(daemon) << daemon.error().message();
  Fake::Options options;
  options.orgs["acme"] = {{.id = 1,
                           .name = "repo",
                           .branches = {{"main", bare->commit}},
                           .clone_url = (*daemon)->URL("repo.git")}};
  Start(std::move(options));
  // "https" selects the clone URL set above just as it stands, which here points to the daemon.
  // The free ListRepos is used because its records carry a sha.
  auto repos = ListRepos(ctx_, *Provider(false), {}, "https");
  ASSERT_TRUE(repos) << repos.error().message();
  ASSERT_EQ(repos->size(), 1u);
  auto heads = testgit::Git((*dir)->path(), {"ls-remote", (*repos)[0].url, "refs/heads/main"}, {});
  ASSERT_TRUE(heads) << heads.error().message();
  // The ls-remote output is the hash, a tab and the ref name, so one comparison checks the URL and
  // the reported commit together.
  EXPECT_EQ(*heads, (*repos)[0].sha + "\trefs/heads/main");
}

// As a GitHub App: the installation is found by organisation when the id is 0.
TEST_F(GithubProviderTest, AppInstallationFoundByOrganisation) {
  // One key for both sides: the app signs with it and the fake is configured with the same one.
  const std::string key = fakecloud::NewRSAKeyPEM();
  Fake::Options options;
  options.app_id = 4711;
  options.private_key_pem = key;
  // Upper case on purpose: the lookup for "acme" below must find it regardless of case.
  options.installations = {{21, "ACME"}};
  options.orgs["acme"] = DefaultRepos();
  Start(std::move(options));
  github_app::Authentication auth{.Id = 4711, .InstallationId = 0, .PrivateKey = key};
  auto provider =
      NewGithubAppProviderFor(ctx_, auth, "acme", fake_->api_url(), false, ca_->Transport());
  ASSERT_TRUE(provider) << provider.error().message();
  auto repos = (*provider)->ListRepos(ctx_, "");
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_EQ(repos->size(), 3u);
  // The listing uses the newest token the fake has issued, with the scheme "token", where a
  // personal token is sent as "Bearer".
  EXPECT_EQ(fake_->GetStats().requests.back().authorization, "token " + fake_->tokens().back());

  // The lookup is part of building the provider, so an organisation without an installation fails
  // here, before any ListRepos.
  auto missing =
      NewGithubAppProviderFor(ctx_, auth, "nobody", fake_->api_url(), false, ca_->Transport());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("installation not found for org: nobody"));

  // Only 0 asks for a lookup; a negative id is refused even though "acme" has an installation.
  auth.InstallationId = -1;
  auto invalid =
      NewGithubAppProviderFor(ctx_, auth, "acme", fake_->api_url(), false, ca_->Transport());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "installation ID is required for github");
}

// A host that always names a next page: the listing ends at the page cap. The host answers
// from inside the process (ten thousand loopback connections would take the test half a
// minute); the silent hosts below are real servers.
class EndlessPages final : public http::RoundTripper {
 public:
  errors::Result<http::Response> RoundTrip(http::Request& request) override {
    // Counted up before use: the first call is page 1 and its Link header names page 2, and so on
    // without end.
    const int page = ++pages;
    last_url = request.url;
    // An empty array is a valid page without repositories, so only the Link header keeps the
    // listing going and the cap has to count pages, not records.
    http::Response response{.status = 200, .body = "[]"};
    response.header["Link"] = {
        "<https://ghe.example.com/api/v3/orgs/acme/repos?per_page=100&page=" +
        std::to_string(page + 1) + ">; rel=\"next\""};
    return response;
  }
  int pages = 0;
  std::string last_url;
};

// Hosts that misbehave: one that always names a next page ends at the page cap, one that goes
// silent ends at the transport's silence limit (set short here).
TEST(GithubProviderMisbehaving, EndlessPagesAndSilence) {
  // Passed explicitly, so the test does not depend on GITHUB_TOKEN.
  const std::string token = "ghp_" + std::string(36, 'x');
  auto endless = std::make_shared<EndlessPages>();
  auto provider = NewGithubProvider("acme", token, "https://ghe.example.com", false, endless);
  ASSERT_TRUE(provider);
  auto listed = (*provider)->ListRepos(context::Background(), "");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(errors::Is(listed.error(), platform::scm::ErrTooManyPages()));
  EXPECT_EQ(listed.error().message(), "repositories of acme: more than 10000 pages");
  // The answer to page 10000 still names page 10001, which must never be requested.
  EXPECT_EQ(endless->pages, platform::scm::kMaxPages);
  // The Link header puts per_page first, but the request has page first: the provider takes the
  // page number from the link and builds the URL itself.
  EXPECT_EQ(endless->last_url,
            "https://ghe.example.com/api/v3/orgs/acme/repos?page=10000&per_page=100");

  // Silent before the status line, and silent after the first byte of the body (libcurl's
  // check averages the speed over a few seconds: more bytes first would make it later).
  for (bool headers_first : {false, true}) {
    SCOPED_TRACE(headers_first ? "halfway" : "before the status line");
    // The handler holds the connection open until the server is stopped, so the client sees
    // neither more data nor a close and only its own silence limit can end the request.
    loopback::Server silent([&](const loopback::Request&, loopback::Conn& conn) {
      if (headers_first) {
        // Announces 100 bytes and sends one, which leaves the client waiting for the other 99.
        conn.Write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: 100\r\n\r\n[");
      }
      while (!conn.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    ASSERT_TRUE(silent.Start());
    // Plain http, so no certificates are involved; the one-second limit keeps the test short.
    auto quiet =
        NewGithubProvider("acme", token, "http://" + silent.address(), false,
                          platform::scm::NewTransport({.idle_timeout = std::chrono::seconds(1)}));
    ASSERT_TRUE(quiet);
    const auto start = std::chrono::steady_clock::now();
    auto got = (*quiet)->ListRepos(context::Background(), "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), http::ErrServerSilent())) << got.error().message();
    EXPECT_THAT(got.error().message(), HasSubstr("error listing repositories for acme: "));
    // A loose bound: it shows that the call ends by itself, without tying the test to the exact
    // moment.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Ends the wait loop in the handler before the next round starts its own server.
    silent.Stop();
  }
}

}  // namespace
}  // namespace vuvedu::applicationset::services::scm_provider
