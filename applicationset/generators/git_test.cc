// The Git generator over a repository file service that answers from memory (the real service
// against a repository server with real Git is tested in applicationset/services and end to
// end); projects come from the fake cluster.
#include "applicationset/generators/git.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applicationset/generators/test_appsets.h"
#include "applicationset/services/repo_service.h"
#include "test/controlplane/controlplane.h"
#include "test/env/log_capture.h"
#include "test/env/scoped_env.h"

namespace vuvedu::applicationset::generators {
namespace {

using nlohmann::json;
using testing::AppSet;
using ::testing::ElementsAre;
using testing::Entry;
using ::testing::HasSubstr;

// Directories and files of one revision; files by pattern, as a repository server would match
// them. Records what it was asked.
class MemoryRepos final : public services::Repos {
 public:
  // One request as the service saw it. Tests read these records to check what the generator asked
  // for, not just what it returned.
  struct Call {
    std::string project;
    std::string pattern;  // files only
    bool no_revision_cache;
    bool verify_commit;
  };

  // Returned whole for every directory request, whatever repository, revision or project is named,
  // so filtering by path is left to the generator under test.
  std::vector<std::string> directories;
  // Pattern, then file path, then file contents. Two patterns may hold the same file path with
  // different contents, which lets a test see which answer wins.
  std::map<std::string, std::map<std::string, std::string>> files_by_pattern;
  // Grows in request order and is not reset here. A test that makes several requests clears it
  // before it looks at index 0.
  std::vector<Call> calls;

  // Cannot fail, so directory tests reach errors only through the project lookup, the entry or the
  // templates.
  errors::Result<std::vector<std::string>> GetDirectories(const context::Context&,
                                                          const std::string&, const std::string&,
                                                          const std::string& project, bool nrc,
                                                          bool verify) override {
    // The empty pattern marks this record as a directory request, since file requests store the
    // pattern they were given.
    calls.push_back({project, "", nrc, verify});
    return directories;
  }
  errors::Result<std::map<std::string, std::string>> GetFiles(
      const context::Context&, const std::string&, const std::string&, const std::string& project,
      const std::string& pattern, bool nrc, bool verify) override {
    calls.push_back({project, pattern, nrc, verify});
    // The request is recorded before this check, so a failed call leaves a trace too. "broken" is
    // reserved as the pattern that simulates a service failure.
    if (pattern == "broken") return errors::Fail("repository server is down");
    // An unknown pattern gets an empty map from operator[], which means no files matched and is
    // not an error.
    return files_by_pattern[pattern];
  }
};

// Joins the fake cluster, which holds the projects, with the in-memory repositories. A test fills
// repos_, calls Generate or Kept with a YAML entry, then checks the returned sets or the recorded
// calls.
class GitGeneratorTest : public ::testing::Test {
 protected:
  // Generate uses this project unless told otherwise, and a plain project name that does not exist
  // makes generation fail, so it has to be there before each test body runs.
  void SetUp() override { cp_.AddProject("default", json::object()); }

  // Parses the entry, wraps it in an application set of the wanted mode and runs a new generator
  // over it. The generator is new on each call, while repos_ and its records carry over from one
  // call to the next.
  errors::Result<std::vector<json>> Generate(std::string_view entry, bool go_template,
                                             const std::string& project = "default") {
    auto generator = NewGitGenerator(repos_, "");
    auto parsed = Entry(entry);
    v1alpha1::ApplicationSet set = AppSet(go_template);
    set.metadata.namespace_ = cp_.ns();
    set.spec.template_.spec.project = project;
    // The annotation is absent unless refresh_ is on. The flags test expects no_revision_cache to
    // follow it.
    if (refresh_) set.metadata.annotations["zuzure.redodire.re/application-set-refresh"] = "";
    return generator->GenerateParams(&parsed, set, client_.get());
  }

  // The kept directories' "path" parameters (flat mode).
  std::vector<std::string> Kept(std::string_view entry) {
    auto out = Generate(entry, false);
    // EXPECT is used here because the ASSERT macros need a function that returns void. A failed
    // run therefore goes on and yields an empty list.
    EXPECT_TRUE(out) << out.error().message();
    std::vector<std::string> paths;
    if (out) {
      for (const json& set : *out) paths.push_back(set["path"]);
    }
    return paths;
  }

  // Declared before client_, because members are initialized in declaration order and client_ is
  // made from cp_.
  testcp::ControlPlane cp_;
  std::shared_ptr<kube::DynamicClient> client_ = cp_.kube().Client();
  // Shared with each generator made by Generate, so a test can change the answers and read the
  // calls after the generator is gone.
  std::shared_ptr<MemoryRepos> repos_ = std::make_shared<MemoryRepos>();
  // Read at each Generate call, so a test may switch it between calls.
  bool refresh_ = false;
};

TEST_F(GitGeneratorTest, DirectoriesKeepWhatAnIncludeMatchesAndNoExcludeDoes) {
  repos_->directories = {"apps", "apps/a", "apps/a/b", "apps/b", "apps/c", "other/x"};
  struct Case {
    const char* items;
    std::vector<std::string> kept;
  };
  // The fourth and fifth cases hold the same items in opposite order and expect the same result:
  // an exclude wins wherever it stands. The sixth shows that excludes alone keep nothing.
  const Case cases[] = {
      {"[{path: apps/*}]", {"apps/a", "apps/b", "apps/c"}},
      {"[{path: 'apps/[ab]'}]", {"apps/a", "apps/b"}},
      {"[{path: 'apps/[^ab]'}]", {"apps/c"}},
      {"[{path: apps/*}, {path: apps/b, exclude: true}]", {"apps/a", "apps/c"}},
      {"[{path: apps/b, exclude: true}, {path: apps/*}]", {"apps/a", "apps/c"}},
      {"[{path: apps/*, exclude: true}]", {}},
      {"[{path: '*'}, {path: '*/*'}]", {"apps", "apps/a", "apps/b", "apps/c", "other/x"}},
      // A malformed item is skipped (and logged); the others still decide.
      {"[{path: 'apps/[a'}, {path: apps/c}]", {"apps/c"}},
      {"[{path: 'apps/[a', exclude: true}, {path: apps/c}]", {"apps/c"}},
  };
  // The items are pasted into the entry as YAML text, and the trace names the failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    EXPECT_EQ(Kept(std::string("git: {repoURL: r, revision: main, directories: ") + c.items + "}"),
              c.kept);
  }
  testenv::LogCapture logs;
  Kept("git: {repoURL: r, directories: [{path: 'apps/[a'}]}");
  // One malformed item is tried against six directories, and each attempt logs once: 1 x 6 = 6. A
  // matcher that gave up after the first bad attempt would log fewer.
  EXPECT_EQ(logs.Count("error while matching appPath to requestedPath"), 6u);
  EXPECT_THAT(logs.Text(), HasSubstr("appPath=apps/a/b"));
}

TEST_F(GitGeneratorTest, DirectoriesOverFilesAndNeitherIsEmpty) {
  repos_->directories = {"apps/a"};
  auto both =
      Generate("git: {repoURL: r, directories: [{path: apps/*}], files: [{path: x}]}", false);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->size(), 1u);
  // Checked with ASSERT because the next line indexes the first record. One call in total also
  // proves that the files part of the entry was not requested.
  ASSERT_EQ(repos_->calls.size(), 1u);
  EXPECT_EQ(repos_->calls[0].pattern, "");  // directories asked, no files

  // An entry with neither directories nor files is an error, not an empty result.
  auto neither = Generate("git: {repoURL: r}", false);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "ApplicationSet is empty");
  // Generate passes a parsed entry every time, so the null entry has to be tried on the generator
  // directly.
  auto no_section = NewGitGenerator(repos_, "")->GenerateParams(nullptr, AppSet(false), nullptr);
  ASSERT_FALSE(no_section);
  EXPECT_EQ(no_section.error().message(), "ApplicationSet is empty");
}

TEST_F(GitGeneratorTest, DirectoryPathParametersInBothModes) {
  // The first name has capitals and an underscore to exercise normalization; the second has an
  // empty middle segment to exercise the numbering.
  repos_->directories = {"apps/Web_Front", "a//b"};
  auto flat = Generate(
      "git: {repoURL: r, directories: [{path: '**'}, {path: apps/*}, {path: 'a//b'}], "
      "values: {where: '{{path.basename}}'}}",
      false);
  ASSERT_TRUE(flat) << flat.error().message();
  ASSERT_EQ(flat->size(), 2u);
  // Normalizing turns Web_Front into web-front: lower case, with the underscore as a hyphen. The
  // values template is rendered after the path parameters exist, so it can refer to path.basename.
  EXPECT_EQ((*flat)[0], (json{{"path", "apps/Web_Front"},
                              {"path.basename", "Web_Front"},
                              {"path.basenameNormalized", "web-front"},
                              {"path[0]", "apps"},
                              {"path[1]", "Web_Front"},
                              {"values.where", "Web_Front"}}));
  // The empty segment has no key; the ones after it keep their positions.
  EXPECT_EQ((*flat)[1]["path[0]"], "a");
  EXPECT_FALSE((*flat)[1].contains("path[1]"));
  EXPECT_EQ((*flat)[1]["path[2]"], "b");

  auto go = Generate(
      "git: {repoURL: r, directories: [{path: 'a//b'}], pathParamPrefix: app, "
      "values: {where: '{{ .app.path.basename }}'}}",
      true);
  ASSERT_TRUE(go) << go.error().message();
  ASSERT_EQ(go->size(), 1u);
  // Here the segments stay a list with the empty one included, so indexes agree with the flat
  // keys. The prefix becomes an outer object around "path", and the values template has to go
  // through it.
  EXPECT_EQ((*go)[0], (json{{"app",
                             {{"path",
                               {{"path", "a//b"},
                                {"basename", "b"},
                                {"basenameNormalized", "b"},
                                {"segments", {"a", "", "b"}}}}}},
                            {"values", {{"where", "b"}}}}));

  auto prefixed_flat =
      Generate("git: {repoURL: r, directories: [{path: apps/*}], pathParamPrefix: app}", false);
  ASSERT_TRUE(prefixed_flat);
  // In flat mode the prefix is put in front of the key text, giving "app.path" and "app.path[1]"
  // in place of nested objects.
  EXPECT_EQ((*prefixed_flat)[0]["app.path"], "apps/Web_Front");
  EXPECT_EQ((*prefixed_flat)[0]["app.path[1]"], "Web_Front");
  // The prefixed keys replace the plain ones; they are not added beside them.
  EXPECT_FALSE((*prefixed_flat)[0].contains("path"));
}

TEST_F(GitGeneratorTest, FilesIncludeThenExcludeSortedWithPathParameters) {
  // envs/prod/config.json appears under two patterns with different names, to show which answer is
  // kept. The dev file mixes value types and has its own "path" key, to show flattening and
  // precedence.
  repos_->files_by_pattern = {
      {"**/config.json",
       {{"envs/prod/config.json", R"({"name": "old"})"},
        {"envs/dev/config.json", R"({"name": "dev", "replicas": 1000000, "on": true,
                                     "none": null, "nested": {"a": {"b": 1.5}},
                                     "list": [{"name": "x"}], "empty": {}, "path": "mine"})"}}},
      {"envs/prod/*", {{"envs/prod/config.json", R"({"name": "prod"})"}}},
      {"envs/gone/*", {{"envs/gone/config.json", "{}"}}},
      {"skip", {{"envs/dev/config.json", ""}, {"never/asked.json", ""}}},
  };
  // The skip exclude comes first yet still removes envs/dev, which a later item includes, so
  // excludes apply after the includes. envs/gone is included and excluded by the same pattern and
  // drops out.
  auto flat = Generate(
      "git: {repoURL: r, files: [{path: skip, exclude: true}, {path: '**/config.json'}, "
      "{path: 'envs/prod/*'}, {path: 'envs/gone/*'}, {path: 'envs/gone/*', exclude: true}]}",
      false);
  ASSERT_TRUE(flat) << flat.error().message();
  // envs/dev was excluded; the later answer for envs/prod wins.
  ASSERT_EQ(flat->size(), 1u);
  // For files, "path" is the directory and the file name has its own parameter, so "path[1]" is
  // "prod" and not "config.json".
  EXPECT_EQ((*flat)[0], (json{{"name", "prod"},
                              {"path", "envs/prod"},
                              {"path.basename", "prod"},
                              {"path.basenameNormalized", "prod"},
                              {"path.filename", "config.json"},
                              {"path.filenameNormalized", "config.json"},
                              {"path[0]", "envs"},
                              {"path[1]", "prod"}}));

  // This run has no excludes and asks for one pattern, so envs/dev comes back and envs/prod keeps
  // the contents given under that pattern.
  auto values = Generate("git: {repoURL: r, files: [{path: '**/config.json'}]}", false);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);  // envs/dev, envs/prod: sorted
  const json& dev = (*values)[0];
  // Numbers are decoded as doubles before they become text, so 1000000 is written in exponent
  // form.
  EXPECT_EQ(dev["replicas"], "1e+06");
  EXPECT_EQ(dev["on"], "true");
  EXPECT_EQ(dev["none"], "<nil>");
  // Nested objects join their keys with dots, and list items use their index as a key, as in
  // "list.0.name" below.
  EXPECT_EQ(dev["nested.a.b"], "1.5");
  EXPECT_EQ(dev["list.0.name"], "x");
  // An empty object has no leaf to flatten, so it leaves no key behind.
  EXPECT_FALSE(dev.contains("empty"));
  EXPECT_EQ(dev["path"], "envs/dev");  // the path parameter replaces the file's key
  EXPECT_EQ((*values)[1]["name"], "old");
}

TEST_F(GitGeneratorTest, FileContentsAndTheRootInBothModes) {
  // The first file holds a list and gives one set per item; the second holds a single object and
  // gives one set. Together that makes 3 + 1 = 4.
  repos_->files_by_pattern = {
      {"*.yaml",
       {{"clusters.yaml", "- name: a\n- name: b\n- name: c\n"},
        {"Service_A.yaml", "name: svc\nports: {http: 80}\nlist: [1, two]\n"}}},
  };
  auto flat = Generate("git: {repoURL: r, files: [{path: '*.yaml'}], pathParamPrefix: p}", false);
  ASSERT_TRUE(flat) << flat.error().message();
  ASSERT_EQ(flat->size(), 4u);  // Service_A.yaml sorts before clusters.yaml
  EXPECT_EQ((*flat)[0]["ports.http"], "80");
  EXPECT_EQ((*flat)[0]["list.1"], "two");
  EXPECT_EQ((*flat)[0]["p.path.filenameNormalized"], "service-a.yaml");
  // The three sets from the list share the path parameters of their file. A file at the root has
  // "." as its directory, which also serves as basename and first segment.
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*flat)[i]["p.path"], ".");
    EXPECT_EQ((*flat)[i]["p.path.basename"], ".");
    // Normalizing "." leaves nothing.
    EXPECT_EQ((*flat)[i]["p.path.basenameNormalized"], "");
    EXPECT_EQ((*flat)[i]["p.path[0]"], ".");
    EXPECT_EQ((*flat)[i]["p.path.filename"], "clusters.yaml");
  }
  // Items keep their order in the file: a, b and c are at indexes 1, 2 and 3.
  EXPECT_EQ((*flat)[3]["name"], "c");

  auto go = Generate("git: {repoURL: r, files: [{path: '*.yaml'}]}", true);
  ASSERT_TRUE(go) << go.error().message();
  ASSERT_EQ(go->size(), 4u);
  EXPECT_EQ((*go)[0]["ports"], (json{{"http", 80.0}}));
  // This needs its own check, because nlohmann compares integers and floats by value: 80 == 80.0
  // would pass above even if the number were decoded as an integer.
  EXPECT_TRUE((*go)[0]["ports"]["http"].is_number_float());
  EXPECT_EQ((*go)[0]["list"], (json{1.0, "two"}));
  // Same root file as in flat mode, but the parameters form one object under "path".
  EXPECT_EQ((*go)[1]["path"], (json{{"path", "."},
                                    {"basename", "."},
                                    {"basenameNormalized", ""},
                                    {"filename", "clusters.yaml"},
                                    {"filenameNormalized", "clusters.yaml"},
                                    {"segments", {"."}}}));
  auto prefixed =
      Generate("git: {repoURL: r, files: [{path: '*.yaml'}], pathParamPrefix: p}", true);
  ASSERT_TRUE(prefixed);
  EXPECT_EQ((*prefixed)[1]["p"]["path"]["path"], ".");
  EXPECT_FALSE((*prefixed)[1].contains("path"));
}

TEST_F(GitGeneratorTest, FailuresNameTheirChain) {
  // Under "bad", a.yaml is valid and b/c.yaml is not. The whole run is expected to fail and name
  // the second file, with no partial result.
  repos_->files_by_pattern = {{"bad", {{"a.yaml", "x: 1\n"}, {"b/c.yaml", "- 1\n- 2\n"}}},
                              {"text", {{"t.yaml", "just text"}}},
                              {"yaml", {{"y.yaml", "key: [unclosed"}}}};
  struct Case {
    const char* entry;
    const char* message;
    // Off unless a case sets it; only the last case does, since its template calls an unknown
    // function.
    bool go_template = false;
  };
  const Case cases[] = {
      {"git: {repoURL: r, files: [{path: bad}]}",
       "error generating params from git: unable to process file 'b/c.yaml': unable to parse "
       "file: the list holds a number, not only objects"},
      {"git: {repoURL: r, files: [{path: text}]}",
       "error generating params from git: unable to process file 't.yaml': unable to parse "
       "file: the file holds a string, not an object or a list of objects"},
      {"git: {repoURL: r, files: [{path: yaml}]}",
       "error generating params from git: unable to process file 'y.yaml': unable to parse "
       "file: "},
      {"git: {repoURL: r, files: [{path: broken}]}",
       "error generating params from git: repository server is down"},
      {"git: {repoURL: r, directories: [{path: '*'}], values: {v: '{{ nosuchfunc }}'}}",
       "error generating params from git: error generating params from apps: failed to append "
       "templated values: ",
       true},
  };
  // Gives the '*' directory item of the last case something to match, so that its values are
  // rendered at all.
  repos_->directories = {"a"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto out = Generate(c.entry, c.go_template);
    ASSERT_FALSE(out);
    // Only the start is compared, because some of the messages end in text from the YAML parser or
    // the template engine.
    EXPECT_THAT(out.error().message(), ::testing::StartsWith(c.message));
  }
}

TEST_F(GitGeneratorTest, FlagsFromTheRefreshAnnotationAndTheProjectsKeys) {
  // A project with a signature key is what makes commit verification possible; the default project
  // has none.
  cp_.AddProject("signed", {{"signatureKeys", {{{"keyID", "4AEE18F83AFDEB23"}}}}});
  repos_->directories = {"apps/a"};
  struct Case {
    const char* project;
    const char* gpg_enabled;  // VUVEDU_GPG_ENABLED; null: unset
    bool refresh;
    std::string looked_up;
    bool verify_commit;
  };
  // With keys present, an unset variable counts as enabled, and "No" and "FALSE" switch
  // verification off whatever their letter case. The refresh flag is set in one case only, to show
  // that it drives the cache flag.
  const Case cases[] = {
      {"default", nullptr, false, "default", false},
      {"signed", nullptr, true, "signed", true},
      {"signed", "true", false, "signed", true},
      {"signed", "No", false, "signed", false},
      {"signed", "FALSE", false, "signed", false},
      // A templated project is neither read nor passed on, and never verifies.
      {"{{name}}", nullptr, false, "", false},
  };
  for (const Case& c : cases) {
    // The null check is needed because appending a null char pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string(c.project) + " gpg=" + (c.gpg_enabled ? c.gpg_enabled : "unset"));
    testenv::ScopedEnv gpg("VUVEDU_GPG_ENABLED", c.gpg_enabled);
    refresh_ = c.refresh;
    // Without this, index 0 below would still be the record of the first case.
    repos_->calls.clear();
    auto out = Generate("git: {repoURL: r, directories: [{path: apps/*}]}", false, c.project);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(repos_->calls.size(), 1u);
    EXPECT_EQ(repos_->calls[0].project, c.looked_up);
    EXPECT_EQ(repos_->calls[0].verify_commit, c.verify_commit);
    EXPECT_EQ(repos_->calls[0].no_revision_cache, c.refresh);
  }
  // A plain name is looked up in the cluster, so an unknown one fails, unlike the templated name
  // in the table.
  auto missing = Generate("git: {repoURL: r, directories: [{path: apps/*}]}", false, "nothere");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("error getting project nothere: "));
}

TEST_F(GitGeneratorTest, RequeueAfterTheEntrysSecondsOrTheDefault) {
  auto generator = NewGitGenerator(repos_, "");
  // An explicit 0 is kept and is not treated as absent; compare the entry without the field below,
  // which gets three minutes.
  EXPECT_EQ(generator->GetRequeueAfter(Entry("git: {repoURL: r, requeueAfterSeconds: 0}")),
            duration::Duration(0));
  EXPECT_EQ(generator->GetRequeueAfter(Entry("git: {repoURL: r, requeueAfterSeconds: 90}")),
            std::chrono::seconds(90));
  EXPECT_EQ(generator->GetRequeueAfter(Entry("git: {repoURL: r}")), std::chrono::minutes(3));
  // Held in a variable because GetTemplate returns a raw pointer, which is used again on the
  // following lines.
  auto entry = Entry("git: {repoURL: r, template: {metadata: {name: x}}}");
  ASSERT_NE(generator->GetTemplate(entry), nullptr);
  EXPECT_EQ(generator->GetTemplate(entry)->metadata.name, "x");
}

}  // namespace
}  // namespace vuvedu::applicationset::generators
