// History, rollback, manifests, spec editing, live resources, actions and the resource listing,
// run as a child process against a loopback API server whose received requests are checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/app_diff.h"
#include "cmd/vuvedu/commands/app_history.h"
#include "cmd/vuvedu/commands/app_live.h"
#include "cmd/vuvedu/commands/app_resources.h"
#include "engine/pkg/utils/kube/resource_key.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/settings/settings.h"
#include "pkg/apiclient/version/version.h"
#include "test/e2e/program.h"
#include "test/grpcharness/harness.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace settingssvc = ::vuvedu::apiclient::settings;
namespace versionsvc = ::vuvedu::apiclient::version;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the command line program as a child process against an in-process server, and checks both
// what it prints and which requests it sent. A test sets the canned replies in the fixture, runs a
// command through Run, then reads the exit status, the output and the recorded requests. Handlers
// never apply a change to the served application, so successive commands in one test start from
// the same state until ServeApp or the test body replaces it. Printing, field filtering and diff
// pairing are also tested by direct calls, without a server.
const std::string kOpsTestdata = std::string(VUVEDU_SOURCE_DIR) + "/cmd/vuvedu/commands/testdata/";

// A file that cannot be opened gives an empty string here, not an error; in ServeApp the JSON
// parser then throws on it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The namespace is fixed to web, which the expected tables and requests below rely on. Obj("v1",
// "ConfigMap", "extra") has an empty group, while an apiVersion of apps/v1 gives the group apps.
json Obj(const std::string& api_version, const std::string& kind, const std::string& name) {
  return {{"apiVersion", api_version},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", "web"}}}};
}

// The identity comes from id because either state may be absent. An absent state is stored as the
// JSON text null, not as an empty string, so Managed(cm, std::nullopt, cm) describes an object
// that is live but has no target.
v1alpha1::ResourceDiff Managed(const std::optional<json>& live, const std::optional<json>& target,
                               const json& id) {
  v1alpha1::ResourceDiff d;
  auto key = engine::kube::GetResourceKey(id);
  d.group = key.group;
  d.kind = key.kind;
  d.namespace_ = key.namespace_;
  d.name = key.name;
  d.live_state = live ? live->dump() : "null";
  // Live and normalized live state are kept equal, so no test sees a difference caused by
  // normalization.
  d.normalized_live_state = d.live_state;
  d.target_state = target ? target->dump() : "null";
  return d;
}

// GoogleTest builds a new fixture for each TEST_F, so the request records start empty and indexes
// such as rollbacks_[0] count from the start of that test. Handlers that touch fixture state lock
// mu_ first.
class AppOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
    program_ = std::make_unique<e2e::Program>();
    // The empty patch serves guestbook.json unchanged, so a test that never calls ServeApp itself
    // still has an application to work on.
    ServeApp(json::object());
    auto& r = harness_.registry();
    r.Unary(
        versionsvc::kVersion,
        [](grpc::ServerCall&, const grpc::Empty&) -> errors::Result<versionsvc::VersionMessage> {
          return versionsvc::VersionMessage{.version = "v3.0.0"};
        });
    r.Unary(settingssvc::kGet,
            [](grpc::ServerCall&,
               const settingssvc::SettingsQuery&) -> errors::Result<settingssvc::Settings> {
              return settingssvc::Settings{.url = "https://cd.example.com"};
            });
    // The reply is copied from app_ while the guard is still held, so a ServeApp call cannot
    // change it halfway.
    r.Unary(appsvc::kGet,
            [this](grpc::ServerCall&,
                   const appsvc::ApplicationQuery&) -> errors::Result<v1alpha1::Application> {
              std::lock_guard lock(mu_);
              return app_;
            });
    // Records the request and returns the application with its history untouched, which is why one
    // test can roll back twice and count entries from the same list.
    r.Unary(appsvc::kRollback,
            [this](grpc::ServerCall&, const appsvc::ApplicationRollbackRequest& q)
                -> errors::Result<v1alpha1::Application> {
              std::lock_guard lock(mu_);
              rollbacks_.push_back(q);
              return app_;
            });
    // Sends a single event holding the current application and then keeps the stream open, so a
    // waiting command gets a state to judge without the server ending the watch.
    r.ServerStream(appsvc::kWatch,
                   [this](grpc::ServerCall& call, const appsvc::ApplicationQuery&,
                          grpc::ServerWriter<v1alpha1::ApplicationWatchEvent>& w) -> errors::Status {
                     v1alpha1::ApplicationWatchEvent event;
                     {
                       // The inner scope limits the lock to the copy. Holding it during Wait would
                       // block the other handlers that need mu_ for as long as a client keeps
                       // watching.
                       std::lock_guard lock(mu_);
                       event = {.type = "MODIFIED", .application = app_};
                     }
                     (void)w.Send(event);
                     // The handler returns only once this wait is over; returning right after Send
                     // would end the stream after one event.
                     call.context().Wait();
                     return {};
                   });
    // The query is ignored and the full list returned, so selection by kind, group or name in the
    // tests below is the command's own work.
    r.Unary(appsvc::kManagedResources,
            [this](grpc::ServerCall&, const appsvc::ResourcesQuery&)
                -> errors::Result<appsvc::ManagedResourcesResponse> {
              std::lock_guard lock(mu_);
              return managed_;
            });
    r.Unary(appsvc::kResourceTree,
            [this](grpc::ServerCall&,
                   const appsvc::ResourcesQuery& q) -> errors::Result<v1alpha1::ApplicationTree> {
              std::lock_guard lock(mu_);
              tree_queries_.push_back(q);
              return tree_;
            });
    // The reply is the same object whatever the query says. Its name, at-revision, occurs nowhere
    // in managed_, so finding it in the output shows that the manifests came from this call.
    r.Unary(appsvc::kGetManifests,
            [this](grpc::ServerCall&, const appsvc::ApplicationManifestQuery& q)
                -> errors::Result<::vuvedu::reposerver::apiclient::ManifestResponse> {
              std::lock_guard lock(mu_);
              manifest_queries_.push_back(q);
              return ::vuvedu::reposerver::apiclient::ManifestResponse{
                  .manifests = {Obj("v1", "ConfigMap", "at-revision").dump()}};
            });
    r.Unary(appsvc::kGetResource,
            [this](grpc::ServerCall&, const appsvc::ApplicationResourceRequest& q)
                -> errors::Result<appsvc::ApplicationResourceResponse> {
              std::lock_guard lock(mu_);
              // Indexing the map adds a null entry for an unknown name, so such a request is
              // answered with the manifest text null. It also means this handler may write to
              // live_ and needs the lock for more than reading.
              return appsvc::ApplicationResourceResponse{.manifest = live_[q.resource_name].dump()};
            });
    r.Unary(appsvc::kPatchResource,
            [this](grpc::ServerCall&, const appsvc::ApplicationResourcePatchRequest& q)
                -> errors::Result<appsvc::ApplicationResourceResponse> {
              std::lock_guard lock(mu_);
              resource_patches_.push_back(q);
              return appsvc::ApplicationResourceResponse{};
            });
    r.Unary(appsvc::kDeleteResource,
            [this](grpc::ServerCall&, const appsvc::ApplicationResourceDeleteRequest& q)
                -> errors::Result<appsvc::ApplicationResponse> {
              std::lock_guard lock(mu_);
              resource_deletes_.push_back(q);
              return appsvc::ApplicationResponse{};
            });
    // The answer depends on the kind alone: two actions for a Deployment, one for an Application,
    // and an empty list for other kinds such as Service. It reads no fixture state and so takes no
    // lock.
    r.Unary(appsvc::kListResourceActions,
            [](grpc::ServerCall&, const appsvc::ApplicationResourceRequest& q)
                -> errors::Result<appsvc::ResourceActionsListResponse> {
              appsvc::ResourceActionsListResponse resp;
              if (q.kind == "Deployment") resp.actions = {{.name = "restart"}, {.name = "pause", .disabled = true}};
              if (q.kind == "Application") resp.actions = {{.name = "refresh"}};
              return resp;
            });
    r.Unary(appsvc::kRunResourceActionV2,
            [this](grpc::ServerCall&, const appsvc::ResourceActionRunRequestV2& q)
                -> errors::Result<appsvc::ApplicationResponse> {
              std::lock_guard lock(mu_);
              // The refusal comes before the request is recorded, so runs_v2_ holds accepted runs
              // and does not grow while v2_ is false.
              if (!v2_) return std::unexpected(errors::Error(errors::Code::kUnimplemented, "unknown method"));
              runs_v2_.push_back(q);
              return appsvc::ApplicationResponse{};
            });
    r.Unary(appsvc::kRunResourceAction,
            [this](grpc::ServerCall&, const appsvc::ResourceActionRunRequest& q)
                -> errors::Result<appsvc::ApplicationResponse> {
              std::lock_guard lock(mu_);
              runs_v1_.push_back(q);
              return appsvc::ApplicationResponse{};
            });
    // Echoes the spec it was sent and leaves app_ alone. A source added by one command is
    // therefore not there for the next one. The request must carry a spec, since it is
    // dereferenced unchecked.
    r.Unary(appsvc::kUpdateSpec,
            [this](grpc::ServerCall&, const appsvc::ApplicationUpdateSpecRequest& q)
                -> errors::Result<v1alpha1::ApplicationSpec> {
              std::lock_guard lock(mu_);
              spec_updates_.push_back(q);
              return *q.spec;
            });
    r.Unary(appsvc::kUpdate,
            [this](grpc::ServerCall&, const appsvc::ApplicationUpdateRequest& q)
                -> errors::Result<v1alpha1::Application> {
              std::lock_guard lock(mu_);
              updates_.push_back(q);
              return *q.application;
            });
    // Returns the served application without applying the patch, so a test can check the recorded
    // request but not a patched result.
    r.Unary(appsvc::kPatch,
            [this](grpc::ServerCall&,
                   const appsvc::ApplicationPatchRequest& q) -> errors::Result<v1alpha1::Application> {
              std::lock_guard lock(mu_);
              patches_.push_back(q);
              return app_;
            });
    r.Unary(appsvc::kTerminateOperation,
            [this](grpc::ServerCall&, const appsvc::OperationTerminateRequest& q)
                -> errors::Result<appsvc::OperationTerminateResponse> {
              std::lock_guard lock(mu_);
              terminates_.push_back(q);
              return appsvc::OperationTerminateResponse{};
            });
    // Starts after the handlers are registered, so no command can reach the server before its
    // methods exist.
    ASSERT_TRUE(harness_.Start());
  }

  // Applies patch to a fresh copy of guestbook.json as a JSON merge patch: objects merge key by
  // key, null removes a key and an array is replaced whole. For example, {"status": {"history":
  // null}} drops the history and keeps the rest of the status. It returns void because ASSERT_TRUE
  // leaves the function with a plain return.
  void ServeApp(const json& patch) {
    // Reading the file again on each call keeps patches from adding up: a second call undoes
    // whatever the first one changed.
    json doc = json::parse(ReadAll(kOpsTestdata + "guestbook.json"));
    doc.merge_patch(patch);
    auto app = codec::FromJSON<v1alpha1::Application>(doc.dump());
    ASSERT_TRUE(app) << app.error().message();
    // Locked only now, after parsing, because tests call this while the server is already running
    // and handlers may read app_.
    std::lock_guard lock(mu_);
    app_ = *app;
  }

  // Takes args by value so that the connection flags can be appended without touching the caller's
  // list. TZ is set to UTC because the history test compares printed dates exactly. input becomes
  // the child's standard input and answers its prompts.
  e2e::Result Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"--server", harness_.address(), "--plaintext"});
    return program_->Run(args, {{"TZ", "UTC"}}, input);
  }

  grpcharness::Harness harness_;
  std::unique_ptr<e2e::Program> program_;
  // Held by handlers around the canned replies and the request records, and by ServeApp around
  // app_. Test bodies set replies and read records between commands, when Run has returned.
  std::mutex mu_;
  v1alpha1::Application app_;
  appsvc::ManagedResourcesResponse managed_;
  v1alpha1::ApplicationTree tree_;
  // Keyed by resource name alone, so two resources of different kinds with the same name would
  // share one entry.
  std::map<std::string, json> live_;
  // Set to false to make the server answer the newer action call with Unimplemented, which leads
  // the command to the older one.
  bool v2_ = true;
  // This and the vectors after it keep requests in order of arrival, one entry for each accepted
  // call. A size that stays the same across a failing command shows that nothing was sent.
  std::vector<appsvc::ApplicationRollbackRequest> rollbacks_;
  std::vector<appsvc::ResourcesQuery> tree_queries_;
  std::vector<appsvc::ApplicationManifestQuery> manifest_queries_;
  std::vector<appsvc::ApplicationResourcePatchRequest> resource_patches_;
  std::vector<appsvc::ApplicationResourceDeleteRequest> resource_deletes_;
  std::vector<appsvc::ResourceActionRunRequestV2> runs_v2_;
  std::vector<appsvc::ResourceActionRunRequest> runs_v1_;
  std::vector<appsvc::ApplicationUpdateSpecRequest> spec_updates_;
  std::vector<appsvc::ApplicationUpdateRequest> updates_;
  std::vector<appsvc::ApplicationPatchRequest> patches_;
  std::vector<appsvc::OperationTerminateRequest> terminates_;
};

// A patch for ServeApp. Entries 1 and 2 have a single source, with a revision of ten and of six
// characters. Entry 3 has two sources, listed in the other order from the output, and a fractional
// second. Entry 4 has one source but two revisions, the first exactly seven characters long.
const json kHistory = {
    {"status",
     {{"history",
       {{{"id", 1},
         {"deployedAt", "2024-05-01T10:00:00Z"},
         {"revision", "abcdef0123"},
         {"source", {{"repoURL", "https://git.example.com/a.git"}, {"targetRevision", "main"}}}},
        {{"id", 2},
         {"deployedAt", "2024-05-01T11:00:00Z"},
         {"revision", "abc123"},
         {"source", {{"repoURL", "https://git.example.com/a.git"}, {"targetRevision", "v2"}}}},
        {{"id", 3},
         {"deployedAt", "2024-05-01T12:00:00.5Z"},
         {"sources",
          {{{"repoURL", "https://git.example.com/b.git"}, {"targetRevision", "1.0"}},
           {{"repoURL", "https://git.example.com/a.git"}, {"targetRevision", "main"}}}},
         {"revisions", {"1111111aaaa", "2222222bbbb"}}},
        {{"id", 4},
         {"deployedAt", "2024-05-01T13:00:00Z"},
         {"sources", {{{"repoURL", "https://git.example.com/b.git"}, {"targetRevision", "2.0"}}}},
         {"revisions", {"3333333", "extra"}}}}}}}};

// An entry with several sources appears once under each repository, so id 3 is printed twice. Its
// revisions pair with its sources by index: b.git takes 1111111aaaa and a.git takes 2222222bbbb.
TEST_F(AppOpsTest, HistoryGroupsRowsBySourceWithShortRevisions) {
  ServeApp(kHistory);
  auto table = Run({"app", "history", "vorn/guestbook"});
  ASSERT_EQ(table.status, 0) << table.err;
  // A revision longer than seven characters is cut to seven and put in brackets, so abcdef0123
  // becomes abcdef0. Shorter ones add nothing, and neither does 3333333 at exactly seven. The
  // surplus revision of entry 4 has no source and is left out.
  EXPECT_EQ(table.out,
            "SOURCE  https://git.example.com/a.git\n"
            "ID      DATE                             REVISION\n"
            "1       2024-05-01 10:00:00 +0000 UTC    main (abcdef0)\n"
            "2       2024-05-01 11:00:00 +0000 UTC    v2\n"
            "3       2024-05-01 12:00:00.5 +0000 UTC  main (2222222)\n"
            "\n"
            "SOURCE  https://git.example.com/b.git\n"
            "ID      DATE                             REVISION\n"
            "3       2024-05-01 12:00:00.5 +0000 UTC  1.0 (1111111)\n"
            "4       2024-05-01 13:00:00 +0000 UTC    2.0\n");
  // Here entry 3 counts once, since the id form lists history entries and not their sources.
  auto ids = Run({"app", "history", "vorn/guestbook", "-o", "id"});
  EXPECT_EQ(ids.out, "1\n2\n3\n4\n");

  // With the history removed, both forms print nothing at all, not even a heading, so a script
  // reading the ids gets empty input.
  ServeApp({{"status", {{"history", nullptr}}}});
  EXPECT_EQ(Run({"app", "history", "guestbook"}).out, "");
  EXPECT_EQ(Run({"app", "history", "guestbook", "-o", "id"}).out, "");
}

TEST_F(AppOpsTest, RollbackFindsTheEntryAndWaitsForTheOperation) {
  ServeApp(kHistory);
  // Without an id the entry before the newest is chosen: the history holds 1 to 4, so 3 is
  // expected in the request.
  auto previous = Run({"app", "rollback", "vorn/guestbook", "--prune", "-o", "json"});
  ASSERT_EQ(previous.status, 0) << previous.err;
  // The surplus argument after the id is accepted and has no effect on the request.
  auto by_id = Run({"app", "rollback", "vorn/guestbook", "2", "extra"});
  ASSERT_EQ(by_id.status, 0) << by_id.err;
  EXPECT_THAT(by_id.out, HasSubstr("Phase:              Succeeded"));
  ASSERT_EQ(rollbacks_.size(), 2u);
  EXPECT_EQ(rollbacks_[0].id, 3);
  EXPECT_TRUE(rollbacks_[0].prune);
  EXPECT_EQ(rollbacks_[0].app_namespace, "vorn");
  EXPECT_EQ(rollbacks_[1].id, 2);
  EXPECT_FALSE(rollbacks_[1].prune);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 7 is well formed but not among ids 1 to 4, while x fails as a number. Both end with status 20.
  for (const Case& c : std::vector<Case>{
           {{"7"}, "application 'guestbook' does not have deployment id '7' in history"},
           {{"x"}, "is not a whole number"}}) {
    std::vector<std::string> args = {"app", "rollback", "guestbook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, 20);
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  // The array in the patch replaces the whole history, leaving one entry, so there is no earlier
  // deployment to fall back on.
  ServeApp({{"status", {{"history", {kHistory["status"]["history"][0]}}}}});
  auto single = Run({"app", "rollback", "guestbook"});
  EXPECT_EQ(single.status, 20);
  EXPECT_THAT(single.err,
              HasSubstr("application 'guestbook' should have at least two successful deployments"));
  // Still the two requests from the start of the test: the three failures above were found before
  // the rollback call was made.
  EXPECT_EQ(rollbacks_.size(), 2u);
  // A missing application name ends with status 1, unlike the failures above.
  EXPECT_EQ(Run({"app", "rollback"}).status, 1);
}

// The tree holds the awkward shapes on purpose of the checks below: ui-2 names two parents, the
// Pod lost names a parent that is not in the tree, and one orphan is the child of another.
TEST_F(AppOpsTest, ResourcesListsManagedRootsThenOrphans) {
  auto tree = codec::FromJSON<v1alpha1::ApplicationTree>(R"({
    "nodes": [
      {"group": "apps", "kind": "Deployment", "namespace": "web", "name": "ui", "uid": "d1",
       "health": {"status": "Healthy"}},
      {"group": "apps", "kind": "ReplicaSet", "namespace": "web", "name": "ui-1", "uid": "r1",
       "parentRefs": [{"uid": "d1"}]},
      {"group": "apps", "kind": "ReplicaSet", "namespace": "web", "name": "ui-2", "uid": "r2",
       "parentRefs": [{"uid": "d1"}, {"uid": "s1"}]},
      {"kind": "Pod", "namespace": "web", "name": "ui-1-a", "uid": "p1", "parentRefs": [{"uid": "r1"}]},
      {"kind": "Pod", "namespace": "web", "name": "ui-2-a", "uid": "p2", "parentRefs": [{"uid": "r2"}],
       "health": {"status": "Degraded", "message": "CrashLoopBackOff"}},
      {"kind": "Pod", "namespace": "web", "name": "lost", "uid": "p9", "parentRefs": [{"uid": "gone"}]},
      {"kind": "Service", "namespace": "web", "name": "ui", "uid": "s1"}
    ],
    "orphanedNodes": [
      {"kind": "ConfigMap", "namespace": "web", "name": "left", "uid": "c1"},
      {"kind": "Secret", "namespace": "web", "name": "child", "uid": "c2", "parentRefs": [{"uid": "c1"}]}
    ]})");
  ASSERT_TRUE(tree) << tree.error().message();
  // Index 1 is the ReplicaSet ui-1. The other nodes get no creation time and show an unknown age.
  // The five extra seconds keep the age above three hours.
  tree_ = *tree;
  // Three hours ago (to the minute), which prints as "3h".
  tree_.nodes[1].created_at = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() - std::chrono::hours(3) - std::chrono::seconds(5));

  auto flat = Run({"app", "resources", "vorn/guestbook", "--project", "default"});
  ASSERT_EQ(flat.status, 0) << flat.err;
  // Managed nodes are listed only if they name no parent, which leaves the Deployment and the
  // Service; lost is missing because it names one, even though that parent does not exist. Orphans
  // are listed with their children, so child appears as well.
  EXPECT_EQ(flat.out,
            "GROUP  KIND        NAMESPACE  NAME   ORPHANED\n"
            "apps   Deployment  web        ui     No\n"
            "       Service     web        ui     No\n"
            "       ConfigMap   web        left   Yes\n"
            "       Secret      web        child  Yes\n");
  ASSERT_FALSE(tree_queries_.empty());
  EXPECT_EQ(tree_queries_[0].project, "default");
  EXPECT_EQ(tree_queries_[0].app_namespace, "vorn");

  // The flag has three states: absent shows both groups, true shows orphans alone and false shows
  // managed nodes alone.
  EXPECT_EQ(Run({"app", "resources", "guestbook", "--orphaned"}).out,
            "GROUP  KIND       NAMESPACE  NAME   ORPHANED\n"
            "       ConfigMap  web        left   Yes\n"
            "       Secret     web        child  Yes\n");
  EXPECT_THAT(Run({"app", "resources", "guestbook", "--orphaned=false"}).out,
              Not(HasSubstr("Yes")));

  auto detailed = Run({"app", "resources", "guestbook", "--output", "tree=detailed"});
  ASSERT_EQ(detailed.status, 0) << detailed.err;
  // The branch marks go in front of the group column. ui-2 is drawn once, under the Deployment,
  // and not again under the Service that it also names as parent. lost is not drawn, since no path
  // from a root reaches it. The spaces left by an empty last column are part of the expected text.
  EXPECT_EQ(detailed.out,
            "GROUP   KIND        NAMESPACE  NAME    ORPHANED  AGE        HEALTH    REASON\n"
            "apps    Deployment  web        ui      No        <unknown>  Healthy   \n"
            "├─apps  ReplicaSet  web        ui-1    No        3h                   \n"
            "│ └─    Pod         web        ui-1-a  No        <unknown>            \n"
            "└─apps  ReplicaSet  web        ui-2    No        <unknown>            \n"
            "  └─    Pod         web        ui-2-a  No        <unknown>  Degraded  CrashLoopBackOff\n"
            "        Service     web        ui      No        <unknown>            \n"
            "        ConfigMap   web        left    Yes       <unknown>            \n"
            "└─      Secret      web        child   Yes       <unknown>            \n");
}

// The first state has two revisions but no sources, so the single revision abc is printed. Giving
// the result two sources then switches the same line to the joined list r1, r2.
TEST(PrintOperationResultTest, RevisionsOnlyForMultiSourceAndRunningDuration) {
  auto state = codec::FromJSON<v1alpha1::OperationState>(R"({
    "phase": "Running", "startedAt": "2024-05-01T12:00:00Z",
    "syncResult": {"revision": "abc", "revisions": ["r1", "r2"]}})");
  ASSERT_TRUE(state);
  std::ostringstream running;
  PrintOperationResult(*state, running);
  EXPECT_THAT(running.str(), HasSubstr("Sync Revision:      abc\n"));
  EXPECT_THAT(running.str(), HasSubstr("Finished:           <nil>\n"));
  // An operation that is still running has no end time, and its duration must not come out as zero
  // for that reason.
  EXPECT_THAT(running.str(), Not(HasSubstr("Duration:           0s")));

  state->sync_result->sources.resize(2);
  // Ninety seconds after the start gives the 1m30s expected below.
  state->finished_at = state->started_at + std::chrono::seconds(90);
  std::ostringstream finished;
  PrintOperationResult(*state, finished);
  EXPECT_THAT(finished.str(), HasSubstr("Sync Revision:      r1, r2\n"));
  EXPECT_THAT(finished.str(), HasSubstr("Duration:           1m30s\n"));
  EXPECT_THAT(finished.str(), Not(HasSubstr("Message:")));
}

// The last mark is kept as it is. Each earlier one is an ancestor: a branch with later siblings
// becomes a vertical bar and a space, and a closing branch becomes two spaces. In the last case
// the three marks turn into bar and space, two spaces, and the kept branch. Each box character
// takes three bytes in UTF-8, so one mark is six bytes long, not two.
TEST(PrintPrefixTest, KeepsOwnMarkAndDrawsAncestors) {
  struct Case {
    std::string prefix, printed;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"├─", "├─"},
                                         {"└─", "└─"},
                                         {"├─├─", "│ ├─"},
                                         {"├─└─", "│ └─"},
                                         {"└─├─", "  ├─"},
                                         {"└─└─", "  └─"},
                                         {"├─└─├─", "│   ├─"}}) {
    EXPECT_EQ(PrintPrefix(c.prefix), c.printed) << c.prefix;
  }
}

// The name is kept whatever the paths ask for, while the labels beside it are dropped. A path that
// meets a list is applied to each element, so spec.containers.image gives one image for each
// container.
TEST(FilterFieldsTest, PathsThroughMapsAndLists) {
  json pod = {{"metadata", {{"name", "p"}, {"labels", {{"a", "1"}}}}},
              {"spec",
               {{"containers",
                 {{{"name", "c1"}, {"image", "i1"}, {"ports", {{{"containerPort", 80}}}}},
                  {{"name", "c2"}, {"image", "i2"}}}}}},
              {"status", {{"podIP", "10.0.0.1"}, {"hostIP", "192.168.0.1"}}}};
  struct Case {
    std::vector<std::string> paths;
    json want;
  };
  // In the third case the second container has no ports and becomes null, which keeps the list
  // positions. In the fourth, one path that matches nothing reduces the result to the name, even
  // though status.podIP exists.
  std::vector<Case> cases = {
      {{"status.podIP", "status.hostIP"},
       json::parse(R"({"metadata": {"name": "p"},
                       "status": {"podIP": "10.0.0.1", "hostIP": "192.168.0.1"}})")},
      {{"spec.containers.image"},
       json::parse(R"({"metadata": {"name": "p"},
                       "spec": {"containers": [{"image": "i1"}, {"image": "i2"}]}})")},
      {{"spec.containers.ports.containerPort"},
       json::parse(R"({"metadata": {"name": "p"},
                       "spec": {"containers": [{"ports": [{"containerPort": 80}]}, null]}})")},
      {{"status.podIP", "does.not.exist"}, json::parse(R"({"metadata": {"name": "p"}})")},
  };
  for (const auto& c : cases) {
    // The message names a failing case by its last path, which is different in each of the four.
    EXPECT_EQ(FilterFieldsFromObject(pod, c.paths), c.want) << c.paths.back();
  }
}

// Selection uses the tree and the content comes from live_. Of the four nodes, kind Pod picks a
// and b; the Deployment is of another kind, and the Pod o is not printed because it is an orphan.
TEST_F(AppOpsTest, GetResourceFiltersAndPrintsEachForm) {
  auto tree = codec::FromJSON<v1alpha1::ApplicationTree>(R"({
    "nodes": [
      {"version": "v1", "kind": "Pod", "namespace": "web", "name": "a", "uid": "1"},
      {"version": "v1", "kind": "Pod", "namespace": "web", "name": "b", "uid": "2"},
      {"group": "apps", "version": "v1", "kind": "Deployment", "namespace": "web", "name": "d", "uid": "3"}
    ],
    "orphanedNodes": [{"version": "v1", "kind": "Pod", "namespace": "web", "name": "o", "uid": "4"}]})");
  ASSERT_TRUE(tree);
  tree_ = *tree;
  for (std::string name : {"a", "b"}) {
    // The last part of the address is the resource name, so 10.0.0.a in the output shows which
    // object a row came from. managedFields is there for the checks on hiding it.
    live_[name] = {{"metadata", {{"name", name}, {"managedFields", {{{"manager", "x"}}}}}},
                   {"status", {{"podIP", "10.0.0." + name}}}};
  }
  auto all = Run({"app", "get-resource", "guestbook", "--kind", "Pod", "--filter-fields",
                  "status.podIP"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "FIELD         RESOURCE NAME  VALUE\n"
            "status.podIP  a              10.0.0.a\n"
            "status.podIP  b              10.0.0.b\n");
  // The summary goes to standard error, which is why the exact comparison of standard output above
  // does not include it.
  EXPECT_THAT(all.err, HasSubstr("Resources 'a, b' fetched"));

  // A format the command does not know falls back to the table. With a name given, the column for
  // resource names disappears, and without a filter each remaining field gets a row.
  auto one = Run({"app", "get-resource", "guestbook", "--kind", "Pod", "--resource-name", "a",
                  "-o", "xml"});
  EXPECT_EQ(one.out, "FIELD          VALUE\nmetadata.name  a\nstatus.podIP   10.0.0.a\n");

  // Several objects are separated by a line of three dashes, so the output as a whole is not one
  // JSON document. The single object fetched below has no separator.
  auto json_out = Run({"app", "get-resource", "guestbook", "--kind", "Pod", "-o", "json"});
  EXPECT_THAT(json_out.out, HasSubstr("}\n---\n{"));
  EXPECT_THAT(json_out.out, Not(HasSubstr("managedFields")));
  auto managed = Run({"app", "get-resource", "guestbook", "--kind", "Pod", "--resource-name", "a",
                      "-o", "json", "--show-managed-fields"});
  EXPECT_THAT(managed.out, HasSubstr("managedFields"));
  EXPECT_THAT(managed.out, Not(HasSubstr("---")));
  // No kind is given here, and the command ends with status 1.
  EXPECT_EQ(Run({"app", "get-resource", "guestbook"}).status, 1);
}

// Patching and deleting share the rule that more than one match needs --all. The server returns
// both Deployments each time, so the command itself has to narrow them down.
TEST_F(AppOpsTest, PatchAndDeleteResourceSelectManagedResources) {
  json d1 = Obj("apps/v1", "Deployment", "one"), d2 = Obj("apps/v1", "Deployment", "two");
  managed_.items = {Managed(d1, d1, d1), Managed(d2, d2, d2)};

  auto many = Run({"app", "patch-resource", "guestbook", "--kind", "Deployment", "--patch", "{}"});
  EXPECT_EQ(many.status, 20);
  EXPECT_THAT(many.err, HasSubstr("multiple resources match inputs, use the --all flag"));
  auto none = Run({"app", "patch-resource", "guestbook", "--kind", "Job", "--patch", "{}"});
  EXPECT_THAT(none.err, HasSubstr("no matching resource found"));
  auto patched = Run({"app", "patch-resource", "vorn/guestbook", "--kind", "Deployment",
                      "--resource-name", "two", "--patch", R"({"a":1})", "--project", "p"});
  ASSERT_EQ(patched.status, 0) << patched.err;
  // A count of one also shows that the two refused commands before it sent no patch.
  ASSERT_EQ(resource_patches_.size(), 1u);
  // The whole request is compared, so a field that is wrongly filled or left empty fails too.
  // Managed stores no version, so v1 has to come from the object's own apiVersion, apps/v1. The
  // merge patch type is the default, as no flag sets it.
  EXPECT_EQ(resource_patches_[0],
            (appsvc::ApplicationResourcePatchRequest{.name = "guestbook",
                                                     .namespace_ = "web",
                                                     .resource_name = "two",
                                                     .version = "v1",
                                                     .group = "apps",
                                                     .kind = "Deployment",
                                                     .patch = R"({"a":1})",
                                                     .patch_type = "application/merge-patch+json",
                                                     .app_namespace = "vorn",
                                                     .project = "p"}));

  // The input answers one prompt for each resource in list order: n for one, y for two. The
  // refusal skips that resource and the command goes on to the next.
  auto deleted = Run({"app", "delete-resource", "guestbook", "--kind", "Deployment", "--all",
                      "--force", "--prompts-enabled"},
                     "n\ny\n");
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_THAT(deleted.out, HasSubstr("The command to delete apps/Deployment web/one was cancelled."));
  ASSERT_EQ(resource_deletes_.size(), 1u);
  EXPECT_EQ(resource_deletes_[0].resource_name, "two");
  EXPECT_EQ(resource_deletes_[0].force, std::optional<bool>(true));
  // The request states false explicitly instead of leaving the field unset.
  EXPECT_EQ(resource_deletes_[0].orphan, std::optional<bool>(false));
}

// The order of items matters for the exact table below, and gone has a target but no live object.
// The Application row comes from the application itself, which is not among the managed items.
TEST_F(AppOpsTest, ActionsListAndRunWithFallback) {
  json d1 = Obj("apps/v1", "Deployment", "one"), d2 = Obj("apps/v1", "Deployment", "two");
  json svc = Obj("v1", "Service", "svc"), gone = Obj("v1", "ConfigMap", "gone");
  managed_.items = {Managed(d1, d1, d1), Managed(std::nullopt, gone, gone), Managed(d2, d2, d2),
                    Managed(svc, svc, svc)};
  auto table = Run({"app", "actions", "list", "vorn/guestbook"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The Service adds no row because the server offers it no actions.
  EXPECT_EQ(table.out,
            "GROUP        KIND         NAME       ACTION   DISABLED\n"
            "apps         Deployment   one        restart  false\n"
            "apps         Deployment   one        pause    true\n"
            "apps         Deployment   two        restart  false\n"
            "apps         Deployment   two        pause    true\n"
            "dovivudu.re  Application  guestbook  refresh  false\n");
  // With no actions to show, the JSON form prints null and not an empty list.
  EXPECT_EQ(Run({"app", "actions", "list", "guestbook", "--kind", "Service", "-o", "json"}).out,
            "null\n");
  // An unknown format prints nothing here, unlike get-resource, which falls back to its table.
  EXPECT_EQ(Run({"app", "actions", "list", "guestbook", "-o", "xml"}).out, "");
  EXPECT_THAT(Run({"app", "actions", "list", "guestbook", "--kind", "Application", "-o", "json"}).out,
              HasSubstr("\"Group\": \"dovivudu.re\",\n    \"Kind\": \"Application\""));

  auto ambiguous = Run({"app", "actions", "run", "guestbook", "restart", "--kind", "Deployment"});
  EXPECT_EQ(ambiguous.status, 20);
  EXPECT_THAT(ambiguous.err, HasSubstr("multiple resources match inputs"));
  // Adds a Deployment from a second group, so the kind alone no longer tells which group is meant.
  // --all allows several resources but not several groups, and the command stops before any action
  // is run.
  managed_.items.push_back(Managed(Obj("other/v1", "Deployment", "x"), std::nullopt,
                                   Obj("other/v1", "Deployment", "x")));
  auto groups = Run({"app", "actions", "run", "guestbook", "restart", "--kind", "Deployment", "--all"});
  EXPECT_EQ(groups.status, 1);
  EXPECT_THAT(groups.err, HasSubstr("Ambiguous resource group. Use flag --group"));
  EXPECT_TRUE(runs_v2_.empty());

  // Naming the group leaves out the Deployment just added, so two runs are expected instead of
  // three.
  auto v2 = Run({"app", "actions", "run", "guestbook", "restart", "--kind", "Deployment",
                 "--group", "apps", "--all"});
  ASSERT_EQ(v2.status, 0) << v2.err;
  ASSERT_EQ(runs_v2_.size(), 2u);
  EXPECT_EQ(runs_v2_[1].resource_name, "two");
  EXPECT_EQ(runs_v2_[1].action, "restart");
  // From here the server refuses the newer call. The command tries it again for each resource,
  // which is why the notice is expected twice, once for one and once for two.
  v2_ = false;
  auto v1 = Run({"app", "actions", "run", "vorn/guestbook", "restart", "--kind", "Deployment",
                 "--group", "apps", "--all"});
  ASSERT_EQ(v1.status, 0) << v1.err;
  EXPECT_EQ(v1.out,
            "RunResourceActionV2 is not supported by the server, falling back to "
            "RunResourceAction.\n"
            "RunResourceActionV2 is not supported by the server, falling back to "
            "RunResourceAction.\n");
  ASSERT_EQ(runs_v1_.size(), 2u);
  // The fallback request has to carry the same identity as the newer one, including the version
  // taken from apiVersion and the application namespace from the vorn prefix.
  EXPECT_EQ(runs_v1_[0],
            (appsvc::ResourceActionRunRequest{.name = "guestbook",
                                              .namespace_ = "web",
                                              .resource_name = "one",
                                              .version = "v1",
                                              .group = "apps",
                                              .kind = "Deployment",
                                              .action = "restart",
                                              .app_namespace = "vorn"}));
}

// The checks build on each other: wrong flags must fail before any request, stored states must be
// printed without one, and a revision must cause one.
TEST_F(AppOpsTest, ManifestsChecksThenPrintsDocuments) {
  json d1 = Obj("apps/v1", "Deployment", "one"), extra = Obj("v1", "ConfigMap", "extra");
  managed_.items = {Managed(d1, d1, d1), Managed(extra, std::nullopt, extra)};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 20 covers conflicting flags, unequal counts and the refused local path, while a bad
  // position, an unknown name and an unknown source type give 1. The position 0 comes with one
  // revision so that the counts agree and the range check is reached.
  for (const Case& c : std::vector<Case>{
           {{"--source-names", "a", "--source-positions", "1", "--revisions", "1"}, 20,
            "Only one of source-positions and source-names can be specified."},
           {{"--source-positions", "1", "--revisions", "1", "--revisions", "2"}, 20,
            "--revisions and --source-positions, length of values"},
           {{"--source-names", "a"}, 20, "--revisions and --source-names, length of values"},
           {{"--source-positions", "0", "--revisions", "x"}, 1,
            "source-position cannot be less than or equal to 0, Counting starts at 1"},
           {{"--source-names", "a", "--revisions", "1.0"}, 1, "Unknown source name 'a'"},
           {{"--source", "other"}, 1, "Unknown source type 'other'"},
           {{"--local", "/tmp/nowhere"}, 20, "local manifest generation is not included"}}) {
    std::vector<std::string> args = {"app", "manifests", "guestbook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  // The server records each manifest query it gets, so an empty list shows that the cases above
  // were refused on the client's side.
  EXPECT_TRUE(manifest_queries_.empty());

  auto target = Run({"app", "manifests", "guestbook"});
  ASSERT_EQ(target.status, 0) << target.err;
  // Each document starts with three dashes and ends with a blank line. The live-only ConfigMap
  // prints as null because that is its stored target text.
  EXPECT_EQ(target.out,
            "---\napiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: one\n  namespace: "
            "web\n\n---\nnull\n\n");
  auto live = Run({"app", "manifests", "guestbook", "--source", "live"});
  EXPECT_THAT(live.out, HasSubstr("name: extra"));

  // --revisions needs positions or names to apply to. Alone it is ignored, and the result equals
  // the plain call.
  auto revisions_only = Run({"app", "manifests", "guestbook", "--revisions", "1.0"});
  EXPECT_EQ(revisions_only.out, target.out);
  EXPECT_TRUE(manifest_queries_.empty());
  // When both flags are given, the query holds v9 as its revision and an empty revisions list. The
  // namespace vorn is split from the application name.
  auto at = Run({"app", "manifests", "vorn/guestbook", "--revisions", "1.0", "--revision", "v9"});
  EXPECT_THAT(at.out, HasSubstr("name: at-revision"));
  ASSERT_EQ(manifest_queries_.size(), 1u);
  EXPECT_EQ(manifest_queries_[0].revision, "v9");
  EXPECT_TRUE(manifest_queries_[0].revisions.empty());
  EXPECT_EQ(manifest_queries_[0].app_namespace, "vorn");
  // One position and one revision now match in number, so both reach the server. Just the recorded
  // query is checked, not the printed text.
  Run({"app", "manifests", "guestbook", "--revisions", "1.0", "--source-positions", "2"});
  ASSERT_EQ(manifest_queries_.size(), 2u);
  EXPECT_EQ(manifest_queries_[1].source_positions, std::vector<int64_t>{2});
  EXPECT_EQ(manifest_queries_[1].revisions, std::vector<std::string>{"1.0"});
}

// The list keeps the managed objects first, in their order, and adds targets without a managed
// partner behind them. The checks use fixed indexes and depend on that.
TEST(PrepareObjectsForDiffTest, FirstTargetKindDecides) {
  json d1 = Obj("apps/v1", "Deployment", "one"), cm = Obj("v1", "ConfigMap", "only-live");
  appsvc::ManagedResourcesResponse managed;
  managed.items = {Managed(d1, d1, d1), Managed(cm, std::nullopt, cm)};
  v1alpha1::Application app;
  app.metadata.name = "guestbook";
  app.spec.destination.namespace_ = "web";

  auto plain = PrepareObjectsForDiff(app, managed, {}, {});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0].target, d1);
  EXPECT_EQ((*plain)[1].live, cm);
  // The stored text null has to turn into an absent target, not into a JSON null value that would
  // count as present.
  EXPECT_FALSE((*plain)[1].target);

  // The local path decides before the manifests are looked at, and here it makes the call fail
  // even though usable manifests are supplied.
  DiffTargetOpts local{.local_path = "/src", .revision = "v1"};
  local.manifests.emplace().manifests = {Obj("v1", "Secret", "x").dump()};
  EXPECT_FALSE(PrepareObjectsForDiff(app, managed, {}, local));

  DiffTargetOpts at{.revision = "v1"};
  // The supplied manifests take the place of the stored targets, so the first object has no target
  // here although its stored state still holds one. new matches nothing managed: two managed
  // entries plus one make three.
  at.manifests.emplace().manifests = {Obj("v1", "ConfigMap", "new").dump()};
  auto paired = PrepareObjectsForDiff(app, managed, {}, at);
  ASSERT_TRUE(paired) << paired.error().message();
  ASSERT_EQ(paired->size(), 3u);
  EXPECT_FALSE((*paired)[0].target);  // managed, not among the manifests
  EXPECT_EQ((*paired)[2].key.name, "new");
  EXPECT_FALSE((*paired)[2].live);

  // Stored targets are parsed when no other target is chosen, so broken text has to surface as an
  // error. The step is last because it alters managed.
  managed.items[0].target_state = "{broken";
  EXPECT_FALSE(PrepareObjectsForDiff(app, managed, {}, {}));
}

TEST_F(AppOpsTest, EditingCommandsSendTheChangedApplication) {
  // Removing source and setting sources turns the application into one with two sources, the form
  // that adding and removing require. Just the first has a name, for selection by name later.
  ServeApp({{"spec",
             {{"source", nullptr},
              {"sources",
               {{{"repoURL", "https://a"}, {"path", "a"}, {"name", "first"}},
                {{"repoURL", "https://b"}, {"path", "b"}, {"helm", {{"releaseName", "r"}}}}}}}}});
  auto added = Run({"app", "add-source", "guestbook", "--repo", "https://c", "--path", "c",
                    "--helm-set", "x=y", "-p", "image=x", "-p", "image=z"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Application 'guestbook' updated successfully\n");
  ASSERT_EQ(spec_updates_.size(), 1u);
  // This points into the first recorded request, and a later update request may move the vector's
  // contents, so it is used up before the next command runs.
  const auto& sources = spec_updates_[0].spec->sources;
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[2].repo_url, "https://c");
  ASSERT_TRUE(sources[2].helm);
  EXPECT_EQ(sources[2].helm->parameters.size(), 2u);  // x from --helm-set, image once
  EXPECT_FALSE(sources[0].helm);
  EXPECT_EQ(spec_updates_[0].validate, std::optional<bool>(true));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The server did not apply the addition, so the application still has two sources and position 3
  // is out of range. Positions start at 1, and giving no selector counts as a position that is not
  // greater than 0.
  for (const Case& c : std::vector<Case>{
           {{}, 20, "Value of source-position must be greater than 0"},
           {{"--source-name", "first", "--source-position", "1"}, 20,
            "Only one of source-position and source-name can be specified."},
           {{"--source-name", "zzz"}, 1, "Unknown source name 'zzz'"},
           {{"--source-position", "3"}, 20, "Application does not have source at 3"}}) {
    std::vector<std::string> args = {"app", "remove-source", "guestbook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  auto declined = Run({"app", "remove-source", "guestbook", "--source-name", "first",
                       "--prompts-enabled"},
                      "n\n");
  // The answer is read from standard input and not echoed, so the notice follows the prompt on the
  // same line.
  EXPECT_EQ(declined.out,
            "Are you sure you want to delete the source? [y/n]The command to delete the source was "
            "cancelled\n");
  // A position of -1 counts as not given, so it may stand beside a name, while position 1 with a
  // name was refused above.
  auto removed = Run({"app", "remove-source", "guestbook", "--source-name", "first",
                      "--source-position", "-1"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // One request from the addition and one from this removal: the refused and the declined commands
  // sent none.
  ASSERT_EQ(spec_updates_.size(), 2u);
  EXPECT_EQ(spec_updates_[1].spec->sources.size(), 1u);
  EXPECT_EQ(spec_updates_[1].spec->sources[0].repo_url, "https://b");
  // Removing leaves the validation field unset, whereas adding sends true.
  EXPECT_FALSE(spec_updates_[1].validate);

  // The patch starts from the file again, so the two sources set at the top are gone and both
  // commands have to refuse.
  ServeApp({{"spec", {{"sources", nullptr}}}});
  auto single = Run({"app", "add-source", "guestbook", "--repo", "https://c"});
  EXPECT_EQ(single.status, 20);
  EXPECT_THAT(single.err, HasSubstr("Cannot add source: application guestbook does not have "
                                    "spec.sources defined"));
  EXPECT_THAT(Run({"app", "remove-source", "guestbook", "--source-position", "1"}).err,
              HasSubstr("Application does not have multiple sources configured"));
  EXPECT_EQ(spec_updates_.size(), 2u);

  auto confirmed = Run({"app", "confirm-deletion", "vorn/guestbook"});
  ASSERT_EQ(confirmed.status, 0) << confirmed.err;
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(updates_[0].validate, std::optional<bool>(false));
  const auto& annotations = updates_[0].application->metadata.annotations;
  ASSERT_EQ(annotations.size(), 1u);
  // The value is a UTC time in whole seconds, such as 2024-05-01T10:00:00Z: after the T come eight
  // digits and colons, then Z.
  EXPECT_THAT(annotations.at("zuzure.redodire.re/deletion-approved"),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));

  // An empty list is a valid JSON patch with no operations. The recorded type json is the default,
  // since no flag names one, and the printed application is the server's reply.
  auto patched = Run({"app", "patch", "vorn/guestbook", "--patch", "[]"});
  ASSERT_EQ(patched.status, 0) << patched.err;
  EXPECT_THAT(patched.out, HasSubstr("name: guestbook"));
  ASSERT_EQ(patches_.size(), 1u);
  EXPECT_EQ(patches_[0].patch_type, "json");
  EXPECT_EQ(patches_[0].app_namespace, "vorn");

  auto terminated = Run({"app", "terminate-op", "vorn/guestbook"});
  EXPECT_EQ(terminated.out, "Application 'guestbook' operation terminating\n");
  ASSERT_EQ(terminates_.size(), 1u);
  EXPECT_EQ(terminates_[0].app_namespace, "vorn");
}

// Calls the program directly instead of through Run, because Run passes a fixed environment and
// this command needs EDITOR.
TEST_F(AppOpsTest, EditSendsTheEditedSpecWithoutValidation) {
  // The editor rewrites the path in the file it is given.
  auto run = program_->Run({"app", "edit", "guestbook", "--server", harness_.address(),
                            "--plaintext"},
                           {{"EDITOR", "sed -i s/guestbook$/edited/"}});
  // The pattern is tied to the end of a line, so a guestbook in the middle of a line stays as it
  // was. The value of EDITOR contains arguments, so the command has to accept more than a bare
  // program name.
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(spec_updates_.size(), 1u);
  EXPECT_EQ(spec_updates_[0].spec->source->path, "edited");
  // Compared with an explicit false, so leaving the field unset would fail as well.
  EXPECT_EQ(spec_updates_[0].validate, std::optional<bool>(false));
}

}  // namespace
}  // namespace vuvedu::commands
