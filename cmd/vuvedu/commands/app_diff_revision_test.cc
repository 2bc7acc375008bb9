// `app diff` against the manifests of other revisions and of uploaded local files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "cmd/vuvedu/commands/testdata/sync_diff_fixture.h"
#include "util/manifeststream/stream.h"
#include "util/tgzstream/tgzstream.h"

namespace vuvedu::commands {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks which target `app diff` compares with when it is pointed at other revisions or at a local
// folder, and which request it sends to obtain that target. `managed_` gives the server's view of
// the live resources and `manifests_` the manifests it returns, while `manifest_queries_` and
// `uploads_` record what the command asked for. Each test walks a table of cases and clears the
// recordings it checks before every run, so an expected list describes exactly one invocation.
TEST_F(SyncDiffTest, DiffAgainstManifestsOfARevision) {
  json live = LiveDeployment();
  json secret_live = Object("v1", "Secret", "creds");
  secret_live["data"] = {{"k", "b2xk"}};
  json secret = secret_live;
  // The data differs from the live Secret's on purpose: if Secrets were not left out, the rows
  // expecting status 0 would report a difference.
  secret["data"] = {{"k", "bmV3"}};
  json hook = Object("batch/v1", "Job", "migrate");
  // The annotation makes the Job a hook. It has no live counterpart, so without the hook filter it
  // would be printed as a resource found only in the target.
  hook["metadata"]["annotations"] = {{"zuzure.redodire.re/hook", "PreSync"}};
  json scaled = RepoDeployment();
  scaled["spec"] = {{"replicas", 3}};
  json new_secret = Object("v1", "Secret", "new-creds");
  json extra = Object("v1", "ConfigMap", "extra");
  // Without a namespace of its own, the ConfigMap shows which scope the command assumes for its
  // kind; two rows below expect different answers.
  extra["metadata"].erase("namespace");
  // Live, the Deployment as an older release labelled it.
  json relabelled = live;
  // The target is labelled `vorn_guestbook`, so a live label of plain `guestbook` has to show up
  // as a difference.
  relabelled["metadata"]["labels"]["app.kubernetes.io/instance"] = "guestbook";
  // Live, the Deployment marked by annotation.
  json annotated = live;
  // The tracking id has the form instance:group/kind:namespace/name, and the installation id must
  // equal the one in `settings_`, or the "annotation and label" row would not end with 0.
  annotated["metadata"]["annotations"] = {
      {"zuzure.redodire.re/tracking-id", "vorn_guestbook:apps/Deployment:web/guestbook-ui"},
      {"zuzure.redodire.re/installation-id", "cd-1"}};
  // Set for all rows, yet it reaches the target only where annotations do the marking: the label
  // rows still find no difference.
  settings_.installation_id = "cd-1";
  struct Case {
    std::string name;
    std::vector<json> manifests;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> printed;
    // The defaults let a row stop after `printed`; it then compares against the usual labelled
    // Deployment with label tracking and no further managed resource.
    json live = LiveDeployment();
    std::string tracking = "label";
    std::vector<v1alpha1::ResourceDiff> also_managed = {};
  };
  // The server knows the ConfigMap from its target only: not created yet.
  v1alpha1::ResourceDiff extra_to_create;
  extra_to_create.kind = "ConfigMap";
  extra_to_create.namespace_ = "web";
  extra_to_create.name = "extra";
  // The text `null` is how a managed resource says that it has no live object; its kind and
  // namespace still count when the scope of a kind is worked out.
  extra_to_create.normalized_live_state = "null";
  extra_to_create.target_state = Object("v1", "ConfigMap", "extra").dump();
  // `RepoDeployment()` has no namespace either, but a managed Deployment lives in `web`, so it
  // gets `web` and matches. The ConfigMap is printed as `/extra` while no managed resource shares
  // its kind, and as `web/extra` once `extra_to_create` does. An empty tracking method acts like
  // annotation tracking, so a live object with only the label differs.
  std::vector<Case> cases = {
      {"same as live once namespaced and labelled; Secrets, hooks and null left out",
       {RepoDeployment(), secret, new_secret, hook, json()},
       {"vorn/guestbook", "--revision", "v2"},
       0,
       {}},
      {"labelled with the instance name",
       {RepoDeployment()},
       {"vorn/guestbook", "--revision", "v2"},
       1,
       {"app.kubernetes.io/instance: vorn_guestbook"},
       relabelled},
      {"marked by annotation without a tracking method",
       {RepoDeployment()},
       {"vorn/guestbook", "--revision", "v2"},
       1,
       {"vorn_guestbook:apps/Deployment:web/guestbook-ui", "installation-id: cd-1"},
       live,
       ""},
      {"marked by annotation and label",
       {RepoDeployment()},
       {"vorn/guestbook", "--revision", "v2"},
       0,
       {},
       annotated,
       "annotation+label"},
      {"changed",
       {scaled, secret, hook},
       {"guestbook", "-N", "vorn", "--revision", "v2", "--hard-refresh"},
       1,
       {"\n===== apps/Deployment web/guestbook-ui ======\n", "replicas: 3"}},
      // No managed resource of its kind: it is taken as cluster-wide and loses the namespace.
      {"only in the target",
       {RepoDeployment(), extra},
       {"vorn/guestbook", "--revision", "v2"},
       1,
       {"===== /ConfigMap /extra ======"}},
      // A managed resource that is not live yet tells its kind's scope.
      {"only in the target, known to the server",
       {RepoDeployment(), extra},
       {"vorn/guestbook", "--revision", "v2"},
       1,
       {"\n===== /ConfigMap web/extra ======\n", "name: extra"},
       LiveDeployment(),
       "label",
       {extra_to_create}},
      {"only live",
       {secret},
       {"vorn/guestbook", "--revision", "v2"},
       1,
       {"===== apps/Deployment web/guestbook-ui ======"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Live and target are equal in both items, so comparing with the server's own target would
    // find nothing here; a difference on the Deployment has to come from the fetched manifests.
    managed_["guestbook"].items = {Managed(c.live, c.live), Managed(secret_live, secret_live)};
    for (const auto& res : c.also_managed) managed_["guestbook"].items.push_back(res);
    settings_.tracking_method = c.tracking;
    manifest_queries_.clear();
    manifests_["guestbook"].clear();
    // A default `json()` is dumped as `null`, which is how the first row hands the command an
    // empty manifest to skip.
    for (const auto& m : c.manifests) manifests_["guestbook"].push_back(m.dump());
    std::vector<std::string> args = {"app", "diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const auto& text : c.printed) {
      EXPECT_THAT(run.out, HasSubstr(text));
    }
    if (c.printed.empty()) {
      EXPECT_THAT(run.out, Not(HasSubstr("=====")));
    }
    // Checked for every row, including those that do print differences, since a Secret or a hook
    // must not slip in beside them.
    EXPECT_THAT(run.out, Not(HasSubstr("Secret")));
    EXPECT_THAT(run.out, Not(HasSubstr("Job")));
    // Looks at the last argument only, so a row using `--hard-refresh` has to put it at the end.
    const bool hard = c.args.back() == "--hard-refresh";
    // Exactly one query is allowed per run. `vorn/guestbook` and `guestbook -N vorn` must both
    // arrive as the name `guestbook` in the namespace `vorn`.
    EXPECT_THAT(
        manifest_queries_,
        ::testing::ElementsAre(appsvc::ApplicationManifestQuery{
            .name = "guestbook", .revision = "v2", .app_namespace = "vorn", .no_cache = hard}));
  }
}

TEST_F(SyncDiffTest, DiffAtRevisionsPerSource) {
  // The order of the list sets the positions, counted from 1: `app` is 1 and `values` is 2. The
  // names `values`, `app` therefore have to become the positions {2, 1}.
  const json multi = {
      {"spec",
       {{"source", nullptr},
        {"sources",
         {{{"repoURL", "https://git.example.com/apps.git"}, {"path", "guestbook"}, {"name", "app"}},
          {{"repoURL", "https://charts.example.com"}, {"chart", "values"}, {"name", "values"}}}}}}};
  using Query = appsvc::ApplicationManifestQuery;
  const Query base{.name = "guestbook", .app_namespace = "vorn"};
  // Positions and revisions pair up by index: {2, 1} with {"a", "b"} asks for source 2 at `a` and
  // source 1 at `b`. The single `revision` stays empty in such a query.
  auto with = [&](std::vector<int64_t> positions, std::vector<std::string> revisions,
                  bool no_cache = false) {
    Query q = base;
    q.source_positions = std::move(positions);
    q.revisions = std::move(revisions);
    q.no_cache = no_cache;
    return q;
  };
  Query at_r = base;
  at_r.revision = "r";
  struct Case {
    std::string name;
    bool several_sources;
    std::vector<std::string> args;
    int status;
    std::string message;
    std::vector<Query> queries;
  };
  const std::string kPositionRange =
      "source-position cannot be less than 1 or more than number of sources in the app. Counting "
      "starts at 1.";
  // With a single source `--revisions` is passed over: `--revision` is used if given, otherwise
  // the server's own target is compared and no manifests are requested. Flags that contradict each
  // other end with 20, whereas a position out of range or an unknown name ends with 1.
  std::vector<Case> cases = {
      {"positions",
       true,
       {"--revisions", "a", "--revisions", "b", "--source-positions", "2,1"},
       0,
       "",
       {with({2, 1}, {"a", "b"})}},
      {"names",
       true,
       {"--revisions", "a", "--revisions", "b", "--source-names", "values", "--source-names", "app",
        "--hard-refresh"},
       0,
       "",
       {with({2, 1}, {"a", "b"}, true)}},
      {"one revision", true, {"--revision", "r"}, 0, "", {at_r}},
      {"single source: --revision instead",
       false,
       {"--revisions", "a", "--source-positions", "1", "--revision", "r"},
       0,
       "",
       {at_r}},
      {"single source: the server's target",
       false,
       {"--revisions", "a", "--source-positions", "1"},
       0,
       "",
       {}},
      {"position counts differ",
       true,
       {"--revisions", "a", "--revisions", "b", "--source-positions", "1"},
       20,
       "While using --revisions and --source-positions, length of values for both flags should be "
       "same.",
       {}},
      {"name counts differ",
       true,
       {"--revisions", "a", "--source-names", "app", "--source-names", "values"},
       20,
       "While using --revisions and --source-names, length of values for both flags should be "
       "same.",
       {}},
      {"names and positions",
       true,
       {"--revisions", "a", "--source-names", "app", "--source-positions", "1"},
       20,
       "Only one of source-positions and source-names can be specified.",
       {}},
      {"position above the sources",
       true,
       {"--revisions", "a", "--source-positions", "3"},
       1,
       kPositionRange,
       {}},
      {"position 0", true, {"--revisions", "a", "--source-positions", "0"}, 1, kPositionRange, {}},
      {"unknown name",
       true,
       {"--revisions", "a", "--source-names", "nope"},
       1,
       "Unknown source name 'nope'",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeApp(c.several_sources ? multi : json::object());
    manifest_queries_.clear();
    std::vector<std::string> args = {"app", "diff", "vorn/guestbook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.message.empty()) {
      EXPECT_THAT(run.err, HasSubstr(c.message));
    }
    // The whole list is compared, so the failing rows also prove that no manifests were requested
    // before the flags were refused.
    EXPECT_EQ(manifest_queries_, c.queries);
  }
}

TEST_F(SyncDiffTest, DiffWithManifestsRenderedFromUploadedFiles) {
  const std::string dir = ::testing::TempDir() + "/diff-upload";
  // Files left by an earlier run could match the patterns and change the archive, so the folder
  // starts out empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/base");
  {
    // Random text, so that each archive spans several chunks however well it compresses.
    std::mt19937 rng(7);
    std::string noise;
    // Each character carries 4 random bits, so 6000 of them cannot shrink below about 3000 bytes,
    // which is more than two chunks of 1024. The fixed seed gives the same text on every run.
    for (int i = 0; i < 6000; ++i) noise += "0123456789abcdef"[rng() % 16];
    // The noise sits in a YAML comment and JSON is valid YAML, so the file remains a usable
    // manifest. The temporary stream closes at the end of the statement, which puts the content on
    // disk before the command reads it.
    std::ofstream(dir + "/base/deploy.yaml") << "# " << noise << "\n" << RepoDeployment().dump();
    std::ofstream(dir + "/notes.txt") << noise << "\n";
  }
  json scaled = RepoDeployment();
  scaled["spec"] = {{"replicas", 3}};
  managed_["guestbook"].items = {Managed(LiveDeployment(), LiveDeployment())};
  // The folder holds the unscaled Deployment and the server answers with the scaled one. Finding
  // `replicas: 3` in the output therefore shows that the server's rendering of the upload was
  // compared, not the folder's own content or the managed target.
  manifests_["uploaded"] = {scaled.dump()};
  // The patterns expected when `--local-include` is not given. They have to match
  // `base/deploy.yaml` in the subfolder and leave `notes.txt` out.
  const std::vector<std::string> kDefault = {"*.yaml", "*.yml", "*.json"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> patterns;  // empty: nothing uploaded
    int status;
    std::string out;
    std::string err;
  };
  // Status 1 has two meanings here: a difference was found, or `--server-side-diff` was refused
  // without generation. The expected error text tells them apart, and a pattern matching no file
  // ends with 20 before anything is uploaded.
  std::vector<Case> cases = {
      {"client-side diff", {"--server-side-generate"}, kDefault, 1, "replicas: 3", ""},
      {"own patterns",
       {"--server-side-generate", "--local-include", "*.txt"},
       {"*.txt"},
       1,
       "replicas: 3",
       ""},
      {"server-side diff",
       {"--server-side-generate", "--server-side-diff"},
       kDefault,
       1,
       "replicas: 3",
       ""},
      {"nothing matches",
       {"--server-side-generate", "--local-include", "*.md"},
       {},
       20,
       "",
       "no files to send"},
      {"server-side diff needs generation",
       {"--server-side-diff"},
       {},
       1,
       "",
       "--server-side-diff with --local requires --server-side-generate."},
      // Rendered here: the folder's manifests lie in a subfolder, so the live Deployment has
      // no target.
      {"local rendering",
       {},
       {},
       1,
       "",
       "Warning: local diff without --server-side-generate is deprecated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploads_.clear();
    std::vector<std::string> args = {"app", "diff", "vorn/guestbook", "--local", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.out.empty()) {
      EXPECT_THAT(run.out, HasSubstr("===== apps/Deployment web/guestbook-ui ======"));
      EXPECT_THAT(run.out, HasSubstr(c.out));
    }
    if (!c.err.empty()) {
      EXPECT_THAT(run.err, HasSubstr(c.err));
    }
    // Rows without patterns must not have sent even the header, so there is no archive to check.
    if (c.patterns.empty()) {
      EXPECT_TRUE(uploads_.empty());
      continue;
    }
    // A header, then the archive of the matching files in chunks of 1024 bytes but the last.
    ASSERT_GE(uploads_.size(), 3u);
    ASSERT_TRUE(uploads_[0].query);
    EXPECT_EQ(uploads_[0].query->name, "guestbook");
    EXPECT_EQ(uploads_[0].query->app_namespace, "vorn");
    EXPECT_EQ(uploads_[0].query->checksum.size(), 64u);
    std::string archive;
    for (size_t i = 1; i < uploads_.size(); ++i) {
      // The query travels in the first message only; each later one must carry a piece of the
      // archive and nothing else.
      ASSERT_TRUE(uploads_[i].chunk && !uploads_[i].query) << i;
      const size_t size = uploads_[i].chunk->chunk.size();
      // Only the last chunk may be short: an archive of 3000 bytes would arrive as 1024, 1024 and
      // 952.
      if (i + 1 < uploads_.size()) {
        EXPECT_EQ(size, manifeststream::kChunkSize) << i;
      }
      // Rules out an empty closing chunk, which could otherwise appear when the archive's size is
      // an exact multiple of the chunk size.
      EXPECT_GT(size, 0u);
      EXPECT_LE(size, manifeststream::kChunkSize);
      archive += uploads_[i].chunk->chunk;
    }
    // Packs the same folder again in the test process and expects identical bytes, so the files
    // must stay untouched between the run and this call.
    auto want = tgzstream::CompressFiles(dir, c.patterns, std::nullopt);
    ASSERT_TRUE(want);
    // One file in either case: `deploy.yaml` for the default patterns, `notes.txt` for `*.txt`.
    EXPECT_EQ(want->count, 1);
    std::string bytes(*want->file->Size(), '\0');
    ASSERT_EQ(*want->file->ReadAt(bytes.data(), bytes.size(), 0), bytes.size());
    EXPECT_EQ(archive, bytes);
    // The checksum was sent ahead of the chunks, so it had to be known before the first of them
    // left; it must describe exactly the bytes joined above.
    EXPECT_EQ(uploads_[0].query->checksum, want->checksum);
    // Each case creates an archive of its own, released only once its size, bytes and checksum
    // have been read.
    tgzstream::CloseAndDelete(want->file);
  }
}

}  // namespace
}  // namespace vuvedu::commands
