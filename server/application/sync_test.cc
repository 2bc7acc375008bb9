/*
 * Tests the sync, rollback and terminate calls of the application service against a fake
 * Kubernetes API and a repository server that records what it is asked. The tests store
 * applications, call the service as admin, alice or carol, and then look at the operation written
 * on the stored application, the audit event messages and the revisions sent for resolution. A
 * recorded operation stays on the application until a test erases it, and meanwhile it blocks the
 * next sync, so the order of calls within a test matters. The policy has no line for carol, which
 * makes her the caller without rights.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kube/status.h"
#include "server/application/test_fixture.h"
#include "test/fakekube/server.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Forty hex digits, the length of a full Git commit SHA, in lower and upper case, so that both
// spellings have to be recognised as a commit.
const std::string kSHA = "0123456789abcdef0123456789ABCDEF01234567";

// Adds to the service fixture a policy with three levels of rights and helpers that read back what
// a call left behind. Operation and EventMessages go to the API again each time, so they show what
// was stored and not what the call returned.
class SyncTest : public ServiceFixture {
 protected:
  void SetUp() override {
    // The policy below is set on the fixture's enforcer, so the base set-up has to run first.
    ServiceFixture::SetUp();
    // alice may sync the applications of "default" but not override them.
    ASSERT_TRUE(
        enf_->SetUserPolicy("p, admin, applications, *, *, allow\n"
                            "p, alice, applications, get, default/*, allow\n"
                            "p, alice, applications, sync, default/*, allow\n"));
  }

  // Gives a null value when no operation is recorded, which is what the refusal test relies on to
  // show that nothing was written.
  json Operation(const std::string& name) { return Stored(name).value("operation", json()); }

  // A failed list gives an empty vector, so the Contains checks of the callers fail with a
  // readable message instead of the helper dereferencing an error.
  std::vector<std::string> EventMessages() {
    std::vector<std::string> out;
    auto list = client_->Resource(kube::kEvents).Namespace(cp_.ns()).List(ctx_);
    if (!list) return out;
    for (const auto& e : (*list)["items"]) out.push_back(e.value("message", ""));
    return out;
  }

  // The assertion is fatal only for this helper: on a failure it returns from here, and the
  // calling test goes on.
  void SetConfig(const std::string& key, const std::string& value) {
    ASSERT_TRUE(
        settings_->UpdateConfigMap([&](::vuvedu::settings::ConfigMap& cm) -> errors::Status {
          cm.data[key] = value;
          return {};
        }));
  }

  // Marks the application as the controller does while it runs the operation.
  void SetRunning(const std::string& name) {
    // The application must already carry an operation, because the state takes a copy of it;
    // indexing a missing key would put a null there instead. The whole object is read, changed and
    // written back, so its other fields survive.
    json app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), name);
    app["status"]["operationState"] = {{"phase", "Running"}, {"operation", app["operation"]}};
    cp_.api().Update(app);
  }
};

// What a sync records: the resolved revision and the source, the request's strategy,
// resources and infos, the options and retry of the request or else of the policy, and the
// caller; the audit message shows the display revision.
TEST_F(SyncTest, RecordsTheOperation) {
  // The policy supplies one option and a retry limit of 3. The first request leaves both out, so
  // these are the values expected in its operation.
  StoreApp("web", json::parse(R"({"syncPolicy":{"syncOptions":["CreateNamespace=true"],
                                                "retry":{"limit":3}}})"));
  // Naming a resource is what makes this a partial sync, and the audit message below says so.
  auto synced = service().Sync(
      As("alice"), {.name = "web",
                    .revision = "v2",
                    .prune = true,
                    .strategy = v1alpha1::SyncStrategy{.hook = v1alpha1::SyncStrategyHook{}},
                    .resources = {{.kind = "ConfigMap", .name = "cm"}},
                    .infos = {{.name = "reason", .value = "test"}}});
  ASSERT_TRUE(synced) << synced.error().message();
  const json op = Operation("web");
  EXPECT_EQ(op["sync"]["revision"], manifestpeers::ResolvedRevision("v2"));
  EXPECT_EQ(op["sync"]["source"]["path"], "web");
  // An application with one source records `revision` and `source`; the plural fields belong to
  // applications with several sources, as MultiSourceRevisions shows.
  EXPECT_FALSE(op["sync"].contains("revisions"));
  EXPECT_EQ(op["sync"]["prune"], true);
  EXPECT_TRUE(op["sync"]["syncStrategy"].contains("hook"));
  EXPECT_EQ(op["sync"]["resources"][0]["name"], "cm");
  EXPECT_EQ(op["sync"]["syncOptions"], json::array({"CreateNamespace=true"}));
  EXPECT_EQ(op["retry"]["limit"], 3);
  EXPECT_EQ(op["initiatedBy"]["username"], "alice");
  EXPECT_EQ(op["info"][0]["value"], "test");
  // The message gives the revision as the caller wrote it, with the resolved one in brackets,
  // while the operation holds only the resolved one.
  EXPECT_THAT(EventMessages(), ::testing::Contains("alice initiated partial sync to v2 (" +
                                                   manifestpeers::ResolvedRevision("v2") + ")"));
  // One source means one question to the repository server. Its index is -1, which tells it apart
  // from the first of several sources, whose index is 0.
  const auto resolved = repo_server_->Received().resolved;
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].source_index, -1);
  EXPECT_EQ(resolved[0].ambiguous_revision, "v2");

  // A running operation blocks the next; an empty options message records no options.
  auto again = service().Sync(As("alice"), {.name = "web"});
  // The operation recorded above is still on the application, though no controller has started it;
  // its presence alone is enough to refuse the next sync.
  ASSERT_FALSE(again);
  EXPECT_EQ(errors::CodeOf(again.error()), errors::Code::kFailedPrecondition);
  EXPECT_EQ(again.error().message(),
            "error setting app operation: another operation is already in progress");
  // Erasing the operation by hand clears the way for the next sync.
  json app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "web");
  app.erase("operation");
  cp_.api().Update(app);
  // The options message is present but empty, so it replaces the policy's options instead of
  // falling back to them. The request's retry limit of 1 likewise wins over the policy's 3.
  auto empty_options =
      service().Sync(As("alice"), {.name = "web",
                                   .retry_strategy = v1alpha1::RetryStrategy{.limit = 1},
                                   .sync_options = appsvc::SyncOptions{}});
  ASSERT_TRUE(empty_options) << empty_options.error().message();
  EXPECT_FALSE(Operation("web")["sync"].contains("syncOptions"));
  EXPECT_EQ(Operation("web")["retry"]["limit"], 1);
}

// A full SHA of a source that is not a Helm chart is its own resolution; of a chart it goes to
// the repository server like any other text.
TEST_F(SyncTest, CommitSHAsOfGitSourcesAreNotResolved) {
  // The chart application is given the same SHA as the Git one below, so the kind of source is the
  // one thing that decides whether the text is resolved.
  StoreApp("chart", json::parse(R"({"source":{"repoURL":"https://charts.example.com",
                                              "chart":"web","targetRevision":"1.0.0"}})"));
  ASSERT_TRUE(service().Sync(As("admin"), {.name = "guestbook", .revision = kSHA}));
  EXPECT_EQ(Operation("guestbook")["sync"]["revision"], kSHA);
  EXPECT_TRUE(repo_server_->Received().resolved.empty());
  // Here the asked and the resolved revision are the same text, so the message has no part in
  // brackets.
  EXPECT_THAT(EventMessages(), ::testing::Contains("admin initiated sync to " + kSHA));
  ASSERT_TRUE(service().Sync(As("admin"), {.name = "chart", .revision = kSHA}));
  // The count is 1 and not 2 because the sync of guestbook before it sent nothing.
  ASSERT_EQ(repo_server_->Received().resolved.size(), 1u);
  EXPECT_EQ(Operation("chart")["sync"]["revision"], manifestpeers::ResolvedRevision(kSHA));
}

// Several sources: the positions asked change only their sources, yet every source is
// resolved, in order, with its index.
TEST_F(SyncTest, MultiSourceRevisions) {
  // The third source names no target revision, so an empty text is what gets resolved for it.
  StoreApp("multi", json::parse(R"({"source":null,"sources":[
      {"repoURL":"https://example.com/a.git","path":"a","targetRevision":"t1"},
      {"repoURL":"https://example.com/b.git","path":"b","targetRevision":"t2"},
      {"repoURL":"https://example.com/c.git","path":"c"}]})"));
  // Positions count from 1: position 2 pairs with "v2" and replaces "t2", the source at index 1.
  // The other two keep their own target revisions.
  auto synced =
      service().Sync(As("alice"), {.name = "multi", .source_positions = {2}, .revisions = {"v2"}});
  ASSERT_TRUE(synced) << synced.error().message();
  std::vector<std::string> asked;
  std::vector<int64_t> indexes;
  // The recorded indexes count from 0, unlike the positions in the request, so the three sources
  // appear as 0, 1 and 2.
  for (const auto& r : repo_server_->Received().resolved) {
    asked.push_back(r.ambiguous_revision);
    indexes.push_back(r.source_index);
  }
  EXPECT_THAT(asked, ElementsAre("t1", "v2", ""));
  EXPECT_THAT(indexes, ElementsAre(0, 1, 2));
  const json op = Operation("multi");
  EXPECT_EQ(op["sync"]["revisions"], json::array({manifestpeers::ResolvedRevision("t1"),
                                                  manifestpeers::ResolvedRevision("v2"),
                                                  manifestpeers::ResolvedRevision("")}));
  EXPECT_FALSE(op["sync"].contains("source"));
  EXPECT_EQ(op["sync"]["sources"].size(), 3u);
  // With several sources the message starts from the first one, t1, even though the request
  // changed the second.
  EXPECT_THAT(EventMessages(), ::testing::Contains(HasSubstr("alice initiated sync to t1 (")));

  // The valid positions for three sources are 1 to 3, so 0 and 4 are the nearest values outside on
  // either side.
  for (int64_t position : {0, 4}) {
    auto out_of_range = service().Sync(
        As("admin"), {.name = "multi", .source_positions = {position}, .revisions = {"x"}});
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().message(), "source position is out of range");
  }
}

// The checks that refuse a sync before anything is written.
TEST_F(SyncTest, Refusals) {
  // An empty `automated` object is enough to turn automatic sync on.
  StoreApp("auto", json::parse(R"({"syncPolicy":{"automated":{}}})"));
  StoreApp("auto-multi", json::parse(R"({"source":null,"syncPolicy":{"automated":{}},"sources":[
      {"repoURL":"https://example.com/a.git","path":"a","targetRevision":"t1"}]})"));
  // Automated like "auto", but with an empty target revision; it is used after the table, where
  // "HEAD" has to count as the same revision.
  StoreApp("headless", json::parse(R"({"syncPolicy":{"automated":{}},
                                       "source":{"targetRevision":""}})"));
  StoreApp("replace", json::parse(R"({"syncPolicy":{"syncOptions":["Replace=true"]}})"));
  // A project that lists signature keys rules out local manifests for its applications.
  auto signed_spec = OpenProjectSpec();
  signed_spec["signatureKeys"] = json::array({{{"keyID", "4AEE18F83AFDEB23"}}});
  cp_.AddProject("signed", signed_spec);
  StoreApp("verified", json::object(), "signed");
  // A deny window that opens every minute and lasts an hour is open whenever the test happens to
  // run, so the result does not depend on the clock.
  auto windowed = OpenProjectSpec();
  windowed["syncWindows"] = json::array(
      {{{"kind", "deny"}, {"schedule", "* * * * *"}, {"duration", "1h"}, {"applications", {"*"}}}});
  cp_.AddProject("windowed", windowed);
  StoreApp("frozen", json::object(), "windowed");
  // This is an allow window, yet its unreadable schedule must block the sync and not be skipped.
  auto bad_window = OpenProjectSpec();
  bad_window["syncWindows"] = json::array({{{"kind", "allow"},
                                            {"schedule", "not a schedule"},
                                            {"duration", "1h"},
                                            {"applications", {"*"}}}});
  cp_.AddProject("broken", bad_window);
  StoreApp("odd", json::object(), "broken");
  // In Kubernetes a finalizer keeps a deleted object in place with its deletion timestamp set, so
  // the application can still be found and refused as deleting.
  json deleting = cp_.AddApplication("deleting");
  deleting["metadata"]["finalizers"] = json::array({"example.com/hold"});
  cp_.api().Update(deleting);
  ASSERT_TRUE(
      client_->Resource(kApplicationsResource).Namespace(cp_.ns()).Delete(ctx_, "deleting"));

  // One refused request. The message is compared as a prefix because some messages go on with
  // details that the table leaves out.
  struct Case {
    std::string user;
    appsvc::ApplicationSyncRequest req;
    errors::Code code;
    std::string message;  // a prefix
  };
  // Several cases share an application, which works because a refusal records no operation that
  // could block the case after it. Replace is tried from both sides, once from the stored policy
  // and once from the request. Local manifests are refused for three separate reasons: a missing
  // override right, automatic sync, and required signature keys.
  const std::vector<Case> cases = {
      {"admin",
       {.name = "frozen"},
       errors::Code::kPermissionDenied,
       "cannot sync: blocked by sync window"},
      {"admin",
       {.name = "odd"},
       errors::Code::kPermissionDenied,
       "cannot sync: invalid sync window: "},
      {"carol", {.name = "guestbook"}, errors::Code::kPermissionDenied, "permission denied"},
      {"alice",
       {.name = "guestbook", .manifests = {"{}"}},
       errors::Code::kPermissionDenied,
       "permission denied: applications, override, default/guestbook"},
      {"admin",
       {.name = "auto", .manifests = {"{}"}},
       errors::Code::kFailedPrecondition,
       "cannot use local sync when Automatic Sync Policy is enabled unless for dry run"},
      {"admin", {.name = "deleting"}, errors::Code::kFailedPrecondition, "application is deleting"},
      {"admin",
       {.name = "auto", .revision = "v2"},
       errors::Code::kFailedPrecondition,
       "Cannot sync to v2: auto-sync currently set to "},
      {"admin",
       {.name = "auto-multi", .source_positions = {1}, .revisions = {"v2"}},
       errors::Code::kFailedPrecondition,
       "Cannot sync source https://example.com/a.git to v2: auto-sync currently set to t1"},
      {"admin",
       {.name = "replace"},
       errors::Code::kFailedPrecondition,
       "sync with replace was disabled on the API Server level via the server configuration"},
      {"admin",
       {.name = "guestbook", .sync_options = appsvc::SyncOptions{.items = {"Replace=true"}}},
       errors::Code::kFailedPrecondition,
       "sync with replace was disabled"},
      {"admin",
       {.name = "verified", .manifests = {"{}"}},
       errors::Code::kFailedPrecondition,
       "Cannot use local sync when signature keys are required."},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since all of them share the same assertions.
    SCOPED_TRACE(c.req.name + " " + c.message);
    auto got = service().Sync(As(c.user), c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(errors::CodeOf(got.error()), c.code);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.message));
  }
  // Confirms that the refusals came before any write: none of these applications has an operation.
  for (const char* name : {"auto", "replace", "verified", "frozen", "guestbook"}) {
    EXPECT_TRUE(Operation(name).is_null()) << name;
  }

  // "HEAD" on an empty target revision changes nothing: no refusal, no override needed.
  SetConfig("application.sync.requireOverridePrivilegeForRevisionSync", "true");
  // With automatic sync on, a different revision would be refused as it was for "auto" above.
  // "HEAD" passes because it means the same as the empty target.
  ASSERT_TRUE(service().Sync(As("admin"), {.name = "headless", .revision = "HEAD"}));
  ASSERT_TRUE(service().Sync(As("alice"), {.name = "guestbook", .revision = "HEAD"}));
  // Now the revision does change, and alice has the sync right but not the override right that the
  // setting asks for.
  auto changed = service().Sync(As("alice"), {.name = "legacy", .revision = "v3"});
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().message(), HasSubstr("override"));
  // A local dry run of an automated application passes.
  EXPECT_TRUE(service().Sync(As("admin"), {.name = "auto", .dry_run = true, .manifests = {"{}"}}));
  // Local manifests have no revision to show, so the message says "locally" instead.
  EXPECT_THAT(EventMessages(), ::testing::Contains("admin initiated sync locally"));
  // A value that is not a boolean fails the sync rather than counting as off, even for admin and
  // for a request that names no revision.
  SetConfig("application.sync.requireOverridePrivilegeForRevisionSync", "sometimes");
  auto unreadable = service().Sync(As("admin"), {.name = "legacy"});
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(
      unreadable.error().message(),
      ::testing::StartsWith("error getting setting 'RequireOverridePrivilegeForRevisionSync' "
                            "from configmap: : "));
}

// A rollback takes the revision and source of a history entry and records them as an operation,
// after checking the caller's rights, that automatic sync is off, and that the entry exists and
// has a source.
TEST_F(SyncTest, Rollback) {
  json app = cp_.AddApplication("web");
  // Entry 1 has no source, and id 2 occurs twice with different revisions and paths, to show which
  // of the two is chosen.
  app["status"]["history"] = json::parse(R"([
      {"id":1,"revision":"aaa","deployedAt":"2024-01-01T00:00:00Z"},
      {"id":2,"revision":"bbb","deployedAt":"2024-01-02T00:00:00Z",
       "source":{"repoURL":"https://example.com/repo.git","path":"first"}},
      {"id":2,"revision":"ccc","deployedAt":"2024-01-03T00:00:00Z",
       "source":{"repoURL":"https://example.com/repo.git","path":"second"}}])");
  app["spec"]["syncPolicy"] = {{"syncOptions", {"PruneLast=true"}}};
  cp_.api().Update(app);

  auto rolled = service().Rollback(As("alice"), {.name = "web", .id = 2, .prune = true});
  ASSERT_TRUE(rolled) << rolled.error().message();
  const json op = Operation("web");
  // Of the two entries with id 2 the earlier one in the list wins, hence "bbb" and "first" and not
  // "ccc" and "second".
  EXPECT_EQ(op["sync"]["revision"], "bbb");
  EXPECT_EQ(op["sync"]["source"]["path"], "first");
  EXPECT_EQ(op["sync"]["syncStrategy"], json::parse(R"({"apply":{}})"));
  // The options come from the application's current policy, as the request carries none.
  EXPECT_EQ(op["sync"]["syncOptions"], json::array({"PruneLast=true"}));
  EXPECT_EQ(op["initiatedBy"]["username"], "alice");
  EXPECT_THAT(EventMessages(), ::testing::Contains("alice initiated rollback to 2"));

  // Without this the refusals below could come from the operation still in progress instead of
  // from the history entries.
  app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "web");
  app.erase("operation");
  cp_.api().Update(app);
  struct Case {
    int64_t id;
    errors::Code code;
    std::string message;
  };
  // Id 9 is not in the history at all; id 1 is, but has no recorded source to return to, so the
  // codes differ.
  for (const Case& c : std::vector<Case>{
           {9, errors::Code::kInvalidArgument,
            "application vorncd/web does not have deployment with id 9"},
           {1, errors::Code::kFailedPrecondition,
            "cannot rollback to revision deployed with Vorn CD v0.11 or lower. sync to revision "
            "instead."},
       }) {
    auto refused = service().Rollback(As("alice"), {.name = "web", .id = c.id});
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::CodeOf(refused.error()), c.code);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // The rest of the policy stays as it was, so the refusal that follows is due to automatic sync
  // alone.
  app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "web");
  app["spec"]["syncPolicy"]["automated"] = json::object();
  cp_.api().Update(app);
  auto automated = service().Rollback(As("alice"), {.name = "web", .id = 2});
  ASSERT_FALSE(automated);
  EXPECT_EQ(automated.error().message(), "rollback cannot be initiated when auto-sync is enabled");
  // Automatic sync is still on, so the message shows that the rights are checked first: carol does
  // not learn about the policy.
  auto denied = service().Rollback(As("carol"), {.name = "web", .id = 2});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "permission denied");
}

// Termination needs a running operation; write conflicts are retried ten times.
TEST_F(SyncTest, TerminateOperation) {
  auto none = service().TerminateOperation(As("alice"), {.name = "guestbook"});
  ASSERT_FALSE(none);
  EXPECT_EQ(errors::CodeOf(none.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(none.error().message(), "Unable to terminate operation. No operation is in progress");
  // The sync records an operation but no operation state, which gives the case between "nothing"
  // and "running".
  ASSERT_TRUE(service().Sync(As("alice"), {.name = "guestbook"}));
  auto not_started = service().TerminateOperation(As("alice"), {.name = "guestbook"});
  ASSERT_FALSE(not_started) << "an operation without state is not running";
  SetRunning("guestbook");

  // The number of updates still to be answered with a conflict. It is shared with the reactor, and
  // atomic because requests may be served on another thread.
  auto conflicts = std::make_shared<std::atomic<int>>(0);
  cp_.api().AddReactor(
      [conflicts](const fakekube::Request& r) -> std::optional<fakekube::Response> {
        // Returning nothing passes the request on to normal handling, so reads, events and other
        // applications are unaffected.
        if (r.method != "PUT" || !r.path.ends_with("/applications/guestbook")) return std::nullopt;
        // fetch_sub gives the value before the subtraction. With 2, the updates see 2, 1 and 0:
        // two conflicts, then the third goes through.
        if (conflicts->fetch_sub(1) <= 0) return std::nullopt;
        return fakekube::Response{.status = 409,
                                  .body = R"({"kind":"Status","apiVersion":"v1","status":"Failure",
                                          "reason":"Conflict","code":409,"message":"conflict"})"};
      });
  *conflicts = 10;
  // Ten conflicts use up all the attempts; an eleventh attempt would have succeeded, so this pins
  // the limit as well as the error.
  auto gave_up = service().TerminateOperation(As("alice"), {.name = "guestbook"});
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(errors::CodeOf(gave_up.error()), errors::Code::kInternal);
  EXPECT_EQ(gave_up.error().message(), "Failed to terminate app. Too many conflicts");
  // Giving up must leave the operation as it was, still running.
  EXPECT_EQ(Stored("guestbook")["status"]["operationState"]["phase"], "Running");

  *conflicts = 2;
  // Two conflicts stay below the limit, so the third attempt writes the new phase and the caller
  // sees no trace of the first two.
  auto terminated = service().TerminateOperation(As("alice"), {.name = "guestbook"});
  ASSERT_TRUE(terminated) << terminated.error().message();
  EXPECT_EQ(Stored("guestbook")["status"]["operationState"]["phase"], "Terminating");
  EXPECT_THAT(EventMessages(), ::testing::Contains("alice terminated running operation"));
  auto denied = service().TerminateOperation(As("carol"), {.name = "guestbook"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "permission denied");
}

}  // namespace
}  // namespace vuvedu::server::application
