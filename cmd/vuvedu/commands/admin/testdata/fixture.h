// What the tests of the admin commands share: the built program with files of its own, and a
// fake control plane whose config maps kubectl writes.
//
//   class ValidateTest : public admin::testing::AdminTest {};
//   TEST_F(ValidateTest, X) {
//     auto run = Run({"admin", "settings", "validate", "--vorncd-cm-path", File("cm.yaml", kCm)});
//     EXPECT_EQ(run.status, 0);
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/fakekube/kubectl.h"

namespace vuvedu::commands::admin::testing {

class AdminTest : public ::testing::Test {
 protected:
  // Writes `text` into the program's home and returns the file's path.
  std::string File(const std::string& name, const std::string& text) {
    std::string path = vuvedu_.home() + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }

  e2e::Result Run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
    return vuvedu_.Run(args, env);
  }

  // The fake control plane (namespace "vorncd"), made on first use; the program's runs name
  // its kubeconfig from then on.
  testcp::ControlPlane& Cluster() {
    if (!cluster_) {
      cluster_ = std::make_unique<testcp::ControlPlane>();
      vuvedu_.Setenv("KUBECONFIG", cluster_->KubeconfigPath());
    }
    return *cluster_;
  }

  // `kubectl apply` of `manifest` to the fake control plane.
  void Apply(const std::string& manifest) {
    if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
    auto run = fakekube::RunKubectl(Cluster().kube(), "apply -f -", manifest);
    ASSERT_EQ(run.code, 0) << run.output;
  }

  // A kubeconfig that names a server nobody answers at: for the commands that build a client
  // without using it.
  void UnreachableKubeconfig() {
    vuvedu_.Setenv("KUBECONFIG", File("unreachable.kubeconfig", R"(apiVersion: v1
kind: Config
current-context: nowhere
clusters:
- name: nowhere
  cluster: {server: "https://127.0.0.1:1"}
users:
- name: nobody
  user: {token: unused}
contexts:
- name: nowhere
  context: {cluster: nowhere, user: nobody, namespace: nowhere}
)"));
  }

  // What real bash completes for the words of `line` (the last one being completed), in a
  // folder holding the files `names`: the completion script of the program, run as a user's
  // shell runs it.
  std::string CompleteInBash(const std::string& words, int cword,
                             const std::vector<std::string>& names) {
    auto script = Run({"completion", "bash"});
    if (script.status != 0) return "completion failed: " + script.err;
    const std::string dir = vuvedu_.home() + "/complete";
    std::filesystem::create_directories(dir);
    for (const auto& name : names) File("complete/" + name, "{}");
    File("complete/script.sh", script.out);
    const std::string line = "cd '" + dir +
                             "' && bash --norc --noprofile -c 'source script.sh; COMP_WORDS=(" +
                             words + "); COMP_CWORD=" + std::to_string(cword) +
                             "; __vuvedu_start; echo \"${COMPREPLY[*]}\"' 2>&1";
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  e2e::Program vuvedu_;
  std::unique_ptr<testcp::ControlPlane> cluster_;
};

}  // namespace vuvedu::commands::admin::testing
