/*
 * Checks the repository service from the outside: who may see a repository, what the answers
 * reveal, where connection states come from and what is sent on to the repository server. Each
 * test first stores records, templates or applications through the fixture, then calls `service()`
 * with a context from `As(user)`. It judges the answer, and in several tests also `Received()`,
 * the log of requests that reached the test repository server. Expected records are mostly read
 * back from `db_` and `settings_` rather than written out, so a request is compared with what
 * storage really holds. Where a test needs particular answers or real Git, it calls
 * `StartRepoServer` before the service calls that depend on them.
 */
#include "server/repository/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "server/repository/test_fixture.h"
#include "test/gitserver/gitserver.h"

namespace vuvedu::server::repository {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The three URLs differ in one letter and sort in this order; tests that look at `items[0]` and
// `items[1]` rely on that.
constexpr char kA[] = "https://git.example.com/a.git";
constexpr char kB[] = "https://git.example.com/b.git";
constexpr char kC[] = "https://git.example.com/c.git";

std::vector<std::string> Keys(const v1alpha1::RepositoryList& list) {
  std::vector<std::string> keys;
  for (const auto& r : list.items) keys.push_back(r.project + "/" + r.repo);
  return keys;
}

// Compares the whole message, so a denial that added the name of the repository or the right would
// fail. The ASSERT leaves this helper alone, not the calling test, which goes on with its next
// line.
template <typename T>
void ExpectDenied(const errors::Result<T>& got) {
  ASSERT_FALSE(got);
  EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kPermissionDenied);
  EXPECT_EQ(got.error().message(), "permission denied");
}

// The listing leaves out what the caller may not get, never shows a credential, names an empty
// type "git" and sorts by "<project>/<url>" (a repository without project by "/<url>").
TEST_F(RepositoryFixture, ListingSanitisesFiltersAndSorts) {
  // Runs before anything is stored: no repositories is an empty list, not an error.
  auto empty = service().ListRepositories(As("admin"), {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->items.empty());

  // The six credential fields checked below are spread over the three records, so that each is
  // really set somewhere. This record also has neither type nor project, for the "git" default and
  // the leading slash.
  Store({.repo = kB,
         .username = "u",
         .password = "p",
         .tls_client_cert_data = "CERT",
         .tls_client_cert_key = "KEY"});
  Store({.repo = kA, .ssh_private_key = "SSH KEY", .type = "git", .project = "team"});
  Store({.repo = kC, .type = "helm", .name = "c", .project = "other", .bearer_token = "t"});

  struct Case {
    std::string user;
    std::vector<std::string> keys;
  };
  // The records were stored as b, a, c. The slash sorts before letters, so b without a project
  // comes first, then "other", then "team": the project outranks the URL, or a would lead.
  for (const Case& c : std::vector<Case>{
           {"admin",
            {"/https://git.example.com/b.git", "other/https://git.example.com/c.git",
             "team/https://git.example.com/a.git"}},
           {"team", {"team/https://git.example.com/a.git"}},
           {"nobody", {}},
       }) {
    SCOPED_TRACE(c.user);
    // A user without any rights still gets a successful answer with an empty list; the filter
    // drops items and does not fail the call.
    auto list = service().ListRepositories(As(c.user), {});
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(Keys(*list), c.keys);
    for (const auto& r : list->items) {
      SCOPED_TRACE(r.repo);
      EXPECT_TRUE(r.username.empty() && r.password.empty() && r.ssh_private_key.empty() &&
                  r.tls_client_cert_data.empty() && r.tls_client_cert_key.empty() &&
                  r.bearer_token.empty());
      // Only c was stored with another type; a says "git" itself and b gets it from the listing.
      EXPECT_EQ(r.type, r.repo == kC ? "helm" : "git");
      EXPECT_EQ(r.connection_state.status, "Successful");
    }
  }
  // Each repository was tested once, with the record storage holds for it, credentials and all.
  auto tested = Received().tested;
  // Three tests after three listings: the first, by "admin", tested each repository, and the one
  // by "team" was answered from the cache although another user had filled it.
  ASSERT_EQ(tested.size(), 3u);
  for (const auto& [url, project] :
       std::vector<std::pair<std::string, std::string>>{{kA, "team"}, {kB, ""}, {kC, "other"}}) {
    // Read from storage with the credentials still in it. Equality with the tested record
    // therefore shows that blanking the answer did not also blank what the test was given.
    auto want = db_->GetRepository(ctx_, url, project);
    ASSERT_TRUE(want);
    EXPECT_EQ(
        std::count_if(tested.begin(), tested.end(), [&](const auto& t) { return t.repo == *want; }),
        1)
        << url;
  }
}

// A cached state is answered as it is, a "Failed" one too, until a forced refresh tests again;
// a missing one is tested once and cached.
TEST_F(RepositoryFixture, ConnectionStatesComeFromTheCacheUnlessForced) {
  Store({.repo = kA});
  Store({.repo = kB});
  // Set for a alone, so that the first listing meets a hit and a miss together. The status differs
  // from what a real test would give, which tells a cached answer from a new one.
  const v1alpha1::ConnectionState failed{.status = "Failed",
                                         .message = "Unable to connect to repository: earlier"};
  ASSERT_TRUE(cache_->SetRepoConnectionState(kA, "", &failed));

  struct Case {
    bool force;
    std::string a_status;  // b is always reachable
    size_t tests;          // connection tests so far
  };
  int round = 0;
  // The rounds build on each other and cannot be reordered. The total number of tests runs 0 + 1
  // for b, + 0, + 2 for the forced refresh of both, + 0, which gives 1, 1, 3, 3.
  for (const Case& c : std::vector<Case>{
           {false, "Failed", 1},      // a hit, b a miss
           {false, "Failed", 1},      // both hits
           {true, "Successful", 3},   // both tested again
           {false, "Successful", 3},  // the fresh states cached
       }) {
    SCOPED_TRACE(++round);
    auto list = service().ListRepositories(As("admin"), {.force_refresh = c.force});
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->items.size(), 2u);
    // Neither repository has a project, so the URL decides the order and a is item 0.
    EXPECT_EQ(list->items[0].connection_state.status, c.a_status);
    EXPECT_EQ(list->items[1].connection_state.status, "Successful");
    EXPECT_EQ(Received().tested.size(), c.tests);
  }
  // Reads past the service, to show that the result of a test was written to the cache together
  // with its time.
  auto [cached, st] = cache_->GetRepoConnectionState(kB, "");
  ASSERT_TRUE(st);
  EXPECT_EQ(cached.status, "Successful");
  EXPECT_TRUE(cached.modified_at.has_value());
}

// Connection states and references come from real Git: a repository the daemon serves is
// reachable, one it does not is "Failed" with Git's own reason.
TEST_F(RepositoryFixture, RealGitDecidesTheConnectionState) {
  auto dir = testgit::ScratchDir::Make();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(testgit::MakeBareRepo((*dir)->path()));
  // The daemon serves the scratch directory; both must stay in scope until the last service call,
  // since the states are tested against them.
  auto daemon = testgit::Daemon::Start((*dir)->path());
  ASSERT_TRUE(daemon) << daemon.error().message();
  // From here on the repository server asks Git itself instead of giving prepared answers.
  StartRepoServer({.real_git = true});
  const std::string served = (*daemon)->URL("repo.git");
  // Nothing is created under this name, so the daemon has no such repository to serve.
  const std::string missing = (*daemon)->URL("missing.git");
  Store({.repo = served});
  Store({.repo = missing});

  // One unreachable repository does not fail the listing; it comes back as an item whose state
  // carries the reason.
  auto list = service().ListRepositories(As("admin"), {});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->items.size(), 2u);
  for (const auto& r : list->items) {
    SCOPED_TRACE(r.repo);
    // Matched by URL and not by position, as "missing.git" sorts before "repo.git".
    if (r.repo == served) {
      EXPECT_EQ(r.connection_state.status, "Successful");
      EXPECT_EQ(r.connection_state.message, "");
    } else {
      EXPECT_EQ(r.connection_state.status, "Failed");
      // The service's own prefix is checked apart from Git's text, because more may stand between
      // and after them.
      EXPECT_THAT(r.connection_state.message, StartsWith("Unable to connect to repository: "));
      EXPECT_THAT(r.connection_state.message, HasSubstr("repository not exported"));
    }
  }
  auto refs = service().ListRefs(As("admin"), {.repo = served});
  ASSERT_TRUE(refs) << refs.error().message();
  EXPECT_EQ(refs->branches, std::vector<std::string>{"main"});
}

// Get finds the record through the caller's own listing.
TEST_F(RepositoryFixture, GetLooksThroughTheVisibleList) {
  Store({.repo = kA, .project = "team"});
  auto one = service().Get(As("admin"), {.repo = kA});
  ASSERT_TRUE(one) << one.error().message();
  // The request named no project; with a single match its project is found and returned.
  EXPECT_EQ(one->project, "team");
  // The same repository, written differently.
  auto same = service().Get(As("team"), {.repo = "https://GIT.example.com/a"});
  ASSERT_TRUE(same) << same.error().message();
  // The answer holds the URL as stored, not in the caller's spelling, which had a host in capitals
  // and no ".git".
  EXPECT_EQ(same->repo, kA);

  // The same URL in a second project: "admin" now sees two records, and a request without a
  // project can no longer choose between them.
  Store({.repo = kA, .project = "other"});
  auto ambiguous = service().Get(As("admin"), {.repo = kA});
  ASSERT_FALSE(ambiguous);
  // An ambiguous request is not a denial: its code is kUnknown and its message names the URL and
  // the empty project.
  EXPECT_EQ(errors::CodeOf(ambiguous.error()), errors::Code::kUnknown);
  EXPECT_EQ(ambiguous.error().message(),
            "repository not found for url \"https://git.example.com/a.git\" and project \"\"");
  auto chosen = service().Get(As("admin"), {.repo = kA, .app_project = "other"});
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->project, "other");
  // One visible match, though two are stored.
  auto visible = service().Get(As("team"), {.repo = kA});
  ASSERT_TRUE(visible) << visible.error().message();
  // Matches are counted after the filter. "team" cannot see the record in "other", so the request
  // that was ambiguous for "admin" has one answer here.
  EXPECT_EQ(visible->project, "team");

  // Hidden and missing alike: "permission denied", never NotFound.
  ExpectDenied(service().Get(As("nobody"), {.repo = kA}));
  // This URL was never stored. Even "admin" gets the text that "nobody" gets for a hidden one, so
  // the answer does not tell which of the two it was. Deleting follows the same rule.
  ExpectDenied(service().Get(As("admin"), {.repo = kC}));
  ExpectDenied(service().DeleteRepository(As("nobody"), {.repo = kA}));
}

// The repository server gets exactly the fields its requests name: the stored record with its
// credentials (or, for a URL that is not stored, the URL with a template's), the caller's
// revision, the Helm repositories, the Kustomize and Helm options and the reference sources.
TEST_F(RepositoryFixture, RepositoryServerRequestsCarryTheirFieldsOnly) {
  // The prepared answers are distinct, so each result below can be traced to the call that
  // produced it.
  StartRepoServer({.refs = {.branches = {"main"}, .tags = {"v1"}},
                   .oci_tags = {.tags = {"1.0.0"}},
                   .apps = {{"web", "Kustomize"}, {"db", "Helm"}},
                   .helm_charts = {.items = {{.name = "nginx", .versions = {"1.0.0"}}}}});
  // A template covers the URLs below its own. It supplies the credentials for the URL that is not
  // stored, while a brings its own.
  StoreTemplate({.url = "https://git.example.com/", .username = "t", .password = "tp"});
  Store({.repo = kA, .username = "u", .password = "p"});
  Store({.repo = kB, .password = "values"});
  // The one Helm repository, which `GetAppDetails` has to pass along as `repos`.
  Store({.repo = "https://charts.example.com", .type = "helm", .name = "charts"});
  // The application has two sources: one with a path, and one with a `ref` that names b as the
  // place of the value files.
  StoreApp("multi", "default",
           {{"source", nullptr},
            {"sources",
             {{{"repoURL", kA}, {"path", "web"}},
              {{"repoURL", kB}, {"ref", "values"}, {"targetRevision", "main"}}}}});

  // ListRefs, ListOCITags and GetHelmCharts: the record alone; for a URL not stored, the
  // template's credentials, with the URL alone as RBAC object.
  const std::string unstored = "https://git.example.com/none.git";
  // Without a project the object checked is the bare URL, and "team" has no right to that. The
  // refusal names the object, and no request may reach the repository server; the count of
  // `list_refs` below confirms it.
  auto refused = service().ListRefs(As("team"), {.repo = unstored});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("repositories, get, https://git.example.com/none.git"));
  auto refs = service().ListRefs(As("admin"), {.repo = unstored, .app_project = "team"});
  ASSERT_TRUE(refs) << refs.error().message();
  EXPECT_EQ(refs->tags, std::vector<std::string>{"v1"});
  auto tags = service().ListOCITags(As("admin"), {.repo = kA});
  ASSERT_TRUE(tags) << tags.error().message();
  EXPECT_EQ(tags->tags, std::vector<std::string>{"1.0.0"});
  auto charts = service().GetHelmCharts(As("admin"), {.repo = kA});
  ASSERT_TRUE(charts) << charts.error().message();
  EXPECT_EQ(charts->items.at(0).name, "nginx");

  auto apps = service().ListApps(
      As("composer"), {.repo = kA, .revision = "v1", .app_name = "new", .app_project = "default"});
  ASSERT_TRUE(apps) << apps.error().message();
  // Joined as "path:type" and sorted, so the test does not depend on the order in which
  // applications are returned.
  std::vector<std::string> paths;
  for (const auto& a : apps->items) paths.push_back(a.path + ":" + a.type);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"db:Helm", "web:Kustomize"}));

  // Has to equal the first source of "multi", since details are answered for sources the
  // application uses.
  const v1alpha1::ApplicationSource web{.repo_url = kA, .path = "web"};
  auto details = service().GetAppDetails(
      As("admin"), {.source = web, .app_name = "multi", .app_project = "default"});
  ASSERT_TRUE(details) << details.error().message();

  auto unstored_record = db_->GetRepository(ctx_, unstored, "team");
  ASSERT_TRUE(unstored_record);
  // The flag tells credentials taken from a template from credentials of the record itself.
  EXPECT_TRUE(unstored_record->inherited_creds);
  auto a = *db_->GetRepository(ctx_, kA, "");
  // One copy taken after all calls. The lists are compared whole, so a repeated or unexpected
  // request fails as well.
  const auto received = Received();
  using RefsRequests = std::vector<repoapi::ListRefsRequest>;
  using ChartsRequests = std::vector<repoapi::HelmChartsRequest>;
  using AppsRequests = std::vector<repoapi::ListAppsRequest>;
  // Exactly one entry after two `ListRefs` calls: the refused one was stopped before it was sent.
  EXPECT_EQ(received.list_refs, RefsRequests{{.repo = *unstored_record}});
  EXPECT_EQ(received.oci_tags, RefsRequests{{.repo = a}});
  EXPECT_EQ(received.helm_charts, ChartsRequests{{.repo = a}});
  // Built outside the macro, because a comma inside braces would split the macro's arguments.
  const AppsRequests want_apps{{.repo = a, .revision = "v1"}};
  EXPECT_EQ(received.list_apps, want_apps);
  // The whole query is compared, so a field sent without need is noticed too. The source with
  // `ref` "values" appears under "$values", with its own repository record and its revision
  // "main".
  repoapi::RepoServerAppDetailsQuery want{
      .repo = a,
      .source = web,
      .repos = *db_->ListHelmRepositories(ctx_),
      .kustomize_options = *settings_->GetKustomizeSettings(),
      .app_name = "multi",
      .helm_options = *settings_->GetHelmSettings(),
      .ref_sources = {
          {"$values",
           {.repo = *db_->GetRepository(ctx_, kB, "default"), .target_revision = "main"}}}};
  // Makes sure that the expected side is not empty; otherwise a missing list or option could equal
  // another missing one and the comparison would prove nothing.
  ASSERT_EQ(want.repos.size(), 1u);
  EXPECT_EQ(want.kustomize_options->build_options, "--enable-helm");
  EXPECT_EQ(want.helm_options->values_file_schemes, std::vector<std::string>{"https"});
  ASSERT_EQ(received.details.size(), 1u);
  EXPECT_EQ(received.details[0], want);
}

// ListApps: the repository must be visible, the caller able to create or update the
// application, and the repository permitted in the project.
TEST_F(RepositoryFixture, ListAppsChecksTheApplicationRightsAndTheProject) {
  // An empty `error` means the call must succeed.
  struct Case {
    std::string user, repo, project, error;
  };
  // "composer" passes in "default" and is refused in "team", so the project alone decides between
  // those two. The unknown URL passes the rights check for "admin" and then fails on the project;
  // the code is the same, so the message tells the two refusals apart.
  for (const Case& c : std::vector<Case>{
           {"composer", kA, "default", ""},
           {"creator", kA, "default", "permission denied"},
           {"composer", kA, "team", "permission denied"},
           {"admin", "https://other.example.com/x.git", "team",
            "repository 'https://other.example.com/x.git' not permitted in project 'team'"},
           {"admin", kA, "team", ""},
       }) {
    SCOPED_TRACE(c.user + " " + c.repo + " " + c.project);
    auto got = service().ListApps(As(c.user),
                                  {.repo = c.repo, .app_name = "web", .app_project = c.project});
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kPermissionDenied);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// GetAppDetails answers only for sources an application uses or used, in its own project;
// for an application still to be made, the caller must be able to create it.
TEST_F(RepositoryFixture, GetAppDetailsOnlyForSourcesInTheHistory) {
  const std::string r = kA;
  // The history holds both shapes. Entry 1 has one source and one `revision`; entry 2 has lists,
  // matched by position: m0 was deployed at "sha2a" and m1 at "sha2b".
  StoreApp("hist", "default",
           {{"source", {{"repoURL", r}, {"path", "web"}, {"targetRevision", "HEAD"}}}},
           {{"history",
             {{{"id", 1},
               {"revision", "sha1"},
               {"deployedAt", "2024-01-01T00:00:00Z"},
               {"source", {{"repoURL", r}, {"path", "old"}, {"targetRevision", "HEAD"}}}},
              {{"id", 2},
               {"revisions", {"sha2a", "sha2b"}},
               {"deployedAt", "2024-01-02T00:00:00Z"},
               {"sources",
                {{{"repoURL", r}, {"path", "m0"}, {"targetRevision", "HEAD"}},
                 {{"repoURL", r}, {"path", "m1"}, {"targetRevision", "main"}}}}}}}});
  // The hydrated application has the same first history entry as "hist", so a lookup that wrongly
  // used the history would succeed and be noticed. Its sync source names no repository; the case
  // below expects that of the dry source.
  StoreApp("hydr", "default",
           {{"source", nullptr},
            {"sourceHydrator",
             {{"drySource", {{"repoURL", r}, {"targetRevision", "HEAD"}, {"path", "dry"}}},
              {"syncSource", {{"targetBranch", "env"}, {"path", "out"}}}}}},
           {{"history",
             {{{"id", 1},
               {"revision", "sha1"},
               {"deployedAt", "2024-01-01T00:00:00Z"},
               {"source", {{"repoURL", r}, {"path", "old"}, {"targetRevision", "HEAD"}}}}}}});

  // The defaults describe the plain request, so a case spells out its fields just as far as the
  // last one that differs.
  struct Case {
    std::string name;
    std::string app;
    v1alpha1::ApplicationSource source;
    int32_t index = 0;
    int32_t version = 0;
    std::string user = "admin";
    std::string project = "default";
    std::string error;  // empty: allowed
  };
  const std::string denied = "permission denied";
  // A past source is matched with the deployed commit in place of its `targetRevision`: "old" is
  // accepted at "sha1" and refused at "HEAD". With several sources, version 2 and index 1 select
  // m1 and `revisions[1]`, so "sha2b" is accepted. An unknown version, or an index of 5 or -1 in a
  // list of two, must end in a denial and not in a read outside the list.
  for (const Case& c : std::vector<Case>{
           {"current source", "hist", {.repo_url = r, .path = "web", .target_revision = "HEAD"}},
           {"older source at HEAD",
            "hist",
            {.repo_url = r, .path = "old", .target_revision = "HEAD"},
            0,
            0,
            "admin",
            "default",
            denied},
           {"older source at its commit",
            "hist",
            {.repo_url = r, .path = "old", .target_revision = "sha1"}},
           {"multi-source version and index",
            "hist",
            {.repo_url = r, .path = "m1", .target_revision = "sha2b"},
            1,
            2},
           {"multi-source first",
            "hist",
            {.repo_url = r, .path = "m0", .target_revision = "sha2a"},
            0,
            2},
           {"unknown version",
            "hist",
            {.repo_url = r, .path = "m1", .target_revision = "sha2b"},
            1,
            3,
            "admin",
            "default",
            denied},
           {"index out of range",
            "hist",
            {.repo_url = r, .path = "m0", .target_revision = "sha2a"},
            5,
            2,
            "admin",
            "default",
            denied},
           {"negative index",
            "hist",
            {.repo_url = r, .path = "m0", .target_revision = "sha2a"},
            -1,
            2,
            "admin",
            "default",
            denied},
           {"another project",
            "hist",
            {.repo_url = r, .path = "web", .target_revision = "HEAD"},
            0,
            0,
            "admin",
            "team",
            denied},
           {"hydrator dry source",
            "hydr",
            {.repo_url = r, .path = "dry", .target_revision = "HEAD"}},
           {"hydrator sync source",
            "hydr",
            {.repo_url = r, .path = "out", .target_revision = "env"}},
           {"hydrator ignores history",
            "hydr",
            {.repo_url = r, .path = "old", .target_revision = "sha1"},
            0,
            0,
            "admin",
            "default",
            denied},
           {"new application, may create",
            "fresh",
            {.repo_url = r, .path = "any"},
            0,
            0,
            "composer"},
           {"new application, may not create",
            "fresh",
            {.repo_url = r, .path = "any"},
            0,
            0,
            "viewer",
            "default",
            "permission denied: applications, create, default/fresh"},
       }) {
    SCOPED_TRACE(c.name);
    // Index and version are passed on unchecked, as a client might send them.
    auto got = service().GetAppDetails(As(c.user), {.source = c.source,
                                                    .app_name = c.app,
                                                    .app_project = c.project,
                                                    .source_index = c.index,
                                                    .version_id = c.version});
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kPermissionDenied);
    // Compared as a prefix, since the refusal to create an application may go on after the
    // object's name.
    EXPECT_THAT(got.error().message(), StartsWith(c.error));
  }

  // A request without a source is malformed, not forbidden: it gets kInvalidArgument even though
  // the application exists and "admin" may see it.
  auto missing = service().GetAppDetails(As("admin"), {.app_name = "hist"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::CodeOf(missing.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(missing.error().message(), "missing payload in request");
}

}  // namespace
}  // namespace vuvedu::server::repository
