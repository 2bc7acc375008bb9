/*
 * Drives an application service's create, update, patch, delete and cache-wait calls against a
 * fake Kubernetes API and a repository server that records what it received. Each test calls the
 * service as a named user, then checks the returned value or error together with what the cluster
 * holds afterwards. Request counts show which writes were sent, so a test reads its baseline just
 * before the call it measures. Reactors put in front of the fake API supply conflicts and stale
 * reads, and must be installed before the call they are to disturb. The table-driven tests name
 * each case with a scoped trace, and those that change applications either give each case its own
 * object or build on the previous case's result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/kube/status.h"
#include "server/application/test_fixture.h"
#include "test/env/log_capture.h"
#include "test/fakekube/inject.h"
#include "test/fakekube/server.h"

namespace vuvedu::server::application {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using WriteTest = ServiceFixture;
using namespace std::chrono_literals;

// The injected conflicts match on this path, so it has to equal the one the service sends its PUT
// to; otherwise the failures would never fire.
const char kAppPath[] = "/apis/dovivudu.re/v1alpha1/namespaces/vorncd/applications/guestbook";

// The source path equals the name, so applications made with different names also differ in their
// source. Tests that need a refusal or a difference start from this and change one thing.
v1alpha1::Application NewApp(const std::string& name, const std::string& project = "default") {
  v1alpha1::Application app;
  app.metadata.name = name;
  app.spec.project = project;
  app.spec.source.emplace();
  app.spec.source->repo_url = "https://example.com/repo.git";
  app.spec.source->path = name;
  app.spec.destination.server = "https://kubernetes.default.svc";
  app.spec.destination.namespace_ = "default";
  return app;
}

// Create: a new application is stored (validated against the repository server) and audited;
// the same one again is the answer as it is; a different one needs upsert.
TEST_F(WriteTest, CreateIsIdempotentAndUpsertMerges) {
  // The request carries an operation and is still accepted: the operation is dropped before
  // storing and the attempt is logged, rather than the create being refused.
  auto app = NewApp("web");
  app.metadata.labels = {{"tier", "front"}};
  v1alpha1::Operation op;
  op.sync.emplace();
  app.operation = op;
  // Capture has to begin before the call, as the log lines checked below are written during it.
  testenv::LogCapture logs;
  auto created = service().Create(As("alice"), {.application = app});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(Stored("web").contains("operation"));
  EXPECT_THAT(logs.Text(), HasSubstr("User attempted to set operation on application creation."));
  EXPECT_THAT(logs.Text(), HasSubstr("security=1"));
  // The repository server checked the source and rendered it.
  EXPECT_EQ(repo_server_->Received().tested.size(), 1u);
  // This one is an assertion because the next line indexes the first element.
  ASSERT_EQ(repo_server_->Received().generated.size(), 1u);
  EXPECT_EQ(repo_server_->Received().generated[0].app_name, "web");

  // Without the operation the request equals what was stored, so the second create is a true
  // repeat.
  app.operation.reset();
  // POST and PUT are summed, so the check for one more request also rules out an update sent after
  // the create that met the existing object.
  const size_t writes = Requests("POST", "/applications") + Requests("PUT", "/applications/web");
  auto again = service().Create(As("alice"), {.application = app, .upsert = true});
  ASSERT_TRUE(again) << again.error().message();
  // An unchanged resource version shows that the object was not written again, even though upsert
  // was allowed.
  EXPECT_EQ(again->metadata.resource_version, created->metadata.resource_version);
  EXPECT_EQ(Requests("POST", "/applications") + Requests("PUT", "/applications/web"), writes + 1)
      << "only the create that found it existing";

  // Both the spec and the labels differ from the stored application: the spec decides the refusal,
  // the labels show the merge further down.
  auto changed = app;
  changed.spec.source->path = "elsewhere";
  changed.metadata.labels = {{"owner", "ana"}};
  auto refused = service().Create(As("alice"), {.application = changed, .validate = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(refused.error().message(),
            "existing application spec is different, use upsert flag to force update");

  auto upserted =
      service().Create(As("alice"), {.application = changed, .upsert = true, .validate = false});
  ASSERT_TRUE(upserted) << upserted.error().message();
  EXPECT_EQ(Stored("web")["spec"]["source"]["path"], "elsewhere");
  // Upsert merges labels: the stored tier=front stays and owner=ana is added, although the request
  // held only owner. A plain update replaces them instead.
  EXPECT_EQ(Stored("web")["metadata"]["labels"],
            (nlohmann::json{{"owner", "ana"}, {"tier", "front"}}));
}

// Each case fails for one reason, and the expected text is matched as a prefix because several
// messages go on with details that the table leaves out.
TEST_F(WriteTest, CreateRefusals) {
  struct Case {
    std::string name;
    std::string user;
    v1alpha1::Application app;
    bool upsert;
    std::string message;
  };
  auto other_ns = NewApp("web");
  other_ns.metadata.namespace_ = "elsewhere";
  auto bad_destination = NewApp("web");
  bad_destination.spec.destination.server = "https://nowhere.example.com";
  // The sources come from applications "a" and "b", so their paths differ and the shared name is
  // the only thing that collides.
  auto dup_sources = NewApp("web");
  dup_sources.spec.source.reset();
  dup_sources.spec.sources = {*NewApp("a").spec.source, *NewApp("b").spec.source};
  dup_sources.spec.sources[0].name = "same";
  dup_sources.spec.sources[1].name = "same";
  auto bad_url = NewApp("web");
  bad_url.metadata.annotations = {{"zuzure.redodire.re/managed-by-url", "ftp://x"}};
  // "guestbook" is already stored, so a different spec with upsert turns the create into an update
  // and brings the second permission check into play.
  auto existing_differs = NewApp("guestbook");
  existing_differs.spec.source->path = "moved";
  const Case cases[] = {
      {"stranger", "mallory", NewApp("web"), false,
       "permission denied: applications, create, default/web, sub: mallory"},
      {"namespace not enabled", "admin", other_ns, false, "namespace 'elsewhere' is not permitted"},
      {"unknown destination", "admin", bad_destination, false,
       "error while validating and normalizing app: application destination spec for web is "
       "invalid: "},
      {"duplicate source names", "admin", dup_sources, false,
       "error while validating and normalizing app: application web has duplicate source name: "
       "same"},
      {"managed-by URL", "admin", bad_url, false,
       "error while validating and normalizing app: application spec for web is invalid: "
       "InvalidSpecError: invalid managed-by URL: "},
      // Overwriting needs "update" as well as "create".
      {"upsert without update", "carol", existing_differs, true,
       "permission denied: applications, update, default/guestbook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Validation is off for every case, so these refusals, the destination, source name and URL
    // checks among them, do not depend on asking the repository server to check the source.
    auto got =
        service().Create(As(c.user), {.application = c.app, .upsert = c.upsert, .validate = false});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(c.message));
  }
  // A request without an application is answered with an error of its own, even for a user with
  // full rights.
  auto nil = service().Create(As("admin"), {});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "error creating application: application is nil in request");
}

TEST_F(WriteTest, ValidationAgainstTheRepositoryServerRefusesWhatItCannotRender) {
  // The service is built again after the repository server is replaced, so that the create below
  // talks to the one that fails to generate manifests.
  StartRepoServer({.generate_error = "path does not exist"});
  NewService();
  auto got = service().Create(As("admin"), {.application = NewApp("web")});
  ASSERT_FALSE(got);
  // The repository server's failure reaches the caller as an invalid argument, with the rpc
  // error's text nested inside the message.
  EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kInvalidArgument);
  EXPECT_THAT(got.error().message(),
              HasSubstr("application spec for web is invalid: InvalidSpecError: Unable to "
                        "generate manifests in web: rpc error: code = InvalidArgument desc = path "
                        "does not exist"));
}

// Update replaces labels and annotations; moving to another project needs both sides.
TEST_F(WriteTest, UpdateReplacesMetadataAndGuardsProjectMoves) {
  auto stored = service().Get(As("admin"), {.name = "guestbook"});
  ASSERT_TRUE(stored);
  auto labelled = *stored;
  labelled.metadata.labels = {{"a", "1"}};
  ASSERT_TRUE(service().Update(As("alice"), {.application = labelled, .validate = false}));
  EXPECT_EQ(Stored("guestbook")["metadata"]["labels"], (nlohmann::json{{"a", "1"}}));
  // This copy was read before the labels were changed, yet the update is accepted: an older read
  // does not make the service refuse the request.
  auto bare = *stored;
  // An empty label map means "no labels", so the key disappears from the stored metadata instead
  // of keeping a=1.
  bare.metadata.labels.clear();
  ASSERT_TRUE(service().Update(As("alice"), {.application = bare, .validate = false}));
  EXPECT_FALSE(Stored("guestbook")["metadata"].contains("labels"));

  // alice may update applications in "default", as shown above, but the refusal names
  // team/guestbook: the right to the target project is checked too.
  auto moved = *stored;
  moved.spec.project = "team";
  auto refused = service().Update(As("alice"), {.application = moved, .validate = false});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("permission denied: applications, update, team/guestbook"));
  auto done = service().Update(As("admin"), {.application = moved, .validate = false});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(Stored("guestbook")["spec"]["project"], "team");

  EXPECT_FALSE(service().Update(As("admin"), {}));
  // UpdateSpec takes a name and a spec and returns the spec, not the application. The project is
  // already "team" by now, so this call moves nothing.
  auto spec = service().UpdateSpec(As("admin"),
                                   {.name = "guestbook", .spec = moved.spec, .validate = false});
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->project, "team");
}

// The update loop reads again and retries on conflicts, and gives up after ten.
TEST_F(WriteTest, TheUpdateLoopSurvivesConflictsUpToTen) {
  auto stored = service().Get(As("admin"), {.name = "guestbook"});
  ASSERT_TRUE(stored);
  auto app = *stored;
  app.spec.source->path = "after-conflicts";
  // Three PUTs fail with a conflict and the fourth goes through, well within the limit of ten.
  cp_.api().AddReactor(fakekube::FailRequests("PUT", kAppPath, kube::reason::kConflict, 3));
  auto updated = service().UpdateApp(ctx_, *stored, app, false);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(Stored("guestbook")["spec"]["source"]["path"], "after-conflicts");

  // Ten conflicts use up every attempt. The stored path already equals the requested one here, and
  // the loop still sends its PUTs, which is what lets the conflicts be met.
  cp_.api().AddReactor(fakekube::FailRequests("PUT", kAppPath, kube::reason::kConflict, 10));
  auto gave_up = service().UpdateApp(ctx_, *stored, app, false);
  ASSERT_FALSE(gave_up);
  // Running out of attempts is reported as an internal error, not as the conflict that caused it.
  EXPECT_EQ(errors::CodeOf(gave_up.error()), errors::Code::kInternal);
  EXPECT_EQ(gave_up.error().message(), "Failed to update application. Too many conflicts");
}

// The cases run in order on the same "guestbook", each starting from what the last one stored. The
// accepted patches write different paths (j, d, m), so a value left over from an earlier case
// cannot pass for a later one.
TEST_F(WriteTest, PatchTypes) {
  struct Case {
    std::string name;
    std::string type;
    std::string patch;
    std::string want_path;  // empty: refused with `message`
    std::string message;
    // Left at kUnknown, the code is not compared and only the message counts.
    errors::Code code = errors::Code::kUnknown;
  };
  // The patch is well-formed JSON whose value is 10,000 nested arrays, so only its depth can be
  // the reason for refusing it.
  const std::string deep_ops =
      "[{\"op\":\"add\",\"path\":\"/metadata/labels/x\",\"value\":" + std::string(10'000, '[') +
      std::string(10'000, ']') + "}]";
  const std::string deep_merge = std::string(10'000, '[') + std::string(10'000, ']');
  const Case cases[] = {
      {"json", "json", R"([{"op":"replace","path":"/spec/source/path","value":"j"}])", "j", ""},
      {"json by default", "", R"([{"op":"replace","path":"/spec/source/path","value":"d"}])", "d",
       ""},
      {"merge", "merge", R"({"spec":{"source":{"path":"m"}}})", "m", ""},
      {"strategic", "strategic", R"({"spec":{}})", "", "Patch type 'strategic' is not supported"},
      {"not a json patch", "json", R"({"spec":{}})", "",
       "error decoding json patch: ", errors::Code::kInvalidArgument},
      {"not json", "merge", "{", "",
       "error calculating merge patch: ", errors::Code::kInvalidArgument},
      {"a failing op", "json", R"([{"op":"test","path":"/spec/project","value":"x"}])", "",
       "error applying patch: "},
      // Nested past the bound of request bodies: refused before anything recurses over it.
      {"a json patch 10,000 deep", "json", deep_ops, "",
       "error decoding json patch: JSON nested too deeply", errors::Code::kInvalidArgument},
      {"a merge patch 10,000 deep", "merge", deep_merge, "",
       "error calculating merge patch: JSON nested too deeply", errors::Code::kInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        service().Patch(As("alice"), {.name = "guestbook", .patch = c.patch, .patch_type = c.type});
    // An empty expected path marks a refusal. The code is compared only when the case names one.
    if (c.want_path.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith(c.message));
      if (c.code != errors::Code::kUnknown) {
        EXPECT_EQ(errors::CodeOf(got.error()), c.code);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Stored("guestbook")["spec"]["source"]["path"], c.want_path);
  }
  // "get" alone is not enough.
  auto reader = service().Patch(As("mallory"), {.name = "guestbook", .patch = "[]"});
  // The patch is an empty list of operations and would change nothing, so the refusal can only
  // come from the missing permission.
  ASSERT_FALSE(reader);
  EXPECT_EQ(errors::CodeOf(reader.error()), errors::Code::kPermissionDenied);
}

// Serves the application at `path` as `stale` to every GET until the first PUT: the service then
// reads a version that another writer has changed since, and its write meets a real conflict.
fakekube::Api::Reactor ServeStaleUntilWritten(std::string path, nlohmann::json stale) {
  // The flag is shared because the reactor outlives this function and its copies must agree on
  // whether a PUT was seen. It is atomic as requests may arrive on different threads.
  auto written = std::make_shared<std::atomic<bool>>(false);
  return [path = std::move(path), stale = std::move(stale),
          written](const fakekube::Request& r) -> std::optional<fakekube::Response> {
    // Returning no response lets the request go on to the fake API's normal handling.
    if (r.path != path) return std::nullopt;
    // The first PUT flips the flag but is not answered here, so it reaches the real store with its
    // outdated version and conflicts there. From then on GETs pass through too, and the retry
    // reads the latest object.
    if (r.method == "PUT") written->store(true);
    if (r.method != "GET" || written->load()) return std::nullopt;
    return fakekube::Response{.body = stale.dump()};
  };
}

// A patch is applied to the stored version that is written: another writer's change made after
// the service read the application stays, and a `test` that the latest version fails is
// Aborted, an op whose path is gone FailedPrecondition.
TEST_F(WriteTest, PatchAppliesToTheLatestStoredApplication) {
  struct Case {
    std::string name;
    std::string other;  // the other writer's merge patch, stored after the service's read
    std::string patch;
    std::string want_source;  // the stored source afterwards; empty: refused with `code`
    errors::Code code = errors::Code::kUnknown;
  };
  // In the two-appends case the stale list is [a] and the stored one [a, b]. Appending c on the
  // retry gives [a, b, c], whereas writing the result computed from the stale read would give [a,
  // c] and lose the other writer's b.
  const Case cases[] = {
      {"different members", R"({"spec":{"source":{"targetRevision":"v2"}}})",
       R"([{"op":"add","path":"/spec/source/path","value":"mine"}])",
       R"({"helm":{"parameters":[{"name":"a","value":"1"}]},"path":"mine",)"
       R"("repoURL":"https://example.com/repo.git","targetRevision":"v2"})"},
      {"two appends to one list",
       R"({"spec":{"source":{"helm":{"parameters":[{"name":"a","value":"1"},{"name":"b","value":"2"}]}}}})",
       R"([{"op":"add","path":"/spec/source/helm/parameters/-","value":{"name":"c","value":"3"}}])",
       R"({"helm":{"parameters":[{"name":"a","value":"1"},{"name":"b","value":"2"},)"
       R"({"name":"c","value":"3"}]},"path":"guestbook","repoURL":"https://example.com/repo.git",)"
       R"("targetRevision":"HEAD"})"},
      {"a test the latest version fails", R"({"spec":{"source":{"path":"theirs"}}})",
       R"([{"op":"test","path":"/spec/source/path","value":"guestbook"},)"
       R"({"op":"add","path":"/spec/source/path","value":"mine"}])",
       "", errors::Code::kAborted},
      {"a path that is gone", R"({"spec":{"source":{"helm":null}}})",
       R"([{"op":"add","path":"/spec/source/helm/parameters/-","value":{"name":"c"}}])", "",
       errors::Code::kFailedPrecondition},
  };
  // The counter gives each case a fresh application, so neither stored changes nor request counts
  // carry over.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "patched-" + std::to_string(n++);
    StoreApp(
        name,
        nlohmann::json::parse(
            R"({"source":{"path":"guestbook","helm":{"parameters":[{"name":"a","value":"1"}]}}})"));
    // The order matters: the object is copied first, then the other writer's change is stored, and
    // the copy becomes the stale answer. Copying after the update would leave no conflict to meet.
    nlohmann::json read = Stored(name);
    nlohmann::json theirs = read;
    theirs.merge_patch(nlohmann::json::parse(c.other));
    cp_.api().Update(theirs);
    cp_.api().ClearReactors();
    cp_.api().AddReactor(ServeStaleUntilWritten(
        "/apis/dovivudu.re/v1alpha1/namespaces/vorncd/applications/" + name, read));
    const size_t puts = Requests("PUT", "/applications/" + name);
    auto got = service().Patch(As("alice"), {.name = name, .patch = c.patch, .validate = false});
    // Removed right after the call, so the stale copy is not served to any later request.
    cp_.api().ClearReactors();
    if (c.want_source.empty()) {
      ASSERT_FALSE(got);
      // Both refused patches would succeed on the stale copy; they fail only once applied to the
      // latest version. For example, the test for "guestbook" holds at first and fails when the
      // path is "theirs".
      EXPECT_EQ(errors::CodeOf(got.error()), c.code) << got.error().message();
      EXPECT_THAT(got.error().message(), HasSubstr("error applying patch: "));
      // A refused patch leaves the other writer's spec exactly as it was.
      EXPECT_EQ(Stored(name)["spec"], theirs["spec"]);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // The first PUT carries the stale version and conflicts, the second is stored: two requests
    // beyond the baseline.
    EXPECT_EQ(Requests("PUT", "/applications/" + name), puts + 2) << "one conflict, one write";
    EXPECT_EQ(Stored(name)["spec"]["source"], nlohmann::json::parse(c.want_source));
  }
}

// Patch checks the patched application against the repository server unless asked not to.
TEST_F(WriteTest, PatchValidatesAsAsked) {
  // In a JSON patch, "add" on a member that already exists replaces its value.
  const std::string patch = R"([{"op":"add","path":"/spec/source/path","value":"p"}])";
  const size_t before = repo_server_->Received().tested.size();
  ASSERT_TRUE(
      service().Patch(As("alice"), {.name = "guestbook", .patch = patch, .validate = false}));
  EXPECT_EQ(repo_server_->Received().tested.size(), before);
  // With validate left out the check runs, even though the path is already "p" from the call
  // before and the patch changes nothing.
  ASSERT_TRUE(service().Patch(As("alice"), {.name = "guestbook", .patch = patch}));
  EXPECT_EQ(repo_server_->Received().tested.size(), before + 1);
}

// The deletion policy is recorded as a finalizer, patched onto the application before the delete
// is sent. Since the finalizers keep the object in the cluster, the test can read them back
// afterwards.
TEST_F(WriteTest, DeleteSetsTheFinalizerOfItsPolicy) {
  const std::string kResources = "resources-finalizer.zuzure.redodire.re";
  struct Case {
    std::string name;
    // Unset counts as a cascading delete, as the first case shows.
    std::optional<bool> cascade;
    std::string policy;
    std::vector<std::string> finalizers;  // stored before
    bool deleting;                        // already marked for deletion
    std::vector<std::string> want;        // written before the delete; nullopt-like {"-"}: none
    std::string message;                  // refused with
  };
  // Finalizers are added behind those present: {other} with "Foreground" becomes {other,
  // .../foreground}, the suffix in lower case whatever the request used. Without cascade, the
  // plain finalizer and its policy variants all go and foreign ones stay, so {plain, keep,
  // .../background} becomes {keep}.
  const Case cases[] = {
      {"default cascade", std::nullopt, "", {}, false, {kResources}, ""},
      {"foreground in any case",
       true,
       "Foreground",
       {"other"},
       false,
       {"other", kResources + "/foreground"},
       ""},
      {"background",
       true,
       "background",
       {kResources},
       false,
       {kResources, kResources + "/background"},
       ""},
      {"already there", true, "", {kResources}, false, {"-"}, ""},
      {"already being deleted", true, "foreground", {"keep"}, true, {"-"}, ""},
      {"no cascade removes them all",
       false,
       "",
       {kResources, "keep", kResources + "/background"},
       false,
       {"keep"},
       ""},
      {"no cascade, nothing to remove", false, "", {"keep"}, false, {"-"}, ""},
      {"orphan is no policy", true, "orphan", {}, false, {}, "invalid propagation policy: orphan"},
      {"no cascade with a policy",
       false,
       "foreground",
       {},
       false,
       {},
       "cannot set propagation policy when cascading is disabled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "del-" + std::to_string(n++);
    // The finalizers have to be in the cluster before the service is called, as they decide both
    // what it writes and whether the delete leaves the object behind.
    auto object = cp_.AddApplication(name);
    object["metadata"]["finalizers"] = c.finalizers;
    cp_.api().Update(object);
    // A delete through the API leaves an application with finalizers marked for deletion.
    if (c.deleting) {
      ASSERT_TRUE(client_->Resource(kApplicationsResource).Namespace(cp_.ns()).Delete(ctx_, name));
    }
    // Counted after the setup, so that only a PATCH sent by the service makes a difference.
    const size_t patches = Requests("PATCH", "/applications/" + name);
    auto got = service().Delete(
        As("alice"), {.name = name, .cascade = c.cascade, .propagation_policy = c.policy});
    if (!c.message.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kInvalidArgument);
      EXPECT_EQ(got.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    auto left = Stored(name);  // finalizers keep it in the cluster, marked for deletion
    // The {"-"} marker means the finalizers were already right, or the application was already
    // being deleted, so no PATCH may be sent.
    if (c.want == std::vector<std::string>{"-"}) {
      EXPECT_EQ(Requests("PATCH", "/applications/" + name), patches);
    } else {
      ASSERT_FALSE(left.is_null());
      EXPECT_EQ(left["metadata"]["finalizers"], nlohmann::json(c.want));
    }
    if (!left.is_null()) {
      // The deletion timestamp proves that the delete itself went out, not just the finalizer
      // patch.
      EXPECT_TRUE(left["metadata"].contains("deletionTimestamp"));
    }
  }
}

// Deleting an application that names no project takes the same project key as every other
// change of project "default": a writer of that key holds the delete back.
TEST_F(WriteTest, DeleteOfAnApplicationWithoutProjectWaitsForTheDefaultProjectsWriter) {
  // The guard is held through a pointer so the test can release it midway, before the end of the
  // scope.
  auto writing = std::make_unique<keylock::KeyLock::Guard>(lock_->Lock("default"));
  // The delete runs on its own thread because it is expected to block on the key held here.
  auto deleting = std::async(std::launch::async, [&] {
    return service().Delete(As("admin"), {.name = "legacy", .cascade = false});
  });
  // Still unfinished after 300 ms, with the object untouched: the delete waits before it changes
  // anything.
  EXPECT_EQ(deleting.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(Stored("legacy").is_null());
  // The key must be released before get(), which would otherwise wait for a delete that cannot
  // proceed. The checks above are EXPECTs for a like reason: returning early would destroy the
  // future, which waits for its thread, while the key is still held.
  writing.reset();
  auto got = deleting.get();
  ASSERT_TRUE(got) << got.error().message();
  // Without cascade no finalizer is added to hold the object, so it is gone as soon as the delete
  // completes.
  EXPECT_TRUE(Stored("legacy").is_null());
}

// WaitSync hands the caller no error: a wait that fails is only logged, so the test tells the
// outcomes apart by elapsed time and log text.
TEST_F(WriteTest, WaitSyncReturnsOnceTheCacheHasTheWrite) {
  auto stored = service().Get(As("admin"), {.name = "guestbook"});
  ASSERT_TRUE(stored);
  testenv::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  service().WaitSync(*stored);
  // The stored version is already in the cache, so the call must come back well before a timeout
  // would end it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto ahead = *stored;
  // A version far ahead of anything written stands for a cache that never catches up, so the wait
  // ends by timing out.
  ahead.metadata.resource_version = "999999999";
  service().WaitSync(ahead);
  EXPECT_THAT(logs.Text(), HasSubstr("waitSync failed: timed out"));
  // Versions are compared as numbers, so one that does not parse is reported as such instead of as
  // a timeout.
  ahead.metadata.resource_version = "x";
  service().WaitSync(ahead);
  EXPECT_THAT(logs.Text(), HasSubstr("waitSync failed: could not parse resource version x"));
}

}  // namespace
}  // namespace vuvedu::server::application
