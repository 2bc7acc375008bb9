/*
 * Runs the directory renderer from end to end on small repositories written to a temporary folder,
 * and feeds the per-file parser and the text decoder directly. The fixture's Find calls
 * FindManifests on repo/app, and Names reduces the answer to object names or a single error entry,
 * so one matcher can state content, order and failure. Warnings are checked through the default
 * logger, which the fixture points at its own stream. Files written early in a test are still
 * there for its later checks, so the order of writes and removals matters.
 */
#include "reposerver/repository/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "reposerver/repository/text.h"
#include "test/env/temp_dir.h"

namespace vuvedu::reposerver::repository {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The text ends with a line break, so callers can append a "---" separator or a comment line
// straight after it.
std::string ConfigMap(const std::string& name) {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\n";
}

// A repository at the temporary folder's "repo", the application at "repo/app", and a folder
// "outside" beside the repository.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Mkdir("repo/app");
    log::Default().SetOutput(&log_);
  }
  // Points the default logger back at std::cerr before log_ is destroyed with the fixture; later
  // log lines would otherwise go to a dead stream.
  void TearDown() override { log::Default().SetOutput(&std::cerr); }

  // The defaults mean no subfolders, no patterns, no source type switched off and no size bound
  // (limit 0).
  errors::Result<std::vector<json>> Find(const v1alpha1::ApplicationSourceDirectory& settings = {},
                                         const app::discovery::EnabledSourceTypes& enabled = {},
                                         std::int64_t limit = 0) {
    return FindManifests(log::WithField("application", "guestbook"), dir_.Path("repo/app"),
                         dir_.Path("repo"), env_, settings, enabled, limit);
  }
  // The names of the objects found, in order; an error as "error: <message>".
  std::vector<std::string> Names(const v1alpha1::ApplicationSourceDirectory& settings = {},
                                 const app::discovery::EnabledSourceTypes& enabled = {}) {
    auto objects = Find(settings, enabled);
    // The error becomes a one-element list, so ElementsAre can match it just as it matches names.
    if (!objects) return {"error: " + objects.error().message()};
    std::vector<std::string> names;
    // operator[] on a const json inserts nothing, so an object rendered through Names must have
    // metadata.name, and it must be a string or get throws.
    for (const auto& obj : *objects) names.push_back(obj["metadata"]["name"].get<std::string>());
    return names;
  }

  testenv::TempDir dir_;
  std::ostringstream log_;
  // The tool environment for the Jsonnet tests: "$NAME" becomes "guestbook" and "$REPLICAS"
  // becomes "3".
  v1alpha1::Env env_{{"NAME", "guestbook"}, {"REPLICAS", "3"}};
};

// Each ConfigMap is named after its file, so the list of names shows which files were read and in
// what order.
TEST_F(DirectoryTest, WhichFilesCount) {
  dir_.Write("repo/app/a.yaml", ConfigMap("a"));
  dir_.Write("repo/app/b.yml", ConfigMap("b"));
  dir_.Write("repo/app/c.json",
             R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})");
  // This file and the README hold valid manifests, so nothing but their names can leave them out.
  dir_.Write("repo/app/app.yaml.bak", ConfigMap("bak"));
  dir_.Write("repo/app/README.md", ConfigMap("readme"));
  // Ends in .yaml and is read, but its text has no "apiVersion:", "kind:" or "metadata:", so it
  // adds no object instead of an error.
  dir_.Write("repo/app/.vuvedu-source.yaml", "directory:\n  recurse: true\n");
  dir_.Write("repo/app/skipped.yaml", "# +vorncd:skip-file-rendering\n" + ConfigMap("skipped"));
  dir_.Write("repo/app/sub/d.yaml", ConfigMap("d"));
  dir_.Write("repo/app/sub/deeper/e.yaml", ConfigMap("e"));
  dir_.Write("repo/app/secret.yaml", ConfigMap("secret"));

  EXPECT_THAT(Names(), ElementsAre("a", "b", "c", "secret"));
  // Byte order puts "secret.yaml" before "sub" ('e' sorts before 'u') and, inside it, "d.yaml"
  // before "deeper" ('.' sorts before 'e').
  EXPECT_THAT(Names({.recurse = true}), ElementsAre("a", "b", "c", "secret", "d", "e"));
  // Patterns see the path below the application folder, and "*" crosses folders.
  EXPECT_THAT(Names({.recurse = true, .exclude = "secret*", .include = "*.yaml"}),
              ElementsAre("a", "d", "e"));
  EXPECT_THAT(Names({.recurse = true, .include = "sub/*"}), ElementsAre("d", "e"));
  // Braces list alternatives: a.yaml and b.yml go, c.json and secret.yaml stay.
  EXPECT_THAT(Names({.exclude = "{a,b}.*"}), ElementsAre("c", "secret"));
}

TEST_F(DirectoryTest, Links) {
  dir_.Write("repo/shared/cm.yaml", ConfigMap("shared"));
  dir_.Write("outside/cm.yaml", ConfigMap("outside"));
  // A folder with a manifest-like name: the link to it passes the test on names, so what rules it
  // out is that it is not a regular file.
  dir_.Mkdir("repo/dir.yaml");
  // Link targets count from the link's own folder, so "../shared/cm.yaml" in repo/app leads to
  // repo/shared/cm.yaml.
  dir_.Symlink("../shared/cm.yaml", "repo/app/in.yaml");
  dir_.Symlink("../missing.yaml", "repo/app/missing.yaml");
  dir_.Symlink("../dir.yaml", "repo/app/to-dir.yaml");
  EXPECT_THAT(Names(), ElementsAre("shared"));
  // The log line holds the message with its quotes escaped, hence a backslash before each quote in
  // the expected text.
  EXPECT_THAT(log_.str(), HasSubstr("destination of symlink \\\"missing.yaml\\\" is missing"));
  EXPECT_THAT(log_.str(), HasSubstr("ignoring symlink at \\\"to-dir.yaml\\\" to non-regular file "
                                    "\\\"dir.yaml\\\""));

  // A link leaving the repository is an error, even when the patterns leave it out; so is one
  // through a folder that links out.
  dir_.Symlink(dir_.Path("outside/cm.yaml"), "repo/app/out.yaml");
  std::string want = "failed to get potentially valid manifests: invalid manifest file \"" +
                     dir_.Path("repo/app/out.yaml") +
                     "\": illegal filepath in symlink at \"out.yaml\"";
  // The pattern matches out.yaml and the walk still fails, so the check of the link's destination
  // must come before the patterns.
  EXPECT_THAT(Names({.exclude = "out.yaml"}), ElementsAre("error: " + want));
  EXPECT_THAT(log_.str(), HasSubstr("failed to get potentially valid manifests"));
  // Left in place, out.yaml would come first in byte order and its error would hide the one for
  // via-sub.yaml.
  std::filesystem::remove(dir_.Path("repo/app/out.yaml"));
  dir_.Symlink(dir_.Path("outside"), "repo/app/sub");
  // By its text this target stays inside repo/app; it leaves the repository once "sub" is followed
  // to the outside folder. A check on the unresolved path would miss that.
  dir_.Symlink("sub/cm.yaml", "repo/app/via-sub.yaml");
  EXPECT_THAT(Names()[0], HasSubstr("illegal filepath in symlink at \"via-sub.yaml\""));
}

// With "/" as the root, every absolute path lies inside it, so the kind of link that the Links
// test sees refused is followed here and yields its object.
TEST_F(DirectoryTest, RepositoryRootIsTheFileSystemRoot) {
  dir_.Write("outside/cm.yaml", ConfigMap("outside"));
  dir_.Symlink(dir_.Path("outside/cm.yaml"), "repo/app/out.yaml");
  auto objects = FindManifests(log::WithField("application", "x"), dir_.Path("repo/app"), "/", env_,
                               {}, {}, 0);
  ASSERT_TRUE(objects) << objects.error().message();
  EXPECT_EQ(objects->size(), 1u);
}

TEST_F(DirectoryTest, SizeLimit) {
  // ConfigMap("x") is 51 bytes, so 60 - 51 - 1 = 8 '#' characters and a line break fill it up to
  // 60. The padding is a YAML comment and leaves the object unchanged.
  std::string sixty = ConfigMap("x") + std::string(60 - ConfigMap("x").size() - 1, '#') + "\n";
  ASSERT_EQ(sixty.size(), 60u);
  dir_.Write("repo/app/a.yaml", sixty);
  dir_.Write(
      "repo/app/big.jsonnet",
      "{apiVersion: 'v1', kind: 'ConfigMap', metadata: {name: 'j'}}" + std::string(10000, ' '));
  // One YAML file of 60 bytes fits into 100. The program alone is over 10000 bytes, so this also
  // shows that Jsonnet does not count.
  EXPECT_TRUE(Find({}, {}, 100));
  // A second file brings the sum to 120, over the bound of 100, although each file fits alone.
  dir_.Write("repo/app/b.yaml", sixty);
  auto over = Find({}, {}, 100);
  ASSERT_FALSE(over);
  // The error must stay recognisable through the prefix added on the way up, so it is matched by
  // identity as well as by text.
  EXPECT_TRUE(errors::Is(over.error(), ErrExceededMaxCombinedManifestFileSize()));
  EXPECT_EQ(over.error().message(),
            "failed to get potentially valid manifests: exceeded max combined manifest file size");
  EXPECT_TRUE(Find({}, {}, 0));
  // Files in folders left out by `recurse` are not counted.
  std::filesystem::remove(dir_.Path("repo/app/b.yaml"));
  dir_.Write("repo/app/sub/b.yaml", sixty);
  // Counting sub/b.yaml would give 120 again; without `recurse` the sum stays at 60.
  EXPECT_TRUE(Find({}, {}, 100));
}

// Checks what one file adds, without a walk. An empty want_error means success with want_objects
// objects; otherwise the message must contain want_error and the status code must be
// FailedPrecondition.
TEST(GetObjsFromYAMLOrJSONTest, Files) {
  const std::string cm = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})";
  struct Case {
    std::string name;
    std::string file_name;
    std::string content;
    size_t want_objects;
    std::string want_error;  // a part of it
  };
  // The pairs show where the limits lie. "replicas: [" is malformed but lacks the three manifest
  // markers, so it is passed over, while the broken text with "apiVersion:", "metadata:" and
  // "kind:" is reported. A document without a kind is ignored as a file of its own but is an error
  // after a real manifest. In the first case four documents (one, empty, two, null) give two
  // objects.
  std::vector<Case> cases = {
      {"three documents, one empty", "a.yaml",
       ConfigMap("one") + "---\n---\n" + ConfigMap("two") + "---\nnull\n", 2, ""},
      {"a JSON stream in a YAML file", "a.yaml", cm + "\n" + cm, 2, ""},
      {"second document malformed", "a.yaml", ConfigMap("one") + "---\nkind: [\n", 0,
       "Failed to unmarshal \"a.yaml\": failed to unmarshal manifest: "},
      {"plain configuration", "settings.yaml", "replicas: 3\nimage: nginx\n", 0, ""},
      {"broken configuration", "settings.yaml", "replicas: [\n", 0, ""},
      {"looks like a manifest", "a.yaml", "apiVersion: v1\nmetadata: {}\nkind: [\n", 0,
       "Failed to unmarshal \"a.yaml\""},
      {"kind-less document among manifests", "a.yaml", ConfigMap("one") + "---\nfoo: bar\n", 0,
       "Object 'Kind' is missing"},
      {"empty file", "a.yaml", "", 0, ""},
      {"one JSON object", "a.json", cm, 1, ""},
      {"two JSON objects", "a.json", cm + cm, 0,
       "Found multiple objects in \"a.json\". Only single objects are allowed in JSON files."},
      {"JSON array", "a.json", "[" + cm + "]", 0, "Failed to unmarshal \"a.json\""},
      {"JSON without a kind", "a.json", R"({"annotations": {"a": 1}})", 0,
       "Failed to unmarshal \"a.json\": Object 'Kind' is missing"},
      {"broken JSON", "a.json", "{\"kind\": ", 0, "Failed to unmarshal \"a.json\""},
      {"OCI image manifest", "manifest.json",
       R"({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
           "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                      "digest": "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",
                      "size": 2},
           "layers": [], "annotations": {"org.opencontainers.image.title": "chart"}})",
       0, ""},
      {"two OCI image manifests", "manifest.json", R"({"schemaVersion": 2}{"schemaVersion": 2})", 0,
       "Found multiple objects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser appends to the list it is given, so every case starts with an empty one for the
    // count to hold.
    std::vector<json> objects;
    auto st = GetObjsFromYAMLOrJSON(c.file_name, c.content, objects);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(objects.size(), c.want_objects);
      for (const auto& obj : objects) EXPECT_TRUE(obj.contains("kind"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.want_error));
      EXPECT_EQ(errors::CodeOf(st.error()), errors::Code::kFailedPrecondition);
    }
  }
}

TEST(DecodeManifestTextTest, ByteOrderMarks) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // The UTF-16 texts hold zero bytes, so they are built with explicit lengths; a plain literal
  // would end at the first zero. In the big endian case the surrogates D83D and DE00 combine to
  // 10000 + 3D * 400 + 200 = 1F600 (hex), four bytes in UTF-8. In the last case the lone surrogate
  // and the leftover byte each turn into one replacement character, EF BF BD.
  std::vector<Case> cases = {
      {"plain", "kind: A\n", "kind: A\n"},
      {"UTF-8 mark", "\xEF\xBB\xBFkind: A\n", "kind: A\n"},
      {"UTF-16 little endian", std::string("\xFF\xFEk\0i\0n\0d\0:\0 \0\xE9\0\n\0", 18),
       "kind: \xC3\xA9\n"},
      {"UTF-16 big endian", std::string("\xFE\xFF\0k\0:\xD8\x3D\xDE\x00", 10),
       "k:\xF0\x9F\x98\x80"},
      {"unpaired surrogate and odd byte", std::string("\xFF\xFE\x00\xD8x", 5),
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeManifestText(c.bytes), c.want);
  }
}

// The same decoding on the way through the walk: the file must become UTF-8 before it is parsed.
TEST_F(DirectoryTest, UTF16Manifests) {
  std::string text = ConfigMap("wide");
  std::string le = "\xFF\xFE";
  // A zero byte after each character is correct UTF-16 little endian as long as the text is ASCII,
  // which ConfigMap("wide") is.
  for (char ch : text) le += std::string{ch, '\0'};
  dir_.Write("repo/app/wide.yaml", le);
  EXPECT_THAT(Names(), ElementsAre("wide"));
}

// Covers the result shapes of a program: an array adds its elements one by one, an object adds
// itself, null adds nothing, and a number or a runtime error fails the whole call.
TEST_F(DirectoryTest, Jsonnet) {
  dir_.Write("repo/app/a-array.jsonnet",
             "[{apiVersion: 'v1', kind: 'ConfigMap', metadata: {name: n}} for n in ['a1', 'a2']]");
  dir_.Write("repo/app/b-object.jsonnet",
             "function(tla, code) {apiVersion: 'v1', kind: 'ConfigMap',"
             " metadata: {name: 'b', annotations: {tla: tla, code: std.toString(code),"
             " ext: std.extVar('ext'), extcode: std.toString(std.extVar('extcode'))}}}");
  dir_.Write("repo/app/c-null.jsonnet", "null");
  dir_.Write("repo/app/d.yaml", ConfigMap("d"));
  // The third field tells code from text. "1 + $REPLICAS" is substituted to "1 + 3" and then
  // evaluated to 4, while "$NAME" stays the string "guestbook". Programs that are not functions,
  // such as a-array, ignore the top-level arguments.
  v1alpha1::ApplicationSourceDirectory settings{
      .jsonnet = {.ext_vars = {{"ext", "$NAME", false}, {"extcode", "1 + $REPLICAS", true}},
                  .tlas = {{"tla", "${NAME}-x", false}, {"code", "{a: 1}", true}}}};
  auto objects = Find(settings);
  ASSERT_TRUE(objects) << objects.error().message();
  // Two from the array, one from the function, none from null and one from the YAML file.
  ASSERT_EQ(objects->size(), 4u);
  EXPECT_EQ((*objects)[0]["metadata"]["name"], "a1");
  EXPECT_EQ((*objects)[1]["metadata"]["name"], "a2");
  EXPECT_EQ((*objects)[2]["metadata"]["annotations"], json({{"tla", "guestbook-x"},
                                                            {"code", "{\"a\": 1}"},
                                                            {"ext", "guestbook"},
                                                            {"extcode", "4"}}));
  EXPECT_EQ((*objects)[3]["metadata"]["name"], "d");

  // With directory rendering switched off, the programs add nothing but the YAML still counts.
  EXPECT_THAT(Names(settings, {{"Directory", false}}), ElementsAre("d"));

  // A number is no object.
  dir_.Write("repo/app/e-number.jsonnet", "1 + 2");
  auto number = Find(settings);
  ASSERT_FALSE(number);
  EXPECT_THAT(number.error().message(),
              HasSubstr("Failed to unmarshal generated json \"e-number.jsonnet\": "));
  EXPECT_EQ(errors::CodeOf(number.error()), errors::Code::kFailedPrecondition);
  // "e-number" sorts before "f-error", so its failure would be reported first and the next check
  // would never see the runtime error.
  std::filesystem::remove(dir_.Path("repo/app/e-number.jsonnet"));

  dir_.Write("repo/app/f-error.jsonnet", "error 'boom'");
  auto failed = Find(settings);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("Failed to evaluate jsonnet \"f-error.jsonnet\": RUNTIME ERROR: boom"));
  EXPECT_EQ(errors::CodeOf(failed.error()), errors::Code::kFailedPrecondition);
}

// Guards against substituting twice: a second pass over an already substituted value would turn
// "$NAME" into "guestbook" for the second program.
TEST_F(DirectoryTest, JsonnetEscapesReachEveryProgramAlike) {
  // "$$NAME" is the text "$NAME", for the first program of the folder and for the next.
  for (std::string name : {"a", "b"}) {
    dir_.Write("repo/app/" + name + ".jsonnet",
               "function(v) {apiVersion: 'v1', kind: 'ConfigMap', metadata: {name: '" + name +
                   "', annotations: {v: v}}}");
  }
  v1alpha1::ApplicationSourceDirectory settings{.jsonnet = {.tlas = {{"v", "$$NAME", false}}}};
  auto objects = Find(settings);
  ASSERT_TRUE(objects) << objects.error().message();
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[0]["metadata"]["annotations"]["v"], "$NAME");
  EXPECT_EQ((*objects)[1]["metadata"]["annotations"]["v"], "$NAME");
  EXPECT_EQ(settings.jsonnet.tlas[0].value, "$$NAME");  // the source is left as it was
}

// Imports may climb, be absolute or go through library folders as long as the file they reach,
// with links followed, lies inside the repository root.
TEST_F(DirectoryTest, JsonnetImportsStayInsideTheRepository) {
  dir_.Write("repo/lib/k.libsonnet",
             "{cm(n): {apiVersion: 'v1', kind: 'ConfigMap', "
             "metadata: {name: n}}}");
  dir_.Write("repo/app/local.libsonnet", "{name: 'local'}");
  dir_.Write("repo/vendor/v.libsonnet", "{name: 'vendored'}");
  dir_.Write("outside/secret.libsonnet", "{name: 'secret'}");
  dir_.Write("outside/secret.txt", "secret");
  // The two links sit in a library folder that is itself allowed, one to a file and one to a
  // folder, so the refusal has to rest on the resolved path of the import.
  dir_.Symlink(dir_.Path("outside/secret.libsonnet"), "repo/lib/linked.libsonnet");
  dir_.Symlink(dir_.Path("outside"), "repo/lib/out");
  // Both library paths count from the repository root, with or without a leading slash: repo/lib
  // and repo/vendor.
  v1alpha1::ApplicationSourceDirectory settings{.jsonnet = {.libs = {"lib", "/vendor"}}};
  struct Case {
    std::string name;
    std::string program;
    std::string want_name;   // the object's name when it renders
    std::string want_error;  // else a part of the error
  };
  std::vector<Case> cases = {
      {"library path", "(import 'k.libsonnet').cm('lib')", "lib", ""},
      {"beside the program", "(import 'k.libsonnet').cm((import 'local.libsonnet').name)", "local",
       ""},
      {"second library path", "(import 'k.libsonnet').cm((import 'v.libsonnet').name)", "vendored",
       ""},
      {"climbing inside the repository", "(import '../lib/k.libsonnet').cm('up')", "up", ""},
      {"absolute inside the repository",
       "(import '" + dir_.Path("repo/lib/k.libsonnet") + "').cm('abs')", "abs", ""},
      {"climbing out", "(import 'k.libsonnet').cm((import '../../outside/secret.libsonnet').name)",
       "", "outside the repository root"},
      {"absolute out",
       "(import 'k.libsonnet').cm(importstr '" + dir_.Path("outside/secret.txt") + "')", "",
       "outside the repository root"},
      {"system file", "(import 'k.libsonnet').cm(importstr '/etc/passwd')", "",
       "outside the repository root"},
      {"link out", "(import 'k.libsonnet').cm((import 'linked.libsonnet').name)", "",
       "outside the repository root"},
      {"folder link out", "(import 'k.libsonnet').cm((import 'out/secret.libsonnet').name)", "",
       "outside the repository root"},
      {"missing", "import 'none.libsonnet'", "", "couldn't find import \"none.libsonnet\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the one program of the application for each case. The .libsonnet file beside it
    // is not rendered by itself, so a working case gives exactly one object.
    dir_.Write("repo/app/main.jsonnet", c.program);
    auto objects = Find(settings);
    if (c.want_error.empty()) {
      ASSERT_TRUE(objects) << objects.error().message();
      ASSERT_EQ(objects->size(), 1u);
      EXPECT_EQ((*objects)[0]["metadata"]["name"], c.want_name);
    } else {
      ASSERT_FALSE(objects);
      EXPECT_THAT(objects.error().message(), HasSubstr(c.want_error));
      // The outside library's text contains "secret'", so this checks that a refused file's
      // content does not leak into the message.
      EXPECT_THAT(objects.error().message(), Not(HasSubstr("secret'")));
    }
  }

  // Library paths are confined too.
  dir_.Write("repo/app/main.jsonnet", "{}");
  // The program imports nothing, so the error comes from resolving the library folders before
  // evaluation. "lib/out" looks inside but is the link to the outside folder.
  for (std::string lib : {"../outside", "lib/out"}) {
    SCOPED_TRACE(lib);
    auto out = Find({.jsonnet = {.libs = {lib}}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "file '" + lib + "' resolved to outside repository root");
  }
}

}  // namespace
}  // namespace vuvedu::reposerver::repository
