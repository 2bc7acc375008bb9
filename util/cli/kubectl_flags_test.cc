/*
 * Runs the connection flags from declaration to resolved settings against a kubeconfig written to
 * a temporary file. One flag set and one configuration object serve three parses in a row, which
 * also shows that values are read anew at each call.
 */
#include "util/cli/kubectl_flags.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/cli/flag.h"

namespace vuvedu::cli {
namespace {

// The contexts differ in server, and only dev names a namespace, so the host and namespace that
// come back tell which context was used.
constexpr const char* kKubeConfig = R"(apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: dev
  cluster:
    server: https://dev.example:6443
- name: prod
  cluster:
    server: https://prod.example:6443
contexts:
- name: dev
  context: {cluster: dev, user: u, namespace: team-a}
- name: prod
  context: {cluster: prod, user: u}
users:
- name: u
  user: {token: abc}
)";

class KubectlFlagsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing a file.
    path_ = std::filesystem::path(testing::TempDir()) / ("kubectl-flags-config-" + std::to_string(getpid()));
    // The temporary stream closes at the end of this statement, so the content is on disk before a
    // test reads it.
    std::ofstream(path_) << kKubeConfig;
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(KubectlFlagsTest, FlagsSelectContextAndNamespace) {
  platform::cli::FlagSet flags("test");
  auto config = AddKubectlFlagsToSet(flags);
  for (const char* name : {"kubeconfig", "client-certificate", "client-key", "token", "as",
                           "as-uid", "as-group", "username", "password", "server",
                           "certificate-authority", "insecure-skip-tls-verify", "tls-server-name",
                           "proxy-url", "disable-compression", "cluster", "user", "namespace",
                           "context", "request-timeout"}) {
    EXPECT_NE(flags.Lookup(name), nullptr) << name;
  }
  ASSERT_NE(flags.ShorthandLookup("n"), nullptr);

  ASSERT_TRUE(flags.Parse({"--kubeconfig", path_.string()}).has_value());
  bool explicitly = false;
  // No namespace flag is given: "team-a" comes from the current context and still counts as
  // explicitly set.
  EXPECT_EQ(*config->Namespace(&explicitly), "team-a");
  EXPECT_TRUE(explicitly);
  auto rest = config->ClientConfig();
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(rest->host, "https://dev.example:6443");

  // The kubeconfig path from the first parse stays in force; the prod host below is found in that
  // same file.
  ASSERT_TRUE(flags.Parse({"--context", "prod", "-n", "x", "--request-timeout", "5"}).has_value());
  EXPECT_EQ(*config->Namespace(), "x");
  rest = config->ClientConfig();
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(rest->host, "https://prod.example:6443");

  // Parsing accepts "soon" because the flag is a string; the failure appears on resolving.
  ASSERT_TRUE(flags.Parse({"--request-timeout", "soon"}).has_value());
  EXPECT_FALSE(config->ClientConfig().has_value());
}

}  // namespace
}  // namespace vuvedu::cli
