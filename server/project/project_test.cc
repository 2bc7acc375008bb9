/*
 * Drives the project service through its own calls against a fake control plane and compares what
 * comes back with what the enforcer was asked and what the API holds afterwards. A test sets the
 * user policy, mostly stores projects straight through the API, then calls the service with a
 * context that carries the caller's name. The results are read from the answer, from the recorded
 * checks and from the fake's request counts. Those records grow over a whole test, so many
 * expectations depend on the calls before them.
 */
#include "server/project/project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/kube/status.h"
#include "server/project/test_fixture.h"
#include "test/fakekube/inject.h"

namespace vuvedu::server::project {
namespace {

using nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using ProjectServiceTest = ProjectFixture;

// The same address stands in the project spec of the application test below. The two have to
// agree, or the in-cluster applications there would lie outside their project's destinations from
// the start.
constexpr char kInCluster[] = "https://kubernetes.default.svc";

// carol may do anything with projects, clusters and repositories, except update the cluster
// https://c.
constexpr char kCarol[] =
    "p, carol, projects, *, *, allow\n"
    "p, carol, clusters, update, *, allow\n"
    "p, carol, repositories, update, *, allow\n"
    "p, carol, clusters, update, https://c, deny\n";

// Used both to count requests and to make them fail. Requests() matches paths that contain this
// text, so a project whose name begins with another's name would be counted with it.
std::string ProjectPath(const std::string& name) {
  return "/apis/dovivudu.re/v1alpha1/namespaces/vorncd/appprojects/" + name;
}

// Each change of a project asks for the rights on what it changes, once each, and the first
// refusal is the answer with nothing written.
TEST_F(ProjectServiceTest, UpdateChecksTheRightsOnWhatChanged) {
  Policy(kCarol);
  // The second destination has a name and no server, so a check on it records an empty object,
  // seen below as "clusters update " with a trailing space. The namespaced whitelist is present
  // but empty, which lets one case turn it into an absent one.
  const json spec = json::parse(R"({
      "sourceRepos": ["https://git/a", "https://git/b"],
      "destinations": [{"server": "https://a", "namespace": "*"},
                       {"name": "named-1", "namespace": "*"}],
      "clusterResourceWhitelist": [{"group": "a", "kind": "A"}, {"group": "b", "kind": "B"}],
      "namespaceResourceWhitelist": []})");
  using Dest = v1alpha1::ApplicationDestination;
  // The change is applied to the copy that is sent, never to the stored project. The checks are
  // listed in the order they are asked, and a refusal is the complete error message.
  struct Case {
    std::string name;
    std::function<void(v1alpha1::AppProjectSpec&)> change;
    std::vector<std::string> checks;  // after "projects update"
    std::string refusal;              // empty: the update succeeds
  };
  const std::vector<Case> cases = {
      {"destination added with two namespaces",
       [](auto& s) {
         s.destinations.push_back(Dest{.server = "https://b", .namespace_ = "x"});
         s.destinations.push_back(Dest{.server = "https://b", .namespace_ = "y"});
       },
       {"clusters update https://b"}},
      {"destination removed",
       [](auto& s) { s.destinations.erase(s.destinations.begin()); },
       {"clusters update https://a"}},
      {"a named one beside another",
       [](auto& s) { s.destinations.push_back(Dest{.namespace_ = "*", .name = "named-2"}); },
       {"clusters update "}},
      {"reorder only",
       [](auto& s) {
         // The entries stay the same and no check is expected, so destinations and sources are
         // compared without regard to their order.
         std::reverse(s.destinations.begin(), s.destinations.end());
         std::reverse(s.source_repos.begin(), s.source_repos.end());
       },
       {}},
      {"one resource list reordered",
       [](auto& s) {
         // Here order does count: A, B against B, A is a change. A changed cluster resource list
         // asks for the right on both destinations of the project, the named one included with its
         // empty server.
         std::reverse(s.cluster_resource_whitelist.begin(), s.cluster_resource_whitelist.end());
       },
       {"clusters update https://a", "clusters update "}},
      {"empty against absent whitelist",
       [](auto& s) { s.namespace_resource_whitelist.reset(); },
       {}},
      {"source removed",
       [](auto& s) { s.source_repos.pop_back(); },
       {"repositories update https://git/b"}},
      {"the first refusal answers",
       [](auto& s) {
         s.destinations.push_back(Dest{.server = "https://c", .namespace_ = "*"});
         s.destinations.push_back(Dest{.server = "https://d", .namespace_ = "*"});
       },
       {"clusters update https://c"},
       "permission denied: clusters, update, https://c, sub: carol"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run on projects of their own, p1 to p8, so none sees what an earlier one wrote.
    const std::string name = "p" + std::to_string(++n);
    AddProject(name, spec);
    // Decoding the stored object gives the request its current resource version. With an older one
    // the update would end in a conflict instead of the outcome under test.
    v1alpha1::AppProject requested = StoredProject(name);
    c.change(requested.spec);
    const json before = Stored(name);
    // The record is not reset between calls, so without this the second case would still see the
    // checks of the first.
    ClearChecks();
    auto updated = service().Update(As("carol"), {.project = requested});
    std::vector<std::string> want = {"projects update " + name};
    want.insert(want.end(), c.checks.begin(), c.checks.end());
    // Order and number both have to match, so a check asked twice fails the case just as a missing
    // one does.
    EXPECT_THAT(Checks(), ElementsAreArray(want));
    if (c.refusal.empty()) {
      ASSERT_TRUE(updated) << updated.error().message();
      // Compared as lists, so in the reorder case the new order has to come back even though it
      // needed no check.
      EXPECT_EQ(updated->spec.destinations, requested.spec.destinations);
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(errors::CodeOf(updated.error()), errors::Code::kPermissionDenied);
      EXPECT_EQ(updated.error().message(), c.refusal);
      // The whole object is compared with the copy taken before the call, metadata included, so a
      // partial write would show as well.
      EXPECT_EQ(Stored(name), before);
    }
  }
}

// What an update would do to the project's applications: applications elsewhere do not count.
TEST_F(ProjectServiceTest, UpdateRefusesToInvalidateApplications) {
  Policy(kCarol);
  const json spec = json::parse(R"({"sourceRepos": ["https://git/x", "https://git/y"],
      "destinations": [{"server": "https://kubernetes.default.svc", "namespace": "*"}]})");
  // What distinguishes one application from the next; everything else is as AddApplication makes
  // it.
  struct App {
    std::string repo;
    // Raw JSON that replaces the application's whole destination, so a case can leave the server
    // out altogether.
    json destination;
  };
  const json in_default = {{"server", kInCluster}, {"namespace", "default"}};
  const json in_prod = {{"server", kInCluster}, {"namespace", "prod"}};
  struct Case {
    std::string name;
    std::vector<App> apps;
    std::function<void(v1alpha1::AppProjectSpec&)> change;
    std::string refusal;  // empty: the update succeeds
  };
  // In the third case the change touches the description alone and is still refused: a destination
  // with neither server nor name counts as invalid whatever the project permits. In the fourth, an
  // application on a cluster that cannot be found is not counted, so the update goes through
  // although the project does not permit that server.
  const std::vector<Case> cases = {
      {"source becomes invalid",
       {{"https://git/x", in_default}},
       [](auto& s) { s.source_repos = {"https://git/y"}; },
       "as a result of project update 1 applications source became invalid"},
      {"destination becomes invalid",
       {{"https://git/x", in_prod}},
       [](auto& s) { s.destinations[0].namespace_ = "default"; },
       "as a result of project update 1 applications destination became invalid"},
      {"destination without server or name",
       {{"https://git/x", {{"namespace", "prod"}}}},
       [](auto& s) { s.description = "any change"; },
       "as a result of project update 1 applications destination became invalid"},
      {"cluster not found is left out",
       {{"https://git/x", {{"server", "https://nowhere"}, {"namespace", "prod"}}}},
       [](auto& s) { s.destinations[0].server = "https://elsewhere"; },
       ""},
      {"two sources and one destination",
       {{"https://git/x", in_default}, {"https://git/x", in_default}, {"https://git/y", in_prod}},
       [](auto& s) {
         s.source_repos = {"https://git/y"};
         s.destinations[0].namespace_ = "default";
       },
       "as a result of project update 2 applications source became invalid and 1 applications "
       "destination became invalid"},
  };
  // An application of another project that every change here would invalidate.
  json other = cp_.AddApplication("other", "elsewhere");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "apps" + std::to_string(++n);
    AddProject(name, spec);
    int i = 0;
    for (const App& a : c.apps) {
      // The running number keeps names apart where a case holds two equal applications: the last
      // case stores apps5-1, apps5-2 and apps5-3, all in project apps5.
      json app = cp_.AddApplication(name + "-" + std::to_string(++i), name);
      app["spec"]["source"]["repoURL"] = a.repo;
      app["spec"]["destination"] = a.destination;
      // The lines above edit a local copy. Without this write the service would judge the source
      // and destination that AddApplication chose.
      cp_.api().Update(app);
    }
    v1alpha1::AppProject requested = StoredProject(name);
    c.change(requested.spec);
    auto updated = service().Update(As("carol"), {.project = requested});
    if (c.refusal.empty()) {
      EXPECT_TRUE(updated) << updated.error().message();
    } else {
      ASSERT_FALSE(updated);
      // The policy allows carol each of these changes, so the refusal comes from the applications,
      // and its code differs from that of a missing right.
      EXPECT_EQ(errors::CodeOf(updated.error()), errors::Code::kInvalidArgument);
      EXPECT_EQ(updated.error().message(), c.refusal);
    }
  }
}

TEST_F(ProjectServiceTest, UpdateWithAnOldVersionAnswersTheConflict) {
  Policy(kCarol);
  AddProject("team", {{"sourceRepos", {"*"}}});
  // Taken before the direct write below, so its resource version is out of date by the time the
  // service receives it.
  auto requested = StoredProject("team");
  json changed = Stored("team");
  changed["spec"]["description"] = "x";
  cp_.api().Update(changed);
  requested.spec.description = "y";
  auto updated = service().Update(As("carol"), {.project = requested});
  ASSERT_FALSE(updated);
  // The conflict reaches the caller and is not retried on a fresh copy, which would put "y" over a
  // description the caller has not seen.
  EXPECT_EQ(errors::CodeOf(updated.error()), errors::Code::kAborted);
}

// Create of an existing project: identical desired state is the stored project with nothing written;
// a different one names the keys; an upsert keeps metadata and status and passes Update's
// checks.
TEST_F(ProjectServiceTest, CreateComparesAndUpserts) {
  // dave may create but not update, which separates the two rights in the upsert below. The
  // std::string is needed because two character arrays cannot be joined with a plus.
  Policy(kCarol + std::string("p, dave, projects, create, *, allow\n"));
  v1alpha1::AppProject requested;
  requested.metadata.name = "team";
  requested.spec.description = "one";
  requested.spec.source_repos = {"*"};
  requested.spec.destinations = {{.server = "https://a", .namespace_ = "*"}};
  auto created = service().Create(As("carol"), {.project = requested});
  ASSERT_TRUE(created) << created.error().message();
  // Events are counted from the start of the test: one now, still one after the identical create,
  // and two at the end, so the refused calls in between add none.
  EXPECT_EQ(EventsRecorded(), 1u);

  // Identical (an empty namespaced whitelist is the absent one): the stored project, no write.
  const size_t writes = ProjectWrites();
  auto same = requested;
  same.spec.namespace_resource_whitelist.emplace();
  auto again = service().Create(As("carol"), {.project = same});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->metadata.resource_version, created->metadata.resource_version);
  // The service tries the create first and compares once the API reports that the project exists.
  // That attempt is a POST and is counted, although it stores nothing.
  EXPECT_EQ(ProjectWrites(), writes + 1);  // the refused create only
  EXPECT_EQ(EventsRecorded(), 1u);

  auto different = requested;
  different.spec.description = "two";
  auto refused = service().Create(As("carol"), {.project = different});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(refused.error().message(),
            "existing project spec is different; use upsert flag to force update; difference in "
            "keys \"description\"");

  // An upsert needs the right to update, and Update's rights on what it changes.
  auto dave = service().Create(As("dave"), {.project = different, .upsert = true});
  ASSERT_FALSE(dave);
  EXPECT_EQ(dave.error().message(), "permission denied: projects, update, team, sub: dave");
  auto to_c = different;
  to_c.spec.destinations.push_back({.server = "https://c", .namespace_ = "*"});
  auto unchecked = service().Create(As("carol"), {.project = to_c, .upsert = true});
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().message(),
            "permission denied: clusters, update, https://c, sub: carol");
  EXPECT_EQ(StoredProject("team").spec.description, "one");

  // Labels, annotations and status survive; the desired state is replaced whole.
  json stored = Stored("team");
  stored["metadata"]["labels"] = {{"team", "a"}};
  stored["metadata"]["annotations"] = {{"note", "kept"}};
  // In nlohmann's braces a list of pairs that start with a string becomes an object, and other
  // lists become arrays. This is a role ci whose items array holds one token.
  stored["status"] = {{"jwtTokensByRole", {{"ci", {{"items", {{{"iat", 1}, {"id", "1"}}}}}}}}};
  cp_.api().Update(stored);
  // The request carries no labels, annotations or status, so finding them afterwards means they
  // came from the stored object.
  auto upserted = service().Create(As("carol"), {.project = different, .upsert = true});
  ASSERT_TRUE(upserted) << upserted.error().message();
  const json after = Stored("team");
  EXPECT_EQ(after["metadata"]["labels"], stored["metadata"]["labels"]);
  EXPECT_EQ(after["metadata"]["annotations"], stored["metadata"]["annotations"]);
  EXPECT_EQ(after["status"], stored["status"]);
  EXPECT_EQ(after["spec"]["description"], "two");
  EXPECT_EQ(EventsRecorded(), 2u);
}

TEST_F(ProjectServiceTest, CreateAndUpdateRefuseBadRequests) {
  Policy(kCarol);
  // Empty braces leave the project of the request unset, which is answered with an error before a
  // name or spec is looked at.
  auto create = service().Create(As("carol"), {});
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().message(), "missing payload 'project' in request");
  auto update = service().Update(As("carol"), {});
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), "missing payload 'project' in request");

  // The role belongs to project team, but its policy grants objects of project other, and that
  // fails validation.
  v1alpha1::AppProject bad;
  bad.metadata.name = "team";
  bad.spec.roles = {
      {.name = "ci", .policies = {"p, proj:team:ci, applications, get, other/*, allow"}}};
  auto created = service().Create(As("carol"), {.project = bad});
  ASSERT_FALSE(created);
  EXPECT_EQ(errors::CodeOf(created.error()), errors::Code::kInvalidArgument);
  // The prefix is the service's own text; the rest comes from the validation and is left open
  // here.
  EXPECT_THAT(created.error().message(), HasSubstr("error validating project: "));
}

TEST_F(ProjectServiceTest, DeleteRefusesDefaultAndReferencedProjects) {
  Policy(kCarol);
  // The caller has no rights at all and still gets the answer about the reserved name, so that
  // rule is applied before the check of rights.
  auto reserved = service().Delete(As("nobody"), {.name = "default"});
  ASSERT_FALSE(reserved);
  EXPECT_EQ(errors::CodeOf(reserved.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(reserved.error().message(), "name 'default' is reserved and cannot be deleted");

  AddProject("used", {{"sourceRepos", {"*"}}});
  cp_.AddApplication("app", "used");
  auto referenced = service().Delete(As("carol"), {.name = "used"});
  ASSERT_FALSE(referenced);
  EXPECT_EQ(referenced.error().message(), "project is referenced by 1 applications");

  // The same project as above, which an application still refers to. A caller without the right
  // gets the denial and not the number of applications, so rights come before the count.
  auto refused = service().Delete(As("nobody"), {.name = "used"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kPermissionDenied);

  AddProject("unused", {{"sourceRepos", {"*"}}});
  ASSERT_TRUE(service().Delete(As("carol"), {.name = "unused"}));
  // Stored() gives a null value for a project the API does not have.
  EXPECT_TRUE(Stored("unused").is_null());
  // One event for the one delete that succeeded; the three refusals above record nothing.
  EXPECT_EQ(EventsRecorded(), 1u);
}

// Reads: the check comes first, so a caller without "projects get" learns nothing.
TEST_F(ProjectServiceTest, ReadsCheckFirstAndListFilters) {
  Policy("p, alice, projects, get, team, allow\n");
  // The token is stored in the role's list in the spec alone, with no status, so whatever the
  // answer shows under the status was filled in while reading.
  AddProject("team", {{"sourceRepos", {"*"}},
                      {"roles", {{{"name", "ci"}, {"jwtTokens", {{{"iat", 5}}}}}}}});
  AddProject("other", {{"sourceRepos", {"*"}}});
  auto got = service().Get(As("alice"), {.name = "team"});
  ASSERT_TRUE(got) << got.error().message();
  // Token lists in agreement in the answer only.
  EXPECT_EQ(got->status.jwt_tokens_by_role.at("ci").items.size(), 1u);
  EXPECT_FALSE(Stored("team").contains("status"));

  // One of these projects exists and the other does not, yet both answers have the same wording,
  // so the caller cannot tell them apart.
  for (const std::string name : {"other", "missing"}) {
    auto refused = service().Get(As("alice"), {.name = name});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "permission denied: projects, get, " + name + ", sub: alice");
  }
  auto list = service().List(As("alice"), {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].metadata.name, "team");
  // A list leaves out what the caller may not read, so having no rights gives an empty list and
  // not an error.
  auto none = service().List(As("nobody"), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
}

TEST_F(ProjectServiceTest, SyncWindowsLinksAndEvents) {
  Policy(kCarol);
  // This schedule starts at midnight on 1 January and lasts one minute, so for the rest of the
  // year no window is active.
  AddProject("quiet", {{"sourceRepos", {"*"}},
                       {"syncWindows",
                        {{{"kind", "deny"},
                          {"schedule", "0 0 1 1 *"},
                          {"duration", "1m"},
                          {"applications", {"*"}}}}}});
  // A window of one hour that starts every minute is open at whatever moment the test runs.
  AddProject("busy", {{"sourceRepos", {"*"}},
                      {"syncWindows",
                       {{{"kind", "allow"},
                         {"schedule", "* * * * *"},
                         {"duration", "1h"},
                         {"applications", {"*"}}}}}});
  auto quiet = service().GetSyncWindowsState(As("carol"), {.name = "quiet"});
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_TRUE(quiet->windows.empty());
  // With no active window the field is left out of the JSON, not written as an empty array.
  EXPECT_EQ(codec::ToJSON(*quiet), "{}");
  auto busy = service().GetSyncWindowsState(As("carol"), {.name = "busy"});
  ASSERT_TRUE(busy);
  ASSERT_EQ(busy->windows.size(), 1u);
  EXPECT_EQ(busy->windows[0].kind, "allow");

  // A link whose condition fails is left out; the call answers the others.
  json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
  // The second condition reaches through a field that does not exist, so evaluating it fails
  // rather than giving false.
  cm["data"]["project.links"] =
      "- url: https://dash/{{.project.metadata.name}}\n  title: Dashboard\n"
      "- url: https://broken\n  title: Broken\n  if: project.metadata.nothing.deeper == 1\n";
  cp_.api().Update(cm);
  // The settings pick up the ConfigMap with a delay, and ListLinks could otherwise run on the old
  // one. Both links are expected here, because conditions are not evaluated until the links are
  // listed for a project.
  ASSERT_TRUE(testenv::Eventually([&] {
    auto links = settings_->GetDeepLinks("project.links");
    return links && links->size() == 2;
  }));
  auto links = service().ListLinks(As("carol"), {.name = "busy"});
  ASSERT_TRUE(links) << links.error().message();
  ASSERT_EQ(links->items.size(), 1u);
  EXPECT_EQ(links->items[0].url, "https://dash/busy");
  auto unauthorized = service().ListLinks(As("nobody"), {.name = "busy"});
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().message(), "unauthorized access to project busy");
  // This refusal carries no status code, unlike those of Update and Delete, so callers have the
  // message alone to go by.
  EXPECT_FALSE(unauthorized.error().code());

  // The audit events of a project are its events.
  v1alpha1::AppProject made;
  // Created through the service, since that is what records the audit event. The project busy went
  // straight to the API and therefore has no events below.
  made.metadata.name = "made";
  made.spec.source_repos = {"*"};
  ASSERT_TRUE(service().Create(As("carol"), {.project = made}));
  auto events = service().ListEvents(As("carol"), {.name = "made"});
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->items.size(), 1u);
  EXPECT_EQ(events->items[0].reason, "ResourceCreated");
  EXPECT_EQ(events->items[0].message, "carol created project");
  auto other = service().ListEvents(As("carol"), {.name = "busy"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->items.empty());
}

// Start-up normalisation: projects whose lists agree are not written; conflicts are retried at
// once on a fresh copy, and the third one ends the start.
TEST_F(ProjectServiceTest, NormalizeProjsRetriesConflictsThreeTimes) {
  AddProject("agrees", {{"sourceRepos", {"*"}}});
  AddProject("tokens", {{"sourceRepos", {"*"}},
                        {"roles", {{{"name", "ci"}, {"jwtTokens", {{{"iat", 7}}}}}}}});
  // The first two writes fail and the third goes through, which makes the three PUT requests
  // counted below.
  cp_.api().AddReactor(
      fakekube::FailRequests("PUT", ProjectPath("tokens"), kube::reason::kConflict, 2));
  ASSERT_TRUE(service().NormalizeProjs());
  EXPECT_EQ(Requests("PUT", ProjectPath("agrees")), 0u);
  EXPECT_EQ(Requests("PUT", ProjectPath("tokens")), 3u);
  const json stored = Stored("tokens");
  // The token was stored with an issue time and no id. Normalising gives it the issue time as its
  // id, 7 becoming "7", in the role's list and in the status alike.
  EXPECT_EQ(stored["spec"]["roles"][0]["jwtTokens"][0]["id"], "7");
  EXPECT_EQ(stored["status"]["jwtTokensByRole"]["ci"]["items"][0]["id"], "7");
  // Nothing left to do: nothing written.
  ASSERT_TRUE(service().NormalizeProjs());
  EXPECT_EQ(Requests("PUT", ProjectPath("tokens")), 3u);

  AddProject("stuck", {{"sourceRepos", {"*"}},
                       {"roles", {{{"name", "ci"}, {"jwtTokens", {{{"iat", 9}}}}}}}});
  // Three conflicts use up all the attempts for this project. The other two already agree, so the
  // error can name no project but this one.
  cp_.api().AddReactor(
      fakekube::FailRequests("PUT", ProjectPath("stuck"), kube::reason::kConflict, 3));
  auto st = service().NormalizeProjs();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::CodeOf(st.error()), errors::Code::kInternal);
  EXPECT_EQ(st.error().message(), "Failed normalize project stuck");
}

}  // namespace
}  // namespace vuvedu::server::project
