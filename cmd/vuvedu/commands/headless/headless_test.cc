#include "cmd/vuvedu/commands/headless/headless.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/apiclient/application/application.h"
#include "platform/redis/client.h"
#include "reposerver/apiclient/repository.h"
#include "server/listener.h"
#include "server/server.h"
#include "test/apiserver/settings_changes.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/env/ports.h"
#include "test/env/scoped_env.h"
#include "test/fakekube/kubectl.h"
#include "test/fakekube/server.h"
#include "test/grpcharness/harness.h"
#include "test/redisserver/server.h"
#include "util/base64/base64.h"
#include "util/cli/kubectl_flags.h"
#include "util/exec/exec.h"
#include "util/localconfig/localconfig.h"

namespace vuvedu::headless {
namespace {

using ::testing::HasSubstr;
namespace appsvc = ::vuvedu::apiclient::application;
namespace repo = ::vuvedu::reposerver::apiclient;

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

// Core mode's clients take the named kube context (the current one when none is named) and
// the service's client rate, not the client library's default of 5 requests a second.
TEST_F(HeadlessTest, CoreClientsUseTheNamedContextAtTheServiceRate) {
  fakekube::Server first, second;
  // One kubeconfig of two contexts: "fake" (current) and "second".
  auto config = kube::ParseKubeConfig(first.KubeconfigText());
  auto other = kube::ParseKubeConfig(second.KubeconfigText());
  ASSERT_TRUE(config && other);
  config->clusters["second"] = other->clusters.begin()->second;
  config->users["second"] = other->users.begin()->second;
  config->contexts["second"] = {.cluster = "second", .user = "second"};
  const std::string path = dir_ + "/kubeconfig";
  ASSERT_TRUE(kube::WriteKubeConfigFile(*config, path));
  testenv::ScopedEnv kubeconfig("KUBECONFIG", path);

  struct Case {
    std::string context;
    std::string host;
  };
  for (const Case& c : {Case{"", first.URL()}, Case{"second", second.URL()}}) {
    SCOPED_TRACE(c.context);
    std::shared_ptr<::vuvedu::cli::DeferredClientConfig> made;
    auto rest = CoreRestConfig(made, c.context);
    ASSERT_TRUE(rest) << rest.error().message();
    ASSERT_TRUE(made);
    EXPECT_EQ(rest->host, c.host);
    EXPECT_EQ(rest->qps, 50);
    EXPECT_EQ(rest->burst, 100);
  }
  std::shared_ptr<::vuvedu::cli::DeferredClientConfig> none;
  auto unknown = CoreRestConfig(none, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr(R"(context "nope" does not exist)"));
}

TEST_F(HeadlessTest, WithoutCoreModeNothingStartsAndNothingChanges) {
  opts_.server_addr = "cd.example:443";
  auto shutdown = MaybeStartLocalServer(context::Background(), opts_, "");
  ASSERT_TRUE(shutdown);
  EXPECT_FALSE(*shutdown);
  EXPECT_EQ(opts_.server_addr, "cd.example:443");
  EXPECT_FALSE(opts_.plain_text);
  EXPECT_TRUE(opts_.core_access_token.empty());
}

TEST_F(HeadlessTest, PortForwardLooksForTheServerPodInTheCluster) {
  // The fake cluster runs threads of its own: the dying child must start afresh, not fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fakekube::Server cluster;  // no pods at all
  testenv::ScopedEnv kubeconfig("KUBECONFIG", cluster.KubeconfigPath());
  opts_.port_forward = true;
  opts_.server_name = "vorn-server";
  cli::Command cmd;
  cmd.use = "get";
  EXPECT_EXIT(NewClientOrDie(opts_, cmd), ::testing::ExitedWithCode(1),
              "cannot find ready pod with selector: \\[app.kubernetes.io/name=vorn-server\\]");
}

// Core mode against a fake control plane: each start runs one more server, on the port given or
// on a free one, and the options point at the last one with its token.
TEST_F(HeadlessTest, CoreModeServesTheClusterOnTheGivenOrAFreePort) {
  testcp::ControlPlane cp;
  cp.AddApplication("guestbook");
  testenv::ScopedEnv kubeconfig("KUBECONFIG", cp.KubeconfigPath());
  opts_.core = true;
  auto ctx = context::Background();

  // The given port comes from below the kernel's range of ephemeral ports: a port the kernel
  // handed out and took back could go to any other process's next socket before the server
  // listens on it.
  int given = 0;
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 100 && given == 0; ++attempt) {
    const int candidate = std::uniform_int_distribution<int>(20000, 32000)(pick);
    if (auto probe = server::StartListener("localhost", candidate); probe) {
      (*probe)->Close();
      given = candidate;
    }
  }
  ASSERT_NE(given, 0);
  auto started = MaybeStartLocalServer(ctx, opts_, "", &given);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(*started);
  EXPECT_EQ(opts_.server_addr, "localhost:" + std::to_string(given));
  EXPECT_TRUE(opts_.plain_text);
  EXPECT_EQ(opts_.core_access_token.size(), 64u);

  const std::string first = opts_.server_addr;
  auto first_shutdown = started;
  started = MaybeStartLocalServer(ctx, opts_, "");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_NE(opts_.server_addr, first);

  // Both answer the command's client, from the fake cluster.
  for (const std::string& addr : {first, opts_.server_addr}) {
    SCOPED_TRACE(addr);
    apiclient::ClientOptions each = opts_;
    each.server_addr = addr;
    auto client = apiclient::NewClient(each);
    ASSERT_TRUE(client) << client.error().message();
    auto apps = (*client)->NewApplicationClient();
    ASSERT_TRUE(apps);
    auto list = apps->Call(ctx, appsvc::kList, appsvc::ApplicationQuery{});
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->items.size(), 1u);
    EXPECT_EQ(list->items[0].metadata.name, "guestbook");
  }
  // A client without the token is refused.
  apiclient::ClientOptions stranger = opts_;
  stranger.core = false;
  stranger.core_access_token.clear();
  auto client = apiclient::NewClient(stranger);
  ASSERT_TRUE(client);
  auto apps = (*client)->NewApplicationClient();
  ASSERT_TRUE(apps);
  auto refused = apps->Call(ctx, appsvc::kList, appsvc::ApplicationQuery{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kUnauthenticated);

  // Shut down, both servers stop answering and their background work ends with them: the
  // fake cluster can go away without a watch failing the process.
  (*first_shutdown)();
  (*started)();
  apiclient::ClientOptions after = opts_;
  after.server_addr = first;
  auto gone = apiclient::NewClient(after);
  ASSERT_TRUE(gone);
  auto gone_apps = (*gone)->NewApplicationClient();
  if (gone_apps) {
    EXPECT_FALSE(gone_apps->Call(ctx, appsvc::kList, appsvc::ApplicationQuery{}));
  }
}

// Core mode restarts as any server does: each change of the settings watch's table stops the
// server in this process, which goes on; a watch open at that moment ends with it, and the
// server, not started again, answers no later call.
class CoreModeRestartTest : public HeadlessTest,
                            public ::testing::WithParamInterface<testapiserver::RestartingChange> {
};

TEST_P(CoreModeRestartTest, TheChangeEndsTheServerAndItsStreams) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  testcp::ControlPlane cp;
  cp.AddApplication("guestbook");
  testapiserver::WriteStartingSettings(cp);
  testenv::ScopedEnv kubeconfig("KUBECONFIG", cp.KubeconfigPath());
  opts_.core = true;
  auto ctx = context::Background();
  auto started = MaybeStartLocalServer(ctx, opts_, "");
  ASSERT_TRUE(started) << started.error().message();
  // The open watch holds the shutdown up to its time limit: a short one keeps the test short.
  LocalServers().back()->set_shutdown_timeout(std::chrono::milliseconds(200));
  const int port = std::stoi(opts_.server_addr.substr(opts_.server_addr.rfind(':') + 1));
  EXPECT_TRUE(testenv::ListeningHere(port));

  auto client = apiclient::NewClient(opts_);
  ASSERT_TRUE(client) << client.error().message();
  auto apps = (*client)->NewApplicationClient();
  ASSERT_TRUE(apps) << apps.error().message();
  auto [watch_ctx, end_watch] = context::WithTimeout(ctx, std::chrono::seconds(60));
  auto watch = apps->Stream(watch_ctx, appsvc::kWatch, appsvc::ApplicationQuery{});
  ASSERT_TRUE(watch) << watch.error().message();
  auto first = watch->Recv();
  ASSERT_TRUE(first && *first) << (first ? "end of stream" : first.error().message());
  EXPECT_EQ((*first)->application.metadata.name, "guestbook");

  ASSERT_TRUE(testapiserver::ApplyWithKubectl(cp, GetParam()));
  // The client tries the stream again (as it does on any Unavailable) and finds nobody.
  auto next = watch->Recv();
  ASSERT_FALSE(next && *next) << "an event after the change";
  if (!next) {
    EXPECT_NE(errors::CodeOf(next.error()), errors::Code::kDeadlineExceeded);
  }
  end_watch();

  // The stopping server closes its port (its listener goes on the server's own thread, after the
  // stream has already failed). Asked here, not with a client: another test may have taken the
  // freed port since.
  EXPECT_TRUE(testenv::Eventually([&] { return !testenv::ListeningHere(port); }));
}

INSTANTIATE_TEST_SUITE_P(Rows, CoreModeRestartTest,
                         ::testing::ValuesIn(testapiserver::RestartingChanges()),
                         [](const auto& info) { return info.param.name; });

// A port forward that counts its calls and fails.
struct FailingForward {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  PortForwardFunc func() const {
    return [calls = calls](int, const std::string&, const std::string&,
                           const std::vector<std::string>& selectors) -> errors::Result<int> {
      ++*calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the others pile up
      return errors::Fail("no pod for {}", selectors.front());
    };
  }
};

TEST(ForwardersTest, TheFirstUseOpensTheForwardOnceAndItsErrorStays) {
  testcp::ControlPlane cp;
  FailingForward cache_forward, repo_forward;
  ForwardCacheClient cache({.ns = cp.ns(),
                            .redis_ha_proxy_name = "ha",
                            .redis_name = "redis",
                            .port_forward = cache_forward.func()});
  ForwardRepoClientset repos({.ns = cp.ns(),
                              .repo_server_name = "repo",
                              .kube_clientset = *kube::DynamicClient::New(cp.kube().RestConfig()),
                              .port_forward = repo_forward.func()});
  // Concurrent first uses of each kind: one forward each, and every caller gets its error.
  std::vector<std::string> errors_seen(12);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 12; ++i) {
      threads.emplace_back([&, i] {
        std::string value;
        errors::Status st;
        if (i % 3 == 0) st = cache.Get("k", &value);
        if (i % 3 == 1) st = cache.Set({.key = "k", .object = value});
        if (i % 3 == 2) {
          auto opened = repos.NewRepoServerClient();
          if (!opened) st = std::unexpected(opened.error());
        }
        errors_seen[i] = st ? "" : st.error().message();
      });
    }
  }
  EXPECT_EQ(*cache_forward.calls, 1);
  EXPECT_EQ(*repo_forward.calls, 1);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(errors_seen[i], i % 3 == 2 ? "no pod for app.kubernetes.io/name=repo"
                                         : "no pod for app.kubernetes.io/name=ha");
  }
  EXPECT_EQ(cache.Delete("k").error().message(), "no pod for app.kubernetes.io/name=ha");
  std::string a, b;
  for (const auto& st : cache.GetMany({"a", "b"}, {&a, &b})) {
    EXPECT_EQ(st.error().message(), "no pod for app.kubernetes.io/name=ha");
  }
  EXPECT_FALSE(repos.NewRepoServerClient());
  EXPECT_EQ(*cache_forward.calls, 1);
  EXPECT_EQ(*repo_forward.calls, 1);
}

TEST(ForwardersTest, ReachTheClustersRedisAndRepositoryServerThroughPortForwards) {
  testcp::ControlPlane cp;
  testenv::ScopedEnv kubeconfig("KUBECONFIG", cp.KubeconfigPath());
  auto redis = testredis::Server::Start({.password = "redis-pw"});
  ASSERT_TRUE(redis) << redis.error().message();
  cp.AddReadyPod("vuvedu-redis-0", {{"app.kubernetes.io/name", "vuvedu-redis"}}, 6379,
                 (*redis)->port());
  grpcharness::Harness repo_server({.tls = true});
  repo_server.registry().Unary(repo::kListPlugins, [](grpc::ServerCall&, const grpc::Empty&) {
    return errors::Result<repo::PluginList>(repo::PluginList{.items = {{.name = "cmp-1"}}});
  });
  ASSERT_TRUE(repo_server.Start());
  cp.AddReadyPod("custom-repo-0", {{"app.kubernetes.io/name", "custom-repo"}}, 8081,
                 repo_server.port());
  // The service tells the repository server's name label.
  cp.api().Create({{"apiVersion", "v1"},
                   {"kind", "Service"},
                   {"metadata",
                    {{"name", "repo"},
                     {"namespace", cp.ns()},
                     {"labels",
                      {{"app.kubernetes.io/component", "repo-server"},
                       {"app.kubernetes.io/name", "custom-repo"}}}}},
                   {"spec", {{"ports", {{{"port", 8081}}}}}}});

  ForwardCacheClient cache({.ns = cp.ns(),
                            .compression = cache::RedisCompressionType::kNone,
                            .redis_ha_proxy_name = "vuvedu-redis-ha-haproxy",
                            .redis_name = "vuvedu-redis",
                            .redis_password = "redis-pw"});
  ASSERT_TRUE(cache.Set({.key = "greeting|1.8.3", .object = std::string("hello")}));
  std::string back;
  ASSERT_TRUE(cache.Get("greeting|1.8.3", &back));
  EXPECT_EQ(back, "hello");
  std::string batched, none;
  auto read = cache.GetMany({"greeting|1.8.3", "none|1.8.3"}, {&batched, &none});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(read[0]);
  EXPECT_EQ(batched, "hello");
  EXPECT_TRUE(errors::Is(read[1].error(), cache::ErrKeyMissing()));
  EXPECT_THAT((*redis)->Cli({"GET", "greeting|1.8.3"}), HasSubstr("hello"));

  auto client = *kube::DynamicClient::New(cp.kube().RestConfig());
  ForwardRepoClientset repos(
      {.ns = cp.ns(), .repo_server_name = "vuvedu-repo-server", .kube_clientset = client});
  auto opened = repos.NewRepoServerClient();
  ASSERT_TRUE(opened) << opened.error().message();
  auto plugins = opened->second.Call(context::Background(), repo::kListPlugins, grpc::Empty{});
  ASSERT_TRUE(plugins) << plugins.error().message();
  ASSERT_EQ(plugins->items.size(), 1u);
  EXPECT_EQ(plugins->items[0].name, "cmp-1");
  io::Close(*opened->first);

  // Without a ready pod the forward's error is the answer, for good.
  ForwardCacheClient missing({.ns = cp.ns(), .redis_ha_proxy_name = "a", .redis_name = "b"});
  std::string value;
  auto st = missing.Get("k", &value);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              HasSubstr("cannot find ready pod with selector: [app.kubernetes.io/name=a "
                        "app.kubernetes.io/name=b]"));
}

TEST(RedisPasswordTest, ComesFromTheClustersRedisSecret) {
  testcp::ControlPlane cp;
  auto client = *kube::DynamicClient::New(cp.kube().RestConfig());
  platform::redis::Options options;
  auto missing = SetOptionalRedisPasswordFromKubeConfig(context::Background(), *client, cp.ns(),
                                                        options);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("failed to get secret vorncd/vuvedu-redis: "));
  nlohmann::json secret = {{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", "vuvedu-redis"}, {"namespace", cp.ns()}}},
                           {"data", {{"other", base64::Encode("x")}}}};
  cp.api().Create(secret);
  auto no_key = SetOptionalRedisPasswordFromKubeConfig(context::Background(), *client, cp.ns(),
                                                       options);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "secret vorncd/vuvedu-redis does not contain key auth");
  secret["data"]["auth"] = base64::Encode("s3cret");
  cp.api().Update(secret);
  ASSERT_TRUE(SetOptionalRedisPasswordFromKubeConfig(context::Background(), *client, cp.ns(),
                                                     options));
  EXPECT_EQ(options.password, "s3cret");
}

}  // namespace
}  // namespace vuvedu::headless
