/*
 * Runs PortForward end to end against a fake cluster and checks which pod it picks, which
 * namespace it searches and which failures it reports. The fixture writes a kubeconfig and points
 * KUBECONFIG at it; the tests then create pods and map their port to echo servers. An echo server
 * puts its own prefix before what it receives, so a reply tells which pod the forward reached.
 * Environment variables are process-wide, so the websocket switch is cleared before and after a
 * test.
 */
#include "util/kube/portforwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/kube/config.h"
#include "test/fakekube/server.h"
#include "test/fakekube/tcp_echo.h"

namespace vuvedu::util::kube {
namespace {

namespace k8s = ::vuvedu::kube;
using nlohmann::json;

constexpr int kPodPort = 8080;

json Pod(const std::string& ns, const std::string& name, const std::string& app,
         const std::string& phase, bool ready) {
  // In nlohmann::json a braced list of string-keyed pairs becomes an object, so the extra braces
  // around the container and the condition are what make those two fields one-element arrays.
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"app", app}}}}},
          {"spec", {{"containers", {{{"name", "main"}, {"image", "server"}}}}}},
          {"status",
           {{"phase", phase},
            {"conditions", {{{"type", "Ready"}, {"status", ready ? "True" : "False"}}}}}}};
}

// The fake cluster behind a kubeconfig whose context's namespace is "team".
class PortForwardTest : public testing::Test {
 protected:
  void SetUp() override {
    auto config = k8s::ParseKubeConfig(server_.KubeconfigText());
    ASSERT_TRUE(config) << config.error().message();
    for (auto& [name, context] : config->contexts) context.namespace_ = "team";
    path_ =
        (std::filesystem::path(server_.KubeconfigPath()).parent_path() / "team-config").string();
    // Written under another name beside the server's own kubeconfig, which stays as it was. A
    // failed ASSERT in SetUp makes gtest skip the test body.
    ASSERT_TRUE(k8s::WriteKubeConfigFile(*config, path_));
    ::setenv("KUBECONFIG", path_.c_str(), 1);
    ::unsetenv("KUBECTL_PORT_FORWARD_WEBSOCKETS");
  }
  void TearDown() override { ::unsetenv("KUBECTL_PORT_FORWARD_WEBSOCKETS"); }

  // Creates the pod and sends its forwarded port to `echo`.
  void AddPod(const json& pod, const fakekube::TcpEcho& echo) {
    // Only the port number is passed on, so the echo server must outlive every exchange made
    // through the forward.
    server_.api().Create(pod);
    server_.api().MapPort(pod["metadata"]["namespace"], pod["metadata"]["name"], kPodPort,
                          echo.port());
  }

  fakekube::Server server_;
  std::string path_;
};

TEST_F(PortForwardTest, TakesTheFirstReadyPodTryingTheSelectorsInOrder) {
  fakekube::TcpEcho wrong("wrong:"), right("right:");
  // Neither server pod qualifies: one is Running but not ready, the other ready but Pending. The
  // first selector thus finds nothing and the second decides, where repo-0 is expected before
  // repo-1.
  AddPod(Pod("team", "server-0", "server", "Running", false), wrong);
  AddPod(Pod("team", "server-1", "server", "Pending", true), wrong);
  AddPod(Pod("team", "repo-0", "repo", "Running", true), right);
  AddPod(Pod("team", "repo-1", "repo", "Running", true), wrong);

  auto port = PortForward(kPodPort, "team", {}, {"app=server", "app=repo"});
  ASSERT_TRUE(port) << port.error().message();
  // The last argument is the length of the expected reply: 6 for "right:" plus 4 for "ping".
  EXPECT_EQ(fakekube::Exchange(*port, "ping", 10), "right:ping");
  // The forward stays open for further connections.
  EXPECT_EQ(fakekube::Exchange(*port, "again", 11), "right:again");
}

TEST_F(PortForwardTest, NamespaceComesFromTheArgumentTheOverridesOrTheContext) {
  fakekube::TcpEcho team("team:"), other("other:"), given("given:");
  AddPod(Pod("team", "api", "server", "Running", true), team);
  AddPod(Pod("other", "api", "server", "Running", true), other);
  AddPod(Pod("given", "api", "server", "Running", true), given);
  struct Case {
    std::string namespace_;
    std::string override_namespace;
    std::string want;
  };
  // The argument beats the override, and the override beats the context, whose namespace SetUp
  // made "team".
  for (const Case& c :
       {Case{"", "", "team:"}, Case{"", "other", "other:"}, Case{"given", "other", "given:"}}) {
    SCOPED_TRACE(c.namespace_ + "/" + c.override_namespace);
    k8s::ConfigOverrides overrides;
    overrides.namespace_ = c.override_namespace;
    auto port = PortForward(kPodPort, c.namespace_, overrides, {"app=server"});
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_EQ(fakekube::Exchange(*port, "x", c.want.size() + 1), c.want + "x");
  }
}

TEST_F(PortForwardTest, Failures) {
  fakekube::TcpEcho echo("echo:");
  AddPod(Pod("team", "server-0", "server", "Running", false), echo);
  AddPod(Pod("team", "repo-0", "repo", "Running", true), echo);
  struct Case {
    std::vector<std::string> selectors;
    const char* websockets;  // KUBECTL_PORT_FORWARD_WEBSOCKETS, nullptr = unset
    std::string want;        // the message, or its start when it ends with "..."
  };
  // The second row also holds a selector that would match, app=repo, yet expects the parse error:
  // a malformed selector ends the call instead of being passed over. The third shows that "false"
  // is recognised in mixed case.
  const Case cases[] = {
      {{"app=server", "app=none"},
       nullptr,
       "cannot find ready pod with selector: [app=server app=none] - use the --{component}-name "
       "flag in this command or set the environmental variable (Refer to " +
           std::string(kEnvironmentVariablesDocURL) +
           "), to change the Vorn CD component name in the CLI"},
      {{"app in (", "app=repo"}, nullptr, "unable to parse requirement..."},
      {{"app=repo"}, "FaLsE", "could not create round tripper: SPDY port forwarding..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.websockets) ::setenv("KUBECTL_PORT_FORWARD_WEBSOCKETS", c.websockets, 1);
    auto port = PortForward(kPodPort, "", {}, c.selectors);
    ::unsetenv("KUBECTL_PORT_FORWARD_WEBSOCKETS");
    ASSERT_FALSE(port);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(port.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << port.error().message();
    } else {
      EXPECT_EQ(port.error().message(), c.want);
    }
  }
  // Any other value keeps the websocket tunnel.
  ::setenv("KUBECTL_PORT_FORWARD_WEBSOCKETS", "no", 1);
  auto port = PortForward(kPodPort, "", {}, {"app=repo"});
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(fakekube::Exchange(*port, "y", 6), "echo:y");
}

}  // namespace
}  // namespace vuvedu::util::kube
