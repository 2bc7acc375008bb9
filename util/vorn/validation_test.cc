/*
 * Checks the parts of the validation that need no repository server: permissions, the managed-by
 * annotation, ref sources and the API version strings. The permission test runs against a fixture
 * database, while the ref tests pass in a repository getter of their own that counts its calls.
 * Expected messages are compared as whole strings and in order, so a change of wording or of the
 * order of checks shows up here.
 */
#include "util/vorn/validation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "util/db/test_fixture.h"

namespace vuvedu::vorn {
namespace {

// Checks the type of each condition and then drops it, so that tests can compare plain lists of
// messages.
std::vector<std::string> Messages(const Conditions& conditions) {
  std::vector<std::string> out;
  for (const auto& c : conditions) {
    EXPECT_EQ(c.type, "InvalidSpecError");
    out.push_back(c.message);
  }
  return out;
}

// Permits one host for sources and one server with one namespace, so a test can step outside
// either rule by changing a single field.
v1alpha1::AppProject Project() {
  v1alpha1::AppProject p;
  p.metadata.name = "team";
  p.spec.source_repos = {"https://git.example.com/*"};
  p.spec.destinations = {{.server = "https://kubernetes.default.svc", .namespace_ = "web"}};
  return p;
}

// Starts from a spec that passes and changes a copy for each case, so the messages can be traced
// to that change.
TEST(ValidatePermissions, SourcesHydratorAndDestination) {
  db::testing::Env env;
  auto project = Project();
  auto check = [&](const v1alpha1::ApplicationSpec& spec) {
    auto got = ValidatePermissions(env.ctx, spec, project, env.db);
    EXPECT_TRUE(got) << got.error().message();
    // After an error there are no conditions to read, so a marker list is returned that equals
    // none of the expected results.
    return got ? Messages(*got) : std::vector<std::string>{"error"};
  };
  const v1alpha1::ApplicationDestination local{.server = "https://kubernetes.default.svc",
                                               .namespace_ = "web"};

  v1alpha1::ApplicationSpec ok;
  ok.source = v1alpha1::ApplicationSource{.repo_url = "https://git.example.com/a", .path = "x"};
  ok.destination = local;
  EXPECT_TRUE(check(ok).empty());

  // A source with a ref but neither path nor chart has nothing to generate from, so it is refused
  // as the single source.
  auto ref_only = ok;
  ref_only.source =
      v1alpha1::ApplicationSource{.repo_url = "https://git.example.com/a", .ref = "r"};
  EXPECT_EQ(check(ref_only),
            std::vector<std::string>{"spec.source.repoURL and either spec.source.path or "
                                     "spec.source.chart are required"});
  // The same ref-only source is accepted as one of several sources, where it can serve the others.
  auto multi = ok;
  multi.source.reset();
  multi.sources = {*ref_only.source, *ok.source};
  EXPECT_TRUE(check(multi).empty());

  // The path "x" is still set, yet adding a chart is enough to make the target revision required.
  auto chart = ok;
  chart.source->chart = "nginx";
  EXPECT_EQ(check(chart), std::vector<std::string>{
                              "spec.source.targetRevision is required if the manifest source is a "
                              "helm chart"});

  // Two violations at once: both are reported in one pass, the source before the destination.
  auto foreign = ok;
  foreign.source->repo_url = "https://elsewhere/a";
  foreign.destination.namespace_ = "db";
  EXPECT_EQ(check(foreign),
            (std::vector<std::string>{
                "application repo https://elsewhere/a is not permitted in project 'team'",
                "application destination server 'https://kubernetes.default.svc' and namespace "
                "'db' do not match any of the allowed destinations in project 'team'"}));

  // Name and server exclude each other, and this is the only message even though the server and
  // namespace are permitted.
  auto both = ok;
  both.destination.name = "in-cluster";
  EXPECT_EQ(check(both), std::vector<std::string>{
                             "application destination can't have both name and server defined: "
                             "in-cluster https://kubernetes.default.svc"});

  // Both required fields are missing and both are reported, so the check does not stop at the
  // first. The empty destination adds no message.
  auto hydrated = ok;
  hydrated.source.reset();
  hydrated.destination = {};  // not looked at
  hydrated.source_hydrator.emplace();
  EXPECT_EQ(check(hydrated),
            (std::vector<std::string>{"spec.sourceHydrator.drySource.repoURL is required",
                                      "spec.sourceHydrator.syncSource.targetBranch is required"}));
}

// A missing annotation is accepted, as the first call shows; a URL with another scheme gives one
// condition.
TEST(ValidateManagedByURL, OnlyHttpURLs) {
  v1alpha1::Application app;
  EXPECT_TRUE(ValidateManagedByURL(app).empty());
  app.metadata.annotations["zuzure.redodire.re/managed-by-url"] = "https://vorn.example.com";
  EXPECT_TRUE(ValidateManagedByURL(app).empty());
  app.metadata.annotations["zuzure.redodire.re/managed-by-url"] = "ftp://vorn.example.com";
  EXPECT_EQ(
      Messages(ValidateManagedByURL(app)),
      std::vector<std::string>{"invalid managed-by URL: URL must include http or https protocol"});
}

TEST(GetRefSources, RefsAreCheckedBeforeAnyFetch) {
  // Counts the getter's calls, which proves that invalid refs are refused before a repository is
  // looked up.
  int fetched = 0;
  RepositoryGetter get = [&](const context::Context&, const std::string& url,
                             const std::string&) -> errors::Result<v1alpha1::Repository> {
    ++fetched;
    if (url == "https://broken") return errors::Fail(errors::Error("down"));
    v1alpha1::Repository r;
    r.repo = url;
    return r;
  };
  auto ctx = context::Background();
  using Sources = std::vector<v1alpha1::ApplicationSource>;
  Sources dup = {{.repo_url = "https://a", .ref = "v"}, {.repo_url = "https://b", .ref = "v"}};
  auto failed = GetRefSources(ctx, dup, "p", get, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid sources: multiple sources had the same `ref` key");
  Sources dotted = {{.repo_url = "https://a", .ref = "a.b"}, {.repo_url = "https://b"}};
  failed = GetRefSources(ctx, dotted, "p", get, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "sources.ref a.b cannot contain any special characters except '_' and '-'");
  // Still zero after both failures, although each list also names repositories that could have
  // been fetched.
  EXPECT_EQ(fetched, 0);
  // The same dotted ref passes in a single-source list: refs are not evaluated there and the
  // mapping is empty.
  EXPECT_TRUE(GetRefSources(ctx, {{.repo_url = "https://a", .ref = "a.b"}}, "p", get, {})->empty());

  Sources good = {{.repo_url = "https://a", .target_revision = "main", .ref = "values"},
                  {.repo_url = "https://b", .target_revision = "v1", .chart = "c", .ref = "chart"},
                  {.repo_url = "https://c", .path = "x"}};
  // The revisions list is shorter than the sources. The empty first entry keeps "main", "v2"
  // replaces "v1", and the third source has no ref and so no entry in the mapping.
  auto mapping = GetRefSources(ctx, good, "p", get, {"", "v2"});
  ASSERT_TRUE(mapping) << mapping.error().message();
  ASSERT_EQ(mapping->size(), 2u);
  EXPECT_EQ((*mapping)["$values"].target_revision, "main");
  EXPECT_EQ((*mapping)["$values"].repo.repo, "https://a");
  EXPECT_EQ((*mapping)["$chart"].target_revision, "v2");
  EXPECT_EQ((*mapping)["$chart"].chart, "c");

  // Only the first source has a synced revision. "$chart" lies past the end of the list and gets
  // an empty revision rather than keeping "v2", while its chart is preserved.
  auto synced = GetSyncedRefSources(*mapping, good, {"abc"});
  EXPECT_EQ(synced["$values"].target_revision, "abc");
  EXPECT_EQ(synced["$chart"].target_revision, "");
  EXPECT_EQ(synced["$chart"].chart, "c");

  // The getter's error is wrapped with the URL, so the message tells which repository failed.
  good[0].repo_url = "https://broken";
  failed = GetRefSources(ctx, good, "p", get, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to get repository https://broken: down");
}

TEST(APIResourcesToStrings, SortedWithKinds) {
  std::vector<engine::kubectl::APIResourceInfo> resources(3);
  resources[0].group_kind = {"apps", "Deployment"};
  resources[0].group_version_resource = {"apps", "v1", "deployments"};
  resources[1].group_kind = {"", "Pod"};
  resources[1].group_version_resource = {"", "v1", "pods"};
  // An exact duplicate: three resources give four strings with kinds and two without. The core
  // group is written as "v1", with no leading slash.
  resources[2] = resources[0];
  EXPECT_EQ(APIResourcesToStrings(resources, true),
            (std::vector<std::string>{"apps/v1", "apps/v1/Deployment", "v1", "v1/Pod"}));
  EXPECT_EQ(APIResourcesToStrings(resources, false), (std::vector<std::string>{"apps/v1", "v1"}));
}

}  // namespace
}  // namespace vuvedu::vorn
