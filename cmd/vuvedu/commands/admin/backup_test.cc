// `admin export` and `admin import` through the built program against the fake control plane,
// and the routines they are made of.
#include "cmd/vuvedu/commands/admin/backup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"
#include "platform/kube/status.h"
#include "test/fakekube/inject.h"
#include "util/io/io.h"

namespace vuvedu::commands::admin {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr char kCRD[] = "dovivudu.re/v1alpha1";

json Meta(const std::string& name, const std::string& ns, json extra = json::object()) {
  extra["name"] = name;
  extra["namespace"] = ns;
  return extra;
}

json ConfigMap(const std::string& name, const std::string& ns, json data, json meta = {}) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", Meta(name, ns, meta.is_null() ? json::object() : meta)},
          {"data", std::move(data)}};
}

json Secret(const std::string& name, const std::string& ns, json data, json meta = {}) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"type", "Opaque"},
          {"metadata", Meta(name, ns, meta.is_null() ? json::object() : meta)},
          {"data", std::move(data)}};
}

// A secret of the service: labelled with its secret type.
json RepoSecret(const std::string& name, const std::string& ns, const std::string& url) {
  return Secret(name, ns, {{"url", url}},
                {{"labels", {{"zuzure.redodire.re/secret-type", "repository"}}}});
}

json Project(const std::string& name, const std::string& ns, json spec = {{"sourceRepos", {"*"}}}) {
  return {{"apiVersion", kCRD},
          {"kind", "AppProject"},
          {"metadata", Meta(name, ns)},
          {"spec", std::move(spec)}};
}

json App(const std::string& name, const std::string& ns, json meta = json::object()) {
  return {
      {"apiVersion", kCRD},
      {"kind", "Application"},
      {"metadata", Meta(name, ns, std::move(meta))},
      {"spec",
       {{"project", "default"},
        {"source", {{"repoURL", "https://example.com/repo.git"}, {"path", name}}},
        {"destination", {{"server", "https://kubernetes.default.svc"}, {"namespace", "default"}}}}},
      {"status", {{"sync", {{"status", "Synced"}}}}}};
}

json AppSet(const std::string& name, const std::string& ns) {
  return {{"apiVersion", kCRD},
          {"kind", "ApplicationSet"},
          {"metadata", Meta(name, ns)},
          {"spec", {{"generators", json::array()}}}};
}

// A stream of `objects` as JSON documents, which the import reads as well as YAML.
std::string Stream(const std::vector<json>& objects) {
  std::string out;
  for (const auto& o : objects) out += o.dump() + "\n---\n";
  return out;
}

class BackupTest : public testing::AdminTest {
 protected:
  // The control plane with what every backup needs: the four settings config maps (vuvedu-cm
  // is the control plane's own) and the parameters config map, without additional namespaces.
  testcp::ControlPlane& Installation() {
    auto& cp = Cluster();
    for (const char* name :
         {"vuvedu-rbac-cm", "vuvedu-ssh-known-hosts-cm", "vuvedu-tls-certs-cm"}) {
      cp.api().Create(ConfigMap(name, cp.ns(), json::object()));
    }
    cp.api().Create(ConfigMap("vuvedu-cmd-params-cm", cp.ns(), json::object()));
    return cp;
  }

  json Live(const std::string& api_version, const std::string& kind, const std::string& name,
            const std::string& ns = "vorncd") {
    return Cluster().api().Get(api_version, kind, ns, name);
  }

  // kubectl's JSON of `args`; null when kubectl fails.
  json Kubectl(const std::string& args) {
    auto run = fakekube::RunKubectl(Cluster().kube(), args + " -o json");
    if (run.code != 0) {
      ADD_FAILURE() << run.output;
      return nullptr;
    }
    return json::parse(run.output);
  }

  e2e::Result Import(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"admin", "import"});
    return vuvedu_.Run(args, {}, input);
  }

  // The lines of an import between its opening and closing lines, which are checked.
  static std::vector<std::string> Lines(const e2e::Result& run, const std::string& ns = "vorncd") {
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_GE(lines.size(), 2u) << run.out << run.err;
    if (lines.size() < 2) return lines;
    EXPECT_EQ(lines.front(), "import process started " + ns);
    EXPECT_THAT(lines.back(),
                MatchesRegex("Import process completed successfully in namespace " + ns +
                             " at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                             "(Z|[-+][0-9]{2}:[0-9]{2}), duration: [0-9.a-zµ]+s"));
    return {lines.begin() + 1, lines.end() - 1};
  }
};

// --- export ---------------------------------------------------------------------------------

TEST_F(BackupTest, ExportStream) {
  auto& cp = Installation();
  auto& api = cp.api();
  api.Update(ConfigMap(
      "vuvedu-cmd-params-cm", "vorncd",
      {{"application.namespaces", "team-*"}, {"applicationsetcontroller.namespaces", "sets"}}));
  api.Update(
      ConfigMap("vuvedu-cm", "vorncd", {{"url", "https://cd.example.com"}},
                {{"labels", {{"app.kubernetes.io/part-of", "vorncd"}}},
                 {"annotations", {{"kubectl.kubernetes.io/last-applied-configuration", "{}"}}}}));
  api.Create(RepoSecret("repo-1", "vorncd", "aHR0cHM6Ly9naXQ="));
  api.Create(Secret("unrelated", "vorncd", {{"k", "dg=="}}));
  api.Create(Project("default", "vorncd"));
  api.Create(App("guestbook", "vorncd", {{"finalizers", {"resources-finalizer.dovivudu.re"}}}));
  api.Create(App("team-app", "team-a"));
  api.Create(App("elsewhere", "other"));
  api.Create(AppSet("set", "sets"));
  api.Create(AppSet("ignored", "team-a"));

  auto run = Run({"admin", "export"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"(apiVersion: v1
data:
  url: https://cd.example.com
kind: ConfigMap
metadata:
  annotations:
    kubectl.kubernetes.io/last-applied-configuration: '{}'
  labels:
    app.kubernetes.io/part-of: vorncd
  name: vuvedu-cm
---
apiVersion: v1
data: {}
kind: ConfigMap
metadata:
  name: vuvedu-rbac-cm
---
apiVersion: v1
data: {}
kind: ConfigMap
metadata:
  name: vuvedu-ssh-known-hosts-cm
---
apiVersion: v1
data: {}
kind: ConfigMap
metadata:
  name: vuvedu-tls-certs-cm
---
apiVersion: v1
data:
  url: aHR0cHM6Ly9naXQ=
kind: Secret
metadata:
  labels:
    zuzure.redodire.re/secret-type: repository
  name: repo-1
type: Opaque
---
apiVersion: v1
data: {}
kind: Secret
metadata:
  labels:
    app.kubernetes.io/part-of: vorncd
  name: vuvedu-secret
type: Opaque
---
apiVersion: dovivudu.re/v1alpha1
kind: AppProject
metadata:
  name: default
spec:
  sourceRepos:
  - '*'
---
apiVersion: dovivudu.re/v1alpha1
kind: Application
metadata:
  name: team-app
  namespace: team-a
spec:
  destination:
    namespace: default
    server: https://kubernetes.default.svc
  project: default
  source:
    path: team-app
    repoURL: https://example.com/repo.git
status:
  sync:
    status: Synced
---
apiVersion: dovivudu.re/v1alpha1
kind: Application
metadata:
  finalizers:
  - resources-finalizer.dovivudu.re
  name: guestbook
spec:
  destination:
    namespace: default
    server: https://kubernetes.default.svc
  project: default
  source:
    path: guestbook
    repoURL: https://example.com/repo.git
status:
  sync:
    status: Synced
---
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: set
  namespace: sets
spec:
  generators: []
---
)");
  EXPECT_EQ(run.err, "");

  // kubectl reads the stream as valid Kubernetes objects, one for each document.
  auto dry = fakekube::RunKubectl(cp.kube(), "apply --dry-run=client -f -", run.out);
  EXPECT_EQ(dry.code, 0) << dry.output;
  EXPECT_EQ(std::count(dry.output.begin(), dry.output.end(), '\n'), 10) << dry.output;
  EXPECT_THAT(dry.output, HasSubstr("application.dovivudu.re/team-app configured (dry run)"));
}

// A cluster without application sets, or one that refuses to list them.
TEST_F(BackupTest, ExportWithoutApplicationSets) {
  testcp::ControlPlane bare("vorncd", /*application_sets=*/false);
  for (const char* name : {"vuvedu-rbac-cm", "vuvedu-ssh-known-hosts-cm", "vuvedu-tls-certs-cm",
                           "vuvedu-cmd-params-cm"}) {
    bare.api().Create(ConfigMap(name, "vorncd", json::object()));
  }
  auto missing = vuvedu_.Run({"admin", "export"}, {{"KUBECONFIG", bare.KubeconfigPath()}});
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(missing.err, "");
  EXPECT_THAT(missing.out, Not(HasSubstr("ApplicationSet")));

  auto& cp = Installation();
  cp.api().Create(AppSet("set", "vorncd"));
  const std::string list = "/apis/dovivudu.re/v1alpha1/namespaces/vorncd/applicationsets";
  cp.api().AddReactor(fakekube::FailRequests("GET", list, kube::reason::kForbidden, 1));
  auto forbidden = Run({"admin", "export"});
  ASSERT_EQ(forbidden.status, 0) << forbidden.err;
  EXPECT_THAT(forbidden.err, HasSubstr("level=warning msg=\"Forbidden injected for GET " + list));
  EXPECT_THAT(forbidden.out, Not(HasSubstr("ApplicationSet")));
  EXPECT_THAT(forbidden.out, HasSubstr("name: vuvedu-secret\n"));

  cp.api().AddReactor(fakekube::FailRequests("GET", list, kube::reason::kInternalError, 1));
  auto failed = Run({"admin", "export"});
  EXPECT_EQ(failed.status, 20);
  EXPECT_THAT(failed.err, HasSubstr("level=fatal msg=\"InternalError injected"));
}

TEST_F(BackupTest, ExportNeedsItsConfigMaps) {
  auto& cp = Installation();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string missing;  // deleted before the run
    int status;
    std::string err;
  } cases[] = {
      {"both glob flags given",
       {"--application-namespaces", "a", "--applicationset-namespaces", "b"},
       "vuvedu-cmd-params-cm",
       0,
       ""},
      {"one glob flag given",
       {"--application-namespaces", "a"},
       "vuvedu-cmd-params-cm",
       20,
       R"(configmaps \"vuvedu-cmd-params-cm\" not found)"},
      {"a settings config map",
       {},
       "vuvedu-ssh-known-hosts-cm",
       20,
       R"(configmaps \"vuvedu-ssh-known-hosts-cm\" not found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto del = fakekube::RunKubectl(cp.kube(), "delete configmap -n vorncd " + c.missing);
    ASSERT_EQ(del.code, 0) << del.output;
    std::vector<std::string> args = {"admin", "export"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    cp.api().Create(ConfigMap(c.missing, "vorncd", json::object()));
  }
}

// The backup holds the service's secrets: owner-only whatever the umask, and an earlier backup
// survives an export that fails part-way.
TEST_F(BackupTest, ExportFile) {
  auto& cp = Installation();
  cp.api().Create(RepoSecret("repo-1", "vorncd", "aHR0cHM6Ly9naXQ="));
  const std::string dir = vuvedu_.home() + "/backups";
  std::filesystem::create_directory(dir);
  const std::string path = dir + "/backup.yaml";

  mode_t saved = umask(0);
  auto run = Run({"admin", "export", "--out", path});
  umask(saved);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto written = io::ReadFile(path);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, Run({"admin", "export", "-o", "-"}).out);
  EXPECT_THAT(*written, HasSubstr("url: aHR0cHM6Ly9naXQ=\n"));

  // A list answered 500 after the secrets have been read.
  cp.api().AddReactor(
      fakekube::FailRequests("GET", "/apis/dovivudu.re/v1alpha1/namespaces/vorncd/appprojects",
                             kube::reason::kInternalError, 1));
  cp.api().Create(RepoSecret("repo-2", "vorncd", "bmV3"));
  auto failed = Run({"admin", "export", "--out", path});
  EXPECT_EQ(failed.status, 20);
  EXPECT_EQ(*io::ReadFile(path), *written);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(files, ElementsAre("backup.yaml"));
}

// A backup restored into another namespace, and read back there with kubectl.
TEST_F(BackupTest, RoundTripIntoAnotherNamespace) {
  Installation();
  Apply(R"(apiVersion: v1
kind: Secret
metadata:
  name: repo-1
  namespace: vorncd
  labels: {zuzure.redodire.re/secret-type: repository}
data: {url: aHR0cHM6Ly9naXQ=}
---
apiVersion: dovivudu.re/v1alpha1
kind: AppProject
metadata: {name: team, namespace: vorncd}
spec: {sourceRepos: ["*"]}
---
apiVersion: dovivudu.re/v1alpha1
kind: Application
metadata: {name: guestbook, namespace: vorncd}
spec:
  project: team
  source: {repoURL: "https://example.com/repo.git", path: guestbook}
  destination: {server: "https://kubernetes.default.svc", namespace: default}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: vuvedu-cmd-params-cm, namespace: restore}
)");
  const std::string backup = vuvedu_.home() + "/backup.yaml";
  auto exported = Run({"admin", "export", "-o", backup});
  ASSERT_EQ(exported.status, 0) << exported.err;

  auto imported = Run({"admin", "import", backup, "--namespace", "restore"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_THAT(Lines(imported, "restore"),
              ElementsAre("/ConfigMap vuvedu-cm in namespace restore created",
                          "/ConfigMap vuvedu-rbac-cm in namespace restore created",
                          "/ConfigMap vuvedu-ssh-known-hosts-cm in namespace restore created",
                          "/ConfigMap vuvedu-tls-certs-cm in namespace restore created",
                          "/Secret repo-1 in namespace restore created",
                          "/Secret vuvedu-secret in namespace restore created",
                          "dovivudu.re/AppProject team in namespace restore created",
                          "dovivudu.re/Application guestbook in namespace restore created"));
  json secret = Kubectl("get secret repo-1 -n restore");
  EXPECT_EQ(secret["data"], json({{"url", "aHR0cHM6Ly9naXQ="}}));
  EXPECT_EQ(secret["metadata"]["labels"], json({{"zuzure.redodire.re/secret-type", "repository"}}));
  json app = Kubectl("get applications.dovivudu.re guestbook -n restore");
  EXPECT_EQ(app["spec"]["project"], "team");
  EXPECT_EQ(Kubectl("get appprojects.dovivudu.re team -n restore")["spec"],
            json({{"sourceRepos", {"*"}}}));

  // Restored once, the same backup changes nothing; from standard input too.
  auto again =
      vuvedu_.Run({"admin", "import", "-", "--namespace", "restore"}, {}, *io::ReadFile(backup));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(Lines(again, "restore"), IsEmpty());
}

}  // namespace
}  // namespace vuvedu::commands::admin
