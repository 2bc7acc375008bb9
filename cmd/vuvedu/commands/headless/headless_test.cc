#include "cmd/vuvedu/commands/headless/headless.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/fakekube/server.h"
#include "util/localconfig/localconfig.h"

namespace vuvedu::headless {
namespace {

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "headless-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    opts_.config_path = dir_ + "/config";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteContext(bool core) {
    localconfig::LocalConfig cfg;
    cfg.current_context = "local";
    cfg.contexts.push_back({"local", "kubernetes", "local"});
    cfg.servers.push_back({.server = "kubernetes", .core = core});
    cfg.users.push_back({.name = "local"});
    ASSERT_TRUE(localconfig::WriteLocalConfig(cfg, opts_.config_path));
  }

  std::string dir_;
  apiclient::ClientOptions opts_;
};

TEST_F(HeadlessTest, CoreModeComesFromTheFlagOrTheContext) {
  EXPECT_EQ(CoreModeRequested(opts_), false);  // no configuration file
  WriteContext(false);
  EXPECT_EQ(CoreModeRequested(opts_), false);
  opts_.core = true;
  EXPECT_EQ(CoreModeRequested(opts_), true);
  opts_.core = false;
  WriteContext(true);
  EXPECT_EQ(CoreModeRequested(opts_), true);
  opts_.context = "missing";
  auto err = CoreModeRequested(opts_);
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message(), ::testing::StartsWith("error resolving context: "));
}

TEST_F(HeadlessTest, WithoutCoreModeNothingChanges) {
  opts_.server_addr = "cd.example:443";
  auto shutdown = MaybeStartLocalServer(context::Background(), opts_, "");
  ASSERT_TRUE(shutdown);
  (*shutdown)();
  EXPECT_EQ(opts_.server_addr, "cd.example:443");
  EXPECT_FALSE(opts_.plain_text);
}

TEST_F(HeadlessTest, CoreModeEndsTheProgramNamingWhatIsMissing) {
  opts_.core = true;
  cli::Command cmd;
  cmd.use = "get";
  EXPECT_EXIT(NewClientOrDie(opts_, cmd), ::testing::ExitedWithCode(1),
              "this build has no in-process API server");
}

TEST_F(HeadlessTest, PortForwardLooksForTheServerPodInTheCluster) {
  // The fake cluster runs threads of its own: the dying child must start afresh, not fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fakekube::Server cluster;  // no pods at all
  ::setenv("KUBECONFIG", cluster.KubeconfigPath().c_str(), 1);
  opts_.port_forward = true;
  opts_.server_name = "vorn-server";
  cli::Command cmd;
  cmd.use = "get";
  EXPECT_EXIT(NewClientOrDie(opts_, cmd), ::testing::ExitedWithCode(1),
              "cannot find ready pod with selector: \\[app.kubernetes.io/name=vorn-server\\]");
  ::unsetenv("KUBECONFIG");
}

}  // namespace
}  // namespace vuvedu::headless
