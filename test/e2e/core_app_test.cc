// The `app` family in core mode, end to end: the built program runs the API server in its own
// process against a fake cluster, and what it wrote is read back with kubectl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/env/eventually.h"
#include "test/manifestpeers/peers.h"
#include "util/exec/exec.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class CoreAppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.AddApplication("guestbook");
    // The cluster's repository server, reached through the server's port forward (over TLS).
    ASSERT_TRUE(repo_.Start());
    cp_.AddReadyPod("vuvedu-repo-server-0", {{"app.kubernetes.io/name", "vuvedu-repo-server"}},
                    8081, repo_.Port());
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    // The gRPC library's name resolver (c-ares), used for the repository server's forward,
    // keeps allocations until the process ends; they are not the program's leaks.
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  // The application as kubectl reads it; null when kubectl finds none.
  json Kubectl(const std::string& name) {
    auto out = exec::Run({.program = "kubectl",
                          .args = {"--kubeconfig", cp_.KubeconfigPath(), "get", "applications",
                                   name, "-n", cp_.ns(), "-o", "json"}});
    if (!out) return nullptr;
    return json::parse(*out);
  }

  Result Run(std::vector<std::string> args) {
    args.push_back("--core");
    return vuvedu_.Run(args);
  }

  testcp::ControlPlane cp_;
  manifestpeers::RepoServer repo_{{.tls = true}};
  Program vuvedu_;
};

// create (validated by the repository server), its idempotent and upsert forms, get and list.
TEST_F(CoreAppE2E, CreateGetList) {
  const std::vector<std::string> create = {"app",
                                           "create",
                                           "web",
                                           "--repo",
                                           "https://example.com/repo.git",
                                           "--path",
                                           "web",
                                           "--dest-server",
                                           "https://kubernetes.default.svc",
                                           "--dest-namespace",
                                           "default",
                                           "--label",
                                           "tier=front"};
  auto created = Run(create);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "application 'web' created\n");
  auto stored = Kubectl("web");
  ASSERT_FALSE(stored.is_null());
  EXPECT_EQ(stored["spec"]["project"], "default");
  EXPECT_EQ(stored["spec"]["source"]["path"], "web");
  EXPECT_EQ(stored["metadata"]["labels"]["tier"], "front");
  auto received = repo_.Received();
  ASSERT_EQ(received.generated.size(), 1u);
  EXPECT_EQ(received.generated[0].app_name, "web");
  EXPECT_EQ(received.tested.size(), 1u);

  auto again = Run(create);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "application 'web' unchanged\n");

  auto differs = create;
  differs[6] = "moved";
  auto refused = Run(differs);
  EXPECT_EQ(refused.status, 20);
  EXPECT_THAT(refused.err,
              HasSubstr("existing application spec is different, use upsert flag to force update"));
  differs.push_back("--upsert");
  auto upserted = Run(differs);
  ASSERT_EQ(upserted.status, 0) << upserted.err;
  EXPECT_EQ(upserted.out, "application 'web' updated\n");
  EXPECT_EQ(Kubectl("web")["spec"]["source"]["path"], "moved");

  auto got = Run({"app", "get", "web", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["spec"]["source"]["path"], "moved");
  auto list = Run({"app", "list", "-o", "name"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "vorncd/guestbook\nvorncd/web\n");
  auto selected = Run({"app", "list", "-o", "name", "-l", "tier=front"});
  ASSERT_EQ(selected.status, 0) << selected.err;
  EXPECT_EQ(selected.out, "vorncd/web\n");
}

// set, unset, edit and patch change the stored spec.
TEST_F(CoreAppE2E, SetUnsetEditPatch) {
  auto set = Run({"app", "set", "guestbook", "--path", "other", "--nameprefix", "pre-"});
  ASSERT_EQ(set.status, 0) << set.err;
  auto stored = Kubectl("guestbook");
  EXPECT_EQ(stored["spec"]["source"]["path"], "other");
  EXPECT_EQ(stored["spec"]["source"]["kustomize"]["namePrefix"], "pre-");

  auto unset = Run({"app", "unset", "guestbook", "--nameprefix"});
  ASSERT_EQ(unset.status, 0) << unset.err;
  EXPECT_FALSE(Kubectl("guestbook")["spec"]["source"].contains("kustomize"));

  // The editor changes the desired state in its file; the command sends it back.
  const std::string editor = vuvedu_.home() + "/editor.sh";
  {
    std::ofstream script(editor);
    script << "#!/bin/sh\nsed -i 's|path: .*|path: edited|' \"$1\"\n";
  }
  std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
  auto edited = vuvedu_.Run({"app", "edit", "guestbook", "--core"}, {{"EDITOR", editor}});
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(Kubectl("guestbook")["spec"]["source"]["path"], "edited");

  auto merge = Run({"app", "patch", "guestbook", "--type", "merge", "--patch",
                    R"({"spec":{"source":{"targetRevision":"v2"}}})"});
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(Kubectl("guestbook")["spec"]["source"]["targetRevision"], "v2");
  auto json_patch = Run({"app", "patch", "guestbook", "--patch",
                         R"([{"op":"replace","path":"/spec/source/path","value":"patched"}])"});
  ASSERT_EQ(json_patch.status, 0) << json_patch.err;
  EXPECT_EQ(Kubectl("guestbook")["spec"]["source"]["path"], "patched");
  auto strategic =
      Run({"app", "patch", "guestbook", "--type", "strategic", "--patch", R"({"spec":{}})"});
  EXPECT_EQ(strategic.status, 20);
  EXPECT_THAT(strategic.err, HasSubstr("Patch type 'strategic' is not supported"));
}

// Many users change one application at the same moment, each a parameter or a source of their
// own: each command ends as a lone one does and every change is stored.
TEST_F(CoreAppE2E, ConcurrentChangesAllLand) {
  // The commands are the first to start on the namespace: they initialise its settings at once.
  json multi = cp_.AddApplication("multi");
  multi["spec"]["sources"] = {multi["spec"]["source"]};
  multi["spec"].erase("source");
  cp_.api().Update(multi);
  struct Burst {
    std::string app;
    int writers;
    std::function<std::vector<std::string>(const std::string& n)> command;
    std::string pointer;  // the list that gets an item named "x<n>" from each writer,
    std::string key;      // with this member "v<n>"
    std::string out;      // what each command prints
  };
  const Burst bursts[] = {
      {"guestbook", 20,
       [](const std::string& n) {
         return std::vector<std::string>{"app", "set", "guestbook", "-p", "x" + n + "=v" + n};
       },
       "/spec/source/helm/parameters", "value", ""},
      {"multi", 8,
       [](const std::string& n) {
         return std::vector<std::string>{
             "app",    "add-source", "multi",         "--repo", "https://example.com/repo.git",
             "--path", "v" + n,      "--source-name", "x" + n};
       },
       "/spec/sources", "path", "Application 'multi' updated successfully\n"},
  };
  for (const Burst& b : bursts) {
    SCOPED_TRACE(b.app);
    std::vector<std::unique_ptr<Running>> runs;
    std::map<std::string, std::string> want;
    for (int i = 0; i < b.writers; ++i) {
      const std::string n = std::to_string(i);
      want["x" + n] = "v" + n;
      auto args = b.command(n);
      args.push_back("--core");
      auto run = vuvedu_.Start(args);
      ASSERT_TRUE(run);
      runs.push_back(std::move(run));
    }
    for (auto& run : runs) {
      auto done = run->Wait(std::chrono::seconds(250));
      ASSERT_TRUE(done) << "the command did not end: " << run->Err();
      EXPECT_EQ(done->status, 0) << done->err;
      EXPECT_EQ(done->out, b.out);
    }
    const json stored = Kubectl(b.app).at(json::json_pointer(b.pointer));
    std::map<std::string, std::string> got;
    for (const auto& item : stored) {
      if (item.contains("name")) got[item["name"]] = item.value(b.key, "");
    }
    EXPECT_EQ(got, want);
  }
}

// A command that waits (at its confirmation, or in the editor) while others change the same
// application: its change lands on theirs, even where theirs moved the list items it changes.
TEST_F(CoreAppE2E, ChangesMadeMeanwhileStay) {
  const json repo = "https://example.com/repo.git";
  auto param = [](const std::string& name) { return json{{"name", name}, {"value", name}}; };
  auto source = [&](const std::string& name) {
    return json{{"repoURL", repo}, {"path", name}, {"name", name}};
  };
  struct Case {
    std::string app;
    json spec;  // merged into the application's spec first
    std::vector<std::string> command;
    std::vector<std::vector<std::string>> meanwhile;  // run while `command` waits
    std::string pointer;                              // the part of the stored application ...
    json want;                                        // ... and what it holds afterwards
  };
  const Case cases[] = {
      {"unset",
       {{"source", {{"helm", {{"parameters", {param("a"), param("b"), param("c")}}}}}}},
       {"app", "unset", "unset", "-p", "c"},
       {{"app", "unset", "unset", "-p", "a"}, {"app", "set", "unset", "-p", "d=d"}},
       "/spec/source/helm/parameters",
       {param("b"), param("d")}},
      {"remove-source",
       {{"source", nullptr}, {"sources", {source("a"), source("b"), source("c")}}},
       {"app", "remove-source", "remove-source", "--source-name", "c"},
       {{"app", "remove-source", "remove-source", "--source-name", "a"},
        {"app", "add-source", "remove-source", "--repo", repo, "--path", "d", "--source-name",
         "d"}},
       "/spec/sources",
       {source("b"), source("d")}},
      {"edit",
       json::object(),
       {"app", "edit", "edit"},
       {{"app", "set", "edit", "-p", "x=x"}},
       "/spec/source",
       {{"repoURL", repo},
        {"path", "edited"},
        {"targetRevision", "HEAD"},
        {"helm", {{"parameters", {param("x")}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    json app = cp_.AddApplication(c.app);
    app["spec"].merge_patch(c.spec);
    cp_.api().Update(app);
    auto core = [](std::vector<std::string> args) {
      args.push_back("--core");
      return args;
    };
    Result done;
    if (c.command[1] == "edit") {
      // The editor runs the other commands before it changes the file.
      const std::string editor = vuvedu_.home() + "/meanwhile.sh";
      {
        std::ofstream script(editor);
        script << "#!/bin/sh\n";
        for (const auto& other : c.meanwhile) {
          script << "'" << vuvedu_.binary() << "'";
          for (const auto& arg : core(other)) script << " '" << arg << "'";
          script << " || exit 1\n";
        }
        script << "sed -i 's|path: .*|path: edited|' \"$1\"\n";
      }
      std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
      done = vuvedu_.Run(core(c.command), {{"EDITOR", editor}});
    } else {
      auto args = core(c.command);
      args.push_back("--prompts-enabled");
      auto run = vuvedu_.StartInTerminal(args);
      ASSERT_TRUE(run);
      ASSERT_TRUE(testenv::Eventually(
          [&] { return run->Output().find("Are you sure") != std::string::npos; },
          std::chrono::seconds(120)))
          << run->Output();
      for (const auto& other : c.meanwhile) {
        auto ran = Run(other);
        ASSERT_EQ(ran.status, 0) << ran.err;
      }
      run->Type("y\n");
      auto ended = run->Wait(std::chrono::seconds(120));
      ASSERT_TRUE(ended) << run->Output();
      done = *ended;
    }
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(Kubectl(c.app).at(json::json_pointer(c.pointer)), c.want);
  }
}

// wait follows the watch stream until the condition holds, or times out.
TEST_F(CoreAppE2E, WaitFollowsTheWatch) {
  auto slow = cp_.AddApplication("slow");
  slow["status"]["health"]["status"] = "Progressing";
  cp_.api().Update(slow);
  // Over gRPC and over gRPC-web, whose front end serves the watch on the call's own thread.
  for (std::string mode : {"--grpc-web=false", "--grpc-web"}) {
    SCOPED_TRACE(mode);
    auto timed_out = Run({"app", "wait", "slow", "--health", "--timeout", "2", mode});
    EXPECT_NE(timed_out.status, 0);
    EXPECT_THAT(timed_out.err, HasSubstr("timed out (2s) waiting for app"));
  }

  auto reads = [&] {
    size_t n = 0;
    for (const auto& line : cp_.api().RequestLog()) {
      n += line.starts_with("GET /apis/dovivudu.re/v1alpha1/namespaces/vorncd/applications/slow");
    }
    return n;
  };
  const size_t before = reads();
  auto waiting = vuvedu_.Start({"app", "wait", "slow", "--health", "--timeout", "120", "--core"});
  ASSERT_TRUE(waiting);
  // Once the command has read the application it watches from that version on: the change
  // below reaches it as the watch's first state or as an event.
  ASSERT_TRUE(testenv::Eventually([&] { return reads() != before; }, std::chrono::seconds(120)))
      << waiting->Err();
  // The cluster's controller reports the application healthy.
  slow = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "slow");
  slow["status"]["health"]["status"] = "Healthy";
  cp_.api().Update(slow);
  auto ended = waiting->Wait(std::chrono::seconds(150));
  ASSERT_TRUE(ended) << "app wait did not end: " << waiting->Err();
  const Result& done = *ended;
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_THAT(done.out, HasSubstr("Health Status:      Healthy"));
}

// delete sets the propagation finalizer and deletes; the cluster's controller (absent here)
// would then remove the resources and the finalizer.
TEST_F(CoreAppE2E, Delete) {
  auto deleted = Run({"app", "delete", "guestbook", "-y"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "application 'guestbook' deleted\n");
  auto left = Kubectl("guestbook");
  ASSERT_FALSE(left.is_null());
  EXPECT_EQ(left["metadata"]["finalizers"],
            json::array({"resources-finalizer.zuzure.redodire.re"}));
  EXPECT_TRUE(left["metadata"].contains("deletionTimestamp"));

  cp_.AddApplication("plain");
  auto plain = Run({"app", "delete", "plain", "--cascade=false", "--wait"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "application 'plain' deleted\n");
  EXPECT_TRUE(Kubectl("plain").is_null());

  auto policy = Run({"app", "delete", "nope", "-y", "--propagation-policy", "orphan"});
  EXPECT_EQ(policy.status, 20);
  EXPECT_THAT(policy.err, HasSubstr("permission denied"));  // a missing application
}

// create -f takes a file whole or not at all: a stream that breaks off, an empty file or one
// without an application (or the same on standard input) is an error that names the file and
// the document, and nothing is created.
TEST_F(CoreAppE2E, CreateFromFileRefusesWhatItCannotRead) {
  const std::string app = R"(apiVersion: dovivudu.re/v1alpha1
kind: Application
metadata:
  name: filed
spec:
  project: default
  source: {repoURL: "https://example.com/repo.git", path: filed}
  destination: {server: "https://kubernetes.default.svc", namespace: default}
)";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"second document broken", app + "---\nmetadata: [\n",
       "document 2 (line 9): yaml: line 11, column 1: end of sequence flow not found"},
      {"empty", "", "no Application found"},
      {"not YAML", "\x01\x02 binary \xff\xfe", "document 1 (line 1): yaml: line 1"},
      {"another kind", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n",
       "document 1 (line 1): a ConfigMap, not an Application"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = vuvedu_.home() + "/apps.yaml";
    std::ofstream(file, std::ios::binary) << c.text;
    auto from_file = Run({"app", "create", "-f", file});
    EXPECT_EQ(from_file.status, 20) << from_file.out;
    EXPECT_THAT(from_file.err,
                HasSubstr("unable to read manifest from \\\"" + file + "\\\": " + c.error));
    auto from_stdin = vuvedu_.Run({"app", "create", "-f", "-", "--core"}, {}, c.text);
    EXPECT_EQ(from_stdin.status, 20) << from_stdin.out;
    EXPECT_THAT(from_stdin.err, HasSubstr("unable to read manifest from stdin: " + c.error));
    EXPECT_TRUE(Kubectl("filed").is_null());
    EXPECT_TRUE(Kubectl("c").is_null());
  }
  // The same file without the broken document creates its application.
  const std::string file = vuvedu_.home() + "/apps.yaml";
  std::ofstream(file) << app;
  auto created = Run({"app", "create", "-f", file});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "application 'filed' created\n");
}

// An editor that saves the same broken text every time ends the edit instead of reopening for
// ever: status 1, the error, the edit kept for the user; the application is unchanged.
TEST_F(CoreAppE2E, EditThatSavesTheSameBrokenTextStops) {
  const std::string editor = vuvedu_.home() + "/broken-editor.sh";
  {
    std::ofstream script(editor);
    script << "#!/bin/sh\nprintf 'spec: [broken\\n' > \"$1\"\n";
  }
  std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
  const std::string tmp = vuvedu_.home() + "/tmp";
  std::filesystem::create_directories(tmp);
  auto edited =
      vuvedu_.Run({"app", "edit", "guestbook", "--core"}, {{"EDITOR", editor}, {"TMPDIR", tmp}});
  EXPECT_EQ(edited.status, 1) << edited.out;
  EXPECT_THAT(edited.err, HasSubstr("Edit cancelled, no valid changes were saved."));
  EXPECT_THAT(edited.err, HasSubstr("Your edit is kept in " + tmp + "/guestbook-"));
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    kept.push_back(entry.path().filename());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Kubectl("guestbook")["spec"]["source"]["path"], "guestbook");
}

}  // namespace
}  // namespace vuvedu::e2e
