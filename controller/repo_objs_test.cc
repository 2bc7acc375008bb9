/*
 * These tests call the state manager against a repository server that records its requests, then
 * check both the result and what was sent. The first test walks through the conditions under which
 * the server is asked about changed paths and how its answer is used. The second covers which
 * repositories and credentials each kind of source receives, the order of objects, revision
 * resolution and a failure part-way through. Get() clears the record before each retrieval, so
 * counts refer to one call only.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller/state.h"
#include "controller/test_fixture.h"
#include "util/db/db.h"

namespace vuvedu::controller {
namespace {

using nlohmann::json;
using testing::Env;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

constexpr char kGeneratePaths[] = "zuzure.redodire.re/manifest-generate-paths";

// The outcome of one retrieval: the result, the requests the server saw, and the revision list as
// the call left it.
struct Retrieval {
  errors::Result<RepoObjs> objs;
  testappcontroller::RepoServerRecord received;
  std::vector<std::string> revisions;
};

// The revisions parameter is a by-value copy that GetRepoObjs modifies in place, and the modified
// copy is handed back for checking. The flags leave both caches enabled and signature verification
// off, and ask for runtime state, so the requests carry the cluster version and API list.
Retrieval Get(Env& env, const v1alpha1::Application& app,
              const v1alpha1::ApplicationSources& sources, std::vector<std::string> revisions) {
  env.repo.ClearReceived();
  auto objs = env.harness->manager().GetRepoObjs(context::Background(), app, sources,
                                                 "app.kubernetes.io/instance", revisions, false,
                                                 false, false, env.Project(), true);
  return {std::move(objs), env.repo.Received(), std::move(revisions)};
}

TEST(GetRepoObjsTest, TheChangedPathsQuestion) {
  Env env;
  env.dir.Write(
      "repo/web/cm.yaml",
      json({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "cm"}}}}).dump());
  env.AddApp("web", "web", "shop");
  // The depth of 1 is what matters here: GetRepoObjs puts the changed-paths question only for a
  // repository whose depth is 0.
  ASSERT_TRUE(env.harness->db().CreateRepository(
      context::Background(), {.repo = "https://git.example.com/shallow.git", .depth = 1}));
  const v1alpha1::ApplicationSource web{
      .repo_url = testing::kRepoURL, .path = "web", .target_revision = "main"};
  v1alpha1::ApplicationSource ref = web;
  // Naming a ref makes this a ref source, for which no question is asked and the change flag isn't
  // set.
  ref.ref = "values";
  v1alpha1::ApplicationSource shallow = web;
  shallow.repo_url = "https://git.example.com/shallow.git";

  struct Case {
    std::string name;
    std::string annotation;  // "" for none
    std::string synced;      // status.sync.revision (single source) or revisions[0]
    bool multi = false;
    v1alpha1::ApplicationSources sources;
    std::string rendered_revision = "main";
    // asked is whether the changed-paths request is expected, may_change the expected flag in the
    // result.
    bool asked = false;
    bool may_change = true;
  };
  // The answer reports no change, so a case that asks ends with the flag false, while an ordinary
  // source that isn't asked about ends with it true. The two paths can thus be told apart. The
  // empty revision leaves the requested one in force.
  env.repo.SetUpdateRevisionForPaths({.changes = false, .revision = ""});
  // The second case uses a single space, since "" stands for no annotation at all; a space passes
  // the non-empty check and is asked about. The two cases with synced revision "main" differ only
  // in multi: equal revisions suppress the question for one source but not for several.
  const std::vector<Case> cases = {
      {"no annotation", "", "abc", false, {web}, "main", false, true},
      {"empty annotation", " ", "abc", false, {web}, "main", true, false},
      {"no synced revision", ".", "", false, {web}, "main", false, true},
      {"a new revision", ".", "abc", false, {web}, "main", true, false},
      {"the synced revision itself, one source", ".", "main", false, {web}, "main", false, true},
      {"the synced revision itself, several sources",
       ".",
       "main",
       true,
       {web},
       "main",
       true,
       false},
      {"a shallow clone", ".", "abc", false, {shallow}, "main", false, true},
      {"a ref source", ".", "abc", false, {ref}, "main", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = env.App("web");
    if (!c.annotation.empty()) app.metadata.annotations[kGeneratePaths] = c.annotation;
    // The single source is reset and the list filled, even though it has one element, so that the
    // application counts as multi-source. The synced revision must then go into the list, because
    // the single field isn't used.
    if (c.multi) {
      app.spec.source.reset();
      app.spec.sources = c.sources;
      app.status.sync.revisions = {c.synced};
    } else {
      app.status.sync.revision = c.synced;
    }
    // The empty entry makes GetRepoObjs fall back to the source's target revision.
    auto got = Get(env, app, c.sources, {""});
    ASSERT_TRUE(got.objs) << got.objs.error().message();
    EXPECT_EQ(got.received.update_revision_for_paths.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(got.objs->revisions_may_have_changes, c.may_change);
    // The empty revision entry was filled with the source's target revision.
    EXPECT_EQ(got.revisions, (std::vector<std::string>{"main"}));
    // Manifests are generated once in every case, including those where the server reported no
    // change.
    ASSERT_EQ(got.received.generate.size(), 1u);
    EXPECT_EQ(got.received.generate[0].revision, c.rendered_revision);
  }

  // The answer decides: changes set the flag; a revision is the one rendered.
  auto app = env.App("web");
  app.metadata.annotations[kGeneratePaths] = ".;/shared";
  app.status.sync.revision = "abc";
  env.repo.SetUpdateRevisionForPaths({.changes = true, .revision = "fedcba"});
  auto got = Get(env, app, {web}, {"main"});
  ASSERT_TRUE(got.objs) << got.objs.error().message();
  EXPECT_TRUE(got.objs->revisions_may_have_changes);
  ASSERT_EQ(got.received.update_revision_for_paths.size(), 1u);
  const auto& question = got.received.update_revision_for_paths[0];
  EXPECT_EQ(question.synced_revision, "abc");
  EXPECT_EQ(question.revision, "main");
  // The annotation is split at the semicolon: "." is relative to the source path and gives "web",
  // while "/shared" starts at the repository root and gives "shared".
  EXPECT_EQ(question.paths, (std::vector<std::string>{"web", "shared"}));
  EXPECT_EQ(question.app_name, "web");
  // The question was put for "main", but the revision in the answer, "fedcba", is the one
  // rendered.
  EXPECT_EQ(got.received.generate[0].revision, "fedcba");
  EXPECT_EQ(got.received.generate[0].annotation_manifest_generate_paths, ".;/shared");
}

TEST(GetRepoObjsTest, RepositoriesSourcesAndFailures) {
  Env env;
  env.dir.Write(
      "repo/a/cm.yaml",
      json({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "a"}}}}).dump());
  env.dir.Write(
      "repo/b/cm.yaml",
      json({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "b"}}}}).dump());
  env.AddApp("web", "a", "shop");
  auto& db = env.harness->db();
  // One repository and one credential are registered for each of the two types, so a list size of
  // 1 means Helm alone and 2 means Helm and OCI together.
  ASSERT_TRUE(db.CreateRepository(
      context::Background(),
      {.repo = "https://charts.example.com", .type = "helm", .name = "charts"}));
  ASSERT_TRUE(db.CreateRepository(
      context::Background(),
      {.repo = "oci://registry.example.com/charts", .type = "oci", .name = "oci"}));
  for (const v1alpha1::RepoCreds& creds :
       {v1alpha1::RepoCreds{.url = "https://charts.example.com/", .type = "helm"},
        v1alpha1::RepoCreds{.url = "oci://registry.example.com/", .type = "oci"}}) {
    auto made = db.CreateRepositoryCredentials(context::Background(), creds);
    ASSERT_TRUE(made) << made.error().message();
  }
  auto app = env.App("web");
  const v1alpha1::ApplicationSource a{
      .repo_url = testing::kRepoURL, .path = "a", .target_revision = "main"};
  v1alpha1::ApplicationSource b = a;
  b.path = "b";
  v1alpha1::ApplicationSource oci = a;
  oci.repo_url = "oci://registry.example.com/charts";

  // Objects of both sources in order, one response each.
  auto got = Get(env, app, {a, b}, {"main", "main"});
  ASSERT_TRUE(got.objs) << got.objs.error().message();
  // Checked with an assertion because the next lines index both elements.
  ASSERT_EQ(got.objs->targets.size(), 2u);
  EXPECT_EQ(got.objs->targets[0]["metadata"]["name"], "a");
  EXPECT_EQ(got.objs->targets[1]["metadata"]["name"], "b");
  EXPECT_EQ(got.objs->manifest_infos.size(), 2u);
  // A Git source is given the Helm repositories and credentials only.
  ASSERT_EQ(got.received.generate.size(), 2u);
  EXPECT_EQ(got.received.generate[0].repos.size(), 1u);
  EXPECT_EQ(got.received.generate[0].helm_repo_creds.size(), 1u);
  EXPECT_EQ(got.received.generate[0].app_label_key, "app.kubernetes.io/instance");
  EXPECT_EQ(got.received.generate[0].namespace_, "shop");
  EXPECT_EQ(got.received.generate[0].project_name, "default");
  // The version and the API list are filled because Get() asks for runtime state.
  EXPECT_FALSE(got.received.generate[0].kube_version.empty());
  EXPECT_FALSE(got.received.generate[0].api_versions.empty());

  // An OCI source gets the OCI ones too (and fails to render here, which is the server's
  // business: the request is what counts).
  got = Get(env, app, {oci}, {"1.0.0"});
  // The generate request is recorded even though rendering fails, so got.objs is deliberately not
  // checked here.
  ASSERT_EQ(got.received.generate.size(), 1u);
  // One Helm plus one OCI entry, in the repositories and in the credentials alike.
  EXPECT_EQ(got.received.generate[0].repos.size(), 2u);
  EXPECT_EQ(got.received.generate[0].helm_repo_creds.size(), 2u);

  // Resolving an ambiguous revision asks the repository server about the repository alone.
  env.repo.ClearReceived();
  auto resolved = env.harness->manager().ResolveGitRevision(testing::kRepoURL, "main");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, env.repo.ContentRevision());
  const auto received = env.repo.Received();
  ASSERT_EQ(received.resolve.size(), 1u);
  const auto& asked = received.resolve[0];
  EXPECT_EQ(asked.ambiguous_revision, "main");
  // Both optional values are verified before they are dereferenced below.
  ASSERT_TRUE(asked.app && asked.app->spec.source);
  EXPECT_EQ(asked.app->spec.source->target_revision, "main");
  EXPECT_EQ(asked.repo->repo, testing::kRepoURL);

  // The second of two sources fails: no partial result.
  env.repo.SetGenerateError("b", "no such path");
  got = Get(env, app, {a, b}, {"main", "main"});
  // The first source rendered successfully, yet the result holds only the error.
  ASSERT_FALSE(got.objs);
  // The loop index is zero-based and the message adds one, so index 1 reads as "source 2 of 2".
  // The server's own error text follows the prefix unchanged.
  EXPECT_EQ(got.objs.error().message(),
            "failed to generate manifest for source 2 of 2: rpc error: code = Unknown desc = no "
            "such path");
}

}  // namespace
}  // namespace vuvedu::controller
