/*
 * Checks how build facts turn into a version string, what the running binary reports about itself,
 * and what the startup log line contains. The table test feeds made-up BuildInfo values to
 * MakeVersion, while the other two go through GetVersion and so depend on how the test binary was
 * built.
 */
#include "common/version.h"

#include <sstream>

#include <gtest/gtest.h>

namespace vuvedu::common {
namespace {

TEST(VersionTest, VersionText) {
  // A tag yields the bare version only with a clean tree. The commit abc is shorter than the seven
  // characters shown, so it gives unknown, even when the tree is dirty.
  struct Case {
    BuildInfo build;
    std::string want;
  } cases[] = {
      {{.version = "3.4.4", .git_commit = "1a2b3c4d5e", .git_tree_state = "clean"},
       "v3.4.4+1a2b3c4-qmv"},
      {{.version = "3.4.4", .git_commit = "1a2b3c4d5e", .git_tree_state = "dirty"},
       "v3.4.4+1a2b3c4-qmv.dirty"},
      {{.version = "3.4.4", .git_commit = "abc", .git_tree_state = "dirty"}, "v3.4.4+unknown"},
      {{.version = "3.4.4"}, "v3.4.4+unknown"},
      {{.version = "3.4.4", .git_commit = "1a2b3c4d5e", .git_tag = "v3.4.4",
        .git_tree_state = "clean"},
       "v3.4.4"},
      {{.version = "3.4.4", .git_commit = "1a2b3c4d5e", .git_tag = "v3.4.4",
        .git_tree_state = "dirty"},
       "v3.4.4+1a2b3c4-qmv.dirty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Version v = MakeVersion(c.build);
    EXPECT_EQ(v.String(), c.want);
    EXPECT_EQ(v.git_commit, c.build.git_commit);
  }
}

TEST(VersionTest, ThisBuild) {
  Version v = GetVersion();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(v.version.rfind("v3.4.4+", 0), 0u) << v.version;
  EXPECT_EQ(v.git_tree_state, "clean");
  EXPECT_FALSE(v.build_date.empty());
  EXPECT_NE(v.platform.find('/'), std::string::npos);
}

TEST(VersionTest, LogStartupInfo) {
  std::ostringstream logged;
  log::SetOutput(&logged);
  LogStartupInfo("vuvedu-server", {{"namespace", "vuvedu"}});
  // The logger must let go of the local stream before it is destroyed.
  log::SetOutput(nullptr);
  const std::string line = logged.str();
  for (std::string part : std::vector<std::string>{"msg=\"vuvedu-server is starting\"", "namespace=vuvedu",
                           "version=" + GetVersion().version, "built="}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
}

}  // namespace
}  // namespace vuvedu::common
