// Core mode and the user's kubeconfig, end to end: the kube context the command names is the
// cluster it acts on, a namespace without the service says so, and a cluster that does not
// answer ends the command instead of holding it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/env/ports.h"
#include "util/io/io.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The control plane's kubeconfig (JSON), for tests to change and write where they need it.
json KubeconfigOf(const testcp::ControlPlane& cp) {
  return json::parse(*io::ReadFile(cp.KubeconfigPath()));
}

class CoreKubeconfigE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.AddApplication("guestbook");
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  // Writes `config` into the program's home and points KUBECONFIG at it.
  void UseKubeconfig(const json& config) {
    const std::string path = vuvedu_.home() + "/kubeconfig";
    std::ofstream(path) << config.dump(2);
    vuvedu_.Setenv("KUBECONFIG", path);
  }

  testcp::ControlPlane cp_;
  Program vuvedu_;
};

// --kube-context picks the cluster the in-process server reads; an unknown one is an error that
// names it, as kubectl's is.
TEST_F(CoreKubeconfigE2E, TheNamedKubeContextIsTheClusterActedOn) {
  testcp::ControlPlane other;
  other.AddApplication("billing");
  // One kubeconfig of two contexts: the first control plane's (current) and "other".
  json config = KubeconfigOf(cp_);
  json second = KubeconfigOf(other);
  second["clusters"][0]["name"] = "other";
  second["users"][0]["name"] = "other";
  second["contexts"][0]["name"] = "other";
  second["contexts"][0]["context"]["cluster"] = "other";
  second["contexts"][0]["context"]["user"] = "other";
  for (const char* list : {"clusters", "users", "contexts"}) {
    config[list].push_back(second[list][0]);
  }
  UseKubeconfig(config);

  auto current = vuvedu_.Run({"app", "list", "--core", "-o", "name"});
  ASSERT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(current.out, "vorncd/guestbook\n");
  auto named = vuvedu_.Run({"app", "list", "--core", "-o", "name", "--kube-context", "other"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "vorncd/billing\n");
  auto got =
      vuvedu_.Run({"app", "get", "billing", "--core", "--kube-context", "other", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["metadata"]["name"], "billing");

  auto unknown = vuvedu_.Run({"app", "list", "--core", "--kube-context", "nope"});
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_THAT(unknown.err, HasSubstr(R"(context \"nope\" does not exist)"));
  EXPECT_EQ(unknown.out, "");
}

// A kubeconfig whose namespace holds no Vorn CD settings: the error says which namespace and
// context core mode read and how to choose another, with the status of a failed start.
TEST_F(CoreKubeconfigE2E, ANamespaceWithoutTheServiceSaysWhereItLooked) {
  json config = KubeconfigOf(cp_);
  config["contexts"][0]["context"]["namespace"] = "default";
  const std::string context = config["contexts"][0]["name"];
  UseKubeconfig(config);
  auto run = vuvedu_.Run({"app", "list", "--core"});
  EXPECT_EQ(run.status, 20) << run.out;
  EXPECT_THAT(run.err, HasSubstr(R"(configmaps \"vuvedu-cm\" not found)"));
  EXPECT_THAT(
      run.err,
      HasSubstr(
          R"(core mode reads the Vorn CD settings from namespace \"default\", the namespace of kube context \")" +
          context + R"(\"; choose another context with --kube-context)"));
}

// A cluster that refuses the connection ends the command at once, with the listing's error and
// the server's address; one that takes the connection but never answers ends it at the
// command's request time-out, saying so and where.
TEST_F(CoreKubeconfigE2E, AClusterThatDoesNotAnswerEndsTheCommand) {
  // Nothing listens there, and nobody can while the test holds the port.
  testenv::RefusedPort closed;
  const int closed_port = closed.port();

  json config = KubeconfigOf(cp_);
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port);
  config["clusters"][0]["cluster"]["server"] = dead;
  UseKubeconfig(config);
  auto start = Clock::now();
  auto refused = vuvedu_.Run({"app", "list", "--core"});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(refused.status, 20) << refused.out;
  EXPECT_THAT(refused.err, HasSubstr("cannot sync the settings cache"));
  EXPECT_THAT(refused.err, HasSubstr("127.0.0.1:" + std::to_string(closed_port)));
  EXPECT_THAT(refused.err, HasSubstr("Couldn't connect to server"));

  // A server that takes connections (the kernel's backlog) and never answers.
  testenv::SilentPort silent;
  const std::string quiet_url = "http://127.0.0.1:" + std::to_string(silent.port());
  config["clusters"][0]["cluster"]["server"] = quiet_url;
  UseKubeconfig(config);
  start = Clock::now();
  auto quiet = vuvedu_.Run({"server-version", "--core", "--request-timeout", "2s"});
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(quiet.status, 20) << quiet.out;
  EXPECT_THAT(quiet.err, HasSubstr("gave up waiting for the start of the in-process API server: "
                                   "the cluster at " +
                                   quiet_url + " has not answered for 2s"));
}

}  // namespace
}  // namespace vuvedu::e2e
