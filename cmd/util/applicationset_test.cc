/*
 * Runs ConstructApplicationSet over an empty name, local files and a loopback HTTP server,
 * checking both the decoded records and the wording of nested errors.
 */
#include "cmd/util/applicationset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "test/loopback/server.h"

namespace vuvedu::cmd::util {
namespace {

using ::testing::HasSubstr;

TEST(ConstructApplicationSetTest, FilesAndURLs) {
  EXPECT_TRUE(ConstructApplicationSet("")->empty());

  std::string dir = ::testing::TempDir() + "/appset-read-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and dir
  // holds the real directory name afterwards.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string json_stream = dir + "/sets.json";
  // Three JSON values follow one another without separators; the null in the middle is skipped, so
  // b ends up at index 1.
  std::ofstream(json_stream) << R"({"metadata": {"name": "a"}} null {"metadata": {"name": "b"}})";
  auto sets = ConstructApplicationSet(json_stream);
  ASSERT_TRUE(sets) << (sets ? "" : sets.error().message());
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ((*sets)[1].metadata.name, "b");

  std::string bad = dir + "/bad.yaml";
  // The text is valid YAML, so splitting succeeds and the list in place of the metadata object
  // fails only in decoding.
  std::ofstream(bad) << "metadata: [1, 2]\n";
  auto decoded = ConstructApplicationSet(bad);
  ASSERT_FALSE(decoded);
  EXPECT_THAT(decoded.error().message(),
              HasSubstr("error reading applicationset from file " + bad +
                        ": error unmarshalling appset: "));
  auto missing = ConstructApplicationSet(dir + "/absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("error reading file payload: "));
  std::filesystem::remove_all(dir);

  loopback::Server server([](const loopback::Request&, loopback::Conn& conn) {
    conn.Write(loopback::Response(200, "text/yaml", "metadata:\n  name: remote\n"));
  });
  ASSERT_TRUE(server.Start());
  // The upper-case scheme must still count as remote; otherwise the whole URL would be looked up
  // as a local file.
  auto remote = ConstructApplicationSet("HTTP://" + server.address() + "/set.yaml");
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(remote->at(0).metadata.name, "remote");
}

}  // namespace
}  // namespace vuvedu::cmd::util
