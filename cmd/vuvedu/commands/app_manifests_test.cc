// The manifests of an application and the objects paired for a diff.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/vuvedu/commands/app_diff.h"
#include "cmd/vuvedu/commands/testdata/app_ops_fixture.h"
#include "test/env/temp_dir.h"

namespace vuvedu::commands {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the manifests command against the fixture's server and calls PrepareObjectsForDiff
// directly, both fed with managed resources whose live and target states are JSON text. The
// command test takes the refused flag combinations first, then output built from the managed
// resources, then output fetched for a revision; manifest_queries_ tells the last two apart. The
// diff test hands the same two managed objects to the function with three kinds of target: the
// stored one, a local folder and a revision's manifests.
TEST_F(AppOpsTest, ManifestsChecksThenPrintsDocuments) {
  json d1 = Obj("apps/v1", "Deployment", "one"), extra = Obj("v1", "ConfigMap", "extra");
  managed_.items = {Managed(d1, d1, d1), Managed(extra, std::nullopt, extra)};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The first three cases break the pairing of sources with revisions and end with status 20. The
  // others get past it, such as one position 0 with one revision x, and fail on the value itself
  // with status 1.
  for (const Case& c : std::vector<Case>{
           {{"--source-names", "a", "--source-positions", "1", "--revisions", "1"},
            20,
            "Only one of source-positions and source-names can be specified."},
           {{"--source-positions", "1", "--revisions", "1", "--revisions", "2"},
            20,
            "--revisions and --source-positions, length of values"},
           {{"--source-names", "a"}, 20, "--revisions and --source-names, length of values"},
           {{"--source-positions", "0", "--revisions", "x"},
            1,
            "source-position cannot be less than or equal to 0, Counting starts at 1"},
           {{"--source-names", "a", "--revisions", "1.0"}, 1, "Unknown source name 'a'"},
           {{"--source", "other"}, 1, "Unknown source type 'other'"}}) {
    std::vector<std::string> args = {"app", "manifests", "guestbook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  EXPECT_TRUE(manifest_queries_.empty());

  auto target = Run({"app", "manifests", "guestbook"});
  ASSERT_EQ(target.status, 0) << target.err;
  // The extra object has no target, so its state is the text null, which still gets a document of
  // its own.
  EXPECT_EQ(target.out,
            "---\napiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: one\n  namespace: "
            "web\n\n---\nnull\n\n");
  auto live = Run({"app", "manifests", "guestbook", "--source", "live"});
  EXPECT_THAT(live.out, HasSubstr("name: extra"));

  // Without a position or a name to pair with, --revisions changes nothing and no query is sent.
  auto revisions_only = Run({"app", "manifests", "guestbook", "--revisions", "1.0"});
  EXPECT_EQ(revisions_only.out, target.out);
  EXPECT_TRUE(manifest_queries_.empty());
  // --revision wins here: the query carries v9 and leaves out the 1.0.
  auto at = Run({"app", "manifests", "vorn/guestbook", "--revisions", "1.0", "--revision", "v9"});
  EXPECT_THAT(at.out, HasSubstr("name: at-revision"));
  ASSERT_EQ(manifest_queries_.size(), 1u);
  EXPECT_EQ(manifest_queries_[0].revision, "v9");
  EXPECT_TRUE(manifest_queries_[0].revisions.empty());
  EXPECT_EQ(manifest_queries_[0].app_namespace, "vorn");
  Run({"app", "manifests", "guestbook", "--revisions", "1.0", "--source-positions", "2"});
  ASSERT_EQ(manifest_queries_.size(), 2u);
  // The braces build a list holding the single value 2, not two zeros.
  EXPECT_EQ(manifest_queries_[1].source_positions, std::vector<int64_t>{2});
  EXPECT_EQ(manifest_queries_[1].revisions, std::vector<std::string>{"1.0"});
}

TEST(PrepareObjectsForDiffTest, FirstTargetKindDecides) {
  json d1 = Obj("apps/v1", "Deployment", "one"), cm = Obj("v1", "ConfigMap", "only-live");
  appsvc::ManagedResourcesResponse managed;
  managed.items = {Managed(d1, d1, d1), Managed(cm, std::nullopt, cm)};
  v1alpha1::Application app;
  app.metadata.name = "guestbook";
  app.spec.destination.namespace_ = "web";

  auto plain = PrepareObjectsForDiff(context::Background(), app, {}, managed, {}, {});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0].target, d1);
  EXPECT_EQ((*plain)[1].live, cm);
  EXPECT_FALSE((*plain)[1].target);

  // A local folder wins over the revision's manifests.
  testenv::TempDir dir;
  dir.Write("app/cm.json", Obj("v1", "ConfigMap", "local").dump());
  DiffTargetOpts local{
      .local_path = dir.Path("app"), .local_repo_root = dir.root(), .revision = "v1"};
  // Had these manifests been used, the third key would be x.
  local.manifests.emplace().manifests = {Obj("v1", "Secret", "x").dump()};
  auto rendered = PrepareObjectsForDiff(context::Background(), app, {}, managed, {}, local);
  ASSERT_TRUE(rendered) << rendered.error().message();
  ASSERT_EQ(rendered->size(), 3u);
  EXPECT_EQ((*rendered)[2].key.name, "local");

  DiffTargetOpts at{.revision = "v1"};
  // These manifests replace the stored targets, so the Deployment loses the target it had in the
  // first call, and the unmanaged object is appended after the managed two.
  at.manifests.emplace().manifests = {Obj("v1", "ConfigMap", "new").dump()};
  auto paired = PrepareObjectsForDiff(context::Background(), app, {}, managed, {}, at);
  ASSERT_TRUE(paired) << paired.error().message();
  ASSERT_EQ(paired->size(), 3u);
  EXPECT_FALSE((*paired)[0].target);  // managed, not among the manifests
  EXPECT_EQ((*paired)[2].key.name, "new");
  EXPECT_FALSE((*paired)[2].live);

  // Comes last because it spoils managed for further calls.
  managed.items[0].target_state = "{broken";
  EXPECT_FALSE(PrepareObjectsForDiff(context::Background(), app, {}, managed, {}, {}));
}

}  // namespace
}  // namespace vuvedu::commands
