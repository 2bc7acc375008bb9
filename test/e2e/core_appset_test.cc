// The `appset` family in core mode, end to end: the built program runs the API server in its own
// process against a fake cluster; what it stored is read back with kubectl, and the Applications
// it generates are written with kubectl as the cluster's controller would (core mode runs none).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "test/controlplane/controlplane.h"
#include "test/e2e/core_cluster.h"
#include "test/e2e/program.h"
#include "test/env/eventually.h"
#include "test/fakecloud/fakecloud.h"
#include "test/fakescm/fakescm.h"
#include "test/gitserver/gitserver.h"
#include "test/loopback/server.h"
#include "test/manifestpeers/peers.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// A template of one application per parameter set: "{{name}}-guestbook" to "{{server}}".
constexpr char kFlatTemplate[] = R"(
  template:
    metadata:
      name: '{{name}}-guestbook'
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: guestbook, targetRevision: HEAD}
      destination: {server: '{{server}}', namespace: guestbook})";

class CoreAppSetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  // Writes `text` to a file of the test's own home; returns its path.
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = vuvedu_.home() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  Result Run(std::vector<std::string> args) {
    args.push_back("--core");
    return vuvedu_.Run(args);
  }

  // kubectl against the fake in the control-plane namespace; the output, or "" on failure
  // (with the failure recorded).
  std::string Kubectl(std::vector<std::string> args, const std::string& input = "",
                      bool expect_success = true) {
    std::vector<std::string> all = {"--kubeconfig", cp_.KubeconfigPath(), "-n", cp_.ns()};
    all.insert(all.end(), args.begin(), args.end());
    auto out = exec::Run({.program = "kubectl", .args = all, .stdin_data = input});
    if (!out) {
      if (expect_success) ADD_FAILURE() << out.error().message();
      return "";
    }
    return *out;
  }

  json KubectlJSON(std::vector<std::string> args) {
    args.insert(args.end(), {"-o", "json"});
    const std::string out = Kubectl(args);
    return out.empty() ? json() : json::parse(out);
  }

  // Adds a cluster secret with kubectl.
  void AddCluster(const std::string& secret, const std::string& name, const std::string& server,
                  const std::string& labels = "") {
    Kubectl({"apply", "-f", "-"}, "apiVersion: v1\nkind: Secret\nmetadata:\n  name: " + secret +
                                      "\n  labels:\n    zuzure.redodire.re/secret-type: cluster\n" +
                                      labels + "data:\n  name: " + base64::Encode(name) +
                                      "\n  server: " + base64::Encode(server) + "\n");
  }

  // The Applications of `generate -o json`, written into the cluster with kubectl and read
  // back, by name.
  std::map<std::string, json> GenerateAndStore(const std::string& file) {
    auto generated = Run({"appset", "generate", file, "-o", "json"});
    EXPECT_EQ(generated.status, 0) << generated.err;
    if (generated.status != 0) return {};
    std::map<std::string, json> out;
    // One application prints as an object, several as a list.
    json printed = json::parse(generated.out);
    if (printed.is_array()) printed = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", printed}};
    std::istringstream created(Kubectl({"create", "-f", "-", "-o", "name"}, printed.dump()));
    for (std::string line; std::getline(created, line);) {
      const std::string name = line.substr(line.find('/') + 1);
      out[name] = KubectlJSON({"get", "application", name});
    }
    return out;
  }

  static std::vector<std::string> Names(const std::map<std::string, json>& apps) {
    std::vector<std::string> names;
    for (const auto& [name, app] : apps) names.push_back(name);
    return names;
  }

  testcp::ControlPlane cp_;
  Program vuvedu_;
};

// create (dry run, new, unchanged, refused, upserted), get, list and delete of a List set.
TEST_F(CoreAppSetE2E, CreateGetListDelete) {
  const std::string elements = R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: guestbook
spec:
  generators:
  - list:
      elements:
      - {name: dev, server: "https://kubernetes.default.svc"}
      - {name: prod, server: "https://prod.example.com"})";
  const std::string file = File("guestbook.yaml", elements + kFlatTemplate);

  auto dry = Run({"appset", "create", "--dry-run", file, "-o", "json"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.err, HasSubstr("ApplicationSet 'guestbook' created (dry-run)"));
  std::vector<std::string> previewed;
  const json preview = json::parse(dry.out);
  for (const auto& r : preview["status"]["resources"]) {
    previewed.push_back(r["name"]);
    EXPECT_EQ(r["namespace"], cp_.ns());
  }
  EXPECT_THAT(previewed, UnorderedElementsAre("dev-guestbook", "prod-guestbook"));
  EXPECT_TRUE(KubectlJSON({"get", "applicationsets"})["items"].empty());

  auto created = Run({"appset", "create", file});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_THAT(created.err, HasSubstr("ApplicationSet 'guestbook' created"));
  json stored = KubectlJSON({"get", "applicationset", "guestbook"});
  EXPECT_EQ(stored["spec"]["generators"][0]["list"]["elements"][1]["name"], "prod");
  EXPECT_EQ(stored["spec"]["template"]["metadata"]["name"], "{{name}}-guestbook");

  auto again = Run({"appset", "create", file});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("ApplicationSet 'guestbook' unchanged"));

  // A label the cluster added stays through an upsert that brings labels of its own.
  Kubectl({"label", "applicationset", "guestbook", "team=web"});
  const std::string changed = File(
      "changed.yaml", std::string(elements).replace(elements.find("  name: guestbook"), 17,
                                                    "  name: guestbook\n  labels: {tier: front}") +
                          kFlatTemplate);
  auto refused = Run({"appset", "create", changed});
  EXPECT_EQ(refused.status, 20);
  EXPECT_THAT(
      refused.err,
      HasSubstr("existing ApplicationSet spec is different, use upsert flag to force update"));
  auto upserted = Run({"appset", "create", changed, "--upsert"});
  ASSERT_EQ(upserted.status, 0) << upserted.err;
  EXPECT_THAT(upserted.err, HasSubstr("ApplicationSet 'guestbook' updated"));
  EXPECT_EQ(KubectlJSON({"get", "applicationset", "guestbook"})["metadata"]["labels"],
            (json{{"team", "web"}, {"tier", "front"}}));

  auto got = Run({"appset", "get", "guestbook", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["metadata"]["name"], "guestbook");
  auto missing = Run({"appset", "get", "nothere"});
  EXPECT_EQ(missing.status, 20);
  EXPECT_THAT(missing.err, HasSubstr("error getting ApplicationSet: "));
  EXPECT_THAT(missing.err, HasSubstr("not found"));

  auto list = Run({"appset", "list", "-o", "name"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, cp_.ns() + "/guestbook\n");
  auto other_project = Run({"appset", "list", "-o", "name", "-p", "other"});
  ASSERT_EQ(other_project.status, 0) << other_project.err;
  EXPECT_EQ(other_project.out, "");

  auto deleted = Run({"appset", "delete", "guestbook", "-y", "--wait"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "applicationset 'guestbook' deleted\n");
  EXPECT_TRUE(KubectlJSON({"get", "applicationsets"})["items"].empty());
}

// create --wait returns once the cluster's controller (the test, with kubectl) reports the set's
// resources up to date.
TEST_F(CoreAppSetE2E, CreateWaitsForResourcesUpToDate) {
  const std::string file = File("wait.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: waiting
spec:
  generators:
  - list: {elements: [{name: dev, server: "https://kubernetes.default.svc"}]})" +
                                                 std::string(kFlatTemplate));
  auto waiting = vuvedu_.Start({"appset", "create", file, "--wait", "--core"});
  ASSERT_TRUE(waiting);
  // Once stored, the controller reports the set up to date.
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        return !Kubectl({"get", "applicationset", "waiting"}, "", false).empty();
      },
      std::chrono::seconds(120)))
      << waiting->Err();
  Kubectl({"patch", "applicationset", "waiting", "--type=merge", "-p",
           R"({"status":{"conditions":[{"type":"ResourcesUpToDate","status":"True",)"
           R"("reason":"ApplicationSetUpToDate","message":"All applications have been generated )"
           R"(successfully"}]}})"});
  auto ended = waiting->Wait(std::chrono::seconds(120));
  ASSERT_TRUE(ended) << "appset create --wait did not end: " << waiting->Err();
  const Result& done = *ended;
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_THAT(done.err, HasSubstr("ApplicationSet 'waiting' resources are up to date"));
}

// generate: Cluster (both modes), Matrix and Merge sets; the Applications are stored with
// kubectl and read back.
TEST_F(CoreAppSetE2E, GenerateClusterMatrixMerge) {
  AddCluster("prod-secret", "prod", "https://prod.example.com", "    env: prod\n");
  AddCluster("staging-secret", "staging", "https://staging.example.com", "    env: staging\n");

  const std::string clusters = File("clusters.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: clusters
spec:
  generators:
  - clusters: {values: {ring: "{{metadata.labels.env}}"}}
  template:
    metadata:
      name: '{{name}}-{{values.ring}}'
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: guestbook}
      destination: {server: '{{server}}', namespace: guestbook})");
  // The local cluster has no labels: its value keeps the placeholder's text, which is no name.
  auto flat = Run({"appset", "generate", clusters, "-o", "json"});
  ASSERT_EQ(flat.status, 0) << flat.err;
  std::vector<std::string> flat_names;
  const json flat_apps = json::parse(flat.out);
  for (const auto& app : flat_apps) flat_names.push_back(app["metadata"]["name"]);
  EXPECT_THAT(flat_names,
              ElementsAre("prod-prod", "staging-staging", "in-cluster-{{metadata.labels.env}}"));

  // Text-template mode: a selector on the labels leaves the local cluster out.
  const std::string selected = File("selected.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: selected
spec:
  goTemplate: true
  goTemplateOptions: ["missingkey=error"]
  generators:
  - clusters:
      selector: {matchLabels: {env: prod}}
  template:
    metadata:
      name: '{{ .name }}-{{ index .metadata.labels "env" }}'
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: guestbook}
      destination: {server: '{{ .server }}', namespace: guestbook})");
  auto selected_apps = GenerateAndStore(selected);
  EXPECT_THAT(Names(selected_apps), ElementsAre("prod-prod"));
  EXPECT_EQ(selected_apps["prod-prod"]["spec"]["destination"]["server"],
            "https://prod.example.com");

  // Matrix: every cluster with every list element, the list rendered with each cluster.
  const std::string matrix = File("matrix.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: matrix
spec:
  goTemplate: true
  generators:
  - matrix:
      generators:
      - clusters: {selector: {matchExpressions: [{key: env, operator: Exists}]}}
      - list:
          elements:
          - {app: web, path: '{{ .name }}/web'}
          - {app: api, path: '{{ .name }}/api'}
  template:
    metadata:
      name: '{{ .name }}-{{ .app }}'
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: '{{ .path }}'}
      destination: {server: '{{ .server }}', namespace: '{{ .app }}'})");
  auto matrix_apps = GenerateAndStore(matrix);
  EXPECT_THAT(Names(matrix_apps),
              ElementsAre("prod-api", "prod-web", "staging-api", "staging-web"));
  EXPECT_EQ(matrix_apps["staging-api"]["spec"]["source"]["path"], "staging/api");
  EXPECT_EQ(matrix_apps["staging-api"]["spec"]["destination"]["namespace"], "api");

  // Merge: the clusters, with a list overriding one cluster's values; the list's set for a
  // cluster that does not exist is dropped.
  const std::string merge = File("merge.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: merge
spec:
  generators:
  - merge:
      mergeKeys: [server]
      generators:
      - clusters: {values: {replicas: "1"}}
      - list:
          elements:
          - {server: "https://prod.example.com", values.replicas: "3"}
          - {server: "https://gone.example.com", values.replicas: "9"}
  template:
    metadata:
      name: '{{name}}-r{{values.replicas}}'
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: guestbook}
      destination: {server: '{{server}}', namespace: guestbook})");
  EXPECT_THAT(Names(GenerateAndStore(merge)),
              ElementsAre("in-cluster-r1", "prod-r3", "staging-r1"));
}

// Refusals before generation: a templated project, and a generator kind this program does not
// know, named by the annotation `kubectl apply` writes.
TEST_F(CoreAppSetE2E, RefusesTemplatedProjectsAndUnknownGenerators) {
  const std::string templated = File("templated.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: templated
spec:
  generators:
  - list: {elements: [{name: dev, server: "https://kubernetes.default.svc"}]}
  template:
    metadata: {name: '{{name}}'}
    spec:
      project: '{{name}}'
      source: {repoURL: https://example.com/repo.git, path: guestbook}
      destination: {server: '{{server}}', namespace: guestbook})");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"appset", "create", templated}, {"appset", "generate", templated}}) {
    auto refused = Run(args);
    EXPECT_EQ(refused.status, 20) << args[1];
    EXPECT_THAT(refused.err, HasSubstr("error validating ApplicationSets: the Vorn CD API does not "
                                       "currently support creating ApplicationSets with templated "
                                       "`project` fields"));
  }

  Kubectl({"apply", "-f", "-"}, R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: unknown
spec:
  generators:
  - list: {elements: [{name: dev, server: "https://kubernetes.default.svc"}]}
  - fancy: {size: 3}
  template:
    metadata: {name: '{{name}}'}
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: guestbook}
      destination: {server: '{{server}}', namespace: guestbook})");
  const std::string applied =
      File("applied.json", Kubectl({"get", "applicationset", "unknown", "-o", "json"}));
  auto refused = Run({"appset", "generate", applied});
  EXPECT_EQ(refused.status, 20);
  EXPECT_THAT(refused.err,
              HasSubstr("error validating ApplicationSets: ApplicationSet unknown contains "
                        "unrecognized generators: fancy"));
}

// create reads the sets of its first file or URL, in document order; a second file is not read.
TEST_F(CoreAppSetE2E, CreateReadsTheFirstFileOnly) {
  auto set = [](const std::string& name) {
    return R"(apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: )" + name + R"(
spec:
  generators:
  - list:
      elements: [])" + kFlatTemplate + "\n";
  };
  const std::string first = File("first.yaml", set("one") + "---\n---\n" + set("two"));
  const std::string second = File("second.yaml", set("three"));
  auto created = Run({"appset", "create", first, second});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_THAT(created.err, HasSubstr("ApplicationSet 'one' created\n"));
  EXPECT_THAT(created.err, HasSubstr("ApplicationSet 'two' created\n"));
  EXPECT_LT(created.err.find("'one' created"), created.err.find("'two' created"));
  EXPECT_THAT(created.err, Not(HasSubstr("three")));
  std::vector<std::string> stored;
  const json listed = KubectlJSON({"get", "applicationsets"});
  for (const auto& item : listed["items"]) {
    stored.push_back(item["metadata"]["name"]);
  }
  EXPECT_THAT(stored, UnorderedElementsAre("one", "two"));
}

// Set files are read as kubectl reads manifests: JSON knows the escape "\/" and reads a lone
// surrogate escape as U+FFFD; YAML 1.1 refuses "\/". kubectl reads the same files beside.
TEST_F(CoreAppSetE2E, FilesReadAsKubectlReadsThem) {
  const std::string json_file = File("set.json", R"({"apiVersion": "dovivudu.re/v1alpha1",
    "kind": "ApplicationSet", "metadata": {"name": "escaped",
      "annotations": {"note": "a\/b \ud800"}},
    "spec": {"generators": [{"list": {"elements": []}}],
      "template": {"metadata": {"name": "{{name}}"}, "spec": {"project": "default",
        "source": {"repoURL": "https://example.com/repo.git", "path": "guestbook"},
        "destination": {"server": "https://kubernetes.default.svc", "namespace": "guestbook"}}}}})");
  const std::string yaml_file = File("set.yaml", R"(apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: slashed
  annotations:
    note: "a\/b"
spec:
  generators:
  - list:
      elements: [])" + std::string(kFlatTemplate) + "\n");
  auto kubectl_reads = [&](const std::string& file) {
    return KubectlJSON({"create", "--dry-run=client", "-f", file});
  };

  auto created = Run({"appset", "create", json_file});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string note = "a/b \xEF\xBF\xBD";  // U+FFFD
  EXPECT_EQ(KubectlJSON({"get", "applicationset", "escaped"})["metadata"]["annotations"]["note"],
            note);
  EXPECT_EQ(kubectl_reads(json_file)["metadata"]["annotations"]["note"], note);

  auto refused = Run({"appset", "create", yaml_file});
  EXPECT_EQ(refused.status, 20);
  EXPECT_THAT(refused.err, HasSubstr("error reading applicationset from file " + yaml_file));
  EXPECT_THAT(refused.err, HasSubstr("line 6, column 13: found unknown escape character"));
  EXPECT_EQ(Kubectl({"create", "--dry-run=client", "-f", yaml_file}, "", false), "");
}

// A failed generate answers with generation's log: whole lines, as many as fit in the answer,
// then the count of the rest, never a line cut off by the transport. In core mode the log
// reaches standard error once, in the program's own error line: the in-process server's line
// for the call, shown at a raised log level, names only the error.
TEST_F(CoreAppSetE2E, FailedGenerateCarriesItsLog) {
  // A matrix of rows times columns parameter sets, each failing on the template's function.
  auto broken = [&](int rows, int columns) {
    auto elements = [](const std::string& key, int count) {
      std::string out;
      for (int i = 0; i < count; ++i) {
        out += "          - {" + key + ": \"" + std::to_string(i) + "\"}\n";
      }
      return out;
    };
    return File("broken-" + std::to_string(rows) + ".yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: broken
spec:
  goTemplate: true
  generators:
  - matrix:
      generators:
      - list:
          elements:
)" + elements("row", rows) + R"(
      - list:
          elements:
)" + elements("column", columns) + R"(
  template:
    metadata:
      name: 'app-{{ .row | nosuchfunction }}'
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: guestbook}
      destination: {server: https://kubernetes.default.svc, namespace: guestbook})");
  };
  struct Case {
    std::string name;
    int rows, columns;
    std::size_t logged_failures;  // lines of the log kept in the answer
    bool dropped;
  };
  for (const Case& c : {Case{"three failing sets", 1, 3, 3, false},
                        Case{"ten thousand failing sets", 100, 100, 0, true}}) {
    SCOPED_TRACE(c.name);
    const std::string file = broken(c.rows, c.columns);
    const auto started = std::chrono::steady_clock::now();
    auto failed = Run({"appset", "generate", file});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(failed.status, 20);
    EXPECT_LT(took, std::chrono::seconds(20));
    const auto fatal = failed.err.rfind("level=fatal");
    ASSERT_NE(fatal, std::string::npos) << failed.err.substr(0, 2000);
    const std::string line = failed.err.substr(fatal);
    EXPECT_THAT(line, HasSubstr("unable to generate Applications of ApplicationSet: error "
                                "generating applications: failed to parse template app-{{ .row "
                                "| nosuchfunction }}: template: base:1: function "
                                "\\\"nosuchfunction\\\" not defined\\n"));
    EXPECT_EQ(Occurrences(line, "level=error msg=\\\"error generating application from params\\\""),
              c.logged_failures);
    EXPECT_EQ(Occurrences(line, "more log lines dropped (the log is kept up to 4096 bytes)"),
              c.dropped ? 1u : 0u);
    // The line generation ends with, when there was room for it.
    EXPECT_EQ(Occurrences(line, "msg=\\\"generated 0 applications\\\""), c.dropped ? 0u : 1u);
    EXPECT_THAT(line, Not(HasSubstr("too long for a gRPC status")));
    // The program's own line is the only one.
    EXPECT_EQ(failed.err.find("level="), fatal) << failed.err.substr(0, 2000);
    EXPECT_LT(failed.err.size(), 8u << 10);
    EXPECT_THAT(failed.err, Not(HasSubstr("closed the connection")));
  }
  // At a raised level the in-process server's line for the call comes before it: the error,
  // without the log.
  auto raised = Run({"appset", "generate", broken(1, 3), "--loglevel", "info"});
  EXPECT_EQ(raised.status, 20);
  const std::string before = raised.err.substr(0, raised.err.rfind("level=fatal"));
  EXPECT_THAT(before, HasSubstr("level=info msg=\"finished call\" grpc.code=Unknown"));
  EXPECT_THAT(before, ::testing::ContainsRegex(" not defined \\([0-9]+ more lines? sent to "
                                               "the caller\\)\" grpc.method=Generate"));
  EXPECT_THAT(before, Not(HasSubstr("error generating application from params")));
}

// Text templates through the whole program where the language and its library decide: a
// trailing "|", URLs, escapers of nil, bad-verb markers, fromJson of any JSON value, the
// machine's zone under TZ=UTC; and texts the language refuses, refused with its words.
TEST_F(CoreAppSetE2E, TextTemplatesFollowTheLanguage) {
  vuvedu_.Setenv("TZ", "UTC");
  auto set = [&](const std::string& name, const std::string& annotations) {
    return File(name + ".yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: )" + name + R"(
spec:
  goTemplate: true
  generators:
  - list:
      elements:
      - {name: Web, url: "https://user:p%40ss@git.example:8443/org/repo.git?ref=main", doc: "[1, \"a\"]"}
  template:
    metadata:
      name: '{{ .name | lower | }}'
      annotations:
)" + annotations + R"(
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: guestbook}
      destination: {server: https://kubernetes.default.svc, namespace: guestbook})");
  };
  auto generated = Run(
      {"appset", "generate",
       set("language",
           R"(        url: '{{ $u := urlParse .url }}{{ $u.hostname }} {{ $u.userinfo }} {{ $u.path }}'
        escaped: '{{ urlquery .name nil }} {{ html nil }}'
        marker: '{{ printf "%.2d|%5t" .name 1 }}'
        json: '{{ index (fromJson .doc) 1 }} {{ fromJson "not json" }}'
        zone: '{{ date "MST" 0 }} {{ (toDate "2006" "2020").Location }}'
        empty: '{{ slice (list) 0 }}')"),
       "-o", "json"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  const json app = json::parse(generated.out);
  EXPECT_EQ(app["metadata"]["name"], "web");
  const json& notes = app["metadata"]["annotations"];
  EXPECT_EQ(notes["url"], "git.example user:p%40ss /org/repo.git");
  EXPECT_EQ(notes["escaped"], "Web%3Cno+value%3E &lt;no value&gt;");
  EXPECT_EQ(notes["marker"], "%!d(string=We)|%!t(int=    1)");
  EXPECT_EQ(notes["json"], "a <no value>");
  EXPECT_EQ(notes["zone"], "UTC UTC");
  EXPECT_EQ(notes["empty"], "<no value>");

  struct Refused {
    std::string text, error;
  };
  for (const Refused& r : std::vector<Refused>{
           {"'{{ lower(.name) }}'", R"(unexpected \"(\" in operand)"},
           {"'{{ .name.first. }}'", "unexpected <.> in operand"},
           {"'{{ .name || lower }}'", R"(unexpected \"|\" in command)"},
           {"'{{ urlParse \"https://git.example:ssh/x\" }}'",
            R"(invalid port \":ssh\" after host)"},
       }) {
    SCOPED_TRACE(r.text);
    auto refused = Run({"appset", "generate", set("refused", "        text: " + r.text)});
    EXPECT_EQ(refused.status, 20);
    EXPECT_THAT(refused.err, HasSubstr(r.error));
  }
}

// Text templates through the whole program: the list's numbers are typed as decoded JSON
// (float64), the library's functions answer as the chart language's do, and a failing function
// names itself.
TEST_F(CoreAppSetE2E, TextTemplatesTypeValuesAsDecodedJSON) {
  const std::string file = File("typed.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: typed
spec:
  goTemplate: true
  generators:
  - list:
      elements:
      - {name: Web, replicas: 3, big: 12345678, least: -9223372036854775808, version: "1.4.2",
         labels: {tier: front}}
  template:
    metadata:
      name: '{{ .name | lower }}-{{ add .replicas 1 }}'
      annotations:
        types: '{{ printf "%T %T" .replicas (add .replicas 1) }}'
        printed: '{{ .big }} {{ .replicas }} {{ printf "%05.1f|%x" .replicas 255 }}'
        least: '{{ div (int64 .least) -1 }} {{ mod (int64 .least) -1 }}'
        library: '{{ semverCompare "~1.4" .version }} {{ toJson .labels }} {{ snakecase "HelloWorld" }} {{ upper "straße" }}'
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: guestbook}
      destination: {server: https://kubernetes.default.svc, namespace: guestbook})");
  auto generated = Run({"appset", "generate", file, "-o", "json"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  const json app = json::parse(generated.out);
  EXPECT_EQ(app["metadata"]["name"], "web-4");
  const json& notes = app["metadata"]["annotations"];
  EXPECT_EQ(notes["types"], "float64 int64");
  EXPECT_EQ(notes["printed"], "1.2345678e+07 3 003.0|ff");
  EXPECT_EQ(notes["library"], R"(true {"tier":"front"} hello_world STRAßE)");
  EXPECT_EQ(notes["least"], "-9223372036854775808 0");

  const std::string divides = File("divides.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: divides
spec:
  goTemplate: true
  generators:
  - list:
      elements:
      - {n: 7}
  template:
    metadata:
      name: 'app-{{ div .n 0 }}'
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: guestbook}
      destination: {server: https://kubernetes.default.svc, namespace: guestbook})");
  auto failed = Run({"appset", "generate", divides});
  EXPECT_EQ(failed.status, 20);
  EXPECT_THAT(failed.err, HasSubstr("error calling div: runtime error: integer divide by zero"));
}

// A parameter's text counts as the text it is: an empty value is empty for `default`, `if` and
// `compact`, and `len` counts its bytes.
TEST_F(CoreAppSetE2E, ParameterTextsCountAsTexts) {
  const std::string file = File("texts.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: texts
spec:
  goTemplate: true
  goTemplateOptions: ["missingkey=error"]
  generators:
  - list:
      elements:
      - {name: web, domain: "", branch: "", sha: 0123456789abcdef0123456789abcdef01234567,
         team: "", tier: front}
      - {name: straße, domain: shop.example.com, branch: dev, sha: 0123abc, team: ops, tier: back}
  template:
    metadata:
      name: '{{ .name | normalize }}-{{ len .name }}'
      annotations:
        host: '{{ .domain | default "apps.example.com" }}'
        branch: '{{ if .branch }}{{ .branch }}{{ else }}main{{ end }}'
        sha: '{{ if ne (len .sha) 40 }}short{{ else }}full{{ end }} {{ len .sha }}'
        labels: '{{ compact (list .team .tier) | join "," }} {{ empty .team }}'
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: guestbook,
               targetRevision: '{{ .branch | default "HEAD" }}'}
      destination: {server: https://kubernetes.default.svc, namespace: guestbook})");
  auto generated = Run({"appset", "generate", file, "-o", "json"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  const json apps = json::parse(generated.out);
  ASSERT_TRUE(apps.is_array()) << generated.out;
  ASSERT_EQ(apps.size(), 2u);
  std::map<std::string, json> by_name;
  for (const auto& app : apps) by_name[app["metadata"]["name"]] = app;
  ASSERT_THAT(Names(by_name), ElementsAre("stra-e-7", "web-3"));
  struct Want {
    std::string name;
    json annotations;
    std::string revision;
  };
  for (const Want& want : {Want{"web-3",
                                {{"host", "apps.example.com"},
                                 {"branch", "main"},
                                 {"sha", "full 40"},
                                 {"labels", "front true"}},
                                "HEAD"},
                           Want{"stra-e-7",
                                {{"host", "shop.example.com"},
                                 {"branch", "dev"},
                                 {"sha", "short 7"},
                                 {"labels", "ops,back false"}},
                                "dev"}}) {
    SCOPED_TRACE(want.name);
    const json& app = by_name[want.name];
    EXPECT_EQ(app["metadata"]["annotations"], want.annotations);
    EXPECT_EQ(app["spec"]["source"]["targetRevision"], want.revision);
  }
}

// Sets of hosting-service generators are stored and served as any other; generating them is
// refused, since the in-process server switches SCM providers off: with a token in the
// environment and a token secret in the cluster, the hosting service is asked nothing.
TEST_F(CoreAppSetE2E, HostingServiceGeneratorsAreStoredButNotRun) {
  auto ca = fakecloud::TestCA::Make();
  ASSERT_TRUE(ca);
  fakecloud::GitHub github(*ca, {.personal_tokens = {"ghp_env", "ghp_secret"}});
  ASSERT_TRUE(github.Start());
  vuvedu_.Setenv("GITHUB_TOKEN", "ghp_env");
  Kubectl({"apply", "-f", "-"},
          "apiVersion: v1\nkind: Secret\nmetadata:\n  name: gh-token\n  labels:\n"
          "    zuzure.redodire.re/secret-type: scm-creds\nstringData:\n  token: ghp_secret\n");
  const std::string scm = File("scm.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: repos
spec:
  generators:
  - scmProvider:
      github: {organization: acme, api: ')" + github.api_url() +
                                               R"('}
      filters: [{repositoryMatch: '^app'}]
  template:
    metadata: {name: '{{repository}}'}
    spec:
      project: default
      source: {repoURL: '{{url}}', path: deploy, targetRevision: '{{branch}}'}
      destination: {server: https://kubernetes.default.svc, namespace: apps})");
  const std::string pulls = File("pulls.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: previews
spec:
  generators:
  - pullRequest:
      github:
        owner: acme
        repo: api
        api: ')" + github.api_url() + R"('
        tokenRef: {secretName: gh-token, key: token}
  template:
    metadata: {name: 'preview-{{number}}'}
    spec:
      project: default
      source: {repoURL: https://example.com/api.git, path: deploy, targetRevision: '{{head_sha}}'}
      destination: {server: https://kubernetes.default.svc, namespace: 'preview-{{number}}'})");

  for (const auto& [file, name] : {std::pair{scm, "repos"}, std::pair{pulls, "previews"}}) {
    SCOPED_TRACE(name);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"appset", "generate", file},
          std::vector<std::string>{"appset", "create", "--dry-run", file}}) {
      auto refused = Run(args);
      EXPECT_EQ(refused.status, 20);
      EXPECT_THAT(refused.err, HasSubstr("scm providers are disabled"));
    }
    auto created = Run({"appset", "create", file});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_THAT(created.err, HasSubstr(std::string("ApplicationSet '") + name + "' created"));
    auto got = Run({"appset", "get", name, "-o", "json"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(json::parse(got.out)["metadata"]["name"], name);
  }
  json stored = KubectlJSON({"get", "applicationsets"});
  ASSERT_EQ(stored["items"].size(), 2u);
  json by_name;
  for (const auto& item : stored["items"])
    by_name[item["metadata"]["name"].get<std::string>()] = item;
  EXPECT_EQ(by_name["repos"]["spec"]["generators"][0]["scmProvider"]["github"]["organization"],
            "acme");
  EXPECT_EQ(by_name["previews"]["spec"]["generators"][0]["pullRequest"]["github"]["tokenRef"]
                   ["secretName"],
            "gh-token");
  auto list = Run({"appset", "list", "-o", "name"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, cp_.ns() + "/previews\n" + cp_.ns() + "/repos\n");
  for (const char* name : {"repos", "previews"}) {
    auto deleted = Run({"appset", "delete", name, "-y"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
  }
  EXPECT_TRUE(github.GetStats().requests.empty());
}

// The same for every other hosting service, one SCM provider set and one pull request set each,
// with GitLab's and Gitea's environment tokens and AWS credentials set: stored and served, their
// generation refused before any host is asked.
TEST_F(CoreAppSetE2E, EveryHostsGeneratorsAreStoredButNotRun) {
  auto ca = fakecloud::TestCA::Make();
  ASSERT_TRUE(ca);
  std::vector<std::unique_ptr<fakescm::Fake>> fakes;
  auto api = [&](fakescm::Host host) {
    fakes.push_back(std::make_unique<fakescm::Fake>(*ca, host, fakescm::Data{}));
    EXPECT_TRUE(fakes.back()->Start());
    return "'" + fakes.back()->api_url() + "'";
  };
  const std::string gitlab = api(fakescm::Host::kGitLab);
  const std::string gitea = api(fakescm::Host::kGitea);
  const std::string server = api(fakescm::Host::kBitbucketServer);
  const std::string cloud = api(fakescm::Host::kBitbucketCloud);
  const std::string azure = api(fakescm::Host::kAzureDevOps);
  for (const char* env :
       {"GITLAB_TOKEN", "GITEA_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}) {
    vuvedu_.Setenv(env, std::string("from-env-") + env);
  }
  Kubectl({"apply", "-f", "-"},
          "apiVersion: v1\nkind: Secret\nmetadata:\n  name: scm-token\n  labels:\n"
          "    zuzure.redodire.re/secret-type: scm-creds\nstringData:\n  token: secret\n");
  const std::string token = "{secretName: scm-token, key: token}";
  const std::map<std::string, std::string> generators = {
      {"gitlab-repos", "scmProvider: {gitlab: {group: team, api: " + gitlab +
                           ", includeSubgroups: true, topic: prod}}"},
      {"gitea-repos",
       "scmProvider: {gitea: {owner: team, api: " + gitea + ", tokenRef: " + token + "}}"},
      {"bbs-repos", "scmProvider: {bitbucketServer: {project: PROJ, api: " + server +
                        ", basicAuth: {username: u, passwordRef: " + token + "}}}"},
      {"bbc-repos",
       "scmProvider: {bitbucket: {owner: team, user: u, appPasswordRef: " + token + "}}"},
      {"azure-repos", "scmProvider: {azureDevOps: {organization: acme, api: " + azure +
                          ", teamProject: proj, accessTokenRef: " + token + "}}"},
      {"aws-repos", "scmProvider: {awsCodeCommit: {region: eu-west-1, tagFilters: [{key: team}]}}"},
      {"gitlab-pulls", "pullRequest: {gitlab: {project: team/app, api: " + gitlab +
                           ", pullRequestState: opened, labels: [preview]}}"},
      {"gitea-pulls", "pullRequest: {gitea: {owner: team, repo: app, api: " + gitea + "}}"},
      {"bbs-pulls", "pullRequest: {bitbucketServer: {project: PROJ, repo: app, api: " + server +
                        ", bearerToken: {tokenRef: " + token + "}}}"},
      {"bbc-pulls", "pullRequest: {bitbucket: {owner: team, repo: app, api: " + cloud + "}}"},
      {"azure-pulls",
       "pullRequest: {azuredevops: {organization: acme, project: proj, repo: app, "
       "api: " +
           azure + ", tokenRef: " + token + "}}"},
  };
  // One file holds every set (create reads its first file, with all the documents in it); each
  // set is generated from a file of its own.
  std::string all;
  std::vector<std::string> files;
  for (const auto& [name, generator] : generators) {
    const std::string set =
        "apiVersion: dovivudu.re/v1alpha1\nkind: ApplicationSet\n"
        "metadata:\n  name: " +
        name + "\nspec:\n  generators:\n  - " + generator + R"(
  template:
    metadata: {name: 'x-{{number}}'}
    spec:
      project: default
      source: {repoURL: https://example.com/x.git, path: deploy}
      destination: {server: https://kubernetes.default.svc, namespace: apps})";
    files.push_back(File(name + ".yaml", set));
    all += "---\n" + set + "\n";
  }
  auto created = Run({"appset", "create", File("all.yaml", all)});
  ASSERT_EQ(created.status, 0) << created.err;
  for (const auto& file : files) {
    auto refused = Run({"appset", "generate", file});
    EXPECT_EQ(refused.status, 20) << file;
    EXPECT_THAT(refused.err, HasSubstr("scm providers are disabled")) << file;
  }
  json stored = KubectlJSON({"get", "applicationsets"});
  ASSERT_EQ(stored["items"].size(), generators.size()) << created.err;
  std::map<std::string, json> by_name;
  for (const auto& item : stored["items"])
    by_name[item["metadata"]["name"]] = item["spec"]["generators"][0];
  EXPECT_EQ(by_name["gitlab-repos"]["scmProvider"]["gitlab"]["topic"], "prod");
  EXPECT_EQ(by_name["bbs-repos"]["scmProvider"]["bitbucketServer"]["basicAuth"]["username"], "u");
  EXPECT_EQ(by_name["aws-repos"]["scmProvider"]["awsCodeCommit"]["tagFilters"][0]["key"], "team");
  EXPECT_EQ(by_name["gitlab-pulls"]["pullRequest"]["gitlab"]["pullRequestState"], "opened");
  EXPECT_EQ(by_name["azure-pulls"]["pullRequest"]["azuredevops"]["tokenRef"]["secretName"],
            "scm-token");
  auto got = Run({"appset", "get", "bbc-pulls", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["spec"]["generators"][0]["pullRequest"]["bitbucket"]["repo"],
            "app");
  auto list = Run({"appset", "list", "-o", "name"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::string want;
  for (const auto& [name, generator] : generators) want += cp_.ns() + "/" + name + "\n";
  EXPECT_EQ(list.out, want);
  std::vector<std::string> del = {"appset", "delete", "-y"};
  for (const auto& [name, generator] : generators) del.push_back(name);
  auto deleted = Run(del);
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_TRUE(KubectlJSON({"get", "applicationsets"})["items"].empty());
  for (const auto& fake : fakes) EXPECT_TRUE(fake->requests().empty()) << fake->api_url();
}

// Sets over the generators that read from outside: a real Git repository through the cluster's
// repository server, a plugin service, and placement decisions of a custom resource.
class CoreAppSetSourcesE2E : public CoreAppSetE2E {
 protected:
  void SetUp() override {
    CoreAppSetE2E::SetUp();
    auto dir = testgit::ScratchDir::Make();
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = std::move(*dir);
    auto repo = testgit::MakeBareRepo(dir_->path());
    ASSERT_TRUE(repo) << repo.error().message();
    const std::string work = dir_->path() + "/work";
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"apps/web/config.yaml", "tier: front\nreplicas: 2\n"},
             {"apps/api/config.yaml", "tier: back\nreplicas: 3\n"},
             {"apps/api/v1/notes.txt", "v1\n"}}) {
      std::filesystem::create_directories(std::filesystem::path(work + "/" + path).parent_path());
      std::ofstream(work + "/" + path) << text;
    }
    for (auto args : std::vector<std::vector<std::string>>{
             {"add", "."}, {"commit", "-q", "-m", "apps"}, {"push", "-q", repo->path, "main"}}) {
      auto out = testgit::Git(work, args, {});
      ASSERT_TRUE(out) << out.error().message();
    }
    repo_server_ = std::make_unique<manifestpeers::RepoServer>(
        manifestpeers::RepoServerOptions{.tls = true, .git_dir = repo->path});
    ASSERT_TRUE(repo_server_->Start());
    cp_.AddReadyPod("vuvedu-repo-server-0", {{"app.kubernetes.io/name", "vuvedu-repo-server"}},
                    8081, repo_server_->Port());
    Kubectl({"apply", "-f", "-"}, R"(
apiVersion: dovivudu.re/v1alpha1
kind: AppProject
metadata: {name: default}
spec:
  sourceRepos: ["*"]
  destinations: [{server: "*", namespace: "*"}]
---
apiVersion: v1
kind: Secret
metadata:
  name: apps-repo
  labels: {zuzure.redodire.re/secret-type: repository}
data:
  url: )" + base64::Encode("https://git.example.com/apps.git") +
                                      "\n  username: " + base64::Encode("git") +
                                      "\n  password: " + base64::Encode("s3cret") + "\n");
  }

  std::unique_ptr<testgit::ScratchDir> dir_;
  std::unique_ptr<manifestpeers::RepoServer> repo_server_;
};

TEST_F(CoreAppSetSourcesE2E, GitPluginDecisionsAndAMatrix) {
  // Git directories, text-template mode.
  const std::string git = File("git.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: git-dirs
spec:
  goTemplate: true
  generators:
  - git:
      repoURL: https://git.example.com/apps.git
      revision: main
      directories: [{path: apps/*}]
  template:
    metadata:
      name: '{{ .path.basename }}'
    spec:
      project: default
      source: {repoURL: https://git.example.com/apps.git, path: '{{ .path.path }}'}
      destination: {server: https://kubernetes.default.svc, namespace: '{{ .path.basename }}'})");
  auto dirs = GenerateAndStore(git);
  EXPECT_THAT(Names(dirs), ElementsAre("api", "web"));
  EXPECT_EQ(dirs["web"]["spec"]["source"]["path"], "apps/web");
  const auto asked = repo_server_->Received();
  ASSERT_FALSE(asked.git_directories.empty());
  ASSERT_TRUE(asked.git_directories[0].repo);
  EXPECT_EQ(asked.git_directories[0].repo->username, "git");
  EXPECT_EQ(asked.git_directories[0].repo->password, "s3cret");
  EXPECT_EQ(asked.git_directories[0].revision, "main");
  EXPECT_FALSE(asked.git_directories[0].verify_commit);

  // Git files, flat mode, through create: stored, read back, listed, previewed and deleted.
  const std::string files = File("git-files.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: git-files
spec:
  generators:
  - git:
      repoURL: https://git.example.com/apps.git
      revision: main
      files: [{path: "apps/*/config.yaml"}]
  template:
    metadata:
      name: '{{path.basename}}-{{tier}}'
    spec:
      project: default
      source: {repoURL: https://git.example.com/apps.git, path: '{{path}}'}
      destination: {server: https://kubernetes.default.svc, namespace: 'r{{replicas}}'})");
  auto dry = Run({"appset", "create", "--dry-run", files, "-o", "json"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  std::vector<std::string> previewed;
  const json preview = json::parse(dry.out);
  for (const auto& r : preview["status"]["resources"]) previewed.push_back(r["name"]);
  EXPECT_THAT(previewed, UnorderedElementsAre("api-back", "web-front"));
  auto created = Run({"appset", "create", files});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(KubectlJSON({"get", "applicationset",
                         "git-files"})["spec"]["generators"][0]["git"]["files"][0]["path"],
            "apps/*/config.yaml");
  auto got = Run({"appset", "get", "git-files", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["metadata"]["name"], "git-files");
  auto listed = Run({"appset", "list", "-o", "name"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, cp_.ns() + "/git-files\n");
  auto file_apps = GenerateAndStore(files);
  EXPECT_THAT(Names(file_apps), ElementsAre("api-back", "web-front"));
  EXPECT_EQ(file_apps["api-back"]["spec"]["destination"]["namespace"], "r3");
  auto deleted = Run({"appset", "delete", "git-files", "-y"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;

  // A plugin service with its config map and token secret.
  std::mutex mu;
  std::vector<loopback::Request> plugin_requests;
  loopback::Server plugin([&](const loopback::Request& req, loopback::Conn& conn) {
    {
      std::lock_guard lock(mu);
      plugin_requests.push_back(req);
    }
    conn.Write(loopback::Response(
        200, "application/json",
        R"({"output": {"parameters": [{"app": "shop", "size": {"replicas": 2}}]}})"));
  });
  ASSERT_TRUE(plugin.Start());
  Kubectl({"apply", "-f", "-"},
          "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: shop-plugin}\n"
          "data: {baseUrl: 'http://" +
              plugin.address() +
              "', token: '$plugin-creds:token'}\n---\n"
              "apiVersion: v1\nkind: Secret\nmetadata: {name: plugin-creds}\n"
              "data: {token: " +
              base64::Encode("plugin-t0ken") + "}\n");
  const std::string plugin_set = File("plugin.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: shop
spec:
  generators:
  - plugin:
      configMapRef: {name: shop-plugin}
      input: {parameters: {region: eu}}
  template:
    metadata:
      name: '{{app}}-{{size.replicas}}'
    spec:
      project: default
      source: {repoURL: https://git.example.com/apps.git, path: shop}
      destination: {server: https://kubernetes.default.svc, namespace: shop})");
  EXPECT_THAT(Names(GenerateAndStore(plugin_set)), ElementsAre("shop-2"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(plugin_requests.size(), 1u);
    EXPECT_EQ(plugin_requests[0].target, "/api/v1/getparams.execute");
    EXPECT_EQ(plugin_requests[0].headers["authorization"], "Bearer plugin-t0ken");
    EXPECT_EQ(
        json::parse(plugin_requests[0].body),
        (json{{"applicationSetName", "shop"}, {"input", {{"parameters", {{"region", "eu"}}}}}}));
  }

  // Placement decisions of a custom kind, and a Matrix of Git directories with them.
  AddCluster("prod-secret", "prod", "https://prod.example.com");
  Kubectl({"apply", "-f", "-"}, R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: placementdecisions.placement.example.com}
spec:
  group: placement.example.com
  scope: Namespaced
  names: {plural: placementdecisions, singular: placementdecision, kind: PlacementDecision,
          listKind: PlacementDecisionList}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: placement}
data: {apiVersion: placement.example.com/v1, kind: placementdecisions, matchKey: clusterName})");
  // The kind is served once registered; kubectl may need a moment to see it.
  const std::string decision = R"(
apiVersion: placement.example.com/v1
kind: PlacementDecision
metadata: {name: web-placement, labels: {placement: web}}
status:
  clusters: [{clusterName: prod, reason: chosen}, {clusterName: gone}])";
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        return !Kubectl({"apply", "-f", "-"}, decision, false).empty();
      },
      std::chrono::seconds(60)));
  const std::string matrix = File("matrix.yaml", R"(
apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: placed
spec:
  generators:
  - matrix:
      generators:
      - git:
          repoURL: https://git.example.com/apps.git
          revision: main
          directories: [{path: apps/*}]
      - clusterDecisionResource:
          configMapRef: placement
          labelSelector: {matchLabels: {placement: web}}
  template:
    metadata:
      name: '{{path.basename}}-{{name}}-{{reason}}'
    spec:
      project: default
      source: {repoURL: https://git.example.com/apps.git, path: '{{path}}'}
      destination: {server: '{{server}}', namespace: '{{path.basename}}'})");
  auto placed = GenerateAndStore(matrix);
  EXPECT_THAT(Names(placed), ElementsAre("api-prod-chosen", "web-prod-chosen"));
  EXPECT_EQ(placed["web-prod-chosen"]["spec"]["destination"]["server"], "https://prod.example.com");
}

}  // namespace
}  // namespace vuvedu::e2e
