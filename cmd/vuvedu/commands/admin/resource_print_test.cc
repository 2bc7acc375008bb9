// The resource printer and the output writer of the generate commands.
#include "cmd/vuvedu/commands/admin/resource_print.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test/env/temp_dir.h"
#include "util/base64/base64.h"
#include "util/io/io.h"

namespace vuvedu::commands::admin {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Carries a status, a namespace and a creation time on purpose: each is a part the printer must
// drop, so its absence from the expected texts below proves something.
json Project(const std::string& name) {
  return {{"apiVersion", "dovivudu.re/v1alpha1"},
          {"kind", "AppProject"},
          {"metadata",
           {{"name", name}, {"namespace", "vorncd"}, {"creationTimestamp", "2024-01-01T00:00:00Z"}}},
          {"spec", {{"description", "d"}}},
          {"status", {{"jwtTokensByRole", json::object()}}}};
}

// Folds both outcomes into one string so that a table row can expect a failure as plain text. On
// an error, whatever had reached `out` is dropped and only "error: " plus the message comes back.
std::string Print(std::string_view format, std::vector<json> resources) {
  std::ostringstream out;
  auto st = PrintResources(format, out, std::move(resources));
  return st ? out.str() : "error: " + st.error().message();
}

// The count of resources picks the shape: one gives a bare object, two a list, none "null". The
// row "JSON" shows that format names are case-sensitive, and the row with an array in place of an
// object shows the wrapped error of omitFields.
TEST(PrintResourcesTest, OneObjectOrAListWithoutStatusNamespaceAndCreationTime) {
  struct Case {
    std::string format;
    std::vector<json> resources;
    std::string want;
  } cases[] = {
      {"json", {Project("a")}, R"({
  "apiVersion": "dovivudu.re/v1alpha1",
  "kind": "AppProject",
  "metadata": {
    "name": "a"
  },
  "spec": {
    "description": "d"
  }
}
)"},
      {"yaml", {Project("a")}, R"(apiVersion: dovivudu.re/v1alpha1
kind: AppProject
metadata:
  name: a
spec:
  description: d
)"},
      {"json", {Project("a"), Project("b")}, R"([
  {
    "apiVersion": "dovivudu.re/v1alpha1",
    "kind": "AppProject",
    "metadata": {
      "name": "a"
    },
    "spec": {
      "description": "d"
    }
  },
  {
    "apiVersion": "dovivudu.re/v1alpha1",
    "kind": "AppProject",
    "metadata": {
      "name": "b"
    },
    "spec": {
      "description": "d"
    }
  }
]
)"},
      {"yaml", {Project("a"), Project("b")}, R"(- apiVersion: dovivudu.re/v1alpha1
  kind: AppProject
  metadata:
    name: a
  spec:
    description: d
- apiVersion: dovivudu.re/v1alpha1
  kind: AppProject
  metadata:
    name: b
  spec:
    description: d
)"},
      {"json", {}, "null\n"},
      {"JSON", {Project("a")}, "error: unknown output format: JSON"},
      {"json", {json::array()}, "error: error omitting filtered fields from the resource: a "
                                "resource must be a JSON object, not array"},
  };
  for (const auto& c : cases) {
    // Rows have no name of their own, so a failure is located by format and count, as in "yaml of
    // 2".
    SCOPED_TRACE(c.format + " of " + std::to_string(c.resources.size()));
    EXPECT_EQ(Print(c.format, c.resources), c.want);
  }
}

// The sample already has a `stringData` with the key "stale". It is missing from the expected text
// because that map is built anew from `data`, not merged with it.
TEST(PrintResourcesTest, SecretsShowTheirDataAsText) {
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "repo-1"}, {"namespace", "vuvedu"}}},
                 {"type", "Opaque"},
                 {"stringData", {{"stale", "x"}}},
                 {"data",
                  {{"url", base64::Encode("https://git.example.com/r")},
                   {"key", base64::Encode("line 1\nline 2\n")},
                   {"raw", base64::Encode(std::string("a\xff", 2))}}}};
  // Sorted keys put `stringData` before `type`. The value of "key" ends in one line break, which a
  // YAML `|` block keeps, and the byte 0xff of "raw" is not valid UTF-8, so it prints as the
  // replacement character.
  EXPECT_EQ(Print("yaml", {secret}), R"(apiVersion: v1
kind: Secret
metadata:
  name: repo-1
stringData:
  key: |
    line 1
    line 2
  raw: a�
  url: https://git.example.com/r
type: Opaque
)");
  // A secret among other objects is converted too; other kinds keep their data.
  json config_map = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"data", {{"k", "dg=="}}}};
  // Two resources print as a JSON list in the order given, so index 0 is the secret and index 1
  // the config map.
  json both = json::parse(Print("json", {secret, config_map}));
  EXPECT_FALSE(both[0].contains("data"));
  EXPECT_EQ(both[0]["stringData"]["url"], "https://git.example.com/r");
  // The value looks like base64 but belongs to a config map, so it must come out unchanged.
  EXPECT_EQ(both[1]["data"]["k"], "dg==");
}

TEST(PrintResourcesTest, ServerMetadataOfTheInMemoryApiIsRemovable) {
  json secret = {{"metadata",
                  {{"name", "s"},
                   {"uid", "u"},
                   {"resourceVersion", "6"},
                   {"generation", 1},
                   {"labels", {{"a", "b"}}}}}};
  removeServerMetadata(secret);
  // Comparing the whole object checks both directions: the server's fields are gone, and the name
  // and labels are still there.
  EXPECT_EQ(secret, json({{"metadata", {{"name", "s"}, {"labels", {{"a", "b"}}}}}}));
}

class OutWriterTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  // GoogleTest builds a new fixture for each test, so the tests do not see each other's files.
  testenv::TempDir dir_;
};

TEST_F(OutWriterTest, InlineMovesTheFileAsideAndWritesItAnew) {
  const std::string file = Path("project.yaml");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before getOutWriter renames it.
  std::ofstream(file) << "old content\n";
  auto out = getOutWriter(true, file);
  ASSERT_TRUE(out) << out.error().message();
  out->writer() << "new content\n";
  // Closing has to come before the reads below: until then the new text may still sit in the
  // stream's buffer.
  ASSERT_TRUE(out->Close());
  EXPECT_EQ(*io::ReadFile(file), "new content\n");
  EXPECT_EQ(*io::ReadFile(file + ".back"), "old content\n");
}

// The order inside getOutWriter matters here: the rename fails before a new file is made, so a
// mistyped path leaves neither an empty file nor a ".back" file behind.
TEST_F(OutWriterTest, MissingFileOrPath) {
  const std::string missing = Path("missing.yaml");
  auto out = getOutWriter(true, missing);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), HasSubstr("rename " + missing + " " + missing + ".back"));
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(missing + ".back"));

  auto no_path = getOutWriter(true, "");
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message(), "the file path must be specified using flag '--file'");

  // Not inline: standard output, whatever the path.
  auto stdout_writer = getOutWriter(false, missing);
  ASSERT_TRUE(stdout_writer);
  // Compares addresses, so the writer has to be std::cout itself and not another stream that ends
  // up at standard output.
  EXPECT_EQ(&stdout_writer->writer(), &std::cout);
  EXPECT_TRUE(stdout_writer->Close());
}

}  // namespace
}  // namespace vuvedu::commands::admin
