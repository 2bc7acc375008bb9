/*
 * Pins down, through tables of cases, how an application's annotation turns into refresh paths and
 * how such paths decide whether changed files concern it. The first two tests feed
 * GetSourceRefreshPaths an application built by AppWithPaths and compare the ordered list; the
 * third hands path lists to AppFilesHaveChanged directly.
 */
#include "util/app/path/path.h"

#include <gtest/gtest.h>

namespace vuvedu::app::path {
namespace {

v1alpha1::Application AppWithPaths(std::string annotation) {
  v1alpha1::Application app;
  app.metadata.annotations["zuzure.redodire.re/manifest-generate-paths"] = std::move(annotation);
  return app;
}

TEST(GetSourceRefreshPaths, JoinsRelativeEntriesAndKeepsAbsoluteOnes) {
  v1alpha1::ApplicationSource source;
  source.path = "apps/x";
  // Entries split at semicolons, lose surrounding blanks and are dropped when nothing is left. A
  // relative one is joined to source.path and cleaned, so "../y/./z" under "apps/x" gives
  // "apps/y/z"; an absolute one loses its leading slash but keeps doubled and trailing slashes.
  struct Case {
    std::string annotation;
    std::vector<std::string> want;
  } cases[] = {
      {" a ; ; /b ", {"apps/x/a", "b"}},
      {".", {"apps/x"}},
      {"..", {"apps"}},
      {"", {}},
      {"/shared//base/;../y/./z", {"shared//base/", "apps/y/z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.annotation);
    EXPECT_EQ(GetSourceRefreshPaths(AppWithPaths(c.annotation), source), c.want);
  }
}

TEST(GetSourceRefreshPaths, HydratedSyncSourceGivesItsOwnPath) {
  // The annotation is set to show that it is ignored for a hydrated sync source.
  auto app = AppWithPaths("other;more");
  app.spec.source_hydrator.emplace();
  app.spec.source_hydrator->dry_source.repo_url = "https://git.example.com/r";
  app.spec.source_hydrator->sync_source.target_branch = "env/prod";
  app.spec.source_hydrator->sync_source.path = "out/prod";
  auto sync = app.spec.source_hydrator->GetSyncSource();
  EXPECT_EQ(GetSourceRefreshPaths(app, sync), std::vector<std::string>{"out/prod"});
}

TEST(AppFilesHaveChanged, PathsPatternsAndEmptyLists) {
  // An empty list on either side counts as changed. A path matches whole elements, so "apps/x"
  // does not cover "apps/xy", and a star stays within one element.
  struct Case {
    std::vector<std::string> paths, files;
    bool want;
  } cases[] = {
      {{"apps/x"}, {"apps/x/deploy.yaml"}, true},
      {{"apps/x"}, {"apps/xy/deploy.yaml"}, false},
      {{"apps/*/deploy.yaml"}, {"apps/x/deploy.yaml"}, true},
      {{"apps/*.yaml"}, {"apps/x/deploy.yaml"}, false},
      {{"apps/x"}, {}, true},
      {{}, {"anything"}, true},
      {{"/apps/x"}, {"apps/x"}, true},
      {{"apps/[x"}, {"apps/[x/a"}, true},  // malformed pattern, but the file is under the path
      {{"apps/[x"}, {"other"}, false},
      {{"apps/x"}, {"apps\\x\\deploy.yaml"}, false},  // a backslash is part of a file name
      {{"apps/../apps/x"}, {"apps/x/y/deploy.yaml"}, true},
      {{"apps/x"}, {"apps/x/../x/a.yaml"}, true},
      {{"apps/x/"}, {"apps/x"}, false},
      {{"/"}, {"anything/at/all"}, true},
      {{"other", "apps/{a,b}/*.yaml"}, {"docs/readme.md", "apps/b/deploy.yaml"}, true},
      {{"other", "apps/{a,b}/*.yaml"}, {"apps/c/deploy.yaml"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.empty() ? "-" : c.paths[0]);
    EXPECT_EQ(AppFilesHaveChanged(c.paths, c.files), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::app::path
