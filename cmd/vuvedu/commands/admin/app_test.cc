// `admin app` through the built program: the generated manifest printed and applied by kubectl's dry run,
// reports from stored status, and a refresh that renders a real Git repository (served by
// `git daemon`) through the test repository server behind the control plane's port-forward
// bridge, against destination clusters of their own.
#include "cmd/vuvedu/commands/admin/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"
#include "test/appcontroller/repo_server.h"
#include "test/env/temp_dir.h"
#include "test/gitserver/gitserver.h"
#include "util/base64/base64.h"
#include "util/vorn/tracking.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands::admin {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened gives an empty string rather than an error, so a comparison with
// non-empty expected text also shows that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pins the exact text of the report: key order, the null for an empty list, and no line break in
// the JSON form.
TEST(ReconcileReportTextTest, FixedKeysNullsAndFormats) {
  EXPECT_EQ(reconcileReportText({}, "json").value(), "{\"applications\":null}");
  EXPECT_EQ(reconcileReportText({}, "yaml").value(), "applications: null\n");
  // Only the start and end of this record are compared below, because a default SyncStatus brings
  // further members that this test leaves open.
  appReconcileResult r{.name = "web", .health = "Healthy"};
  r.sync.emplace().status = "Synced";
  auto text = reconcileReportText({r, {.name = "bare"}}, "json");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::StartsWith(
                         "{\"applications\":[{\"name\":\"web\",\"health\":\"Healthy\",\"sync\":{"));
  // The record "bare" shows the difference between empty and absent: its unset health stays an
  // empty string, while the unset sync and the empty conditions become null.
  EXPECT_THAT(*text, ::testing::EndsWith(
                         "\"conditions\":null},{\"name\":\"bare\",\"health\":\"\",\"sync\":null,"
                         "\"conditions\":null}]}"));
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // The format is checked even when there are no applications to write.
  EXPECT_EQ(reconcileReportText({}, "xml").error().message(), "format xml is not supported");
}

class AppCommandsTest : public testing::AdminTest {
 protected:
  // Makes the named application if it is not there yet, then stores the given status. A test can
  // therefore call it again with the same name to change an application between two reports.
  json StoredApp(const std::string& name, const std::string& health, const std::string& sync) {
    auto app = Cluster().api().Get("dovivudu.re/v1alpha1", "Application", Cluster().ns(), name);
    if (app.is_null()) app = Cluster().AddApplication(name);
    // This assignment replaces the whole status, so conditions from an earlier call are gone
    // unless the branch below adds them again.
    app["status"] = {{"health", {{"status", health}}},
                     {"sync", {{"status", sync}, {"revision", "abc"}}}};
    if (name == "web") {
      // The outer braces make an array with one condition object, which the report test reads as
      // conditions[0]. No other name gets conditions, and that gives the null case for "api".
      app["status"]["conditions"] = {{{"type", "SyncError"}, {"message", "boom"}}};
    }
    return Cluster().api().Update(app);
  }
};

// Goes from a manifest built from flags alone, through the refused combinations, to rewriting a
// file in place, and ends with shell completion and the bare group command.
TEST_F(AppCommandsTest, GenerateSpec) {
  auto yaml =
      Run({"admin", "app", "generate-spec", "guestbook", "--repo",
           "https://git.example.com/repo.git", "--path", "guestbook", "--dest-namespace", "default",
           "--dest-server", "https://kubernetes.default.svc", "--set-finalizer", "-l", "team=a"});
  ASSERT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_THAT(yaml.out, HasSubstr("kind: Application"));
  EXPECT_THAT(yaml.out, HasSubstr("- resources-finalizer.zuzure.redodire.re"));
  EXPECT_THAT(yaml.out, Not(HasSubstr("status:")));
  // The dry run depends on kubectl being available, so the text checks above have to stand on
  // their own elsewhere.
  if (fakekube::HaveKubectl()) {
    auto applied = fakekube::RunKubectl(Cluster().kube(), "apply --dry-run=client -f -", yaml.out);
    EXPECT_EQ(applied.code, 0) << applied.output;
  }

  auto json_out = Run({"admin", "app", "generate-spec", "guestbook", "--repo", "r", "--path", "p",
                       "--dest-namespace", "d", "--dest-server", "s", "-o", "json"});
  ASSERT_EQ(json_out.status, 0) << json_out.err;
  auto app = json::parse(json_out.out);
  EXPECT_EQ(app["metadata"]["name"], "guestbook");
  // Without --set-finalizer the key is left out altogether; an empty list would fail here.
  EXPECT_FALSE(app["metadata"].contains("finalizers"));

  // Two documents in one file, separated by "---", are what makes the command refuse the input
  // with status 20.
  const std::string two = File("two.yaml", R"(apiVersion: dovivudu.re/v1alpha1
kind: Application
metadata: {name: a}
spec: {destination: {server: s, namespace: d}, source: {repoURL: r, path: a}}
---
apiVersion: dovivudu.re/v1alpha1
kind: Application
metadata: {name: b}
spec: {destination: {server: s, namespace: d}, source: {repoURL: r, path: b}}
)");
  auto several = Run({"admin", "app", "generate-spec", "-f", two});
  EXPECT_EQ(several.status, 20);
  EXPECT_THAT(several.err,
              HasSubstr("failed to generate spec, more than one application is not supported"));
  // With --inline the result goes back into the input file, so a name without --file leaves
  // nothing to write to.
  auto no_file = Run({"admin", "app", "generate-spec", "guestbook", "--inline"});
  EXPECT_EQ(no_file.status, 20);
  EXPECT_THAT(no_file.err, HasSubstr("the file path must be specified using flag '--file'"));

  const std::string one = File("one.yaml", R"(apiVersion: dovivudu.re/v1alpha1
kind: Application
metadata: {name: a}
spec: {destination: {server: s, namespace: d}, source: {repoURL: r, path: a}}
)");
  // Read before the run because --inline overwrites the file. The copy ending in ".back" must hold
  // exactly these bytes, while the file itself gains the finalizer.
  const std::string before = ReadFile(one);
  auto inline_run =
      Run({"admin", "app", "generate-spec", "-f", one, "--inline", "--set-finalizer"});
  ASSERT_EQ(inline_run.status, 0) << inline_run.err;
  EXPECT_EQ(ReadFile(one + ".back"), before);
  EXPECT_THAT(ReadFile(one), HasSubstr("resources-finalizer.zuzure.redodire.re"));

  // Counted from 0, word 5 is the empty argument after --file. Of the four files there, only the
  // JSON and YAML names are offered, and d.txt is left out.
  EXPECT_EQ(CompleteInBash("vuvedu admin app generate-spec --file \"\"", 5,
                           {"a.json", "b.yaml", "c.yml", "d.txt"}),
            "a.json b.yaml c.yml\n");
  auto group = Run({"admin", "app"});
  EXPECT_EQ(group.status, 0);
  EXPECT_THAT(group.out, HasSubstr("get-reconcile-results"));
}

// Takes a first report, changes the stored applications, takes a second one, and compares the two.
// The order matters: "first" must be written before "web" changes and "zeta" is added.
TEST_F(AppCommandsTest, ReportsFromStoredStatusAndTheirDiff) {
  Cluster();
  const std::string empty = vuvedu_.home() + "/empty.yaml";
  auto none = Run({"admin", "app", "get-reconcile-results", empty});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(ReadFile(empty), "applications: null\n");

  StoredApp("web", "Healthy", "Synced");
  StoredApp("api", "Degraded", "OutOfSync");
  const std::string first = vuvedu_.home() + "/first.json";
  auto json_run = Run({"admin", "app", "get-reconcile-results", first, "--o", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const std::string text = ReadFile(first);
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  auto report = json::parse(text);
  ASSERT_EQ(report["applications"].size(), 2u);
  // Keyed by name so that the checks do not depend on the order in which the report lists the
  // applications.
  std::map<std::string, json> by_name;
  for (const auto& a : report["applications"]) by_name[a["name"]] = a;
  EXPECT_EQ(by_name["web"]["health"], "Healthy");
  EXPECT_EQ(by_name["web"]["sync"]["status"], "Synced");
  EXPECT_EQ(by_name["web"]["conditions"][0]["message"], "boom");
  EXPECT_TRUE(by_name["api"]["conditions"].is_null());

  // "xml" fails after the applications were read, and the earlier report stays.
  auto xml = Run({"admin", "app", "get-reconcile-results", first, "--o", "xml"});
  EXPECT_EQ(xml.status, 20);
  EXPECT_THAT(xml.err, HasSubstr("format xml is not supported"));
  EXPECT_EQ(ReadFile(first), text);

  // The second report in YAML, after one application changed and another came.
  StoredApp("web", "Healthy", "OutOfSync");
  // "web" already exists and was only updated, "api" is left alone, and "zeta" is new, so the diff
  // sees a changed, an unchanged and an added application.
  StoredApp("zeta", "Healthy", "Synced");
  const std::string second = vuvedu_.home() + "/second.yaml";
  // Without --o the report comes out as YAML. The diff below thus reads a JSON file against a YAML
  // one and has to compare their content, not their text.
  auto yaml_run = Run({"admin", "app", "get-reconcile-results", second, "--l", ""});
  ASSERT_EQ(yaml_run.status, 0) << yaml_run.err;
  EXPECT_THAT(ReadFile(second), ::testing::StartsWith("applications:\n- name: "));

  auto diff = Run({"admin", "app", "diff-reconcile-results", first, second});
  ASSERT_EQ(diff.status, 0) << diff.err;
  // Pairs in name order, each name before its difference.
  const auto api = diff.out.find("api\n"), web = diff.out.find("web\n"),
             zeta = diff.out.find("zeta\n");
  // "api" is the same in both reports, yet its name is still expected in the output. Each find
  // gives the first match, so for "zeta" it lands on the heading and not on the later "> name:
  // zeta".
  ASSERT_NE(api, std::string::npos) << diff.out;
  EXPECT_LT(api, web);
  EXPECT_LT(web, zeta);
  // Cut from one heading to the next, so that lines belonging to "zeta" cannot satisfy the checks
  // for "web". The "<" side is the first file and the ">" side the second.
  const std::string web_part = diff.out.substr(web, zeta - web);
  EXPECT_THAT(web_part, HasSubstr("<   status: Synced"));
  EXPECT_THAT(web_part, HasSubstr(">   status: OutOfSync"));
  // Only in the second report: everything is on the target side.
  const std::string zeta_part = diff.out.substr(zeta);
  EXPECT_THAT(zeta_part, HasSubstr("> name: zeta"));
  EXPECT_THAT(zeta_part, Not(HasSubstr("<")));

  // A wrong number of arguments ends with status 1, unlike the 20 of the failures above that arise
  // while a command does its work.
  auto one_arg = Run({"admin", "app", "diff-reconcile-results", first});
  EXPECT_EQ(one_arg.status, 1);
}

// This manifest and the next are used twice: committed to the repository as the wanted state, and
// created by Live as the cluster's state. Their names differ so that one application can own both
// in one namespace.
constexpr char kConfigMapOne[] = R"(apiVersion: v1
kind: ConfigMap
metadata: {name: one}
data: {color: blue}
)";
constexpr char kConfigMapTwo[] = R"(apiVersion: v1
kind: ConfigMap
metadata: {name: two}
data: {size: large}
)";

// A control plane whose applications render from a Git repository through the test
// repository server, with two destination clusters.
class RefreshTest : public testing::AdminTest {
 protected:
  // Builds the chain a refresh walks through: the repository and its commits, the Git daemon, the
  // repository server, the pod that leads to it, the destination clusters and the project. The
  // server must be started before the pod is added, since the pod needs its port.
  void SetUp() override {
    auto repo = testgit::MakeBareRepo(dir_.Path("git"));
    ASSERT_TRUE(repo) << repo.error().message();
    // The work tree lies beside repo.git in the directory the daemon serves, which is why Commit
    // can push to "../repo.git".
    work_ = dir_.Path("git") + "/work";
    Commit("one/cm.yaml", kConfigMapOne);
    Commit("two/cm.yaml", kConfigMapTwo);
    auto daemon = testgit::Daemon::Start(dir_.Path("git"));
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::move(*daemon);
    url_ = daemon_->URL("repo.git");

    repo_server_.ServeGitCheckouts();
    ASSERT_TRUE(repo_server_.Start());
    const std::string address = repo_server_.Address();
    Cluster().AddReadyPod("vuvedu-repo-server-0",
                          {{"app.kubernetes.io/name", "vuvedu-repo-server"}}, 8081,
                          std::stoi(address.substr(address.rfind(':') + 1)));
    // Each destination is registered through a labelled secret whose values are base64, as Secret
    // data has to be. The server value is the same URL that AddApp writes into an application's
    // destination, and the two must match for the cluster to be found.
    for (auto* dest : {&east_, &west_}) {
      const std::string name = dest == &east_ ? "east" : "west";
      Cluster().api().Create({{"apiVersion", "v1"},
                              {"kind", "Secret"},
                              {"metadata",
                               {{"name", "cluster-" + name},
                                {"namespace", Cluster().ns()},
                                {"labels", {{"zuzure.redodire.re/secret-type", "cluster"}}}}},
                              {"data",
                               {{"name", base64::Encode(name)},
                                {"server", base64::Encode(dest->URL())},
                                {"config", base64::Encode("{}")}}}});
    }
    // The project admits every source, destination and cluster-wide kind, so its rules do not
    // influence the comparisons.
    Cluster().AddProject("default",
                         {{"sourceRepos", {"*"}},
                          {"destinations", {{{"server", "*"}, {"namespace", "*"}}}},
                          {"clusterResourceWhitelist", {{{"group", "*"}, {"kind", "*"}}}}});
    // The gRPC library's name resolver keeps allocations until the process ends.
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  // Writes one file, commits it with its path as the message, pushes it, and returns the new
  // commit's hash. A failing Git step marks the test as failed but does not stop the helper;
  // without a hash it returns an empty string.
  std::string Commit(const std::string& path, const std::string& text) {
    const std::string file = work_ + "/" + path;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << text;
    for (auto args :
         std::vector<std::vector<std::string>>{{"add", "-A"},
                                               {"commit", "-q", "-m", path},
                                               {"push", "-q", "../repo.git", "HEAD:main"}}) {
      // The steps depend on their order. Pushing HEAD:main updates "main" whatever the local
      // branch is called, and "main" is the revision Source asks for.
      auto out = testgit::Git(work_, args, {});
      EXPECT_TRUE(out) << out.error().message();
    }
    auto sha = testgit::Git(work_, {"rev-parse", "HEAD"}, {});
    std::string commit = sha ? *sha : "";
    // The hash is trimmed so that it compares equal to a report's revision. The cast is needed
    // because std::isspace is undefined for negative char values.
    while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back())))
      commit.pop_back();
    return commit;
  }

  // The destination namespace is the application's own name, so "east-one" and "both" can hold the
  // same config map on one cluster without clashing.
  void AddApp(const std::string& name, const fakekube::Server& dest,
              const std::vector<json>& sources) {
    json spec = {{"project", "default"},
                 {"destination", {{"server", dest.URL()}, {"namespace", name}}}};
    // A single source goes into `source` and several into `sources`, so the number passed decides
    // which form of the spec a test covers.
    if (sources.size() == 1) {
      spec["source"] = sources[0];
    } else {
      spec["sources"] = json(sources);
    }
    // The stored sync status starts as Unknown, so a Synced or OutOfSync in a refreshed report
    // must come from the comparison and not from storage.
    Cluster().api().Create({{"apiVersion", "dovivudu.re/v1alpha1"},
                            {"kind", "Application"},
                            {"metadata", {{"name", name}, {"namespace", Cluster().ns()}}},
                            {"spec", spec},
                            {"status", {{"sync", {{"status", "Unknown"}}}}}});
  }

  // The target is a branch, not a hash, so a later commit is picked up without touching the
  // application.
  json Source(const std::string& path) {
    return {{"repoURL", url_}, {"path", path}, {"targetRevision", "main"}};
  }

  // The refreshed report, by application name.
  std::map<std::string, json> Refresh(const std::string& path, e2e::Result* run_out = nullptr) {
    auto run = Run({"admin", "app", "get-reconcile-results", path, "--refresh", "--o", "json"});
    if (run_out) *run_out = run;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, json> by_name;
    // After a failed run the map is empty, and a lookup by name then yields null, which fails the
    // caller's checks instead of parsing a report that is not there.
    if (run.status != 0) return by_name;
    auto report = json::parse(ReadFile(path));
    for (const auto& a : report["applications"]) by_name[a["name"]] = a;
    return by_name;
  }

  // The object as the application `app` would have applied it into its namespace.
  void Live(fakekube::Server& dest, const std::string& app, const std::string& manifest) {
    // The namespace must equal the application's name, because AddApp uses that as the
    // destination. The tracking annotation then ties this copy to `app`, which keeps the copies of
    // "east-one" and "both" apart.
    auto obj = yaml::ParseYAML(manifest).value();
    obj["metadata"]["namespace"] = app;
    ASSERT_TRUE(vorn::NewResourceTracking()->SetAppInstance(obj, "app.kubernetes.io/instance", app,
                                                            app, "annotation", ""));
    dest.api().Create(obj);
  }

  // Declared first because the initializer of repo_server_ calls dir_.Path. Members are destroyed
  // in reverse order, so the directory also outlives the daemon and the server that use it.
  testenv::TempDir dir_;
  std::string work_;
  std::string url_;
  std::unique_ptr<testgit::Daemon> daemon_;
  testappcontroller::FolderRepoServer repo_server_{dir_.Path("checkouts"), /*tls=*/true};
  fakekube::Server east_;
  fakekube::Server west_;
};

// Runs three refreshes over the same applications: with nothing live, with every object live, and
// after a new commit.
TEST_F(RefreshTest, ComparesInProcessAcrossServersWithAllSources) {
  AddApp("east-one", east_, {Source("one")});
  AddApp("west-two", west_, {Source("two")});
  AddApp("both", east_, {Source("one"), Source("two")});
  const std::string first = vuvedu_.home() + "/first.json";
  e2e::Result run;
  auto before = Refresh(first, &run);
  ASSERT_EQ(before.size(), 3u) << run.out;
  auto head = testgit::Git(work_, {"rev-parse", "HEAD"}, {});
  ASSERT_TRUE(head);
  std::string commit = *head;
  // Drops the line end: for "abc\n" the last kept character is at 2, so the erase starts at 3.
  commit.erase(commit.find_last_not_of(" \n") + 1);
  // Nothing has been created on the destinations yet, so the wanted config map is absent there:
  // out of sync, with health Missing.
  EXPECT_EQ(before["east-one"]["sync"]["status"], "OutOfSync");
  EXPECT_EQ(before["east-one"]["sync"]["revision"], commit);
  EXPECT_EQ(before["east-one"]["health"], "Missing");
  // Grouped by destination server, each group announced once.
  EXPECT_THAT(run.out, HasSubstr("Repo server is not provided"));
  // The first and last match coincide although two applications go to this server, so the heading
  // is not repeated for each application.
  EXPECT_EQ(run.out.find("Reconciling apps of " + east_.URL()),
            run.out.rfind("Reconciling apps of " + east_.URL()));
  EXPECT_THAT(run.out, HasSubstr("Reconciling apps of " + west_.URL()));

  // Once every object is live, each application is in sync: the multi-source one too, which a
  // comparison with its first source alone would find with an extra object.
  Live(east_, "east-one", kConfigMapOne);
  Live(west_, "west-two", kConfigMapTwo);
  Live(east_, "both", kConfigMapOne);
  Live(east_, "both", kConfigMapTwo);
  auto synced = Refresh(vuvedu_.home() + "/synced.json");
  for (const char* name : {"east-one", "west-two", "both"}) {
    EXPECT_EQ(synced[name]["sync"]["status"], "Synced") << name << " " << synced[name];
    EXPECT_EQ(synced[name]["health"], "Healthy") << name;
  }
  // With several sources the report carries `revisions`, one entry for each source, where
  // "east-one" has a single `revision`.
  EXPECT_EQ(synced["both"]["sync"]["revisions"].size(), 2u) << synced["both"];

  // A new commit changes the next report, as the real diff shows.
  const std::string next = Commit("one/cm.yaml", std::string(kConfigMapOne) + "# changed\n");
  const std::string after = vuvedu_.home() + "/after.json";
  auto changed = Refresh(after);
  EXPECT_EQ(changed["east-one"]["sync"]["revision"], next);
  auto diff =
      Run({"admin", "app", "diff-reconcile-results", vuvedu_.home() + "/synced.json", after});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr(next));
}

// A destination that no cluster secret registers must end the run with status 20 before the report
// file is touched.
TEST_F(RefreshTest, AMissingDestinationWritesNoReport) {
  AddApp("lost", east_, {Source("one")});
  auto app = Cluster().api().Get("dovivudu.re/v1alpha1", "Application", Cluster().ns(), "lost");
  // AddApp only takes a running server, so the unknown address is put in afterwards through an
  // update.
  app["spec"]["destination"]["server"] = "https://nowhere.example.com";
  Cluster().api().Update(app);
  const std::string path = vuvedu_.home() + "/kept.yaml";
  // Earlier content lets the last check tell a file left alone from one that was emptied or
  // replaced.
  std::ofstream(path) << "earlier\n";
  auto run = Run({"admin", "app", "get-reconcile-results", path, "--refresh"});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("error getting destination cluster"));
  EXPECT_EQ(ReadFile(path), "earlier\n");
}

TEST_F(RefreshTest, TheRepositoryServerOfTheClusterTheFlagsName) {
  // The kubeconfig's cluster has no repository server: the forward must go where --kubeconfig
  // points.
  testcp::ControlPlane empty;
  AddApp("east-one", east_, {Source("one")});
  const std::string path = vuvedu_.home() + "/report.json";
  // The environment names the empty control plane and the flag the full one. The empty one has no
  // "east-one" either, so success needs the flag to win both for listing applications and for the
  // forward.
  auto run = Run({"admin", "app", "get-reconcile-results", path, "--refresh", "--o", "json",
                  "--kubeconfig", Cluster().KubeconfigPath()},
                 {{"KUBECONFIG", empty.KubeconfigPath()}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(ReadFile(path), HasSubstr("east-one"));
}

}  // namespace
}  // namespace vuvedu::commands::admin
