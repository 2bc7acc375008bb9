/*
 * Checks the path helpers in two ways: tables of plain strings for the functions that work on
 * text, and a temporary folder with real links for ResolveLinks. Failures are told apart by
 * comparing with the sentinel errors.
 */
#include "util/app/path/files.h"

#include <gtest/gtest.h>

#include "test/env/temp_dir.h"

namespace vuvedu::app::path {
namespace {

TEST(InboundTest, Table) {
  struct Case {
    std::string candidate;
    std::string base;
    bool want;
  };
  // Containment is strict and by element: "/repo/" cleans to the base itself and gives false, and
  // "/repo2/a.yaml" merely shares its first letters. A relative base is refused outright.
  std::vector<Case> cases = {
      {"/repo/apps/a.yaml", "/repo", true},
      {"apps/a.yaml", "/repo", true},
      {"/repo", "/repo", false},
      {"/repo/", "/repo", false},
      {"/repo2/a.yaml", "/repo", false},
      {"../a.yaml", "/repo", false},
      {"apps/../../a.yaml", "/repo", false},
      {"a.yaml", "repo", false},
      {"/etc/passwd", "/", true},
      {"/", "/", false},
      {"/repo/a", "/repo/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate + " in " + c.base);
    EXPECT_EQ(Inbound(c.candidate, c.base), c.want);
  }
}

TEST(RelativePathTest, Table) {
  struct Case {
    std::string full;
    std::string base;
    // An empty string can mark failure because a successful result is not empty: the base itself
    // gives ".".
    std::string want;  // empty: out of bound
  };
  std::vector<Case> cases = {
      {"/repo", "/repo", "."},
      {"/repo/apps/web/a.yaml", "/repo", "apps/web/a.yaml"},
      {"/repo/apps/", "/repo/", "apps"},
      {"/repo2/x", "/repo", ""},
      {"/re", "/repo", ""},
      {"/etc/x", "/", "etc/x"},
      {"a/b", "a", "b"},
      {"a/b", ".", "a/b"},
      {"../b", ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full + " from " + c.base);
    auto got = RelativePath(c.full, c.base);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrRelativeOutOfBound()));
      EXPECT_EQ(got.error().message(), "full path does not contain base path");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ResolveLinksTest, FollowsEveryElement) {
  testenv::TempDir dir;
  dir.Write("real/sub/file.yaml", "x");
  dir.Symlink("real", "link");
  dir.Symlink("../real/sub", "real/up");  // a link whose target climbs first
  dir.Symlink("file.yaml", "real/sub/alias");

  // Three links are followed: "link" to "real", "up" to "../real/sub", and "alias" to "file.yaml".
  auto through = ResolveLinks(dir.Path("link/up/alias"), kMaxLinksFollowed);
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(through->path, dir.Path("real/sub/file.yaml"));
  EXPECT_TRUE(through->exists);

  // ".." after a link leaves the link's target, not the link's folder.
  auto dotdot = ResolveLinks(dir.Path("real/up/../x"), kMaxLinksFollowed);
  ASSERT_TRUE(dotdot);
  EXPECT_EQ(dotdot->path, dir.Path("real/x"));
  EXPECT_FALSE(dotdot->exists);

  // The link in front of the missing element is still followed, which is why the result starts
  // with "real".
  auto missing = ResolveLinks(dir.Path("link/none/../other"), kMaxLinksFollowed);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->path, dir.Path("real/other"));
  EXPECT_FALSE(missing->exists);

  EXPECT_TRUE(IsSymlink(std::filesystem::symlink_status(dir.Path("link"))));
  EXPECT_FALSE(IsSymlink(std::filesystem::symlink_status(dir.Path("real"))));

  // The path that resolved above needs three links, so a limit of two must fail.
  auto limited = ResolveLinks(dir.Path("link/up/alias"), 2);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(errors::Is(limited.error(), ErrTooManyLinks()));
}

}  // namespace
}  // namespace vuvedu::app::path
