/*
 * Checks the helpers behind HelmTemplate one at a time, without starting helm. The tests lay out
 * small trees in a temporary folder, call one helper and compare complete results, so the order of
 * value files and repositories counts as well as their content. Two fakes replace the
 * surroundings: a fixed map from repository URL to folder, and a Helm that only counts dependency
 * builds. The build test calls from several threads at once, because the once-per-folder rule has
 * to hold for concurrent requests.
 */
#include "reposerver/repository/helm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/env/temp_dir.h"
#include "util/git/url.h"

namespace vuvedu::reposerver::repository {
namespace {

using ::testing::HasSubstr;

// The one variable the value-file names refer to: "$VUVEDU_APP_NAME.yaml" becomes
// "guestbook.yaml".
v1alpha1::Env TestEnv() { return v1alpha1::Env{{"VUVEDU_APP_NAME", "guestbook"}}; }

// A repository path set over fixed folders.
struct FixedRepoPaths final : RepoPaths {
  std::map<std::string, std::string> paths;
  // Looks the URL up exactly as given, so the keys in `paths` must already be normalized. An empty
  // result means the repository has no folder.
  std::string GetPath(std::string_view url) const override {
    auto it = paths.find(std::string(url));
    return it == paths.end() ? "" : it->second;
  }
  std::map<std::string, std::string> GetPaths() const override { return paths; }
};

TEST(HelmValueFilesTest, OrderGlobsAndMissingFiles) {
  testenv::TempDir dir;
  const std::string app = dir.Mkdir("repo/app");
  for (const char* f :
       {"values.yaml", "values-dev.yaml", "values-prod.yaml", "env/a/x.yaml", "env/b/c/y.yaml"}) {
    dir.Write(std::string("repo/app/") + f, "a: 1\n");
  }
  const std::string root = dir.Path("repo");
  // An empty `error` means the call must succeed and return `want`. In the first case
  // "values-*.yaml" matches both dev and prod, but prod is also listed explicitly after it, so the
  // glob adds only dev and prod comes third.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool ignore_missing;
    std::vector<std::string> want;  // relative to the app; empty with `error`
    std::string error;
  } cases[] = {
      {"an explicit file keeps its place after a glob",
       {"values.yaml", "values-*.yaml", "values-prod.yaml"},
       false,
       {"values.yaml", "values-dev.yaml", "values-prod.yaml"},
       ""},
      {"two globs list a file once",
       {"values-*.yaml", "values-d*.yaml"},
       false,
       {"values-dev.yaml", "values-prod.yaml"},
       ""},
      {"double star crosses folder levels",
       {"env/**/*.yaml"},
       false,
       {"env/a/x.yaml", "env/b/c/y.yaml"},
       ""},
      {"a glob without matches",
       {"nope-*.yaml"},
       false,
       {},
       "values file glob \"nope-*.yaml\" matched no files"},
      {"an ignored glob without matches",
       {"nope-*.yaml", "values.yaml"},
       true,
       {"values.yaml"},
       ""},
      {"a missing file stays for helm to report", {"missing.yaml"}, false, {"missing.yaml"}, ""},
      {"an ignored missing file", {"missing.yaml"}, true, {}, ""},
      {"a URL without allowed schemes",
       {"https://example.com/v.yaml"},
       false,
       {},
       "error resolving value file path: the URL scheme 'https' is not allowed"},
      {"an environment reference", {"$VUVEDU_APP_NAME.yaml"}, false, {"guestbook.yaml"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No URL scheme is allowed here, which is what makes the https case fail.
    auto got =
        GetResolvedValueFiles(app, root, TestEnv(), {}, {}, c.files, nullptr, c.ignore_missing);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // Only a part is compared, since the message may carry more text around it.
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> want;
    // Results are full paths under the application folder, while the table keeps them short.
    for (const auto& w : c.want) want.push_back(app + "/" + w);
    EXPECT_EQ(*got, want);
  }

  // Remote URLs pass as written when their scheme is allowed.
  auto remote = GetResolvedValueFiles(app, root, TestEnv(), {"https"}, {},
                                      {"https://example.com/v-*.yaml"}, nullptr, false);
  ASSERT_TRUE(remote.has_value());
  // The address contains "*" but is not expanded as a glob: it neither fails for lack of matches
  // nor changes.
  EXPECT_EQ(*remote, std::vector<std::string>{"https://example.com/v-*.yaml"});
}

// The link's own name lies inside the repository and matches the glob, so only following it
// reveals the file outside. Such a match fails the whole call instead of being left out.
TEST(HelmValueFilesTest, GlobMatchLeavingTheRepository) {
  testenv::TempDir dir;
  const std::string app = dir.Mkdir("repo/app");
  dir.Write("outside/secret.yaml", "a: 1\n");
  dir.Symlink(dir.Path("outside/secret.yaml"), "repo/app/values-x.yaml");
  auto got = GetResolvedValueFiles(app, dir.Path("repo"), TestEnv(), {}, {}, {"values-*.yaml"},
                                   nullptr, false);
  ASSERT_FALSE(got.has_value());
  // The message names the link as matched, not the file it points to.
  EXPECT_EQ(got.error().message(), "glob pattern \"values-*.yaml\": glob match \"" + app +
                                       "/values-x.yaml\" resolved to outside repository root");
}

TEST(HelmValueFilesTest, ReferencedSources) {
  testenv::TempDir dir;
  const std::string app = dir.Mkdir("repo/app");
  dir.Write("other/env/prod.yaml", "a: 1\n");
  std::map<std::string, v1alpha1::RefTarget> refs;
  // The key includes the leading "$", the same form GetReferencedSourceName returns. The entry
  // tells which repository is meant; the folder comes from the repository path set.
  refs["$values"].repo.repo = "https://git.example.com/org/values";

  // With no repository path set the name is known but has no folder, so the call fails and reports
  // the URL.
  auto none = GetResolvedValueFiles(app, dir.Path("repo"), TestEnv(), {}, refs,
                                    {"$values/env/prod.yaml"}, nullptr, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().message(),
              HasSubstr("failed to find repo \"https://git.example.com/org/values\""));

  FixedRepoPaths paths;
  // Stored under the normalized URL, because that is the form used for the lookup.
  paths.paths[git::NormalizeGitURL("https://git.example.com/org/values")] = dir.Path("other");
  auto found = GetResolvedValueFiles(app, dir.Path("repo"), TestEnv(), {}, refs,
                                     {"$values/env/prod.yaml"}, &paths, false);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // The file is outside "repo" and still accepted, since a reference is resolved within the folder
  // of its own repository.
  EXPECT_EQ(*found, std::vector<std::string>{dir.Path("other/env/prod.yaml")});

  // The name ends at the first slash and keeps its "$"; text without "$" gives an empty name.
  EXPECT_EQ(GetReferencedSourceName("$values/a/b"), "$values");
  EXPECT_EQ(GetReferencedSourceName("values/a"), "");
  // The folder of the other repository turns into ".", so its file x reads "./x", and the values
  // file becomes the placeholder.
  EXPECT_EQ(RedactPaths("helm template . --values " + dir.Path("other") + "/x --values /tmp/v",
                        &paths, "/tmp/v"),
            "helm template . --values ./x --values <temp file with values from "
            "source.helm.values/valuesObject>");
  // Without a path set even the values file stays visible.
  EXPECT_EQ(RedactPaths("helm --values /tmp/v", nullptr, "/tmp/v"), "helm --values /tmp/v");
}

TEST(HelmReposTest, DependencyFormsAndCredentials) {
  testenv::TempDir dir;
  dir.Write("chart/Chart.yaml",
            "apiVersion: v2\nname: app\nversion: 1.0.0\ndependencies:\n"
            "- {name: a, repository: '@stable'}\n"
            "- {name: b, repository: 'alias:stable'}\n"
            "- {name: c, repository: 'https://charts.example.com/c'}\n"
            "- {name: d, repository: 'oci://registry.example.com/charts'}\n"
            "- {name: e, repository: 'http://plain.example.com'}\n"
            "- {name: f, repository: 'file://../f'}\n"
            "- {name: g, repository: 'https://charts.example.com.evil.net/g'}\n"
            "- {name: h, repository: 'oci://known.example.com/charts'}\n");
  // The first is found by its name, through both "@stable" and "alias:stable"; the second by its
  // URL, ahead of the credential templates.
  std::vector<v1alpha1::Repository> known(2);
  known[0].name = "stable";
  known[0].repo = "https://stable.example.com";
  known[0].username = "stable-user";
  known[1].repo = "oci://known.example.com/charts";
  known[1].username = "known-user";
  std::vector<v1alpha1::RepoCreds> creds(2);
  creds[0].url = "https://charts.example.com";
  creds[0].username = "charts-user";
  creds[0].password = "charts-pw";
  creds[1].url = "oci://registry.example.com";
  creds[1].type = "oci";
  creds[1].username = "oci-user";

  auto repos = GetHelmRepos(dir.Path("chart"), known, creds);
  ASSERT_TRUE(repos.has_value()) << repos.error().message();
  struct Want {
    std::string name, repo, user;
    bool oci;
  };
  std::vector<Want> want = {
      {"stable", "https://stable.example.com", "stable-user", false},
      {"stable", "https://stable.example.com", "stable-user", false},
      {"https:--charts.example.com-c", "https://charts.example.com/c", "charts-user", false},
      {"oci:--registry.example.com-charts", "registry.example.com/charts", "oci-user", true},
      // The template of charts.example.com does not serve a longer host name.
      {"https:--charts.example.com.evil.net-g", "https://charts.example.com.evil.net/g", "", false},
      {"", "oci://known.example.com/charts", "known-user", false},
  };
  // Stops the test on a wrong count, since the loop below indexes both lists.
  ASSERT_EQ(repos->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*repos)[i].Name, want[i].name);
    EXPECT_EQ((*repos)[i].Repo, want[i].repo);
    EXPECT_EQ((*repos)[i].creds->GetUsername(), want[i].user);
    EXPECT_EQ((*repos)[i].EnableOci, want[i].oci);
  }
  EXPECT_TRUE(creds[1].enable_oci) << "a matching oci template is marked";

  auto missing = GetHelmRepos(dir.Path("nothing"), known, creds);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(),
              HasSubstr("error retrieving helm dependency repos: error reading helm chart from"));
}

// Counts dependency builds; each takes a moment so that concurrent callers overlap.
struct CountingHelm final : helm::Helm {
  // Atomic because concurrent callers could increment it at the same time if the lock did not
  // hold.
  std::atomic<int> builds{0};
  bool fail = false;
  errors::Status DependencyBuild() override {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fail) return errors::Fail("could not download oci://x");
    return {};
  }
  void Dispose() override {}
  errors::Result<std::map<std::string, std::string>> GetParameters(const std::vector<std::string>&,
                                                                   std::string_view,
                                                                   std::string_view) override {
    return std::map<std::string, std::string>{};
  }
  errors::Result<std::string> Template(const helm::TemplateOpts&, std::string*) override {
    return std::string();
  }
  // There is no command to hand out, so a call from the build path would end the test at once.
  helm::Cmd& command() override { std::abort(); }
};

TEST(RunHelmBuildTest, BuildsOncePerFolderAndWritesTheMarker) {
  testenv::TempDir dir;
  const std::string chart = dir.Mkdir("chart");
  CountingHelm app;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Callers that waited for the lock must succeed too, although they find the marker and build
    // nothing.
    threads.emplace_back([&] { EXPECT_TRUE(RunHelmBuild(chart, app).has_value()); });
  }
  for (auto& t : threads) t.join();
  // Read after the joins, when no thread can still add to it.
  EXPECT_EQ(app.builds, 1);
  std::ifstream marker(chart + "/.vuvedu-helm-dep-up");
  std::string text((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "marker");

  CountingHelm failing;
  failing.fail = true;
  // A new folder is needed: the first one already has its marker, so the failing build would not
  // run there.
  const std::string other = dir.Mkdir("other");
  auto st = RunHelmBuild(other, failing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "error building helm chart dependencies: could not download oci://x");
  // Without a marker the next request tries the build again.
  EXPECT_FALSE(std::filesystem::exists(other + "/.vuvedu-helm-dep-up"));
}

}  // namespace
}  // namespace vuvedu::reposerver::repository
