/*
 * Calls the application service directly and checks its answers to List, Get and
 * ListResourceEvents, its permission filter and its audit events. The fixture supplies a control
 * plane to create objects in, an informer cache, a client for reading and patching what is stored,
 * and a repository server that records its requests. As() puts a user's claims into the context,
 * while the bare ctx_ stands for a caller without a session. List is compared with the informer
 * cache, so objects added during a test must reach it first. Refresh tests play the cluster's
 * controller on a second thread, and tests that change the service's options call NewService
 * before they use it.
 */
#include "server/application/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "server/application/test_fixture.h"
#include "test/env/eventually.h"
#include "test/env/log_capture.h"

namespace vuvedu::server::application {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ApplicationServiceTest = ServiceFixture;

// Includes the namespace because two applications are called billing, one in vorncd and one in
// team-a.
std::vector<std::string> Names(const v1alpha1::ApplicationList& list) {
  std::vector<std::string> out;
  for (const auto& app : list.items)
    out.push_back(app.metadata.namespace_ + "/" + app.metadata.name);
  return out;
}

TEST_F(ApplicationServiceTest, ListFiltersAndSorts) {
  auto all = service().List(As("admin"), {});
  ASSERT_TRUE(all) << all.error().message();
  // Sorted by name; the namespace that is not enabled is left out.
  ASSERT_EQ(all->items.size(), 4u);
  // Only the names are compared: sorting by name leaves the order of the two billing entries open.
  EXPECT_EQ(all->items[0].metadata.name, "billing");
  EXPECT_EQ(all->items[1].metadata.name, "billing");
  EXPECT_EQ(all->items[2].metadata.name, "guestbook");
  EXPECT_EQ(all->items[3].metadata.name, "legacy");
  // The list carries the version the informer last synced to, so a client can start a watch from
  // where this answer ends.
  EXPECT_EQ(all->metadata.resource_version, apps_->LastSyncResourceVersion());

  // want must be written in sorted order, since the names are sorted before the comparison.
  struct Case {
    std::string name;
    std::string user;
    appsvc::ApplicationQuery query;
    std::vector<std::string> want;
  };
  // When both project fields are set, only project counts: the row asks for team and default and
  // expects only default's two applications. A user without any rights gets an empty list and no
  // error.
  const Case cases[] = {
      {"namespace", "admin", {.app_namespace = "team-a"}, {"team-a/billing"}},
      {"project wins over projects",
       "admin",
       {.projects = {"team"}, .project = {"default"}},
       {"vorncd/guestbook", "vorncd/legacy"}},
      {"projects", "admin", {.projects = {"team"}}, {"team-a/billing", "vorncd/billing"}},
      {"repo", "admin", {.repo = "https://example.com/other.git"}, {}},
      {"selector", "admin", {.selector = "app=none"}, {}},
      // RBAC leaves out silently what the caller may not get.
      {"only what alice may get", "alice", {}, {"vorncd/guestbook", "vorncd/legacy"}},
      {"nothing for a stranger", "mallory", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = service().List(As(c.user), c.query);
    ASSERT_TRUE(list) << list.error().message();
    auto names = Names(*list);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want);
  }
  // A name found in two namespaces gives one of them.
  auto by_name = service().List(As("admin"), {.name = "billing"});
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->items.size(), 1u);

  // The set is not closed, so parsing fails. The caller gets an error instead of a list with the
  // selector ignored.
  auto bad = service().List(As("admin"), {.selector = "a in (b"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("error parsing the selector: "));
  EXPECT_EQ(errors::CodeOf(bad.error()), errors::Code::kInvalidArgument);
}

// A large list is decoded on several threads; the answer is the same as for a small one.
TEST_F(ApplicationServiceTest, ALargeListKeepsItsOrderAndFilters) {
  // Starting at 10000 keeps the numbers at five digits, so text order equals numeric order. Every
  // third application goes to team: 1,100 there and 2,200 in default.
  for (int i = 0; i < 3300; ++i) {
    cp_.AddApplication("bulk-" + std::to_string(10000 + i), i % 3 == 0 ? "team" : "default");
  }
  // List reads the cache, which fills after the objects are created. It holds 3,300 new and 5
  // fixture applications; the one in the namespace that is not enabled counts here but not in the
  // 3,304 that List returns.
  ASSERT_TRUE(testenv::Eventually([&] { return apps_->GetIndexer()->Size() >= 3305; },
                                  std::chrono::seconds(120)));
  auto all = service().List(As("admin"), {});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->items.size(), 3304u);
  EXPECT_TRUE(std::is_sorted(
      all->items.begin(), all->items.end(),
      [](const auto& a, const auto& b) { return a.metadata.name < b.metadata.name; }));
  // The two billing entries sort before "bulk", so the first bulk application is at index 2. Its
  // path repeats its name, which shows that a decoded spec stayed with its own metadata.
  EXPECT_EQ(all->items[2].metadata.name, "bulk-10000");
  EXPECT_EQ(all->items[2].spec.source->path, "bulk-10000");
  auto alice = service().List(As("alice"), {});
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->items.size(), 2200u + 2u);  // default's bulk and guestbook, legacy
  // Checks each item as well as the count, since a wrong application in place of a right one would
  // leave the total unchanged.
  for (const auto& app : alice->items) EXPECT_EQ(app.spec.GetProject(), "default");
}

// The access check answers so that a caller learns nothing about what it may not see.
TEST_F(ApplicationServiceTest, TheAccessCheckMatrix) {
  // For kOK only the returned name is checked. For other codes both code and message must match
  // exactly, because a differing text would give away what the code hides.
  struct Case {
    std::string name;
    std::string user;
    appsvc::ApplicationQuery query;
    errors::Code code;
    std::string message;
  };
  const std::string denied = "permission denied";
  // Rows are meant to be read in pairs: alice asking for "nope", which does not exist, and for
  // "billing", which does, must get identical answers, both without a project and with project
  // team.
  const Case cases[] = {
      {"found", "alice", {.name = "guestbook"}, errors::Code::kOK, ""},
      {"found with its project",
       "alice",
       {.name = "guestbook", .project = {"default"}},
       errors::Code::kOK,
       ""},
      {"other namespace",
       "admin",
       {.name = "billing", .app_namespace = "team-a"},
       errors::Code::kOK,
       ""},
      {"empty project is default",
       "alice",
       {.name = "legacy", .project = {"default"}},
       errors::Code::kOK,
       ""},
      // No project named: missing and forbidden are alike.
      {"missing", "alice", {.name = "nope"}, errors::Code::kPermissionDenied, denied},
      {"forbidden", "alice", {.name = "billing"}, errors::Code::kPermissionDenied, denied},
      {"no claims at all", "", {.name = "guestbook"}, errors::Code::kPermissionDenied, denied},
      // A project the caller may use: missing, elsewhere and refused objects are all NotFound.
      {"missing in a project",
       "alice",
       {.name = "nope", .project = {"default"}},
       errors::Code::kNotFound,
       "applications.dovivudu.re \"nope\" not found"},
      {"in another project",
       "admin",
       {.name = "billing", .project = {"default"}},
       errors::Code::kNotFound,
       "applications.dovivudu.re \"billing\" not found"},
      {"empty project named otherwise",
       "admin",
       {.name = "legacy", .project = {"team"}},
       errors::Code::kNotFound,
       "applications.dovivudu.re \"legacy\" not found"},
      // A project the caller may not use: PermissionDenied whether or not it exists.
      {"forbidden project, exists",
       "alice",
       {.name = "billing", .project = {"team"}},
       errors::Code::kPermissionDenied,
       denied},
      {"forbidden project, missing",
       "alice",
       {.name = "nope", .project = {"team"}},
       errors::Code::kPermissionDenied,
       denied},
      {"namespace not enabled",
       "admin",
       {.name = "hidden", .app_namespace = "elsewhere"},
       errors::Code::kPermissionDenied,
       denied},
      {"two projects",
       "admin",
       {.name = "guestbook", .project = {"a", "b"}},
       errors::Code::kInvalidArgument,
       "multiple projects specified - the get endpoint accepts either zero or one project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty user means a context without claims, which differs from claims with an empty
    // subject.
    auto got = service().Get(c.user.empty() ? ctx_ : As(c.user), c.query);
    if (c.code == errors::Code::kOK) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->metadata.name, c.query.name);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(errors::CodeOf(got.error()), c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// A forbidden project is refused after one read of the application, with a security warning.
TEST_F(ApplicationServiceTest, AForbiddenProjectIsReadOnceAndLogged) {
  // Must exist before the call, or the warning would not be captured.
  testenv::LogCapture logs;
  // The request count may already include earlier reads, so only the difference is compared.
  const size_t before = Requests("GET", "/applications/billing");
  auto got = service().Get(As("alice"), {.name = "billing", .project = {"team"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(Requests("GET", "/applications/billing") - before, 1u);
  // The logged object is team/billing, with the project first. The log names the reason in full,
  // while the caller sees only "permission denied".
  EXPECT_THAT(logs.Text(), HasSubstr("user tried to get application which they do not have "
                                     "access to: permission denied: applications, get, "
                                     "team/billing"));
  EXPECT_THAT(logs.Text(), HasSubstr("security=2"));
}

// admin passes RBAC, so the refusal comes from the project lookup, and it is InvalidArgument, not
// PermissionDenied or NotFound.
TEST_F(ApplicationServiceTest, AnApplicationWhoseProjectIsMissingIsInvalid) {
  cp_.AddApplication("orphan", "ghost");
  auto got = service().Get(As("admin"), {.name = "orphan"});
  ASSERT_FALSE(got);
  EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(got.error().message(),
            "app is not allowed in project \"ghost\", or the project does not exist");
}

// Rows vary the first one, which passes, so a failing row points at the condition it changed.
TEST_F(ApplicationServiceTest, IsApplicationPermittedChecksInOrder) {
  auto app = service().Get(As("admin"), {.name = "guestbook"});
  ASSERT_TRUE(app);
  const nlohmann::json admin = {{"sub", "admin"}, {"iss", "vuvedu"}};
  const nlohmann::json alice = {{"sub", "alice"}, {"iss", "vuvedu"}};
  // A default selector has no requirements and matches everything.
  const kube::Selector all;
  auto selector = kube::ParseSelector("tier=web");
  ASSERT_TRUE(selector);
  // A copy, so that the other rows keep an application with a real version.
  v1alpha1::Application unversioned = *app;
  unversioned.metadata.resource_version = "not-a-number";
  // The pointers refer to the locals above, which must outlive the table. Null claims mean a
  // caller without a session, and an empty name or project set means no restriction.
  struct Case {
    std::string name;
    const kube::Selector* selector;
    int64_t min_version;
    const nlohmann::json* claims;
    std::string want_name;
    std::set<std::string> projects;
    const v1alpha1::Application* app;
    bool want;
  };
  // 1LL << 40 is about 1.1 trillion, far above the versions a test's control plane reaches, so a
  // numeric version is too old. One that cannot be parsed skips this check instead of failing it.
  const Case cases[] = {
      {"everything", &all, 0, &admin, "", {}, &*app, true},
      {"project set without it", &all, 0, &admin, "", {"team"}, &*app, false},
      {"project set with it", &all, 0, &admin, "", {"default"}, &*app, true},
      {"too old", &all, 1LL << 40, &admin, "", {}, &*app, false},
      {"a version that is not a number always passes",
       &all,
       1LL << 40,
       &admin,
       "",
       {},
       &unversioned,
       true},
      {"another name", &all, 0, &admin, "other", {}, &*app, false},
      {"selector", &*selector, 0, &admin, "", {}, &*app, false},
      {"alice may get it", &all, 0, &alice, "", {}, &*app, true},
      {"no claims", &all, 0, nullptr, "", {}, &*app, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service().IsApplicationPermitted(*c.selector, c.min_version, c.claims, c.want_name,
                                               cp_.ns(), c.projects, *c.app),
              c.want);
  }
}

// Audit events: one log line and one Kubernetes event with the user's name, "Unknown user"
// without a session; none for a reason that is not enabled.
TEST_F(ApplicationServiceTest, AuditEventsNameTheUser) {
  auto app = service().Get(As("admin"), {.name = "guestbook"});
  ASSERT_TRUE(app);
  // Reads the events back from the API server, so the test covers what was stored. It does so
  // right after the calls, and thus relies on LogAppEvent having written the event when it
  // returns.
  auto events = [&] {
    auto list = client_->Resource(kube::kEvents).Namespace(cp_.ns()).List(ctx_);
    std::vector<std::string> out;
    for (const auto& e : (*list)["items"]) {
      out.push_back(e.value("reason", "") + ": " + e.value("message", ""));
    }
    return out;
  };
  service().LogAppEvent(ctx_, *app, kReasonResourceUpdated, "updated application spec");
  service().LogAppEvent(As("alice"), *app, kReasonResourceDeleted, "deleted application");
  EXPECT_THAT(events(), ::testing::UnorderedElementsAre(
                            "ResourceUpdated: Unknown user updated application spec",
                            "ResourceDeleted: alice deleted application"));

  // Only ResourceCreated is enabled now, so the update below must add nothing. The count stays at
  // 2 because the earlier events live in the API server and outlast the rebuilt service.
  NewService({"ResourceCreated"});
  service().LogAppEvent(ctx_, *app, kReasonResourceUpdated, "updated application spec");
  EXPECT_EQ(events().size(), 2u);
}

// Get with a refresh writes the refresh annotation and answers once the controller has
// written the application back without it.
TEST_F(ApplicationServiceTest, GetWithRefreshWaitsForTheControllersWriteBack) {
  // Declared before the thread that captures it by reference, so it still exists when the thread
  // is joined.
  auto apps = client_->Resource(kApplicationsResource).Namespace(cp_.ns());
  // A controller stand-in: removes the annotation once it appears, as the cluster's would.
  std::jthread controller([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Polls because the annotation appears only once Get, running on the main thread, has
      // written it. In the merge patch null deletes the key, and reconciledAt marks the answer as
      // one made after that write. If an assertion ends the test early, the jthread's destructor
      // requests a stop and the loop ends.
      auto got = apps.Get(ctx_, "guestbook");
      if (got && (*got)["metadata"].contains("annotations") &&
          (*got)["metadata"]["annotations"].contains("zuzure.redodire.re/refresh")) {
        (void)apps.Patch(ctx_, "guestbook", kube::PatchType::kMerge,
                         R"({"metadata":{"annotations":{"zuzure.redodire.re/refresh":null}},)"
                         R"("status":{"reconciledAt":"2024-01-02T03:04:05Z"}})");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Bounds the test if the write-back does not arrive; without it a missed annotation would hang
  // the run.
  auto [ctx, cancel] = context::WithTimeout(As("admin"), std::chrono::seconds(20));
  auto got = service().Get(ctx, {.name = "guestbook", .refresh = "HARD"});
  cancel();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->metadata.annotations.contains("zuzure.redodire.re/refresh"));
  // This field is set by the patch above, so its presence shows that Get returned the rewritten
  // application and not the one it first read.
  EXPECT_TRUE(got->status.reconciled_at.has_value());
  // "HARD" is not "hard": a normal refresh, so the repository server was not asked.
  EXPECT_TRUE(repo_server_->Received().details.empty());
}

// Where the cluster may run no controller, a refresh wait without a deadline says once that it
// goes unanswered, and still takes the controller's answer that comes after.
TEST_F(ApplicationServiceTest, ABoundedRefreshWaitSaysSoOnceAndTakesALateAnswer) {
  // Guards said, which the notice callback fills while the controller thread reads it.
  std::mutex mu;
  std::vector<std::string> said;
  // Both settings have to be in place before NewService, which builds the service that uses them.
  controller_wait_limit_ = std::chrono::minutes(1);
  controller_wait_notice_ = [&](const std::string& line) {
    std::lock_guard lock(mu);
    said.push_back(line);
  };
  NewService();
  auto apps = client_->Resource(kApplicationsResource).Namespace(cp_.ns());
  // Patches only after the notice has been given, so the answer is certain to be a late one. The
  // one-minute limit leaves it time to arrive.
  std::jthread controller([&] {
    ASSERT_TRUE(testenv::Eventually([&] {
      std::lock_guard lock(mu);
      return !said.empty();
    }));
    (void)apps.Patch(ctx_, "guestbook", kube::PatchType::kMerge,
                     R"({"metadata":{"annotations":{"zuzure.redodire.re/refresh":null}}})");
  });
  auto got = service().Get(As("admin"), {.name = "guestbook", .refresh = "normal"});
  // Joined before the checks, so the thread has let go of the mutex and the captured locals.
  controller.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->metadata.annotations.contains("zuzure.redodire.re/refresh"));
  std::lock_guard lock(mu);
  // ElementsAre with a single entry also proves that the line came once. The 1m0s in it is the
  // one-minute limit set above.
  EXPECT_THAT(said,
              ::testing::ElementsAre("Waiting for the application controller of the cluster at " +
                                     client_->rest()->config().host +
                                     " to refresh application \"guestbook\" in namespace \"" +
                                     cp_.ns() + "\"; giving up after 1m0s without an answer"));
}

TEST_F(ApplicationServiceTest, AHardRefreshAsksTheRepositoryServerAndTheCallsEndEndsTheWait) {
  // No controller answers: the call ends once the repository server has had its request (a
  // time limit alone could end it before the request got there on a slow machine).
  auto [ctx, cancel] = context::WithTimeout(As("admin"), std::chrono::seconds(60));
  // Runs beside the blocked Get and cancels its context once the repository server has recorded a
  // request. The 60 seconds above are only a fallback.
  std::jthread end_call([this, cancel = cancel] {
    EXPECT_TRUE(testenv::Eventually([&] { return !repo_server_->Received().details.empty(); }));
    cancel();
  });
  auto got = service().Get(ctx, {.name = "guestbook", .refresh = "hard"});
  ASSERT_FALSE(got);
  // The wait ended by a cancel and not by the time limit, yet the caller gets the same deadline
  // message.
  EXPECT_EQ(got.error().message(), "application refresh deadline exceeded");
  // No controller removed the annotations, so what Get wrote is still stored. A hard refresh also
  // writes the hydrate annotation, with the value normal.
  EXPECT_EQ(Stored("guestbook")["metadata"]["annotations"]["zuzure.redodire.re/refresh"], "hard");
  EXPECT_EQ(Stored("guestbook")["metadata"]["annotations"]["zuzure.redodire.re/hydrate"], "normal");
  auto details = repo_server_->Received().details;
  // One request with no_cache set: a hard refresh must bypass the repository server's cache, and
  // asking twice would repeat the work.
  ASSERT_EQ(details.size(), 1u);
  EXPECT_TRUE(details[0].no_cache);
  EXPECT_EQ(details[0].app_name, "guestbook");
}

TEST_F(ApplicationServiceTest, ListResourceEventsOfTheApplication) {
  // Read for its uid, which the control plane assigned. The event has to carry it to refer to this
  // very application and not just to one of the same name.
  auto app = Stored("guestbook");
  cp_.api().Create(
      {{"apiVersion", "v1"},
       {"kind", "Event"},
       {"metadata", {{"name", "guestbook.1"}, {"namespace", cp_.ns()}}},
       {"involvedObject",
        {{"name", "guestbook"}, {"namespace", cp_.ns()}, {"uid", app["metadata"]["uid"]}}},
       {"reason", "Synced"}});
  // This event is in the same namespace but about another object, so filtering by namespace alone
  // would return two events.
  cp_.api().Create({{"apiVersion", "v1"},
                    {"kind", "Event"},
                    {"metadata", {{"name", "other.1"}, {"namespace", cp_.ns()}}},
                    {"involvedObject", {{"name", "other"}, {"namespace", cp_.ns()}}},
                    {"reason", "Other"}});
  auto events = service().ListResourceEvents(As("alice"), {.name = "guestbook"});
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->items.size(), 1u);
  EXPECT_EQ(events->items[0].reason, "Synced");

  // A resource that is not in the application's tree.
  auto missing = service().ListResourceEvents(
      As("alice"), {.name = "guestbook", .resource_name = "web", .resource_uid = "u1"});
  // No resource tree has been stored for guestbook yet, so reading the tree fails before any node
  // can be compared.
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("error getting app resources: "));
  // The tree holds a node with the right name and uid but in namespace "other", while the query
  // below says "default". Only the namespace differs, so the refusal shows that it is compared
  // too.
  v1alpha1::ApplicationTree tree;
  tree.nodes.push_back({});
  tree.nodes.back().resource_ref = {
      .kind = "Pod", .namespace_ = "other", .name = "web", .uid = "u1"};
  ASSERT_TRUE(app_state_->SetAppResourcesTree("guestbook", &tree));
  auto elsewhere = service().ListResourceEvents(As("alice"), {.name = "guestbook",
                                                              .resource_namespace = "default",
                                                              .resource_name = "web",
                                                              .resource_uid = "u1"});
  ASSERT_FALSE(elsewhere);
  // Once the tree can be read, an unmatched resource is the caller's mistake and gives
  // InvalidArgument, with a message that names both the resource and the application.
  EXPECT_EQ(errors::CodeOf(elsewhere.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(elsewhere.error().message(), "web not found as part of application guestbook");
}

}  // namespace
}  // namespace vuvedu::server::application
