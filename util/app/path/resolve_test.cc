/*
 * Runs the resolver against a real folder tree with symbolic links and checks results, error texts
 * and logged causes. Each test starts from the tree SetUp builds, adds the links it needs and
 * calls the public functions. The log is redirected into a stream of the fixture, because the
 * cause of an internal failure appears there and not in the returned error.
 */
#include "util/app/path/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "test/env/temp_dir.h"
#include "util/log/log.h"

namespace vuvedu::app::path {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kInternal =
    "internal error: failed to resolve path. Check logs for more details";

// A repository R with an application folder R/apps/web, a sibling R2 beside R and a folder
// outside both.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Mkdir("R");
    app_ = dir_.Mkdir("R/apps/web");
    dir_.Write("R/values.yaml", "a: 1\n");
    dir_.Write("R/apps/common/values.yaml", "a: 2\n");
    // R2 starts with the root's own name, so a comparison by bare text prefix would take it for
    // part of R.
    dir_.Write("R2/values.yaml", "secret: 1\n");
    dir_.Write("outside/values.yaml", "secret: 2\n");
    log::Default().SetOutput(&log_);
  }
  // Runs before the fixture's members are destroyed, so the logger is not left with a pointer to a
  // dead log_.
  void TearDown() override { log::Default().SetOutput(&std::cerr); }

  testenv::TempDir dir_;
  std::string root_;
  std::string app_;
  std::ostringstream log_;
};

TEST_F(ResolveTest, ValueFiles) {
  dir_.Symlink(dir_.Path("outside/values.yaml"), "R/apps/web/out.yaml");
  dir_.Symlink("../common/values.yaml", "R/apps/web/in.yaml");
  // A folder inside the root that links out of it: the file below it is outside too.
  dir_.Symlink(dir_.Path("outside"), "R/apps/web/sub");
  // Stays inside the root: the target is read from R/apps/web, which gives R/apps/common.
  dir_.Symlink("../common", "R/apps/web/shared");
  struct Case {
    std::string name;
    std::string value_file;
    std::string want;        // the resolved path, when it resolves
    std::string want_error;  // else a part of the error
  };
  // The expected paths are written without links or dots. From R/apps/web, "../../../values.yaml"
  // climbs three levels and lands beside R, while an absolute request is appended to R first, so
  // "/../R2/values.yaml" gets out by climbing just one.
  std::vector<Case> cases = {
      {"beside", "values.yaml", app_ + "/values.yaml", ""},
      {"up one", "../common/values.yaml", root_ + "/apps/common/values.yaml", ""},
      {"absolute counts from the root", "/values.yaml", root_ + "/values.yaml", ""},
      {"missing inside the root", "nothing/here.yaml", app_ + "/nothing/here.yaml", ""},
      {"link inside", "in.yaml", root_ + "/apps/common/values.yaml", ""},
      {"parent link inside", "shared/values.yaml", root_ + "/apps/common/values.yaml", ""},
      {"above the root", "../../../values.yaml", "",
       "file '../../../values.yaml' resolved to outside repository root"},
      {"sibling sharing the root's name", "../../../R2/values.yaml", "",
       "file '../../../R2/values.yaml' resolved to outside repository root"},
      {"link out", "out.yaml", "", "file 'out.yaml' resolved to outside repository root"},
      {"parent link out", "sub/values.yaml", "",
       "file 'sub/values.yaml' resolved to outside repository root"},
      {"parent link out, file missing", "sub/nothing.yaml", "",
       "file 'sub/nothing.yaml' resolved to outside repository root"},
      {"absolute climbing out", "/../R2/values.yaml", "",
       "file '/../R2/values.yaml' resolved to outside repository root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveValueFilePathOrUrl(app_, root_, c.value_file, {});
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->path, c.want);
      EXPECT_FALSE(got->remote);
    } else {
      ASSERT_FALSE(got);
      // The whole message is compared, so a row must give the full text.
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST_F(ResolveTest, LinkChains) {
  // link0 -> link1 -> ... -> link10 -> values.yaml: eleven links in a row.
  dir_.Write("R/apps/web/values.yaml", "a: 3\n");
  // The last link, link10, points at the file; each earlier one names its successor in the same
  // folder.
  for (int i = 0; i <= 10; ++i) {
    std::string target = i == 10 ? "values.yaml" : "link" + std::to_string(i + 1);
    dir_.Symlink(target, "R/apps/web/link" + std::to_string(i));
  }
  // From link1 to link10 is ten links, the longest chain that resolves.
  auto ten = ResolveValueFilePathOrUrl(app_, root_, "link1", {});
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->path, app_ + "/values.yaml");

  // Starting one link earlier makes eleven, which is reported as an internal error and not as a
  // path outside the root.
  auto eleven = ResolveValueFilePathOrUrl(app_, root_, "link0", {});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), kInternal);
  EXPECT_THAT(log_.str(), HasSubstr("maximum nesting level reached"));

  // A loop never resolves.
  dir_.Symlink("loop-b", "R/apps/web/loop-a");
  // With the second link in place each points at the other, so following them reaches no file.
  dir_.Symlink("loop-a", "R/apps/web/loop-b");
  EXPECT_FALSE(ResolveFileOrDirectoryPath(app_, root_, "loop-a"));
}

TEST_F(ResolveTest, RepositoryRoot) {
  // Application folder and root are the same here, so "." names the root, which a value file may
  // not be.
  auto value = ResolveValueFilePathOrUrl(root_, root_, ".", {});
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), kInternal);
  EXPECT_THAT(log_.str(), HasSubstr("path resolved to repository root, which is not allowed"));
  EXPECT_THAT(log_.str(), HasSubstr("failed to resolve path '" + root_ + "'"));

  auto dir = ResolveFileOrDirectoryPath(root_, root_, ".");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, root_);
  // A lone slash counts from the repository root, whatever the application folder is.
  EXPECT_TRUE(ResolveFileOrDirectoryPath(app_, root_, "/"));

  // A root reached through a link holds what the real folder holds.
  std::string via = dir_.Symlink(root_, "via-link");
  // Both arguments go through the link, yet the expected result lies under the real root, because
  // root and candidate are compared with their links followed.
  auto through = ResolveFileOrDirectoryPath(via + "/apps/web", via, "../common/values.yaml");
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(*through, root_ + "/apps/common/values.yaml");
}

TEST_F(ResolveTest, RemoteValueFiles) {
  struct Case {
    std::string value_file;
    std::vector<std::string> allowed;
    std::string want_error;
  };
  std::vector<Case> cases = {
      {"https://charts.example.com/values.yaml", {"http", "https"}, ""},
      {"HTTPS://charts.example.com/values.yaml", {"https"}, ""},
      {"https://charts.example.com/values.yaml", {"HTTP", "HTTPS"}, ""},
      {"https://charts.example.com/values.yaml", {}, "the URL scheme 'https' is not allowed"},
      {"Ftp://host/values.yaml", {"http"}, "the URL scheme 'ftp' is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_file);
    auto got = ResolveValueFilePathOrUrl(app_, root_, c.value_file, c.allowed);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // The address comes back letter for letter, upper-case scheme included; lower case is used
      // for matching and in the error text.
      EXPECT_EQ(got->path, c.value_file);
      EXPECT_TRUE(got->remote);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
  // Not a URL: a file name with a colon after a digit, or a bad escape.
  for (std::string plain : {"1:values.yaml", "a%zz:b.yaml"}) {
    // These files do not exist, but a missing name inside the root still resolves. With no scheme
    // allowed, reading either one as a URL would have failed.
    auto got = ResolveValueFilePathOrUrl(app_, root_, plain, {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->path, app_ + "/" + plain);
  }
}

}  // namespace
}  // namespace vuvedu::app::path
