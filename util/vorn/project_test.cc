/*
 * Runs the project functions against an indexer and a database test environment, with settings
 * given as a map. Projects enter the indexer as JSON and are read back through the lister, so
 * decoding is exercised as well. One test follows an application through scoped clusters, global
 * projects and two failures; the other checks how event labels are merged and filtered.
 */
#include "util/vorn/project.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/kube/indexer.h"
#include "platform/kube/status.h"
#include "util/db/test_fixture.h"

namespace vuvedu::vorn {
namespace {

using db::testing::kNs;
using nlohmann::json;

// The project admits applications from namespaces matching team-*, which the refusal below relies
// on.
json Project(const std::string& name, const std::map<std::string, std::string>& labels,
             const std::vector<std::string>& repos) {
  return {{"apiVersion", "dovivudu.re/v1alpha1"},
          {"kind", "AppProject"},
          {"metadata", {{"name", name}, {"namespace", kNs}, {"labels", labels}}},
          {"spec", {{"sourceRepos", repos}, {"sourceNamespaces", {"team-*"}}}}};
}

// The lister shares the indexer, so projects passed to Add after construction are visible to it.
// indexer must be declared before projects, whose initialiser reads it.
struct ProjectFixture : db::testing::Env {
  std::shared_ptr<kube::Indexer> indexer = std::make_shared<kube::Indexer>();
  std::unique_ptr<ProjectLister> projects =
      NewProjectLister(kube::Lister(indexer, {"dovivudu.re", "appprojects"}));

  explicit ProjectFixture(const std::map<std::string, std::string>& cm) : Env(cm) {}
  void Add(const json& p) { indexer->Update(std::make_shared<const json>(p)); }
};

// The order matters: the first entry names the project under test, the second can be fetched, the
// third cannot, and the fourth would add shared again if the loop went on after a failure.
constexpr char kGlobals[] = R"(
- projectName: default
  labelSelector:
    matchLabels:
      tier: web
- projectName: shared
  labelSelector:
    matchLabels:
      tier: web
- projectName: missing
  labelSelector:
    matchLabels:
      tier: web
- projectName: shared
  labelSelector:
    matchLabels:
      tier: web
)";

TEST(GetAppProject, ScopedResourcesAndGlobalProjectsBySelector) {
  ProjectFixture f(std::map<std::string, std::string>{{"globalProjects", kGlobals}});
  // The tier label is what the global selectors match; shared needs none, since it is fetched by
  // name.
  f.Add(Project("default", {{"tier", "web"}}, {"https://own/*"}));
  f.Add(Project("shared", {}, {"https://shared/*"}));
  v1alpha1::Cluster a, b;
  a.server = "https://a";
  a.name = "a";
  a.project = "default";
  a.namespaces = {"x", "y"};
  b.server = "https://b";
  b.name = "b";
  b.project = "default";
  ASSERT_TRUE(f.db.CreateCluster(f.ctx, a));
  ASSERT_TRUE(f.db.CreateCluster(f.ctx, b));

  v1alpha1::Application app;  // no project named: "default"
  app.metadata.name = "guestbook";
  app.metadata.namespace_ = kNs;
  auto project = GetAppProject(f.ctx, app, *f.projects, kNs, f.settings, f.db);
  ASSERT_TRUE(project) << project.error().message();
  // The project is never its own global project; "missing" ends the search, so the second
  // "shared" entry is not used.
  EXPECT_EQ(project->spec.source_repos,
            (std::vector<std::string>{"https://own/*", "https://shared/*"}));
  std::vector<std::pair<std::string, std::string>> dests;
  for (const auto& d : project->spec.destinations) dests.emplace_back(d.server, d.namespace_);
  EXPECT_EQ(dests, (std::vector<std::pair<std::string, std::string>>{
                       {"https://a", "x"}, {"https://a", "y"}, {"https://b", "*"}}));

  // This namespace is neither the control-plane one nor a match for team-*, so the loaded project
  // refuses it.
  app.metadata.namespace_ = "other";
  auto refused = GetAppProject(f.ctx, app, *f.projects, kNs, f.settings, f.db);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsErrApplicationNotAllowedToUseProject(refused.error()));
  EXPECT_EQ(refused.error().message(),
            "application 'guestbook' in namespace 'other' is not allowed to use project default");

  // The namespace is still the refused one, but the lookup fails before that check, so the
  // not-found error comes back.
  app.spec.project = "nope";
  auto missing = GetAppProject(f.ctx, app, *f.projects, kNs, f.settings, f.db);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kube::IsNotFound(missing.error()));
  EXPECT_TRUE(missing.error().message().starts_with("error getting app project \"nope\": "));
}

TEST(GetAppEventLabels, IncludeThenExcludePatterns) {
  ProjectFixture f(
      std::map<std::string, std::string>{{"resource.includeEventLabelKeys", "owner*, team"},
                                         {"resource.excludeEventLabelKeys", "owner-id"}});
  // The project's team label loses to the application's, while owner-team exists only here and
  // shows in the result that project labels are merged.
  f.Add(Project("default", {{"team", "from-project"}, {"owner-team", "p"}}, {"*"}));
  v1alpha1::Application app;
  app.metadata.name = "guestbook";
  app.metadata.labels = {{"owner", "ana"}, {"owner-id", "7"}, {"team", "app"}, {"other", "x"}};
  auto labels = GetAppEventLabels(f.ctx, app, *f.projects, kNs, f.settings, f.db);
  EXPECT_EQ(labels, (std::map<std::string, std::string>{
                        {"owner", "ana"}, {"owner-team", "p"}, {"team", "app"}}));

  // Without include patterns nothing passes the filter, though the application has four labels.
  ProjectFixture none(std::map<std::string, std::string>{});
  EXPECT_TRUE(
      GetAppEventLabels(none.ctx, app, *none.projects, kNs, none.settings, none.db).empty());
}

}  // namespace
}  // namespace vuvedu::vorn
