/*
 * Tests the building of Application records from a manifest file, a URL, standard input or a bare
 * name with flags, and the picking of resources out of a diff list. The fixture registers the
 * application flags on its own command and options; Parse fills them, and Construct hands both to
 * ConstructApps, so a flag counts only if Parse runs first. Manifests go through Write into a
 * directory that lives as long as one test. Failures are checked by message text, and those that
 * end the process by exit status as well.
 */
#include "cmd/util/app_construct.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test/loopback/server.h"

namespace vuvedu::cmd::util {
namespace {

using ::testing::HasSubstr;

// Seven documents' worth of separators give just three applications: the empty document between
// the two adjacent separators and the explicit null are skipped, and the last document is JSON on
// the separator's own line. The first application has a single source and a field the type does
// not know, the second has a list of sources, and the third has no spec at all. Tests rely on this
// order for indexes 0 to 2.
const char kThreeApps[] = R"(apiVersion: dovivudu.re/v1alpha1
kind: Application
metadata:
  name: one
spec:
  source:
    repoURL: https://example.com/a.git
  unknownField: ignored
---
---
apiVersion: dovivudu.re/v1alpha1
kind: Application
metadata:
  name: two
spec:
  sources:
  - repoURL: https://example.com/b.git
  - repoURL: https://example.com/c.git
--- null
--- {"kind":"Application","metadata":{"name":"three"}}
)";

class ConstructAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddAppFlags(cmd_, opts_);
    // The process id keeps apart test processes running at the same time, and the test name keeps
    // apart the tests within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("construct-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller reads it through the returned path.
    std::ofstream(path) << text;
    return path;
  }
  // ASSERT_TRUE may only be used in a function returning void, so the helper reports a parse
  // failure itself and returns nothing.
  void Parse(const std::vector<std::string>& args) { ASSERT_TRUE(cmd_.Flags().Parse(args)); }
  // The parameters are ordered by how often tests set them, not as ConstructApps takes them: args
  // comes second here but is passed after the annotations.
  errors::Result<std::vector<v1alpha1::Application>> Construct(
      const std::string& file, const std::vector<std::string>& args = {},
      const std::string& name = "", const std::vector<std::string>& labels = {},
      const std::vector<std::string>& annotations = {}) {
    return ConstructApps(file, name, labels, annotations, args, opts_, cmd_.Flags());
  }

  pcli::Command cmd_;
  AppOptions opts_;
  std::filesystem::path dir_;
};

TEST_F(ConstructAppsTest, FileWithSeveralDocumentsTakesFlagsExceptForSeveralSources) {
  Parse({"--repo", "https://override.example.com"});
  // An annotation is cut at its first equals sign, so "a=b=c" gives key a with value "b=c", and
  // "k" gets an empty value. Labels are stricter: NameChecks shows the same "a=b=c" ending the
  // process.
  auto apps = Construct(Write("apps.yaml", kThreeApps), {}, "", {"team=web"}, {"a=b=c", "k"});
  ASSERT_TRUE(apps) << apps.error().message();
  ASSERT_EQ(apps->size(), 3u);
  EXPECT_EQ((*apps)[0].spec.source->repo_url, "https://override.example.com");
  // The --repo value replaced the only source of the first application, but with a list of sources
  // there is no telling which one is meant, so the list stays as written.
  EXPECT_EQ((*apps)[1].spec.sources[0].repo_url, "https://example.com/b.git");
  EXPECT_EQ((*apps)[2].metadata.name, "three");
  EXPECT_EQ((*apps)[0].metadata.labels.at("team"), "web");
  EXPECT_EQ((*apps)[0].metadata.annotations.at("a"), "b=c");
  EXPECT_EQ((*apps)[0].metadata.annotations.at("k"), "");
}

// ReadAppsFromStream takes neither flags nor labels, so the records hold just what the manifest
// says; skipping of empty and null documents works as it does for files.
TEST_F(ConstructAppsTest, StandardInputIsTakenAsIs) {
  std::istringstream in(kThreeApps);
  auto apps = ReadAppsFromStream(in);
  ASSERT_TRUE(apps) << apps.error().message();
  ASSERT_EQ(apps->size(), 3u);
  EXPECT_TRUE((*apps)[0].metadata.labels.empty());
  // This is well-formed YAML whose metadata is a list instead of an object, so the failure comes
  // from decoding and not from parsing.
  std::istringstream bad("kind: Application\nmetadata: [1, 2]\n");
  auto failed = ReadAppsFromStream(bad);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("unable to read manifest from stdin: "));
}

// A stream that breaks off, holds something other than applications, or none at all gives no
// application and an error naming the file and the document.
TEST_F(ConstructAppsTest, StreamsWithoutApplicationsOrBrokenOffAreErrors) {
  struct Case {
    std::string name;
    std::string text;
    // The part of the message after the source's name, which must be the same for a file and for
    // standard input.
    std::string error;
  };
  const Case cases[] = {
      {"second document malformed", "metadata:\n  name: a\n---\nmetadata: [\n",
       "document 2 (line 3): yaml: line 5, column 1: end of sequence flow not found"},
      {"empty", "", "no Application found"},
      {"only separators and nulls", "---\nnull\n---\n", "no Application found"},
      {"plain text", "hello world\n", "document 1 (line 1): not an Application object"},
      {"another kind", "metadata:\n  name: a\n---\nkind: ConfigMap\nmetadata:\n  name: c\n",
       "document 2 (line 3): a ConfigMap, not an Application"},
      {"not UTF-8", "metadata:\n  name: \"a\xff\"\n", "document 1 (line 1): yaml: line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses one path; opening the stream for writing truncates the file, so nothing of
    // the previous case remains.
    const std::string file = Write("apps.yaml", c.text);
    auto apps = Construct(file);
    // The streamed operand is evaluated only when the assertion fails, that is, when there is a
    // value whose size can be read.
    ASSERT_FALSE(apps) << apps->size();
    EXPECT_THAT(apps.error().message(),
                HasSubstr("unable to read manifest from \"" + file + "\": " + c.error));
    std::istringstream in(c.text);
    auto piped = ReadAppsFromStream(in);
    ASSERT_FALSE(piped);
    EXPECT_THAT(piped.error().message(),
                HasSubstr("unable to read manifest from stdin: " + c.error));
  }
}

TEST_F(ConstructAppsTest, NameChecks) {
  auto file = Write("one.yaml", "metadata:\n  name: other\n");
  auto mismatch = Construct(file, {"myapp"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "app name 'myapp' does not match app spec metadata.name 'other'");
  // Without a positional name, --name replaces the manifest's own metadata.name instead of being
  // compared with it.
  auto renamed = Construct(file, {}, "x");
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)[0].metadata.name, "x");
  auto unnamed = Construct(Write("unnamed.yaml", "spec: {}\n"));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(),
            "app.Name is empty. --name argument can be used to provide app.Name");
  // With no file the name can come from the argument or from --name; giving both is an error when
  // they differ.
  auto conflict = Construct("", {"a"}, "b");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "--name argument 'b' does not match app name a");
  // A malformed label ends the process instead of returning an error, so the call runs in a child
  // process whose status and stderr are checked.
  EXPECT_EXIT(Construct("", {"a"}, "", {"a=b=c"}), ::testing::ExitedWithCode(20),
              "labels should have key=value, but instead got: a=b=c");
}

TEST_F(ConstructAppsTest, FromNameAndFlags) {
  // The short -p is a Helm parameter and the long --path is the source path; the parameter alone
  // is enough to create the helm block checked below.
  Parse({"--repo", "r", "--path", "p", "-p", "image.tag=v1"});
  // The part before the slash becomes the namespace and the rest the name: "team/web" gives team
  // and web.
  auto apps = Construct("", {"team/web"});
  ASSERT_TRUE(apps) << apps.error().message();
  const auto& app = apps->at(0);
  EXPECT_EQ(app.kind, "Application");
  EXPECT_EQ(app.api_version, "dovivudu.re/v1alpha1");
  EXPECT_EQ(app.metadata.namespace_, "team");
  EXPECT_EQ(app.metadata.name, "web");
  EXPECT_EQ(app.spec.source->path, "p");
  EXPECT_EQ(app.spec.source->helm->parameters.at(0).value, "v1");
}

TEST_F(ConstructAppsTest, URLBodyOnlyOnSuccess) {
  loopback::Server server([](const loopback::Request& req, loopback::Conn& conn) {
    if (req.target == "/apps.yaml") {
      conn.Write(loopback::Response(200, "text/yaml", "metadata:\n  name: remote\n"));
    } else {
      // The 404 body is itself a valid manifest, so a reader that ignored the status would succeed
      // with an application named not-found-page.
      conn.Write(loopback::Response(404, "text/plain", "metadata:\n  name: not-found-page\n"));
    }
  });
  ASSERT_TRUE(server.Start());
  auto ok = Construct("http://" + server.address() + "/apps.yaml");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at(0).metadata.name, "remote");
  auto missing = Construct("http://" + server.address() + "/missing.yaml");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("404"));
}

TEST(FilterResourcesTest, MatchesAndAll) {
  // Kind and name go both into the fields of the diff and into its live state, while group apps
  // and namespace ns appear only in the live state JSON.
  auto diff = [](const std::string& kind, const std::string& name) {
    v1alpha1::ResourceDiff d;
    d.kind = kind;
    d.name = name;
    d.live_state = R"({"apiVersion":"apps/v1","kind":")" + kind + R"(","metadata":{"name":")" +
                   name + R"(","namespace":"ns"}})";
    return d;
  };
  // The last entry is default-constructed, with no live state of its own, and must not be counted
  // as a match or upset the search.
  std::vector<v1alpha1::ResourceDiff> resources = {
      diff("Deployment", "a"), diff("Deployment", "b"), diff("Service", "a"), {}};
  // With the first argument false, the empty group, namespace and name leave those criteria open,
  // so both Deployments match. More than one match is an error unless the last argument is true,
  // as in the next call.
  auto several = FilterResources(false, resources, "", "Deployment", "", "", false);
  ASSERT_FALSE(several);
  EXPECT_THAT(several.error().message(), HasSubstr("use the --all flag"));
  EXPECT_EQ(FilterResources(false, resources, "", "Deployment", "", "", true)->size(), 2u);
  EXPECT_EQ(FilterResources(true, resources, "apps", "Service", "ns", "a", false)->size(), 1u);
  // With the first argument true the kind alone is not enough: the list does hold a Service, but
  // it has a group, namespace and name where this call gives empty strings.
  auto none = FilterResources(true, resources, "", "Service", "", "", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no matching resource found");
}

}  // namespace
}  // namespace vuvedu::cmd::util
