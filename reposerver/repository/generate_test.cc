/*
 * Runs manifest generation on small trees written to temporary folders, and checks the tool
 * environment and the merging of override files on their own. Request and Generate fill in the
 * arguments the tests share, and Objects parses the resulting texts back so that single fields can
 * be compared. Generation writes merged overrides into the request it is given, so a test can
 * inspect that request afterwards. Several tests add files to one folder step by step, which makes
 * the order of their steps matter: a broken file stays there for each later call.
 */
#include "reposerver/repository/generate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/env/temp_dir.h"

namespace vuvedu::reposerver::repository {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The "label" tracking method puts the application's mark in metadata.labels, which is where the
// tests look for it.
repoapi::ManifestRequest Request(v1alpha1::ApplicationSource source = {}) {
  return repoapi::ManifestRequest{
      .repo = v1alpha1::Repository{.repo = "https://git.example.com/org/apps"},
      .app_label_key = "app.kubernetes.io/instance",
      .app_name = "guestbook",
      .namespace_ = "web",
      .application_source = std::move(source),
      .tracking_method = "label",
      .project_name = "default",
  };
}

// The temporary folder acts as the repository root and `app` as the application folder inside it.
// The request is taken by non-const reference because its source may be changed by override files.
errors::Result<repoapi::ManifestResponse> Generate(const testenv::TempDir& dir,
                                                   repoapi::ManifestRequest& req,
                                                   std::string_view app = "app") {
  return GenerateManifests(context::Background(), dir.Path(app), dir.root(), "0123456789abcdef",
                           req, true, std::make_shared<git::NoopCredsStore>(), 0, nullptr, {});
}

// Keeps the order of the manifests, so indexes match those of the response. A text that is not
// valid JSON makes json::parse throw, which fails the test.
std::vector<json> Objects(const repoapi::ManifestResponse& res) {
  std::vector<json> out;
  for (const auto& text : res.manifests) out.push_back(json::parse(text));
  return out;
}

TEST(NewEnvTest, EntriesAndRevisions) {
  auto req = Request({.repo_url = "https://git.example.com/org/apps",
                      .path = "guestbook",
                      .target_revision = "main"});
  v1alpha1::Env env = NewEnv(req, "0123456789abcdef");
  std::vector<std::string> names;
  for (const auto& e : env) names.push_back(e.name);
  EXPECT_THAT(names,
              ElementsAre("VUVEDU_APP_NAME", "VUVEDU_APP_NAMESPACE", "VUVEDU_APP_PROJECT_NAME",
                          "VUVEDU_APP_REVISION", "VUVEDU_APP_REVISION_SHORT",
                          "VUVEDU_APP_REVISION_SHORT_8", "VUVEDU_APP_SOURCE_REPO_URL",
                          "VUVEDU_APP_SOURCE_PATH", "VUVEDU_APP_SOURCE_TARGET_REVISION"));
  // The 16-character revision is cut to 7 characters, "0123456", for the short entry and to 8,
  // "01234567", for the other.
  EXPECT_THAT(
      env.Environ(),
      ElementsAre("VUVEDU_APP_NAME=guestbook", "VUVEDU_APP_NAMESPACE=web",
                  "VUVEDU_APP_PROJECT_NAME=default", "VUVEDU_APP_REVISION=0123456789abcdef",
                  "VUVEDU_APP_REVISION_SHORT=0123456", "VUVEDU_APP_REVISION_SHORT_8=01234567",
                  "VUVEDU_APP_SOURCE_REPO_URL=https://git.example.com/org/apps",
                  "VUVEDU_APP_SOURCE_PATH=guestbook", "VUVEDU_APP_SOURCE_TARGET_REVISION=main"));
  struct Case {
    std::string revision, short7, short8;
  };
  // Lengths around both cuts: "v1.2" is shorter than either and stays whole, 7 characters just fit
  // the first, and 8 lose their last one there but fit the second.
  for (const auto& c : std::vector<Case>{{"", "", ""},
                                         {"v1.2", "v1.2", "v1.2"},
                                         {"1234567", "1234567", "1234567"},
                                         {"12345678", "1234567", "12345678"}}) {
    SCOPED_TRACE(c.revision);
    v1alpha1::Env e = NewEnv(req, c.revision);
    // Positions 3, 4 and 5 are the full, short and 8-character revision, in the order checked
    // above.
    EXPECT_EQ(e[3].value, c.revision);
    EXPECT_EQ(e[4].value, c.short7);
    EXPECT_EQ(e[5].value, c.short8);
  }
}

TEST(MergeSourceParametersTest, OverrideFiles) {
  // The helm section has two fields set, so a merge that replaced the whole section instead of
  // single keys would lose a.yaml and be noticed.
  const v1alpha1::ApplicationSource given{
      .repo_url = "https://git.example.com/org/apps",
      .path = "app",
      .target_revision = "main",
      .helm = v1alpha1::ApplicationSourceHelm{.value_files = {"a.yaml"}, .release_name = "r1"},
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // under the application folder
    std::string app_name;
    // Null in the cases that expect an error, where the loop moves on before calling it.
    std::function<void(v1alpha1::ApplicationSource&)> want;  // applied to `given`
    // Empty means success. Otherwise it is the part of the message that starts right after the
    // temporary folder's path.
    std::string want_error;
  };
  std::vector<Case> cases = {
      {"none", {}, "guestbook", [](auto&) {}, ""},
      {"shared file",
       {{".vuvedu-source.yaml", "helm:\n  releaseName: r2\n"}},
       "guestbook",
       [](auto& s) { s.helm->release_name = "r2"; },
       ""},
      {"the application's file wins",
       {{".vuvedu-source.yaml", "helm:\n  releaseName: r2\n  valueFiles: [b.yaml]\n"},
        {".vuvedu-source-guestbook.yaml", "helm:\n  releaseName: r3\n"}},
       "guestbook",
       [](auto& s) {
         // The release name goes from r1 to r2 with the shared file and to r3 with the
         // application's. The value files become b.yaml alone, because a JSON merge patch replaces
         // arrays whole, and the second file does not mention them.
         s.helm->release_name = "r3";
         s.helm->value_files = {"b.yaml"};
       },
       ""},
      {"no application name: shared file only",
       {{".vuvedu-source.yaml", "helm:\n  releaseName: r2\n"},
        {".vuvedu-source-.yaml", "helm:\n  releaseName: r3\n"}},
       "",
       [](auto& s) { s.helm->release_name = "r2"; },
       ""},
      {"fixed fields stay",
       {{".vuvedu-source.yaml",
         "repoURL: https://evil.example.com\npath: other\ntargetRevision: x\nchart: c\n"
         "directory: {recurse: true}\n"}},
       "guestbook",
       [](auto& s) { s.directory = v1alpha1::ApplicationSourceDirectory{.recurse = true}; },
       ""},
      {"null keeps the value",
       {{".vuvedu-source.yaml", "helm:\n  releaseName: null\n  valueFiles: null\n"}},
       "guestbook",
       [](auto&) {},
       ""},
      {"empty file", {{".vuvedu-source.yaml", ""}}, "guestbook", [](auto&) {}, ""},
      // The longest name a cluster takes makes a file name past the file system's bound: no
      // such file can be there.
      {"a name too long for a file", {}, std::string(253, 'a'), [](auto&) {}, ""},
      {"broken file",
       {{".vuvedu-source-guestbook.yaml", "helm: [\n"}},
       "guestbook",
       nullptr,
       "/app/.vuvedu-source-guestbook.yaml: yaml: "},
      {"wrong type",
       {{".vuvedu-source.yaml", "helm: 3\n"}},
       "guestbook",
       nullptr,
       "/app/.vuvedu-source.yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the override files of one case out of the next.
    testenv::TempDir dir;
    dir.Mkdir("app");
    for (const auto& [name, content] : c.files) dir.Write("app/" + name, content);
    v1alpha1::ApplicationSource source = given;
    auto st = MergeSourceParameters(source, dir.Path("app"), c.app_name);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(dir.root() + c.want_error));
      // An error must leave the caller's source as it was; in these cases the failing file is the
      // only override file.
      EXPECT_EQ(source, given);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    v1alpha1::ApplicationSource want = given;
    c.want(want);
    EXPECT_EQ(source, want);
  }
}

TEST(MergeSourceParametersTest, FolderOrLoopInPlaceOfAFile) {
  testenv::TempDir dir;
  // A folder with the override file's name counts as no override, so the merge succeeds.
  dir.Mkdir("app/.vuvedu-source.yaml");
  v1alpha1::ApplicationSource source{.path = "app"};
  EXPECT_TRUE(MergeSourceParameters(source, dir.Path("app"), "guestbook"));

  // A link to itself can't be opened, and that is a different failure from a missing file: it has
  // to be reported, with the file's name. The folder from above is still there and is passed over
  // first.
  dir.Symlink(".vuvedu-source-guestbook.yaml", "app/.vuvedu-source-guestbook.yaml");
  auto st = MergeSourceParameters(source, dir.Path("app"), "guestbook");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr(".vuvedu-source-guestbook.yaml"));
}

TEST(GenerateManifestsTest, DirectorySourceFlattensTracksAndWritesCompactJSON) {
  testenv::TempDir dir;
  // The prefixes a- to d- fix the order in which the files are rendered, and the index checks
  // below rely on it.
  dir.Write("app/a-list.yaml",
            "apiVersion: v1\nkind: List\nitems:\n"
            "- {apiVersion: v1, kind: ConfigMap, metadata: {name: one}}\n"
            "- {apiVersion: v1, kind: ConfigMap, metadata: {name: two}}\n");
  // A list with null items and neither spec nor status stands for no objects, so it adds nothing
  // to the result.
  dir.Write("app/b-null-list.yaml", "apiVersion: v1\nkind: ConfigMapList\nitems: null\n");
  dir.Write("app/c-crd.yaml",
            "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
            "metadata: {name: widgets.example.com}\n");
  dir.Write("app/d-deploy.json",
            R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "web"}})");
  auto req = Request({.repo_url = "https://git.example.com/org/apps", .path = "app"});
  auto res = Generate(dir, req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->source_type, "Directory");
  EXPECT_TRUE(res->commands.empty());
  auto objects = Objects(*res);
  // Two list items, none from the null list, the custom resource definition and the Deployment: 2
  // + 0 + 1 + 1.
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[0]["metadata"]["name"], "one");
  EXPECT_EQ(objects[1]["metadata"]["name"], "two");
  EXPECT_EQ(objects[2]["kind"], "CustomResourceDefinition");
  EXPECT_EQ(objects[3]["kind"], "Deployment");
  // Index 2 is the custom resource definition, which gets no tracking mark.
  for (size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(objects[i]["metadata"]["labels"]["app.kubernetes.io/instance"], "guestbook") << i;
  }
  EXPECT_FALSE(objects[2]["metadata"].contains("labels"));
  // The whole text is compared to pin down the compact form. nlohmann::json keeps object keys
  // sorted by default, so the added "labels" comes before "name".
  EXPECT_EQ(res->manifests[3],
            R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"labels":)"
            R"({"app.kubernetes.io/instance":"guestbook"},"name":"web"}})");

  // No label key, or no application name: nothing is marked.
  for (auto change : std::vector<std::function<void(repoapi::ManifestRequest&)>>{
           [](auto& r) { r.app_label_key.clear(); }, [](auto& r) { r.app_name.clear(); }}) {
    auto plain = Request({.path = "app"});
    change(plain);
    auto untracked = Generate(dir, plain);
    ASSERT_TRUE(untracked) << untracked.error().message();
    for (const auto& obj : Objects(*untracked)) EXPECT_FALSE(obj["metadata"].contains("labels"));
  }

  // A list item that is no object ends the generation.
  dir.Write("app/e-bad-list.yaml", "apiVersion: v1\nkind: List\nitems: [3]\n");
  // The four good objects are still in the folder, yet the one bad item makes the whole call fail.
  auto bad = Generate(dir, req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "resource list item has unexpected type");
}

// Escapes that decode outside ASCII come out as their characters; text that is not UTF-8 is an
// error naming the file, not an end of the process.
TEST(GenerateManifestsTest, TextEncodings) {
  testenv::TempDir dir;
  dir.Write("app/escapes.yaml",
            "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: esc}\n"
            "data: {next: \"a\\Nb\", nbsp: \"a\\_b\"}\n");
  auto req = Request({.repo_url = "https://git.example.com/org/apps", .path = "app"});
  auto res = Generate(dir, req);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->manifests.size(), 1u);
  // In YAML double quotes \N is U+0085 and \_ is U+00A0, in UTF-8 the bytes C2 85 and C2 A0. The
  // letter b is written as \x62 because a plain b after \xA0 or \x85 would be read as one more hex
  // digit.
  EXPECT_THAT(res->manifests[0], HasSubstr("\"data\":{\"nbsp\":\"a\xC2\xA0\x62\",\"next\":\"a\xC2\x85\x62\"}"));
  EXPECT_EQ(Objects(*res)[0]["data"]["next"], "a\u0085b");

  // The byte 0xFF occurs nowhere in valid UTF-8, and by default nlohmann's dump throws on such
  // text, so it has to be caught when the file is parsed.
  dir.Write("app/raw.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: raw}\n"
                            "data: {k: \"a\xff\"}\n");
  auto raw = Generate(dir, req);
  ASSERT_FALSE(raw);
  EXPECT_THAT(raw.error().message(), HasSubstr("Failed to unmarshal \"raw.yaml\""));
  EXPECT_THAT(raw.error().message(), HasSubstr("invalid UTF-8 byte 0xFF"));
}

TEST(GenerateManifestsTest, TypeChoice) {
  testenv::TempDir dir;
  dir.Write("chart/Chart.yaml", "name: web\n");
  dir.Write("chart/templates/x.yaml", "kind: {{ .Values.kind }}\n");
  dir.Write("plain/cm.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x}\n");

  // Two tool sections at once.
  auto both = Request({.path = "plain",
                       .helm = v1alpha1::ApplicationSourceHelm{.release_name = "x"},
                       .kustomize = v1alpha1::ApplicationSourceKustomize{.name_prefix = "p-"}});
  // The message names Kustomize before Helm although the request sets helm first.
  auto res = Generate(dir, both, "plain");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "error getting app source type: multiple application sources defined: "
            "Kustomize,Helm");

  // An explicit type that is switched off renders as a directory.
  auto off =
      Request({.path = "plain", .helm = v1alpha1::ApplicationSourceHelm{.release_name = "x"}});
  // The helm section alone makes Helm the explicit type. With that type disabled the section is
  // ignored, and cm.yaml is rendered as the folder's one manifest.
  off.enabled_source_types = {{"Helm", false}};
  res = Generate(dir, off, "plain");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->source_type, "Directory");
  EXPECT_EQ(res->manifests.size(), 1u);

  // A chart is detected and handed to helm, whose complaint about the incomplete chart (or its
  // absence) comes back.
  auto chart = Request({.path = "chart"});
  res = Generate(dir, chart, "chart");
  ASSERT_FALSE(res);
  // Only the prefix is compared, as the rest depends on the helm found on the machine.
  EXPECT_THAT(res.error().message(),
              ::testing::StartsWith("failed to execute helm template command: "));

  // An override file can choose the type, and the request's source shows the merged result.
  dir.Write("plain/.vuvedu-source.yaml", "directory:\n  include: 'none.yaml'\n");
  auto merged = Request({.path = "plain"});
  res = Generate(dir, merged, "plain");
  ASSERT_TRUE(res) << res.error().message();
  // No file matches the include pattern, so cm.yaml is left out. An empty result is a success, not
  // an error.
  EXPECT_TRUE(res->manifests.empty());
  EXPECT_EQ(merged.application_source->directory->include, "none.yaml");

  // Relative folders count from the working directory.
  std::filesystem::remove(dir.Path("plain/.vuvedu-source.yaml"));
  std::error_code ec;
  // The working directory belongs to the whole process, so it is kept here to be put back for the
  // tests that follow.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.root());
  auto rel = Request({.path = "plain"});
  auto relative = GenerateManifests(context::Background(), "plain", ".", "", rel, true,
                                    std::make_shared<git::NoopCredsStore>(), 0, nullptr, {});
  // Restored before the assertion, because a failing ASSERT leaves the test at once and the
  // process would stay in a folder about to be deleted. The error_code overload reports a failure
  // without throwing.
  std::filesystem::current_path(cwd, ec);
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(relative->manifests.size(), 1u);
}

}  // namespace
}  // namespace vuvedu::reposerver::repository
