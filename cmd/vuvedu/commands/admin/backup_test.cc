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

// The apiVersion of the three custom kinds used below: AppProject, Application and ApplicationSet.
// The builders write it and the lookups in the cluster pass it, so both sides name the same
// resource.
constexpr char kCRD[] = "dovivudu.re/v1alpha1";

// Takes `extra` by value and adds the two identifying fields to that copy, so labels, annotations
// or finalizers given by the caller survive, while a name or namespace inside `extra` is
// overwritten by the arguments.
json Meta(const std::string& name, const std::string& ns, json extra = json::object()) {
  extra["name"] = name;
  extra["namespace"] = ns;
  return extra;
}

// The default `meta = {}` is a JSON null, not an empty object, which is why it is replaced by an
// empty object before Meta() fills it.
json ConfigMap(const std::string& name, const std::string& ns, json data, json meta = {}) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", Meta(name, ns, meta.is_null() ? json::object() : meta)},
          {"data", std::move(data)}};
}

// The values of `data` go into the object as they are. Kubernetes expects them in base64 there, so
// callers pass text that is encoded already. Without a secret-type label in `meta` the result
// stands for a secret that the backup must leave alone.
json Secret(const std::string& name, const std::string& ns, json data, json meta = {}) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"type", "Opaque"},
          {"metadata", Meta(name, ns, meta.is_null() ? json::object() : meta)},
          {"data", std::move(data)}};
}

// A secret of the service: labelled with its secret type.
json RepoSecret(const std::string& name, const std::string& ns, const std::string& url) {
  // The secret-type label is what brings a secret into a backup or makes it a candidate for
  // pruning; the tests set it against secrets built without the label.
  return Secret(name, ns, {{"url", url}},
                {{"labels", {{"zuzure.redodire.re/secret-type", "repository"}}}});
}

// The inner braces around "*" make a one-element array, so the default spec reads `sourceRepos:
// ['*']` in the exported YAML.
json Project(const std::string& name, const std::string& ns, json spec = {{"sourceRepos", {"*"}}}) {
  return {{"apiVersion", kCRD},
          {"kind", "AppProject"},
          {"metadata", Meta(name, ns)},
          {"spec", std::move(spec)}};
}

// The source path repeats the name, so applications built here differ in their spec too. The
// status is filled in so that the tests can see whether it is carried along: an export writes it
// out.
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

// The empty array is spelled out because plain braces would give null here; the export is expected
// to print it as `generators: []`.
json AppSet(const std::string& name, const std::string& ns) {
  return {{"apiVersion", kCRD},
          {"kind", "ApplicationSet"},
          {"metadata", Meta(name, ns)},
          {"spec", {{"generators", json::array()}}}};
}

// A stream of `objects` as JSON documents, which the import reads as well as YAML.
std::string Stream(const std::vector<json>& objects) {
  // Each document is closed by a separator line, just as the export ends each of its own. That
  // lets a test append this stream directly to an export's output, or put the same object in
  // twice, and still get well-formed documents.
  std::string out;
  for (const auto& o : objects) out += o.dump() + "\n---\n";
  return out;
}

// Fixture for the tests that run the program. Installation() prepares the fake cluster and has to
// come before a run that is meant to succeed there; Live() reads objects straight from that
// cluster's API, and Kubectl() reads them through the real client tool.
class BackupTest : public testing::AdminTest {
 protected:
  // The control plane with what every backup needs: the four settings config maps (vuvedu-cm
  // is the control plane's own) and the parameters config map, without additional namespaces.
  testcp::ControlPlane& Installation() {
    // Cluster() hands back the same control plane on later calls, so what is created here is what
    // the runs, Live() and Kubectl() see afterwards.
    auto& cp = Cluster();
    for (const char* name :
         {"vuvedu-rbac-cm", "vuvedu-ssh-known-hosts-cm", "vuvedu-tls-certs-cm"}) {
      cp.api().Create(ConfigMap(name, cp.ns(), json::object()));
    }
    // Created empty rather than left out: a run that lacks one of the two namespace glob flags
    // reads this map, and ends with status 20 if it is not there.
    cp.api().Create(ConfigMap("vuvedu-cmd-params-cm", cp.ns(), json::object()));
    return cp;
  }

  // Gives JSON null for an object that does not exist, so tests check for a deleted or uncreated
  // object with is_null(). The default namespace is the one the control plane lives in.
  json Live(const std::string& api_version, const std::string& kind, const std::string& name,
            const std::string& ns = "vorncd") {
    return Cluster().api().Get(api_version, kind, ns, name);
  }

  // kubectl's JSON of `args`; null when kubectl fails.
  json Kubectl(const std::string& args) {
    // A failure is recorded without ending the test, since a function that returns a value cannot
    // use the ASSERT macros; the null result then makes the caller's comparison fail as well.
    auto run = fakekube::RunKubectl(Cluster().kube(), args + " -o json");
    if (run.code != 0) {
      ADD_FAILURE() << run.output;
      return nullptr;
    }
    return json::parse(run.output);
  }

  // Callers give the source and the flags; the command words are put in front here. `input`
  // becomes the program's standard input, which matters for the source `-` and for answers to
  // prompts.
  e2e::Result Import(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"admin", "import"});
    return vuvedu_.Run(args, {}, input);
  }

  // The lines of an import between its opening and closing lines, which are checked.
  static std::vector<std::string> Lines(const e2e::Result& run, const std::string& ns = "vorncd") {
    // Works on standard output alone, and suits runs that finish: a run that ends with a fatal
    // error prints no closing line, so its output has to be taken apart in another way, as
    // ImportTest does.
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_GE(lines.size(), 2u) << run.out << run.err;
    // With fewer than two lines there is no opening and closing line to cut off, and the iterator
    // range at the end would run backwards. The expectation above has recorded the failure by
    // then.
    if (lines.size() < 2) return lines;
    EXPECT_EQ(lines.front(), "import process started " + ns);
    // The time and the duration change from run to run, so only their form is matched: an RFC 3339
    // time with `Z` or an offset, then a duration such as 1.5s or 20.3ms. MatchesRegex must match
    // the whole line.
    EXPECT_THAT(lines.back(),
                MatchesRegex("Import process completed successfully in namespace " + ns +
                             " at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                             "(Z|[-+][0-9]{2}:[0-9]{2}), duration: [0-9.a-zµ]+s"));
    return {lines.begin() + 1, lines.end() - 1};
  }
};

// --- export ---------------------------------------------------------------------------------

TEST_F(BackupTest, ExportStream) {
  // The seeded objects come in pairs, one that belongs in the backup and one that does not: a
  // labelled secret against an unlabelled one, an application in team-a against one in a namespace
  // outside the globs, and an application set in `sets` against one in team-a.
  auto& cp = Installation();
  auto& api = cp.api();
  // The two keys hold separate lists. `team-*` opens team-a for applications but not for
  // application sets, so the set created in team-a below stays out of the stream, though the
  // application there is exported.
  api.Update(ConfigMap(
      "vuvedu-cmd-params-cm", "vorncd",
      {{"application.namespaces", "team-*"}, {"applicationsetcontroller.namespaces", "sets"}}));
  api.Update(
      ConfigMap("vuvedu-cm", "vorncd", {{"url", "https://cd.example.com"}},
                {{"labels", {{"app.kubernetes.io/part-of", "vorncd"}}},
                 {"annotations", {{"kubectl.kubernetes.io/last-applied-configuration", "{}"}}}}));
  api.Create(RepoSecret("repo-1", "vorncd", "aHW4cKO7Ml3srKC="));
  api.Create(Secret("unrelated", "vorncd", {{"k", "dg=="}}));
  api.Create(Project("default", "vorncd"));
  api.Create(App("guestbook", "vorncd", {{"finalizers", {"resources-finalizer.dovivudu.re"}}}));
  api.Create(App("team-app", "team-a"));
  api.Create(App("elsewhere", "other"));
  api.Create(AppSet("set", "sets"));
  api.Create(AppSet("ignored", "team-a"));

  // No glob flag is given, so both lists come from the config map. In the expected text, objects
  // of the control plane's own namespace carry no namespace, which lets them be restored
  // elsewhere, while team-app and set keep theirs. Applications are ordered by namespace first:
  // team-a comes before vorncd, hence team-app before guestbook.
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
  // kubectl prints one line for each object: four config maps, two secrets, one project, two
  // applications and one application set make ten.
  EXPECT_EQ(std::count(dry.output.begin(), dry.output.end(), '\n'), 10) << dry.output;
  EXPECT_THAT(dry.output, HasSubstr("application.dovivudu.re/team-app configured (dry run)"));
}

// A cluster without application sets, or one that refuses to list them.
TEST_F(BackupTest, ExportWithoutApplicationSets) {
  // A second control plane beside the fixture's, whose API does not know the application set kind
  // at all. That is a different answer from a refused list, which the second half of the test
  // injects.
  testcp::ControlPlane bare("vorncd", /*application_sets=*/false);
  for (const char* name : {"vuvedu-rbac-cm", "vuvedu-ssh-known-hosts-cm", "vuvedu-tls-certs-cm",
                           "vuvedu-cmd-params-cm"}) {
    bare.api().Create(ConfigMap(name, "vorncd", json::object()));
  }
  // Run() would talk to the fixture's cluster, so this run is pointed at the other one through its
  // environment.
  auto missing = vuvedu_.Run({"admin", "export"}, {{"KUBECONFIG", bare.KubeconfigPath()}});
  ASSERT_EQ(missing.status, 0) << missing.err;
  // An unknown kind is passed over without a word, whereas a forbidden list, further down, leaves
  // a warning.
  EXPECT_EQ(missing.err, "");
  EXPECT_THAT(missing.out, Not(HasSubstr("ApplicationSet")));

  auto& cp = Installation();
  cp.api().Create(AppSet("set", "vorncd"));
  const std::string list = "/apis/dovivudu.re/v1alpha1/namespaces/vorncd/applicationsets";
  // The last argument is the number of requests to fail. With one, this reactor is spent after the
  // run below and does not stand in the way of the InternalError injected afterwards.
  cp.api().AddReactor(fakekube::FailRequests("GET", list, kube::reason::kForbidden, 1));
  auto forbidden = Run({"admin", "export"});
  ASSERT_EQ(forbidden.status, 0) << forbidden.err;
  EXPECT_THAT(forbidden.err, HasSubstr("level=warning msg=\"Forbidden injected for GET " + list));
  EXPECT_THAT(forbidden.out, Not(HasSubstr("ApplicationSet")));
  // The rest of the backup must still be written after the warning, so an object of another kind
  // is looked for.
  EXPECT_THAT(forbidden.out, HasSubstr("name: vuvedu-secret\n"));

  // Tolerance ends at forbidden and missing kinds. A server error could hide existing application
  // sets, so it has to end the export with status 20 rather than yield a backup that looks
  // complete.
  cp.api().AddReactor(fakekube::FailRequests("GET", list, kube::reason::kInternalError, 1));
  auto failed = Run({"admin", "export"});
  EXPECT_EQ(failed.status, 20);
  EXPECT_THAT(failed.err, HasSubstr("level=fatal msg=\"InternalError injected"));
}

TEST_F(BackupTest, ExportNeedsItsConfigMaps) {
  auto& cp = Installation();
  // An empty `err` matches any output, so the first case checks no more than the status. The other
  // texts hold backslashes because the log line quotes its message and escapes the quotes inside
  // it.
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
  // The cases share one cluster. Each deletes a config map before its run and puts it back
  // afterwards, so the next case starts from the full set again.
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
  cp.api().Create(RepoSecret("repo-1", "vorncd", "aHW4cKO7Ml3srKC="));
  const std::string dir = vuvedu_.home() + "/backups";
  std::filesystem::create_directory(dir);
  const std::string path = dir + "/backup.yaml";

  // The program inherits the umask of this process. With 0 nothing is masked, so the permissions
  // checked below are those the program asked for itself and owe nothing to the environment. The
  // old value is restored at once, before an assertion can leave the test.
  mode_t saved = umask(0);
  auto run = Run({"admin", "export", "--out", path});
  umask(saved);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto written = io::ReadFile(path);
  ASSERT_TRUE(written.has_value());
  // An output of `-` means standard output, and both forms have to give the same bytes.
  EXPECT_EQ(*written, Run({"admin", "export", "-o", "-"}).out);
  EXPECT_THAT(*written, HasSubstr("url: aHW4cKO7Ml3srKC=\n"));

  // A list answered 500 after the secrets have been read.
  cp.api().AddReactor(
      fakekube::FailRequests("GET", "/apis/dovivudu.re/v1alpha1/namespaces/vorncd/appprojects",
                             kube::reason::kInternalError, 1));
  // A new secret makes the second backup differ from the first. Without it, a file that had been
  // replaced or partly rewritten could still compare equal to the old one.
  cp.api().Create(RepoSecret("repo-2", "vorncd", "bmV3"));
  auto failed = Run({"admin", "export", "--out", path});
  EXPECT_EQ(failed.status, 20);
  EXPECT_EQ(*io::ReadFile(path), *written);
  // Listing the directory shows whether the failed export left a partial or temporary file behind;
  // such a file would hold secrets too.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(files, ElementsAre("backup.yaml"));
}

// A backup restored into another namespace, and read back there with kubectl.
TEST_F(BackupTest, RoundTripIntoAnotherNamespace) {
  Installation();
  // The last object lies in the target namespace: the import is given no glob flags, so it reads
  // the parameters config map, and it does so in the namespace it restores into. The export does
  // not carry that map, so it has to exist beforehand.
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
  // ElementsAre also fixes the order: the import handles the objects in the order of the stream.
  // Kinds of the core group have an empty group, hence the leading slash in `/ConfigMap`.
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
  EXPECT_EQ(secret["data"], json({{"url", "aHW4cKO7Ml3srKC="}}));
  EXPECT_EQ(secret["metadata"]["labels"], json({{"zuzure.redodire.re/secret-type", "repository"}}));
  json app = Kubectl("get applications.dovivudu.re guestbook -n restore");
  EXPECT_EQ(app["spec"]["project"], "team");
  EXPECT_EQ(Kubectl("get appprojects.dovivudu.re team -n restore")["spec"],
            json({{"sourceRepos", {"*"}}}));

  // Restored once, the same backup changes nothing; from standard input too.
  auto again =
      vuvedu_.Run({"admin", "import", "-", "--namespace", "restore"}, {}, *io::ReadFile(backup));
  ASSERT_EQ(again.status, 0) << again.err;
  // Unchanged objects are reported with --verbose alone, so a second import that finds nothing to
  // do prints just its opening and closing lines.
  EXPECT_THAT(Lines(again, "restore"), IsEmpty());
}

// --- import ---------------------------------------------------------------------------------

// A stream object as a backup holds it: no namespace when it is the control plane's.
json InStream(json object) {
  // Takes a copy, so the caller's object stays as it was. The object must carry a namespace, as
  // those built through Meta() do. One from another namespace keeps it, since the import could not
  // tell otherwise where it belongs.
  if (object["metadata"]["namespace"] == "vorncd") object["metadata"].erase("namespace");
  return object;
}

// Indexing creates the labels object where the metadata has none yet, so this works on unlabelled
// objects as well. The result is a changed copy.
json WithLabel(json object, const std::string& key, const std::string& value) {
  object["metadata"]["labels"][key] = value;
  return object;
}

// The request paths at which the cases inject failures: a PUT to the first is the update of the
// secret `repo`, a POST to the second is the creation of a project.
constexpr char kSecretPath[] = "/api/v1/namespaces/vorncd/secrets/repo";
constexpr char kProjectsPath[] = "/apis/dovivudu.re/v1alpha1/namespaces/vorncd/appprojects";

// One run of the import and what it must print and leave behind. The cases are written with
// designated initializers, which have to follow the order of these fields; a new field belongs
// where that order still holds, and needs a default if existing cases are to omit it.
struct ImportCase {
  std::string name;
  std::function<void(fakekube::Api&)> seed;  // beyond the installation, after its export
  std::vector<json> stream;                  // after the installation's own export
  std::vector<std::string> args;
  std::vector<std::string> lines;  // between the opening and closing lines (or to the end)
  int status = 0;
  std::string err;                                        // in standard error
  std::function<void(testcp::ControlPlane&)> check = {};  // the cluster afterwards
  bool bare = false;       // the stream without the installation's export
  bool unordered = false;  // the lines come in any order (the prune pass)
};

// GoogleTest finds this through the namespace of ImportCase, so the two must stay in the same one.
// Failures then show the case's name instead of a dump of its bytes.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

class ImportTest : public BackupTest, public ::testing::WithParamInterface<ImportCase> {};

// Order matters here: the export is taken before the seed runs, so seeded objects are in the
// cluster but not in the base stream. A case therefore either repeats them in its own stream, to
// have them compared or updated, or leaves them out, to have them pruned.
TEST_P(ImportTest, Run) {
  const ImportCase& c = GetParam();
  auto& cp = Installation();
  auto base = Run({"admin", "export"});
  ASSERT_EQ(base.status, 0) << base.err;
  if (c.seed) c.seed(cp.api());
  std::vector<std::string> args = {"admin", "import", "-"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto run = vuvedu_.Run(args, {}, (c.bare ? "" : base.out) + Stream(c.stream));
  EXPECT_EQ(run.status, c.status) << run.err;
  // Both of the first two branches go through Lines(), which insists on the closing line, so an
  // unordered case has to be one that succeeds.
  if (c.unordered) {
    EXPECT_THAT(Lines(run), ::testing::UnorderedElementsAreArray(c.lines));
  } else if (c.status == 0) {
    EXPECT_THAT(Lines(run), ::testing::ContainerEq(c.lines));
  } else {
    // A run that fails prints no closing line. Just the opening line is dropped, and whatever
    // follows up to the error is compared in order.
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    EXPECT_THAT(lines, ::testing::ContainerEq(c.lines));
  }
  EXPECT_THAT(run.err, HasSubstr(c.err));
  // HasSubstr accepts any output when the expected text is empty, so silence on standard error
  // needs this check of its own.
  if (c.err.empty()) {
    EXPECT_EQ(run.err, "");
  }
  if (c.check) c.check(cp);
}

// What --verbose adds for the installation's own objects, in the order of the export. The
// parameters config map is absent because it is not exported.
const std::vector<std::string> kUnchanged = {
    "/ConfigMap vuvedu-cm unchanged",
    "/ConfigMap vuvedu-rbac-cm unchanged",
    "/ConfigMap vuvedu-ssh-known-hosts-cm unchanged",
    "/ConfigMap vuvedu-tls-certs-cm unchanged",
    "/Secret vuvedu-secret unchanged",
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The suffix applies to lines about writes that a dry run leaves out. A `needs pruning` line has
// none even in a dry run, so such lines must not go through here.
std::vector<std::string> DryRun(std::vector<std::string> lines) {
  for (auto& line : lines) line += " (dry run)";
  return lines;
}

// The url value differs from the one in the stream's version of the same secret, so an import of
// that stream has a change to write, and the check can tell from the value whether it was written.
void SeedRepo(fakekube::Api& api) { api.Create(RepoSecret("repo", "vorncd", "b2xk")); }

json LiveSecretData(testcp::ControlPlane& cp, const std::string& name) {
  return cp.api().Get("v1", "Secret", "vorncd", name)["data"];
}

std::vector<ImportCase> ImportCases() {
  const json repo_new = InStream(RepoSecret("repo", "vorncd", "bmV3"));
  const json project = InStream(Project("p", "vorncd"));
  // The returned check runs long after this function has ended, so it holds its own copy of the
  // expected value; a reference to the parameter would dangle. The other factories below capture
  // by value for the same reason.
  auto repo_is = [](std::string data) {
    return [data](testcp::ControlPlane& cp) {
      EXPECT_EQ(LiveSecretData(cp, "repo"), json({{"url", data}}));
    };
  };
  // The usual result of the stream of two: the secret exists from the seed and is updated, the
  // project does not and is created.
  const std::vector<std::string> changed = {"/Secret repo in namespace vorncd updated",
                                            "dovivudu.re/AppProject p in namespace vorncd created"};
  // The live application and its backup differ in the tracking annotation, the instance label and
  // the source path. The path forces an update whatever is done with the tracking data, so the
  // same output line is expected with and without --ignore-tracking, and the check tells the two
  // apart.
  json tracked = App("tracked", "vorncd",
                     {{"annotations", {{"zuzure.redodire.re/tracking-id", "live-id"}}},
                      {"labels", {{"app.kubernetes.io/instance", "live"}}}});
  json tracked_backup = InStream(tracked);
  tracked_backup["metadata"]["annotations"]["zuzure.redodire.re/tracking-id"] = "backup-id";
  tracked_backup["metadata"]["labels"]["app.kubernetes.io/instance"] = "backup";
  tracked_backup["spec"]["source"]["path"] = "moved";
  auto tracking_is = [](std::string id, std::string instance) {
    return [id, instance](testcp::ControlPlane& cp) {
      json live = cp.api().Get(kCRD, "Application", "vorncd", "tracked");
      EXPECT_EQ(live["metadata"]["annotations"]["zuzure.redodire.re/tracking-id"], id);
      EXPECT_EQ(live["metadata"]["labels"]["app.kubernetes.io/instance"], instance);
      EXPECT_EQ(live["spec"]["source"]["path"], "moved");
    };
  };
  json busy = App("busy", "vorncd");
  busy["operation"] = {{"sync", {{"revision", "HEAD"}}}};
  // A missing operation and an explicit null both count as stopped, as the server may keep the
  // null it was sent or drop the field.
  auto operation_is = [](bool running) {
    return [running](testcp::ControlPlane& cp) {
      json live = cp.api().Get(kCRD, "Application", "vorncd", "busy");
      EXPECT_EQ(live.contains("operation") && !live["operation"].is_null(), running) << live;
    };
  };
  // Printed once, for the first update that meets a conflict, whether or not
  // --override-on-conflict is given. Without the flag the run then ends with status 20.
  const std::string conflict =
      "Failed to update /Secret repo in namespace vorncd: Conflict injected for PUT " +
      std::string(kSecretPath);
  // Printed for each further attempt. With three injected conflicts the first update fails, two
  // retries fail and the third succeeds: one conflict line, three of these, then `updated`. With
  // endless conflicts five retries follow the first failure, and then the run gives up with status
  // 20.
  const std::string retry =
      "Resource conflict: retrying update for Group: , Kind: Secret, Name: repo, Namespace: "
      "vorncd";
  // Builds a seed that creates the secret and then makes matching requests fail `times` times, or
  // without end for -1. `reason` is kept as a string_view in the closure, so it must refer to text
  // that lives on, such as the kube::reason constants.
  auto fail = [](std::string method, std::string path, std::string_view reason, int times) {
    return [=](fakekube::Api& api) {
      SeedRepo(api);
      api.AddReactor(fakekube::FailRequests(method, path, reason, times));
    };
  };
  // An object of a kind that backups do not hold. A real import skips it with a message, while a
  // dry run still reports it as created.
  json deployment = {{"apiVersion", "apps/v1"},
                     {"kind", "Deployment"},
                     {"metadata", {{"name", "web"}}},
                     {"spec", json::object()}};

  // Two cases are easy to misread. The same object twice in a stream counts as new both times, so
  // the second creation fails with `already exists`, while a dry run writes nothing and reports
  // two creations. The empty source lists the installation's own objects as needing pruning
  // although --prune is not given.
  return {
      {.name = "changed",
       .seed = SeedRepo,
       .stream = {repo_new, project},
       .lines = changed,
       .check = repo_is("bmV3")},
      {.name = "verbose",
       .seed = SeedRepo,
       .stream = {repo_new, project},
       .args = {"--verbose"},
       .lines = Join(kUnchanged, changed)},
      {.name = "dry_run",
       .seed = SeedRepo,
       .stream = {repo_new, project},
       .args = {"--dry-run", "--verbose"},
       .lines = DryRun(Join(kUnchanged, changed)),
       .check =
           [](testcp::ControlPlane& cp) {
             // The output claims an update and a creation, so the cluster itself is asked: the
             // secret keeps its seeded value and the project does not exist.
             EXPECT_EQ(LiveSecretData(cp, "repo"), json({{"url", "b2xk"}}));
             EXPECT_TRUE(cp.api().Get(kCRD, "AppProject", "vorncd", "p").is_null());
           }},
      {.name = "skip_label",
       .seed =
           [](fakekube::Api& api) {
             SeedRepo(api);
             // This project is in the cluster but not in the stream, so --prune would delete it
             // but for the label. The secret covers the other half: labelled in the stream, it is
             // not written.
             api.Create(WithLabel(Project("kept", "vorncd"), "backup/skip", "true"));
           },
       .stream = {WithLabel(repo_new, "backup/skip", "true")},
       .args = {"--skip-resources-with-label", "backup/skip=true", "--prune"},
       .lines = {"Skipping /Secret repo in namespace vorncd",
                 "Skipping pruning of dovivudu.re/AppProject kept in namespace vorncd"},
       .check = repo_is("b2xk")},
      {.name = "bare_key_selector",
       .seed = SeedRepo,
       .stream = {WithLabel(repo_new, "backup/skip", "true")},
       .args = {"--skip-resources-with-label", "backup/skip"},
       .lines = {"/Secret repo in namespace vorncd updated"}},
      {.name = "namespaces_not_enabled",
       .seed = [](fakekube::Api& api) { api.Create(App("live-elsewhere", "elsewhere")); },
       .stream = {App("x", "elsewhere"), App("y", "team-a")},
       .args = {"--application-namespaces", "team-*", "--prune"},
       .lines = {"dovivudu.re/Application y in namespace team-a created"},
       .check =
           [](testcp::ControlPlane& cp) {
             // Application x lies in a namespace outside `team-*` and is left out of the import.
             // The live application there is missing from the stream, yet pruning must not touch
             // it either, since that namespace is not enabled.
             EXPECT_TRUE(cp.api().Get(kCRD, "Application", "elsewhere", "x").is_null());
             EXPECT_FALSE(
                 cp.api().Get(kCRD, "Application", "elsewhere", "live-elsewhere").is_null());
           }},
      {.name = "tracking_written",
       .seed = [tracked](fakekube::Api& api) { api.Create(tracked); },
       .stream = {tracked_backup},
       .lines = {"dovivudu.re/Application tracked in namespace vorncd updated"},
       .check = tracking_is("backup-id", "backup")},
      {.name = "ignore_tracking",
       .seed = [tracked](fakekube::Api& api) { api.Create(tracked); },
       .stream = {tracked_backup},
       .args = {"--ignore-tracking"},
       .lines = {"dovivudu.re/Application tracked in namespace vorncd updated"},
       .check = tracking_is("live-id", "live")},
      {.name = "operation_left_running",
       .seed = [busy](fakekube::Api& api) { api.Create(busy); },
       .stream = {InStream(App("busy", "vorncd"))},
       .args = {"--verbose"},
       .lines = Join(kUnchanged, {"dovivudu.re/Application busy unchanged"}),
       .check = operation_is(true)},
      {.name = "stop_operation",
       .seed = [busy](fakekube::Api& api) { api.Create(busy); },
       .stream = {InStream(App("busy", "vorncd"))},
       .args = {"--stop-operation"},
       .lines = {"dovivudu.re/Application busy in namespace vorncd updated"},
       .check = operation_is(false)},
      {.name = "conflict",
       .seed = fail("PUT", kSecretPath, kube::reason::kConflict, 1),
       .stream = {repo_new, project},
       .lines = {conflict},
       .status = 20,
       .err = "level=fatal msg=\"Conflict injected",
       .check = repo_is("b2xk")},
      {.name = "conflict_overridden",
       .seed = fail("PUT", kSecretPath, kube::reason::kConflict, 3),
       .stream = {repo_new, project},
       .args = {"--override-on-conflict"},
       .lines = Join({conflict, retry, retry, retry}, changed),
       .check = repo_is("bmV3")},
      {.name = "conflict_after_five_attempts",
       .seed = fail("PUT", kSecretPath, kube::reason::kConflict, -1),
       .stream = {repo_new, project},
       .args = {"--override-on-conflict"},
       .lines = {conflict, retry, retry, retry, retry, retry},
       .status = 20,
       .err = "level=fatal msg=\"Conflict injected"},
      {.name = "forbidden_update",
       .seed = fail("PUT", kSecretPath, kube::reason::kForbidden, 1),
       .stream = {repo_new, project},
       .lines = {"dovivudu.re/AppProject p in namespace vorncd created"},
       .err = "level=warning msg=\"/Secret repo: Forbidden injected for PUT",
       .check = repo_is("b2xk")},
      {.name = "create_not_found",
       .seed = fail("POST", kProjectsPath, kube::reason::kNotFound, 1),
       .stream = {repo_new, project},
       .lines = {"/Secret repo in namespace vorncd updated"},
       .err = "level=warning msg=\"dovivudu.re/AppProject p: NotFound injected for POST"},
      {.name = "same_object_twice",
       .stream = {project, project},
       .lines = {"dovivudu.re/AppProject p in namespace vorncd created"},
       .status = 20,
       .err = R"(appprojects.dovivudu.re \"p\" already exists)"},
      {.name = "same_object_twice_dry_run",
       .stream = {project, project},
       .args = {"--dry-run"},
       .lines = DryRun({"dovivudu.re/AppProject p in namespace vorncd created",
                        "dovivudu.re/AppProject p in namespace vorncd created"})},
      {.name = "empty_source",
       .args = {"--dry-run"},
       .lines = {"/ConfigMap vuvedu-cm needs pruning", "/ConfigMap vuvedu-rbac-cm needs pruning",
                 "/ConfigMap vuvedu-ssh-known-hosts-cm needs pruning",
                 "/ConfigMap vuvedu-tls-certs-cm needs pruning",
                 "/Secret vuvedu-secret needs pruning"},
       .bare = true,
       .unordered = true},
      {.name = "other_kind",
       .stream = {deployment},
       .lines = {"Skipping apps/Deployment web: objects of this kind are not imported"}},
      {.name = "other_kind_dry_run",
       .stream = {deployment},
       .args = {"--dry-run"},
       .lines = {"apps/Deployment web in namespace vorncd created (dry run)"}},
      {.name = "application_sets_forbidden",
       .seed =
           [](fakekube::Api& api) {
             // Listing the live application sets is refused once. The import warns, leaves that
             // kind aside and goes on with the others, so the project is still created and the
             // status is 0.
             api.AddReactor(fakekube::FailRequests(
                 "GET", "/apis/dovivudu.re/v1alpha1/namespaces/vorncd/applicationsets",
                 kube::reason::kForbidden, 1));
           },
       .stream = {project},
       .lines = {"dovivudu.re/AppProject p in namespace vorncd created"},
       .err = "level=warning msg=\"dovivudu.re/ApplicationSet: Forbidden injected"},
  };
}

// GoogleTest uses the case name as part of the test's name, so each has to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ImportTest, ::testing::ValuesIn(ImportCases()),
                         [](const auto& info) { return info.param.name; });

// --- prune ----------------------------------------------------------------------------------

// A pseudo-terminal whose input already holds what the user typed; its terminal side is the
// standard input of the program's runs.
class Terminal {
 public:
  // A failed step leaves path() empty, which is how the test learns that no terminal could be had.
  // `typed` needs its newline: a terminal in its usual line mode hands input to the reader by
  // whole lines.
  explicit Terminal(const std::string& typed) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The terminal side can be opened only once grantpt and unlockpt have succeeded.
    controller_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (controller_ < 0 || grantpt(controller_) != 0 || unlockpt(controller_) != 0) return;
    // ptsname may return a buffer that a later call reuses, so the name is copied into the string
    // straight away.
    path_ = ptsname(controller_);
    // Held open so that what is typed waits in the terminal's input until the program reads it.
    terminal_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    // Writing on the controller side is what typing looks like to a program on the other side. A
    // short write would leave an incomplete answer, so it counts as a failure like an unopened
    // terminal.
    if (terminal_ < 0 || write(controller_, typed.data(), typed.size()) != ssize_t(typed.size())) {
      path_.clear();
    }
  }
  ~Terminal() {
    if (terminal_ >= 0) close(terminal_);
    if (controller_ >= 0) close(controller_);
  }
  const std::string& path() const { return path_; }

 private:
  // -1 marks a side that was not opened; the destructor closes the others.
  int controller_ = -1;
  int terminal_ = -1;
  std::string path_;
};

class PruneTest : public BackupTest {
 protected:
  // The installation with one application to prune, whose finalizers wait on its resources;
  // returns the stream that holds everything else.
  std::string WithApplicationToPrune() {
    // The export comes before the application is created, so the returned stream lacks it, and the
    // application is the one object for an import with --prune to remove.
    auto& cp = Installation();
    auto base = Run({"admin", "export"});
    EXPECT_EQ(base.status, 0) << base.err;
    cp.api().Create(App("done", "vorncd", {{"finalizers", {"resources-finalizer.dovivudu.re"}}}));
    return base.out;
  }
  // Null once the application is gone, which is how the tests tell a finished prune from a
  // declined one.
  json Done() { return Live(kCRD, "Application", "done"); }
};

TEST_F(PruneTest, WithoutPrompts) {
  auto& cp = Installation();
  auto base = Run({"admin", "export"});
  ASSERT_EQ(base.status, 0) << base.err;
  // A backup without one of the settings config maps.
  std::string stream = base.out;
  // The search text spans the whole beginning of the document, up to the name, so `at` is the
  // document's first character and not just the place of its name.
  auto at =
      stream.find("apiVersion: v1\ndata: {}\nkind: ConfigMap\nmetadata:\n  name: vuvedu-rbac-cm");
  ASSERT_NE(at, std::string::npos);
  // Removes the document together with its separator. The separator is 4 characters long, so a
  // document of 80 characters starting at 500 has it at 580, and 580 + 4 - 500 = 84 characters go.
  // Leaving it in place would put two separators in a row.
  stream.erase(at, stream.find("---\n", at) + 4 - at);
  cp.api().Create(RepoSecret("old", "vorncd", "b2xk"));
  cp.api().Create(Project("gone", "vorncd"));
  cp.api().Create(App("done", "vorncd", {{"finalizers", {"resources-finalizer.dovivudu.re"}}}));
  cp.api().Create(AppSet("set", "vorncd"));
  // Has no secret-type label, so it must stay although the stream does not mention it.
  cp.api().Create(Secret("not-ours", "vorncd", json::object()));
  const std::string source = File("backup.yaml", stream);

  auto dry = Import({source, "--prune", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The order of the prune pass is not part of what is promised, so the lines are compared as a
  // set. The settings config map is reported and not deleted, with or without --dry-run.
  EXPECT_THAT(Lines(dry), UnorderedElementsAre("/ConfigMap vuvedu-rbac-cm needs pruning",
                                               "/Secret old pruned (dry run)",
                                               "dovivudu.re/AppProject gone pruned (dry run)",
                                               "dovivudu.re/Application done pruned (dry run)",
                                               "dovivudu.re/ApplicationSet set pruned (dry run)"));
  // A prune clears the finalizers before it deletes. A dry run has to leave out that step as well,
  // not just the deletion.
  EXPECT_EQ(Done()["metadata"]["finalizers"], json({"resources-finalizer.dovivudu.re"}));

  auto run = Import({source, "--prune"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(Lines(run),
              UnorderedElementsAre("/ConfigMap vuvedu-rbac-cm needs pruning", "/Secret old pruned",
                                   "dovivudu.re/AppProject gone pruned",
                                   "dovivudu.re/Application done pruned",
                                   "dovivudu.re/ApplicationSet set pruned"));
  // Its finalizers cleared, the application is gone at once.
  EXPECT_TRUE(Done().is_null());
  EXPECT_TRUE(Live("v1", "Secret", "old").is_null());
  EXPECT_TRUE(Live(kCRD, "AppProject", "gone").is_null());
  EXPECT_TRUE(Live(kCRD, "ApplicationSet", "set").is_null());
  // Two objects must outlive the prune: the config map, for which a notice is all that happens,
  // and the secret without a label, which is not mentioned at all.
  EXPECT_FALSE(Live("v1", "ConfigMap", "vuvedu-rbac-cm").is_null());
  EXPECT_FALSE(Live("v1", "Secret", "not-ours").is_null());
}

// The confirmation read from standard input, the source in a file: a declined prune changes
// nothing, finalizers included.
TEST_F(PruneTest, Confirmation) {
  const std::string source = File("backup.yaml", WithApplicationToPrune());
  const json before = Done();
  // The question ends without a newline, and an answer read from standard input is not echoed, so
  // the next message follows on the same output line. The expected lines therefore join the two.
  const std::string question =
      "Are you sure you want to prune dovivudu.re/Application done ? [y/n]";

  auto no = vuvedu_.Run({"admin", "import", source, "--prune", "--prompts-enabled"}, {}, "n\n");
  // Declining is not an error: the import runs on to its closing line with status 0.
  ASSERT_EQ(no.status, 0) << no.err;
  EXPECT_THAT(Lines(no),
              ElementsAre(question + "The command to prune dovivudu.re/Application done was "
                                     "cancelled."));
  // The whole object is compared, so a finalizer cleared before the question was answered would
  // show up here, as would any other write.
  EXPECT_EQ(Done(), before);

  auto yes = vuvedu_.Run({"admin", "import", source, "--prune", "--prompts-enabled"}, {}, "y\n");
  ASSERT_EQ(yes.status, 0) << yes.err;
  EXPECT_THAT(Lines(yes), ElementsAre(question + "dovivudu.re/Application done pruned"));
  EXPECT_TRUE(Done().is_null());
}

// `import -` reads the whole of standard input first: the question meets its end.
TEST_F(PruneTest, QuestionAfterTheSourceOnStandardInput) {
  const std::string stream = WithApplicationToPrune();
  const json before = Done();
  auto run = vuvedu_.Run({"admin", "import", "-", "--prune", "--prompts-enabled"}, {}, stream);
  // The end of input is taken neither as yes nor as no; it stops the command with status 20. The
  // application must still be unchanged then, which means that nothing is written before an answer
  // has been read.
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("level=fatal msg=EOF"));
  EXPECT_EQ(Done(), before);
}

TEST_F(PruneTest, ConfirmedAtATerminal) {
  const std::string source = File("backup.yaml", WithApplicationToPrune());
  // Has to stay alive until the run is over, since it holds the terminal with the waiting input
  // open. The full word is typed here, so the test also covers `yes` next to the `y` of the other
  // test.
  Terminal terminal("yes\n");
  ASSERT_FALSE(terminal.path().empty()) << "no pseudo-terminal";
  // Must come before the run, which takes its standard input from this path.
  vuvedu_.StdinFrom(terminal.path());
  auto run = Run({"admin", "import", source, "--prune", "--prompts-enabled"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The terminal's echo of the typed answer goes to its controller side and not to the program's
  // standard output, so the result follows the question directly, as it does with piped input.
  EXPECT_THAT(Lines(run), ElementsAre("Are you sure you want to prune dovivudu.re/Application "
                                      "done ? [y/n]dovivudu.re/Application done pruned"));
  EXPECT_TRUE(Done().is_null());
}

// The parameters config map is read only for a glob flag the command line leaves out (a flag
// given empty names no further namespaces); a failure to read it counts only then.
TEST_F(BackupTest, ParametersOnlyForAGlobFlagLeftOut) {
  auto& cp = Installation();
  // No count is given, so the read fails in every run that makes it. Four of the eight runs below
  // do: two cases for each of the two commands.
  cp.api().AddReactor(
      fakekube::FailRequests("GET", "/api/v1/namespaces/vorncd/configmaps/vuvedu-cmd-params-cm",
                             kube::reason::kForbidden));
  const std::string stream =
      "apiVersion: dovivudu.re/v1alpha1\nkind: AppProject\nmetadata: {name: default}\n"
      "spec: {sourceRepos: ['*']}\n";
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int status;
  } cases[] = {
      {"both given", {"--application-namespaces", "a", "--applicationset-namespaces", "b"}, 0},
      {"both given, one empty", {"--application-namespaces=", "--applicationset-namespaces=b"}, 0},
      {"application sets' left out", {"--application-namespaces", "a"}, 20},
      {"applications' left out", {"--applicationset-namespaces", "b"}, 20},
  };
  // The import needs a source, so `-` is added and the stream goes in on standard input. For the
  // cases with status 0, success shows that the config map was not asked for, because a read would
  // have been refused.
  for (const std::string command : {"export", "import"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(command + ", " + c.name);
      std::vector<std::string> args = {"admin", command};
      if (command == "import") args.push_back("-");
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      auto run = vuvedu_.Run(args, {}, stream);
      EXPECT_EQ(run.status, c.status) << run.err;
      if (c.status != 0) {
        EXPECT_THAT(run.err,
                    HasSubstr("Forbidden injected for GET "
                              "/api/v1/namespaces/vorncd/configmaps/vuvedu-cmd-params-cm"));
      }
    }
  }
  // Shows that the successful imports did write their object and did not merely end with status 0.
  EXPECT_FALSE(Live(kCRD, "AppProject", "default").is_null());
}

TEST_F(BackupTest, ImportTakesOneSource) {
  // Too few or too many arguments are turned down with the usage text and status 1, whereas
  // failures of the work itself give 20. No installation is needed yet, so it is set up after this
  // loop.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"admin", "import"}, {"admin", "import", "a.yaml", "b.yaml"}}) {
    auto run = Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("Usage:\n  qmv vuvedu admin import SOURCE [flags]\n"));
  }
  Installation();
  auto missing = Run({"admin", "import", vuvedu_.home() + "/missing.yaml"});
  EXPECT_EQ(missing.status, 20);
  // The opening line is printed before the source is read, so it appears even when the file does
  // not exist.
  EXPECT_THAT(missing.out, ::testing::StartsWith("import process started vorncd\n"));
  EXPECT_THAT(missing.err, HasSubstr("missing.yaml"));
  auto bad = Run({"admin", "import", File("bad.yaml", "kind: [\n")});
  EXPECT_EQ(bad.status, 20);
  EXPECT_THAT(bad.err, HasSubstr("failed to unmarshal manifest"));
}

// --- the routines ---------------------------------------------------------------------------

TEST(BackupRoutines, UpdateLive) {
  json live = App("a", "vorncd", {{"labels", {{"l", "live"}}}, {"resourceVersion", "7"}});
  live["operation"] = {{"sync", json::object()}};
  json backup = App("a", "vorncd", {{"annotations", {{"n", "backup"}}}});
  backup["spec"]["project"] = "other";
  backup.erase("status");

  // Of the metadata, the name, namespace and resourceVersion in the result agree with the live
  // object, while labels and annotations are the backup's. The live label `l` is therefore gone,
  // since the backup has no labels. Keeping the live resourceVersion lets the server detect a
  // change made in between.
  json update = updateLive(backup, live, /*stop_operation=*/false);
  EXPECT_EQ(update["metadata"], json({{"name", "a"},
                                      {"namespace", "vorncd"},
                                      {"resourceVersion", "7"},
                                      {"annotations", {{"n", "backup"}}}}));
  EXPECT_EQ(update["spec"]["project"], "other");
  EXPECT_EQ(update["status"], live["status"]);  // the backup has none
  EXPECT_EQ(update["operation"], live["operation"]);
  // Indexing a missing key of a mutable JSON object yields null too, so this line alone could not
  // tell a null operation from an absent one. The next check makes sure that the field is there,
  // as an explicit null.
  EXPECT_TRUE(updateLive(backup, live, true)["operation"].is_null());
  EXPECT_TRUE(updateLive(backup, live, true).contains("operation"));

  json secret = Secret("s", "vorncd", {{"k", "djE="}});
  json bare_secret = {{"kind", "Secret"}, {"metadata", {{"name", "s"}}}};
  // A secret's data follows the backup even when the backup has none, so old values do not linger.
  // The type is treated differently: it falls back to the live one.
  EXPECT_TRUE(updateLive(bare_secret, secret, false)["data"].is_null());
  EXPECT_EQ(updateLive(bare_secret, secret, false)["type"], "Opaque");
  json set = AppSet("s", "vorncd");
  json set_backup = set;
  set_backup["spec"] = {{"goTemplate", true}};
  set_backup["status"] = {{"x", 1}};
  json set_update = updateLive(set_backup, set, false);
  // An application set takes its spec from the backup but not its status. The live object has no
  // status here, so none may appear in the result.
  EXPECT_EQ(set_update["spec"], set_backup["spec"]);
  EXPECT_FALSE(set_update.contains("status"));
}

TEST(BackupRoutines, TrackingSkipLabelsAndOperations) {
  json live = {{"metadata",
                {{"annotations", {{"zuzure.redodire.re/tracking-id", "live"}, {"x", "live"}}},
                 {"labels", {{"app.kubernetes.io/instance", "live"}}}}}};
  json backup = {{"metadata",
                  {{"annotations", {{"zuzure.redodire.re/tracking-id", "b"}, {"x", "b"}}},
                   {"labels", {{"other", "b"}}}}}};
  // Changes the backup in place. The live value replaces a tracking field that the backup has, but
  // is not added where the backup lacks it: the tracking id becomes `live`, the ordinary
  // annotation `x` keeps `b`, and no instance label appears.
  updateTracking(backup, live);
  EXPECT_EQ(backup["metadata"]["annotations"],
            json({{"zuzure.redodire.re/tracking-id", "live"}, {"x", "b"}}));
  EXPECT_EQ(backup["metadata"]["labels"], json({{"other", "b"}}));

  json labelled = {{"metadata", {{"labels", {{"team", "a"}, {"empty", ""}}}}}};
  // A selector needs both a key and a value. `team` and `team=` match nothing, and `empty=` does
  // not match even though the label exists with an empty value. Values are compared whole, so
  // `team=ab` does not match `a`.
  struct Case {
    const char* selector;
    bool matches;
  } cases[] = {{"team=a", true}, {"team=ab", false}, {"team", false}, {"=a", false},
               {"team=", false}, {"empty=", false},  {"", false},     {"team=a=b", false}};
  for (const auto& c : cases)
    EXPECT_EQ(isSkipLabelMatches(labelled, c.selector), c.matches) << c.selector;
  // An object without metadata or labels simply does not match.
  EXPECT_FALSE(isSkipLabelMatches(json::object(), "team=a"));

  json app = App("a", "vorncd");
  json busy = app;
  busy["operation"] = {{"sync", json::object()}};
  json null_operation = app;
  null_operation["operation"] = nullptr;
  json project = Project("p", "vorncd");
  project["operation"] = {{"sync", json::object()}};
  // The answer is false in one situation: stopping was asked for and the object is an Application
  // with an operation that is not null. A project with a field of the same name does not count,
  // nor does a null operation, which would otherwise cause an update on every import.
  EXPECT_TRUE(appNeedsNoOperationStop(busy, false));
  EXPECT_FALSE(appNeedsNoOperationStop(busy, true));
  EXPECT_TRUE(appNeedsNoOperationStop(app, true));
  EXPECT_TRUE(appNeedsNoOperationStop(null_operation, true));
  EXPECT_TRUE(appNeedsNoOperationStop(project, true));
}

}  // namespace
}  // namespace vuvedu::commands::admin
