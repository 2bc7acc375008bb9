/*
 * Builds small source trees in temporary folders, runs SourceCopy::Make on them and checks what
 * then stands on disk. The first test follows one copy from creation to removal and looks at
 * files, links, permissions and the untouched source. The others cover the roots that need special
 * care ("/" and the application folder itself), the mapping of the copy's paths back to the source
 * in texts and errors, and the two ways Make can fail.
 */
#include "reposerver/repository/source_copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test/env/temp_dir.h"

namespace vuvedu::reposerver::repository {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened reads as "", so comparing with non-empty content also catches a
// missing file.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SourceCopyTest, CopiesTheApplicationAndLinksTheRest) {
  testenv::TempDir dir;
  dir.Write("repo/apps/web/kustomization.yaml", "resources: [a.yaml]\n");
  dir.Write("repo/apps/web/a.yaml", "kind: A\n");
  // The unusual mode 0750 shows that the bits are carried over, as a newly created file would
  // hardly have it by chance.
  fs::permissions(dir.Path("repo/apps/web/a.yaml"), fs::perms(0750));
  dir.Write("repo/apps/web/sub/b.yaml", "kind: B\n");
  dir.Write("repo/apps/web/.git/HEAD", "ref: refs/heads/main\n");
  dir.Write("repo/apps/other/c.yaml", "kind: C\n");
  dir.Write("repo/shared/base.yaml", "kind: Base\n");
  // Read from apps/web, "../.." is the repository root, so the unchanged text also resolves in the
  // copy if its apps folder is real and its root has a "shared" entry.
  dir.Symlink("../../shared/base.yaml", "repo/apps/web/relative.yaml");
  dir.Symlink(dir.Path("repo/shared/base.yaml"), "repo/apps/web/absolute.yaml");
  // The one absolute target inside the application folder: kept as it is, it would lead the
  // renderer back to the user's file.
  dir.Symlink(dir.Path("repo/apps/web/sub/b.yaml"), "repo/apps/web/own.yaml");
  // Entries the renderer writes, links to a file and a folder outside the repository.
  dir.Write("outside/kustomization.yml", "resources: [a.yaml]\n");
  dir.Symlink(dir.Path("outside/kustomization.yml"), "repo/apps/web/kustomization.yml");
  dir.Write("outside/charts/dep.tgz", "bytes");
  // Three levels up leaves the repository. The same text would point elsewhere in the copy, so the
  // content has to be fetched through the source link.
  dir.Symlink("../../../outside/charts", "repo/apps/web/charts");

  // Declared outside the block because the path is needed after the copy is destroyed.
  std::string root;
  {
    // The first name is a regular file in the source, the other two are links to a file and to a
    // folder, so each kind of writable entry is covered.
    auto copy = SourceCopy::Make(dir.Path("repo"), dir.Path("repo/apps/web"),
                                 {"kustomization.yaml", "kustomization.yml", "charts"});
    ASSERT_TRUE(copy) << copy.error().message();
    root = (*copy)->repo_root();
    const fs::path app = (*copy)->app_path();
    EXPECT_EQ(app, fs::path(root) / "apps/web");
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    // Above the application: real folders on its path, links to everything else.
    EXPECT_EQ(fs::read_symlink(fs::path(root) / "shared"), dir.Path("repo/shared"));
    // read_symlink throws when the path is not a link, so these lines check the kind of the entry
    // as well as its target.
    EXPECT_EQ(fs::read_symlink(fs::path(root) / "apps/other"), dir.Path("repo/apps/other"));
    // symlink_status looks at the entry itself; status would follow a link and never report one.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(fs::path(root) / "apps")));
    // The application: copied.
    EXPECT_EQ(Read(app / "a.yaml"), "kind: A\n");
    EXPECT_EQ(fs::status(app / "a.yaml").permissions(), fs::perms(0750));
    EXPECT_EQ(Read(app / "sub/b.yaml"), "kind: B\n");
    EXPECT_FALSE(fs::exists(app / ".git"));
    EXPECT_EQ(fs::read_symlink(app / "relative.yaml"), "../../shared/base.yaml");
    // This read passes two links: relative.yaml to the copy's "shared", and that one to the user's
    // folder.
    EXPECT_EQ(Read(app / "relative.yaml"), "kind: Base\n");
    EXPECT_EQ(fs::read_symlink(app / "absolute.yaml"), dir.Path("repo/shared/base.yaml"));
    EXPECT_EQ(fs::read_symlink(app / "own.yaml"), app / "sub/b.yaml");
    // Written ones are the copy's own.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app / "kustomization.yml")));
    EXPECT_EQ(Read(app / "kustomization.yml"), "resources: [a.yaml]\n");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(app / "charts")));
    EXPECT_EQ(Read(app / "charts/dep.tgz"), "bytes");
  }
  // The block's end destroyed the copy, which must take its folder away.
  EXPECT_FALSE(fs::exists(root));
  // Removal must delete links without following them, and turning a link into a real file must
  // happen in the copy alone: the source entry is still a link and the outside archive still has
  // its bytes.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.Path("repo/apps/web/kustomization.yml"))));
  EXPECT_EQ(Read(dir.Path("outside/charts/dep.tgz")), "bytes");
}

TEST(SourceCopyTest, FileSystemRootAsRepositoryRoot) {
  testenv::TempDir dir;
  dir.Write("app/kustomization.yaml", "resources: []\n");
  auto copy = SourceCopy::Make("/", dir.Path("app"), {});
  ASSERT_TRUE(copy) << copy.error().message();
  const fs::path app = (*copy)->app_path();
  // substr(1) drops the leading "/", because joining an fs::path with an absolute path would
  // discard the left side.
  EXPECT_EQ(app, fs::path((*copy)->repo_root()) / dir.Path("app").substr(1));
  EXPECT_EQ(Read(app / "kustomization.yaml"), "resources: []\n");
  // Relies on the system having an /etc; being off the path to the application, it must be a link.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(fs::path((*copy)->repo_root()) / "etc")));
  // Same copy as the root itself.
  auto whole = SourceCopy::Make(dir.Path("app"), dir.Path("app"), {});
  ASSERT_TRUE(whole) << whole.error().message();
  // With no folders between root and application, both accessors give one path.
  EXPECT_EQ((*whole)->app_path(), (*whole)->repo_root());
  EXPECT_EQ(Read(fs::path((*whole)->app_path()) / "kustomization.yaml"), "resources: []\n");
}

// Texts about the copy name the source's paths instead, for any repository root.
TEST(SourceCopyTest, TextsNameTheSource) {
  testenv::TempDir dir;
  dir.Write("repo/apps/web/kustomization.yaml", "resources: []\n");
  struct Case {
    std::string root;   // of the source
    std::string shown;  // what the copy's root reads as
  };
  // A trailing "/" on the root must not show up in the texts. For "/" the expected prefix is
  // empty, so that "/shared" does not become "//shared".
  const Case cases[] = {
      {dir.Path("repo"), dir.Path("repo")}, {dir.Path("repo") + "/", dir.Path("repo")}, {"/", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto copy = SourceCopy::Make(c.root, dir.Path("repo/apps/web"), {});
    ASSERT_TRUE(copy) << copy.error().message();
    const std::string& app = (*copy)->app_path();
    const std::string& root = (*copy)->repo_root();
    // One text holds the application path, the root followed by more path and the root at the very
    // end. With the root "/" the last two must read "/shared" and "/", hence the separate case for
    // an empty prefix.
    EXPECT_EQ((*copy)->InSource("open " + app + "/x.yaml; in " + root + "/shared and " + root),
              "open " + dir.Path("repo/apps/web") + "/x.yaml; in " + c.shown + "/shared and " +
                  (c.shown.empty() ? "/" : c.shown));
    const errors::Error err(errors::Code::kInvalidArgument, "missing " + app + "/y.yaml");
    const errors::Error shown = (*copy)->InSource(err);
    EXPECT_EQ(shown.message(), "missing " + dir.Path("repo/apps/web") + "/y.yaml");
    EXPECT_EQ(errors::CodeOf(shown), errors::Code::kInvalidArgument);
    // A message without a path of the copy comes back as it was.
    EXPECT_EQ((*copy)->InSource(errors::Error("elsewhere")).message(), "elsewhere");
  }
}

TEST(SourceCopyTest, ApplicationOutsideTheRoot) {
  testenv::TempDir dir;
  dir.Mkdir("repo");
  // The folder exists, so the failure comes from its place and not from its absence. Below,
  // "repo/none" is inside the root by its path but does not exist, and gets the other error.
  dir.Mkdir("elsewhere");
  auto copy = SourceCopy::Make(dir.Path("repo"), dir.Path("elsewhere"), {});
  ASSERT_FALSE(copy);
  EXPECT_THAT(copy.error().message(), HasSubstr("is not inside the repository root"));
  auto missing = SourceCopy::Make(dir.Path("repo"), dir.Path("repo/none"), {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("failed to copy the source folder: "));
}

}  // namespace
}  // namespace vuvedu::reposerver::repository
