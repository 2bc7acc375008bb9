/*
 * Exercises the access rules of a project: which repositories, destinations, resource kinds and
 * application namespaces it lets through, and how it validates, edits and encodes itself. The
 * larger tests run a table of rows, each row setting up a project of its own from one shared
 * helper and comparing one verdict or one error. Verdicts that can fail come back as a result
 * around a bool, so those tests look first at whether the call succeeded and then at the answer.
 * The last tests send projects through the JSON and protobuf codecs and expect equal objects back.
 */
#include "pkg/apis/application/v1alpha1/project.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vuvedu::application::v1alpha1 {
namespace {

using errors::Code;

// The name is relied on further down: the cluster lookup expects to be called with "proj1", and
// the role policies are written for "proj:proj1:r".
AppProject Project() {
  AppProject p;
  p.metadata.name = "proj1";
  return p;
}

// Patterns starting with "!" deny, and a deny wins wherever it stands in the list. A list holding
// denies alone permits what they don't hit, while an empty list permits nothing.
TEST(ProjectTest, IsSourcePermitted) {
  struct Case {
    std::string name;
    std::vector<std::string> patterns;
    std::string url;
    bool permitted;
  };
  const std::string repo = "https://github.com/org/repo";
  const Case cases[] = {
      {"star", {"*"}, repo, true},
      {"empty list", {}, repo, false},
      {"deny only, other repo", {"!https://github.com/org/other"}, repo, true},
      {"deny only, this repo", {"!https://github.com/org/repo"}, repo, false},
      {"star then deny", {"*", "!https://github.com/org/repo"}, repo, false},
      {"deny then star", {"!https://github.com/org/repo", "*"}, repo, false},
      {"single star stays in one segment", {"https://github.com/org/*"}, repo, true},
      {"single star, deeper path", {"https://github.com/*"}, repo, false},
      {"double star, deeper path", {"https://github.com/**"}, repo, true},
      {"scp form against ssh form",
       {"ssh://git@GitHub.com/org/repo.git"},
       "git@github.com:org/repo",
       true},
      {"malformed deny denies", {"*", "!https://github.com/[bad"}, repo, false},
      {"malformed allow does not match", {"https://github.com/[bad"}, repo, false},
  };
  for (const auto& c : cases) {
    // Puts the row's name into failure output, since the expectation below is the same source line
    // for each row.
    SCOPED_TRACE(c.name);
    AppProject p = Project();
    p.spec.source_repos = c.patterns;
    ApplicationSource source;
    source.repo_url = c.url;
    EXPECT_EQ(p.IsSourcePermitted(source), c.permitted);
  }
}

// Covers three stages: matching a cluster and namespace against the destination list, refusing a
// null cluster, and the extra check through a lookup when the project admits only its own
// clusters.
TEST(ProjectTest, IsDestinationPermitted) {
  // The cluster name defaults to empty, so rows that match by server can leave it out.
  auto dst = [](std::string server, std::string ns, std::string name = "") {
    ApplicationDestination d;
    d.server = std::move(server);
    d.namespace_ = std::move(ns);
    d.name = std::move(name);
    return d;
  };
  auto cluster = [](std::string server, std::string name) {
    Cluster c;
    c.server = std::move(server);
    c.name = std::move(name);
    return c;
  };
  struct Case {
    std::string name;
    std::vector<ApplicationDestination> destinations;
    Cluster cluster;
    std::string ns;
    bool permitted;
  };
  const Cluster in_cluster = cluster("https://kubernetes.default.svc", "in-cluster");
  // A destination selects a cluster by server or by name. Denies are final: in the "server deny"
  // row the later {"*", "*"} entry can't win the cluster back. In the "name deny" rows the
  // wildcard entry would permit, yet "!prod" rejects a cluster whose name is empty, and the
  // unreadable "!{bad" rejects as well.
  const Case cases[] = {
      {"any", {dst("*", "*")}, in_cluster, "default", true},
      {"namespace deny, other", {dst("*", "!kube-system")}, in_cluster, "default", true},
      {"namespace deny, hit", {dst("*", "!kube-system")}, in_cluster, "kube-system", false},
      {"by name", {dst("", "prod-*", "in-*")}, in_cluster, "prod-eu", true},
      {"wrong namespace", {dst("https://kubernetes.default.svc", "a")}, in_cluster, "b", false},
      {"server deny ends the check",
       {dst("!https://kubernetes.default.svc", "*"), dst("*", "*")},
       in_cluster,
       "x",
       false},
      {"name deny rejects unnamed clusters",
       {dst("*", "*"), dst("", "*", "!prod")},
       cluster("https://other", ""),
       "x",
       false},
      {"malformed name deny denies",
       {dst("*", "*"), dst("", "*", "!{bad")},
       in_cluster,
       "x",
       false},
  };
  // Fails the test when called, which proves that ordinary projects are decided without fetching
  // clusters. The empty list is there only to satisfy the return type.
  ClusterLookup no_lookup = [](const std::string&) -> errors::Result<std::vector<Cluster>> {
    ADD_FAILURE() << "lookup not expected";
    return std::vector<Cluster>{};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppProject p = Project();
    p.spec.destinations = c.destinations;
    auto permitted = p.IsDestinationPermitted(&c.cluster, c.ns, no_lookup);
    // Checks that the call succeeded, not that access was granted; the verdict is the dereferenced
    // value on the next line.
    ASSERT_TRUE(permitted);
    EXPECT_EQ(*permitted, c.permitted);
  }

  AppProject p = Project();
  p.spec.destinations = {dst("*", "*")};
  // Without a cluster the answer is a plain refusal rather than an error, even though the
  // wildcards would match anything.
  EXPECT_FALSE(*p.IsDestinationPermitted(nullptr, "x", no_lookup));

  // Project-scoped clusters: the lookup decides, and only for matching
  // destinations.
  p.spec.permit_only_project_scoped_clusters = true;
  p.spec.destinations = {dst("https://kubernetes.default.svc", "*")};
  // This server matches no destination, so the refusal has to come before the lookup; no_lookup
  // would report a failure otherwise.
  Cluster other = cluster("https://other", "other");
  EXPECT_FALSE(*p.IsDestinationPermitted(&other, "x", no_lookup));
  int calls = 0;
  // Returns a cluster with the same server as in_cluster but the name "x", so membership of the
  // project is settled by server and not by name.
  ClusterLookup scoped = [&](const std::string& project) -> errors::Result<std::vector<Cluster>> {
    ++calls;
    EXPECT_EQ(project, "proj1");
    return std::vector<Cluster>{cluster("https://kubernetes.default.svc", "x")};
  };
  EXPECT_TRUE(*p.IsDestinationPermitted(&in_cluster, "x", scoped));
  // One lookup for one decision; a second call would mean the cluster list is being fetched again.
  EXPECT_EQ(calls, 1);
  ClusterLookup failing = [](const std::string&) -> errors::Result<std::vector<Cluster>> {
    return errors::Fail("boom");
  };
  // A lookup that fails must surface as an error, with the cause behind a prefix. Turning it into
  // "not permitted" would hide the outage from the caller.
  auto failed = p.IsDestinationPermitted(&in_cluster, "x", failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "could not retrieve project clusters: boom");
}

// Walks one project through successive edits, so each block depends on the lists left by the one
// before. The last argument tells whether the kind is namespaced, and that picks which pair of
// whitelist and blacklist applies.
TEST(ProjectTest, ResourceKinds) {
  AppProject p = Project();
  // Absent namespaced whitelist: all namespaced kinds; no cluster whitelist: no
  // cluster kinds.
  EXPECT_TRUE(p.IsGroupKindNamePermitted("apps", "Deployment", "d", true));
  EXPECT_FALSE(p.IsGroupKindNamePermitted("", "Namespace", "n", false));

  p.spec.namespace_resource_whitelist.emplace();  // present and empty: none
  EXPECT_FALSE(p.IsGroupKindNamePermitted("apps", "Deployment", "d", true));
  p.spec.namespace_resource_whitelist->push_back({"apps", "*"});
  // The character class shows that kinds are matched as globs: "Stateful[S]et" hits "StatefulSet".
  // The blacklist overrides the "apps" wildcard above it, and "batch" is refused simply because no
  // whitelist entry covers it.
  p.spec.namespace_resource_blacklist = {{"apps", "Stateful[S]et"}};
  EXPECT_TRUE(p.IsGroupKindNamePermitted("apps", "Deployment", "d", true));
  EXPECT_FALSE(p.IsGroupKindNamePermitted("apps", "StatefulSet", "s", true));
  EXPECT_FALSE(p.IsGroupKindNamePermitted("batch", "Job", "j", true));

  // The third field restricts the object's name: "team-*" admits "team-a" and turns away "admin".
  // Left empty, as for Namespace, it admits any name.
  p.spec.cluster_resource_whitelist = {{"rbac.authorization.k8s.io", "ClusterRole", "team-*"},
                                       {"", "Namespace", ""}};
  EXPECT_TRUE(
      p.IsGroupKindNamePermitted("rbac.authorization.k8s.io", "ClusterRole", "team-a", false));
  EXPECT_FALSE(
      p.IsGroupKindNamePermitted("rbac.authorization.k8s.io", "ClusterRole", "admin", false));
  EXPECT_TRUE(p.IsGroupKindNamePermitted("", "Namespace", "anything", false));
  p.spec.cluster_resource_blacklist = {{"", "Name[", ""}};  // malformed: matches nothing
  EXPECT_TRUE(p.IsGroupKindNamePermitted("", "Namespace", "anything", false));

  // Many stars against a long name that almost matches: answered at once, not after an
  // exponential search.
  p.spec.cluster_resource_whitelist = {
      {"", "Namespace", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"}};
  // Emptied so that the whitelist pattern alone decides the two checks below.
  p.spec.cluster_resource_blacklist.clear();
  // The final "b" can't be found in 200 times "a", and a matcher that backtracks over every star
  // would try a huge number of ways to share out the letters before giving up.
  EXPECT_FALSE(p.IsGroupKindNamePermitted("", "Namespace", std::string(200, 'a'), false));
  // With the "b" appended the same pattern matches, so the refusal above isn't a mere limit on
  // length.
  EXPECT_TRUE(
      p.IsGroupKindNamePermitted("", "Namespace", std::string(200, 'a') + "b", false));

  // Live objects: group from apiVersion, namespaced when the object has a
  // namespace.
  p.spec.destinations = {ApplicationDestination{}};
  // Opens every destination, which leaves the kind lists to decide. The namespaced whitelist for
  // "apps" and the StatefulSet blacklist from above are still in force.
  p.spec.destinations[0].server = "*";
  p.spec.destinations[0].namespace_ = "*";
  Cluster c;
  c.server = "https://k";
  auto live = nlohmann::json::parse(
      R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"s","namespace":"n"}})");
  // A null lookup will do here because the project isn't limited to project-scoped clusters, so
  // there is nothing to look up.
  EXPECT_FALSE(*p.IsLiveResourcePermitted(live, &c, nullptr));
  // Only the kind changes, so the opposite verdict can be put down to the blacklist.
  live["kind"] = "Deployment";
  EXPECT_TRUE(*p.IsLiveResourcePermitted(live, &c, nullptr));
}

// An absent whitelist permits all namespaced kinds and an empty one permits none. A codec that
// dropped empty lists would therefore turn a closed project into an open one.
TEST(ProjectTest, NamespacedWhitelistSurvivesRoundTrips) {
  AppProject p = Project();
  p.spec.namespace_resource_whitelist.emplace();
  std::string json = codec::ToJSON(p);
  // Looks at the text itself, because the empty list has to be written out for the decoder to tell
  // it from an absent one.
  EXPECT_NE(json.find(R"("namespaceResourceWhitelist":[])"), std::string::npos) << json;
  auto back = codec::FromJSON<AppProject>(json);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->spec.namespace_resource_whitelist.has_value());
  EXPECT_TRUE(back->spec.namespace_resource_whitelist->empty());
  EXPECT_FALSE(back->IsGroupKindNamePermitted("apps", "Deployment", "d", true));

  // The opposite direction: a whitelist that was never set must not come back as an empty list,
  // which would forbid everything.
  AppProject absent = Project();
  auto again = codec::FromJSON<AppProject>(codec::ToJSON(absent));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->spec.namespace_resource_whitelist.has_value());
}

TEST(ProjectTest, AppNamespace) {
  AppProject p = Project();
  // Two pattern styles: a glob, and a regular expression when the text stands between slashes.
  // "ci-42" passes the expression, while "ci-x" fails it for lack of digits.
  p.spec.source_namespaces = {"team-*", "/^ci-[0-9]+$/"};
  struct Case {
    std::string ns;
    bool permitted;
  };
  // The first two rows match neither pattern. They pass because an empty namespace and the
  // control-plane namespace, given as the second argument below, are permitted without consulting
  // the list.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"vuvedu", true},
                                         {"team-a", true},
                                         {"ci-42", true},
                                         {"ci-x", false},
                                         {"other", false}}) {
    SCOPED_TRACE(c.ns);
    Application app;
    app.metadata.namespace_ = c.ns;
    EXPECT_EQ(p.IsAppNamespacePermitted(app, "vuvedu"), c.permitted);
  }
}

// Each row breaks a named project in one way and expects both the error code and a piece of the
// message. Repeated destinations, repositories, source namespaces and service accounts give
// kInvalidArgument; repeated roles, policies, groups and windows give kAlreadyExists.
TEST(ProjectTest, ValidateProjectErrors) {
  auto dst = [](std::string server, std::string ns, std::string name = "") {
    ApplicationDestination d;
    d.server = std::move(server);
    d.namespace_ = std::move(ns);
    d.name = std::move(name);
    return d;
  };
  // Yields a window that is complete except for the applications passed in, so a row can spoil
  // exactly one property.
  auto window = [](std::vector<std::string> apps) {
    SyncWindow w;
    w.kind = "allow";
    w.schedule = "0 * * * *";
    w.duration = "1h";
    w.applications = std::move(apps);
    return w;
  };
  struct Case {
    std::string name;
    std::function<void(AppProject&)> edit;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {"bang-star server before duplicates",
       [&](AppProject& p) {
         // Carries two faults at once; the expected message shows that the format check runs
         // before the search for duplicates.
         p.spec.destinations = {dst("!*", "b"), dst("!*", "b")};
       },
       Code::kInvalidArgument, "server has an invalid format, '!*'"},
      {"duplicate destination",
       [&](AppProject& p) {
         p.spec.destinations = {dst("a", "b"), dst("a", "b")};
       },
       Code::kInvalidArgument, "destination 'a/b' already added"},
      {"duplicate by name",
       [&](AppProject& p) {
         // With no server set, the cluster name takes its place in the key, hence 'c/ns' in the
         // message.
         p.spec.destinations = {dst("", "ns", "c"), dst("", "ns", "c")};
       },
       Code::kInvalidArgument, "destination 'c/ns' already added"},
      {"duplicate source namespace",
       [](AppProject& p) {
         p.spec.source_namespaces = {"a", "a"};
       },
       Code::kInvalidArgument, "source namespace 'a' already added"},
      {"bang-star repository", [](AppProject& p) { p.spec.source_repos = {"!*"}; },
       Code::kInvalidArgument, "source repository has an invalid format, '!*'"},
      {"duplicate repository",
       [](AppProject& p) {
         p.spec.source_repos = {"x", "x"};
       },
       Code::kInvalidArgument, "source repository 'x' already added"},
      {"duplicate role",
       [](AppProject& p) {
         p.spec.roles = {{.name = "r"}, {.name = "r"}};
       },
       Code::kAlreadyExists, "role 'r' already exists"},
      {"duplicate policy",
       [](AppProject& p) {
         std::string line = "p, proj:proj1:r, applications, get, proj1/*, allow";
         p.spec.roles = {{.name = "r", .policies = {line, line}}};
       },
       Code::kAlreadyExists,
       "policy 'p, proj:proj1:r, applications, get, proj1/*, allow' already "
       "exists for role 'r'"},
      {"duplicate group",
       [](AppProject& p) {
         p.spec.roles = {{.name = "r", .groups = {"g", "g"}}};
       },
       Code::kAlreadyExists, "group 'g' already exists for role 'r'"},
      {"windows differing only in manual flag",
       [&](AppProject& p) {
         SyncWindow a = window({"*"});
         SyncWindow b = a;
         // Neither the manual flag nor the description belongs to a window's identity, so a and b
         // still count as the same window.
         b.manual_sync = true;
         b.description = "x";
         p.spec.sync_windows = {a, b};
       },
       Code::kAlreadyExists, "duplicate detected"},
      {"window without selection", [&](AppProject& p) { p.spec.sync_windows = {window({})}; },
       Code::kOutOfRange,
       "window 'allow':'0 * * * *':'1h' requires one of application, cluster "
       "or namespace"},
      {"window kind",
       [&](AppProject& p) {
         p.spec.sync_windows = {window({"*"})};
         // The comparison is case-sensitive: a capital letter is enough to make the kind invalid.
         p.spec.sync_windows[0].kind = "Allow";
       },
       Code::kInvalidArgument, "kind 'Allow' mismatch: can only be allow or deny"},
      {"service account name",
       [](AppProject& p) {
         p.spec.destination_service_accounts = {{"*", "ns", "sa/x"}};
       },
       Code::kInvalidArgument, "defaultServiceAccount has an invalid format, 'sa/x'"},
      {"service account server",
       [](AppProject& p) {
         // Negation, usable in ordinary destinations, is refused for service account servers.
         p.spec.destination_service_accounts = {{"!x", "ns", "sa"}};
       },
       Code::kInvalidArgument, "server has an invalid format, '!x'"},
      {"service account server glob",
       [](AppProject& p) {
         p.spec.destination_service_accounts = {{"[x", "ns", "sa"}};
       },
       Code::kInvalidArgument, "server has an invalid format, '[x'"},
      {"duplicate service account",
       [](AppProject& p) {
         // Server and namespace form the key and the account doesn't: "a" and "b" would otherwise
         // compete for the same destination.
         p.spec.destination_service_accounts = {{"*", "ns", "a"}, {"*", "ns", "b"}};
       },
       Code::kInvalidArgument, "destinationServiceAccount '*/ns' already added"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppProject p = Project();
    c.edit(p);
    auto st = p.ValidateProject();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), c.code);
    // Searches for a part of the message, so text around it may vary; the full message is printed
    // on failure.
    EXPECT_NE(st.error().message().find(c.message), std::string::npos) << st.error().message();
  }

  AppProject ok = Project();
  ok.spec.sync_windows = {window({"*"})};
  ok.spec.source_repos = {"*"};
  ok.spec.destinations = {dst("*", "*")};
  ASSERT_TRUE(ok.ValidateProject());
  // Validation also writes to the project: the window was built without a time zone and has one
  // afterwards.
  EXPECT_EQ(ok.spec.sync_windows[0].time_zone, "UTC");
}

TEST(ProjectTest, WindowsOfSpec) {
  AppProjectSpec spec;
  // Both calls run before the loop body starts. The first lacks a schedule, the second has no
  // applications, namespaces or clusters, and the two are refused with the same text.
  for (const auto& refused :
       {spec.AddWindow("allow", "", "1h", {"*"}, {}, {}, false, "", false, ""),
        spec.AddWindow("allow", "0 * * * *", "1h", {}, {}, {}, false, "", false, "")}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "cannot create window: require kind, schedule, duration and one or more of "
              "applications, namespaces and clusters");
  }
  EXPECT_TRUE(spec.sync_windows.empty());
  // The schedule is present but isn't a cron expression, so it passes the presence check and must
  // still be refused.
  EXPECT_FALSE(spec.AddWindow("allow", "bad", "1h", {"*"}, {}, {}, false, "", false, ""));
  ASSERT_TRUE(spec.AddWindow("allow", "0 * * * *", "1h", {"*"}, {}, {}, false, "", false, ""));
  // A single kind of selection is enough; this window names no applications.
  ASSERT_TRUE(spec.AddWindow("deny", "0 1 * * *", "1h", {}, {"ns"}, {}, true, "", false, ""));
  EXPECT_EQ(spec.sync_windows[0].time_zone, "UTC");
  // Ids are positions in the list. With two windows the valid ids are 0 and 1, so 2 is the first
  // one past the end.
  EXPECT_EQ(spec.DeleteWindow(2).error().message(), "window with id '2' not found");
  EXPECT_EQ(spec.DeleteWindow(-1).error().message(), "window with id '-1' not found");
  ASSERT_TRUE(spec.DeleteWindow(0));
  EXPECT_EQ(spec.sync_windows.size(), 1u);
  // Deleting id 0 moves the deny window from position 1 to 0, so ids obtained before a deletion no
  // longer hold.
  EXPECT_EQ(spec.sync_windows[0].kind, "deny");
}

// A null entry in the window list is an absent window: decoding drops it, so validation and
// evaluation see only the real windows. An empty object is still a (bad) window.
TEST(ProjectTest, NullSyncWindowsAreAbsent) {
  const std::string valid = R"({"kind":"allow","schedule":"0 * * * *","duration":"1h",)"
                            R"("applications":["*"]})";
  struct Case {
    std::string windows;  // the JSON list
    size_t count;
    std::string error;  // of ValidateProject; empty: valid
  };
  const Case cases[] = {
      {"[null," + valid + "]", 1, ""},
      {"[" + valid + ",null,null]", 1, ""},
      {"[null]", 0, ""},
      {"[{}]", 1, "kind '' mismatch: can only be allow or deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    std::string text = R"({"metadata":{"name":"proj1"},"spec":{"sourceRepos":["*"],)"
                       R"("destinations":[{"server":"*","namespace":"*"}],"syncWindows":)" +
                       c.windows + "}}";
    // Decodes the same text along two paths, directly and through a parsed JSON value; both have
    // to drop the nulls in the same way.
    auto streamed = codec::FromJSON<AppProject>(text);
    ASSERT_TRUE(streamed) << streamed.error().message();
    auto from_value = codec::FromJSONValue<AppProject>(nlohmann::json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().message();
    // Compared before ValidateProject runs, because validation fills in time zones on one of the
    // two objects.
    EXPECT_EQ(*streamed, *from_value);
    EXPECT_EQ(streamed->spec.sync_windows.size(), c.count);
    auto st = streamed->ValidateProject();
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    // Evaluation must also cope with what decoding left, including the "[null]" row, where no
    // window remains.
    if (st) { EXPECT_TRUE(CanSync(streamed->spec.sync_windows, false).has_value()); }
  }
}

TEST(ProjectTest, RoundTrip) {
  AppProject p = Project();
  p.kind = "AppProject";
  p.api_version = "dovivudu.re/v1alpha1";
  p.metadata.finalizers = {std::string(kProjectFinalizer)};
  p.spec.source_repos = {"*"};
  p.spec.destinations = {ApplicationDestination{}};
  p.spec.destinations[0].server = "https://k";
  p.spec.roles = {{.name = "r", .jwt_tokens = {{.issued_at = 5, .id = "5"}}}};
  // An explicit false has to survive encoding as a setting that is present, not vanish as a
  // default.
  p.spec.orphaned_resources = OrphanedResourcesMonitorSettings{.warn = false};
  p.spec.sync_windows = {SyncWindow{.kind = "deny",
                                    .schedule = "0 0 * * *",
                                    .duration = "1h",
                                    .clusters = {"c"},
                                    .use_and_operator = true}};
  p.spec.signature_keys = {{"4AEE18F83AFDEB23"}};
  p.spec.destination_service_accounts = {{"*", "", "sa"}};
  // Repeats the token of role "r" in the status, which covers a map with nested lists as well.
  p.status.jwt_tokens_by_role["r"].items = {{.issued_at = 5, .id = "5"}};

  auto json = codec::FromJSON<AppProject>(codec::ToJSON(p));
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, p);
  auto proto = codec::FromProto<AppProject>(codec::ToProto(p));
  ASSERT_TRUE(proto) << proto.error().message();
  proto->kind = p.kind;  // type metadata travels in JSON only
  proto->api_version = p.api_version;
  EXPECT_EQ(*proto, p);

  EXPECT_TRUE(p.HasFinalizer());
  // Changes p, so it has to come after the comparisons that use p as the expected value.
  p.RemoveFinalizer();
  EXPECT_FALSE(p.HasFinalizer());
  EXPECT_FALSE(p.spec.orphaned_resources->IsWarn());
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
