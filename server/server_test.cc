#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <streambuf>
#include <thread>

#include "common/version.h"
#include "pkg/apiclient/account/account.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/client_options.h"
#include "test/apiserver/apiserver.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/env/temp_dir.h"
#include "test/promtext/promtext.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"
#include "util/grpc/client.h"
#include "util/grpc/dial.h"
#include "util/log/log.h"
#include "util/settings/settings.h"

namespace vuvedu::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace appsvc = ::vuvedu::apiclient::application;

constexpr char kToken[] = "0123456789abcdef";

// Collects the service log, safe against the server's threads writing while a test reads. It
// is never destroyed: threads of a stopped server may still write.
class LogCapture : public std::streambuf {
 public:
  static LogCapture& Get() {
    static auto* capture = new LogCapture();
    return *capture;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Empties the capture and makes it the log's output again: other tests of this program
  // capture the log too, and hand it back to standard error when they end.
  void Restart() {
    {
      std::lock_guard lock(mu_);
      text_.clear();
    }
    log::SetOutput(&stream_);
  }

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      std::lock_guard lock(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  LogCapture() : stream_(this) { log::SetOutput(&stream_); }

  std::mutex mu_;
  std::string text_;
  std::ostream stream_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { log_.Restart(); }

  VuveDUServerOpts Opts() {
    auto opts = testapiserver::Options(cp_);
    EXPECT_TRUE(opts) << opts.error().message();
    opts->disable_auth = true;
    opts->access_token = kToken;
    return *opts;
  }

  std::unique_ptr<VuveDUServer> Build() {
    auto built = BuildServer(build_ctx_ ? *build_ctx_ : ctx_, Opts(), {});
    EXPECT_TRUE(built) << built.error().message();
    return built ? std::move(*built) : nullptr;
  }

  // Builds, starts and serves a server until it is available; Run goes on in `running_`.
  void Serve() {
    server_ = Build();
    ASSERT_TRUE(server_);
    server_->Init(ctx_);
    auto listeners = server_->Listen();
    ASSERT_TRUE(listeners) << listeners.error().message();
    port_ = listeners->main->Port();
    metrics_port_ = listeners->metrics->Port();
    running_ = std::async(std::launch::async,
                          [this, l = std::make_shared<Listeners>(std::move(*listeners))] {
                            server_->Run(ctx_, std::move(*l));
                          });
    ASSERT_TRUE(testenv::Eventually([&] { return bool(server_->HealthCheck(ctx_, "")); },
                                    std::chrono::seconds(60)));
  }

  // Run returns once its context ends (a direct Shutdown leaves it waiting for a stop).
  void TearDown() override {
    cancel_();
    if (running_.valid()) running_.wait();
  }

  grpc::Connection Connect() {
    auto [ctx, cancel] = context::WithTimeout(ctx_, std::chrono::seconds(10));
    auto conn =
        grpc::BlockingNewClient(ctx, "tcp", "127.0.0.1:" + std::to_string(port_), std::nullopt);
    cancel();
    EXPECT_TRUE(conn) << conn.error().message();
    return *conn;
  }

  void AddClusterSecret(const std::string& name, const std::string& server,
                        const std::string& config = "{}") {
    cp_.api().Create({{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata",
                       {{"name", name},
                        {"namespace", cp_.ns()},
                        {"labels", {{"zuzure.redodire.re/secret-type", "cluster"}}}}},
                      {"data",
                       {{"name", base64::Encode(name)},
                        {"server", base64::Encode(server)},
                        {"config", base64::Encode(config)}}}});
  }

  void SetSetting(const std::string& key, const std::string& value) {
    json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
    cm["data"][key] = value;
    cp_.api().Update(cm);
  }

  testcp::ControlPlane cp_;
  LogCapture& log_ = LogCapture::Get();
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
  // The context the server is built under (its settings manager's), when not ctx_.
  std::optional<context::Context> build_ctx_;
  std::unique_ptr<VuveDUServer> server_;
  std::future<void> running_;
  int port_ = 0;
  int metrics_port_ = 0;
};

TEST_F(ServerTest, EnsuresTheDefaultProjectAndLeavesAnExistingOneAlone) {
  ASSERT_TRUE(Build());
  json project = cp_.api().Get("dovivudu.re/v1alpha1", "AppProject", cp_.ns(), "default");
  EXPECT_EQ(project["spec"],
            json::parse(R"({"sourceRepos":["*"],"destinations":[{"server":"*","namespace":"*"}],
                            "clusterResourceWhitelist":[{"group":"*","kind":"*"}]})"));
  project["spec"] = {{"description", "mine"}};
  cp_.api().Update(project);
  ASSERT_TRUE(Build());
  EXPECT_EQ(cp_.api().Get("dovivudu.re/v1alpha1", "AppProject", cp_.ns(), "default")["spec"],
            json({{"description", "mine"}}));
}

TEST_F(ServerTest, WarnsOfInClusterClustersWhileInClusterIsDisabled) {
  AddClusterSecret("local", "https://kubernetes.default.svc");
  AddClusterSecret("remote", "https://remote.example.com");
  ASSERT_TRUE(Build());
  EXPECT_THAT(log_.Text(), Not(HasSubstr("uses in-cluster server address")));

  SetSetting("cluster.inClusterEnabled", "false");
  ASSERT_TRUE(Build());
  EXPECT_THAT(log_.Text(), HasSubstr("cluster \\\"local\\\" uses in-cluster server address but "
                                     "it's disabled in Vorn CD settings"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("cluster \\\"remote\\\"")));

  // One cluster secret that does not convert fails the warnings as a whole, not the building.
  AddClusterSecret("broken", "https://broken.example.com", "not json");
  ASSERT_TRUE(Build());
  EXPECT_THAT(log_.Text(), HasSubstr("Failed to log in-cluster warnings: could not unmarshal "
                                     "cluster secret \\\"broken\\\""));
}

// Builds and runs a server whose built-in policy is `builtin`; the exit status says how far it
// got when the run returns (1: not started, 0: served and stopped).
[[noreturn]] void RunWithBuiltinPolicy(const std::string& builtin) {
  testcp::ControlPlane cp;
  auto opts = testapiserver::Options(cp);
  if (!opts) std::exit(1);
  auto built = BuildServer(context::Background(), *opts, {});
  if (!built) std::exit(1);
  (*built)->set_builtin_policy_for_testing(builtin);
  (*built)->Init(context::Background());
  auto listeners = (*built)->Listen();
  if (!listeners) std::exit(1);
  (*built)->Run(context::Background(), std::move(*listeners));
  std::exit(0);
}

// The embedded built-in policy always loads; one that does not ends the start (status 20)
// instead of leaving a server that denies every request.
TEST(ServerStartTest, ABuiltinPolicyThatDoesNotLoadEndsTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunWithBuiltinPolicy("g, admin"), ::testing::ExitedWithCode(20),
              "invalid RBAC policy: g, admin");
}

TEST_F(ServerTest, ShutdownBeforeRunOnlyLogs) {
  auto server = Build();
  ASSERT_TRUE(server);
  server->Shutdown();
  EXPECT_THAT(log_.Text(),
              HasSubstr("API Server Shutdown function called but server is not started yet."));
  EXPECT_FALSE(server->TerminateRequested());
  auto health = server->HealthCheck(ctx_, "");
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(),
            "API Server is not available: it either hasn't started or is restarting");
}

TEST_F(ServerTest, ServesTheOwnerOnlyOnBothPorts) {
  cp_.AddApplication("guestbook");
  cp_.AddApplication("billing");
  Serve();
  grpc::Connection conn = Connect();

  grpc::CallOptions with_token{.metadata = {{apiclient::kAccessTokenKey, kToken}}};
  auto list = grpc::Invoke(conn, appsvc::kList, with_token, appsvc::ApplicationQuery{});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].metadata.name, "billing");

  struct Case {
    std::string name;
    grpc::CallOptions opts;
  };
  for (const Case& c : {Case{"no token", {}},
                        Case{"wrong token", {.metadata = {{apiclient::kAccessTokenKey, "x"}}}}}) {
    SCOPED_TRACE(c.name);
    auto refused = grpc::Invoke(conn, appsvc::kList, c.opts, appsvc::ApplicationQuery{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kUnauthenticated);
  }
  // With the token, calls reach the services behind it.
  auto appsets = grpc::Invoke(conn, apiclient::applicationset::kList, with_token,
                              apiclient::applicationset::ApplicationSetListQuery{});
  EXPECT_TRUE(appsets) << appsets.error().message();
  conn.Close();

  // HTTP on the API port and on the metrics port, from another process (curl).
  for (int port : {port_, metrics_port_}) {
    SCOPED_TRACE(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
    auto status = [&](std::vector<std::string> extra) {
      std::vector<std::string> args{"-s", "-o", "/dev/null", "-w", "%{http_code}"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(url);
      auto out = exec::Run({.program = "curl", .args = args});
      EXPECT_TRUE(out) << out.error().message();
      return out ? *out : "";
    };
    EXPECT_EQ(status({}), "401");
    EXPECT_EQ(status({"-H", std::string(apiclient::kAccessTokenKey) + ": wrong"}), "401");
    // The owner reaches the metrics server's "/metrics"; the API port has no such route.
    EXPECT_EQ(status({"-H", std::string(apiclient::kAccessTokenKey) + ": " + kToken}),
              port == metrics_port_ ? "200" : "404");
  }

  // A direct shutdown stops the servers; it is not a request to terminate.
  server_->Shutdown();
  EXPECT_THAT(log_.Text(), HasSubstr("All servers were gracefully shutdown. Exiting..."));
  EXPECT_FALSE(server_->TerminateRequested());
  EXPECT_EQ(server_->HealthCheck(ctx_, "").error().message(),
            "API Server is not available: it either hasn't started or is restarting");
  EXPECT_EQ(exec::Run({.program = "curl",
                       .args = {"-s", "http://127.0.0.1:" + std::to_string(port_) + "/"}})
                .has_value(),
            false);
}

// The pod terminal hangs on the API port behind the owner's token and the exec switch, which is
// read on every request.
// Header fields longer than a request can hold are refused on both ports before the access
// token is looked at (any local process can reach the ports): the server answers them, and
// then its owner, as before.
TEST_F(ServerTest, OverlongHeaderFieldsAnswer431OnBothPorts) {
  Serve();
  testenv::TempDir dir;
  auto curl = [&](int port, const std::string& path, const std::string& header) {
    const std::string file = dir.Write("header", header + "\n");
    auto out = exec::Run({.program = "curl",
                          .args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "@" + file,
                                   "http://127.0.0.1:" + std::to_string(port) + path}});
    return out ? *out : out.error().message();
  };
  const std::string owner = std::string(apiclient::kAccessTokenKey) + ": " + kToken;
  for (const auto& [port, path] : {std::pair{port_, std::string("/healthz")},
                                   std::pair{metrics_port_, std::string("/metrics")}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(curl(port, path, "Cookie: a=" + std::string(65'540, 'c')), "431");
    EXPECT_EQ(curl(port, path, "Authorization: Bearer " + std::string(70'000, 'a')), "431");
    EXPECT_EQ(curl(port, path, "X-Other: " + std::string(500'000, 'o')), "431");
    EXPECT_EQ(curl(port, path, owner), "200");
  }
}

TEST_F(ServerTest, MountsTheTerminalBehindTheExecSwitch) {
  Serve();
  auto get = [&](bool with_token) {
    std::vector<std::string> args{"-s", "-w", " %{http_code}"};
    if (with_token)
      args.insert(args.end(), {"-H", std::string(apiclient::kAccessTokenKey) + ": " + kToken});
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + "/terminal?pod=web-0");
    auto out = exec::Run({.program = "curl", .args = args});
    return out ? *out : out.error().message();
  };
  EXPECT_EQ(get(true), " 404");
  SetSetting("exec.enabled", "true");
  EXPECT_TRUE(testenv::Eventually([&] { return get(true) == "Missing required parameters\n 400"; },
                                  std::chrono::seconds(60)))
      << get(true);
  EXPECT_EQ(get(false), "this server answers only the program that started it\n 401");
}

TEST_F(ServerTest, FullReadinessReportsAClusterListingFailure) {
  auto [settings_ctx, stop_settings] = context::WithCancel(ctx_);
  build_ctx_ = settings_ctx;
  Serve();
  EXPECT_TRUE(server_->HealthCheck(ctx_, "full=true"));
  // The settings caches stop and cannot be built again: the cluster secrets can no longer be
  // listed.
  stop_settings();
  EXPECT_FALSE(server_->settings_manager().ResyncInformers());
  auto full = server_->HealthCheck(ctx_, "full=true");
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().message(), HasSubstr("failed to list clusters"));
  EXPECT_TRUE(server_->HealthCheck(ctx_, ""));
  EXPECT_TRUE(server_->HealthCheck(ctx_, "full=false&full=true"));  // the first value decides
}

TEST_F(ServerTest, ShutdownStopsWaitingAtTheTimeLimit) {
  server_ = Build();
  ASSERT_TRUE(server_);
  // A call whose handler ignores cancellation keeps the gRPC server from stopping.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  static constexpr grpc::Method<grpc::Empty, grpc::Empty> kStuck{"/test.Stuck/Wait",
                                                                 grpc::StreamKind::kUnary};
  server_->registry().Unary(kStuck, [&, released](grpc::ServerCall&, const grpc::Empty&) {
    entered.set_value();
    released.wait();
    return errors::Result<grpc::Empty>(grpc::Empty{});
  });
  server_->set_shutdown_timeout(std::chrono::milliseconds(300));
  server_->Init(ctx_);
  auto listeners = server_->Listen();
  ASSERT_TRUE(listeners);
  port_ = listeners->main->Port();
  running_ = std::async(std::launch::async,
                        [this, l = std::make_shared<Listeners>(std::move(*listeners))] {
                          server_->Run(ctx_, std::move(*l));
                        });
  // Calls are answered a little before the run installs its shutdown: wait for that.
  ASSERT_TRUE(testenv::Eventually([&] { return bool(server_->HealthCheck(ctx_, "")); },
                                  std::chrono::seconds(60)));
  grpc::Connection conn = Connect();
  auto call = std::async(std::launch::async, [&] {
    return grpc::Invoke(conn, kStuck, {.metadata = {{apiclient::kAccessTokenKey, kToken}}},
                        grpc::Empty{});
  });
  entered.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  server_->Shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_THAT(log_.Text(), HasSubstr("Graceful shutdown timeout. Exiting..."));
  release.set_value();
  call.wait();
  conn.Close();
}

// An open watch stream does not hold the stop past its time limit: it is cancelled there, and
// the client sees its stream end as the stop ends, not a time limit later.
TEST_F(ServerTest, AnOpenWatchIsCancelledAtTheShutdownsTimeLimit) {
  cp_.AddApplication("guestbook");
  Serve();
  constexpr auto kLimit = std::chrono::seconds(4);
  server_->set_shutdown_timeout(kLimit);
  grpc::Connection conn = Connect();
  auto stream = grpc::OpenServerStream(conn, appsvc::kWatch,
                                       {.metadata = {{apiclient::kAccessTokenKey, kToken}}},
                                       appsvc::ApplicationQuery{});
  ASSERT_TRUE(stream) << stream.error().message();
  auto first = stream->Recv();  // the current state: the stream is open on the server
  ASSERT_TRUE(first && *first) << (first ? "end of stream" : first.error().message());
  EXPECT_EQ((*first)->application.metadata.name, "guestbook");
  auto ended = std::async(std::launch::async, [&] {
    auto next = stream->Recv();
    return std::pair{std::chrono::steady_clock::now(), next.has_value() && next->has_value()};
  });

  server_->Shutdown();
  const auto shut_down = std::chrono::steady_clock::now();
  EXPECT_THAT(log_.Text(), HasSubstr("Graceful shutdown timeout. Exiting..."));
  ASSERT_EQ(ended.wait_for(2 * kLimit), std::future_status::ready);
  auto [when, got_event] = ended.get();
  EXPECT_FALSE(got_event);
  // Within moments of the stop's end; a stream left open would end a whole limit later.
  EXPECT_LT(when - shut_down, kLimit / 2);
  conn.Close();
}

// An HTTP handler that ignores its cancelled context does not hold the end of the run past the
// shutdown's time limit; the server is not destroyed under it, though: a route may use the
// server's parts when it wakes, and the destruction ends once it has returned.
TEST_F(ServerTest, AHandlerThatOutlivesTheRunStillFindsTheServer) {
  server_ = Build();
  ASSERT_TRUE(server_);
  struct Stuck {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, cancelled = false, released = false, returned = false;
    bool found_server = false;
  };
  auto stuck = std::make_shared<Stuck>();
  VuveDUServer* srv = server_.get();
  server_->router().Handle(
      "/stuck", [stuck, srv](const httpserver::Request& r, httpserver::Response&) {
        std::unique_lock lock(stuck->mu);
        stuck->entered = true;
        stuck->cv.notify_all();
        stuck->cv.wait(lock, [&] { return stuck->released; });
        stuck->cancelled = r.context.Done();
        // What a route reaches when it wakes: the server's settings and its readiness check.
        stuck->found_server = srv->Settings() != nullptr && !srv->HealthCheck(r.context, "");
        stuck->returned = true;
        stuck->cv.notify_all();
      });
  server_->set_shutdown_timeout(std::chrono::milliseconds(300));
  server_->Init(ctx_);
  auto listeners = server_->Listen();
  ASSERT_TRUE(listeners);
  port_ = listeners->main->Port();
  running_ = std::async(std::launch::async,
                        [this, l = std::make_shared<Listeners>(std::move(*listeners))] {
                          server_->Run(ctx_, std::move(*l));
                        });
  ASSERT_TRUE(testenv::Eventually([&] { return bool(server_->HealthCheck(ctx_, "")); },
                                  std::chrono::seconds(60)));
  auto request = std::async(std::launch::async, [&] {
    return exec::Run(
        {.program = "curl",
         .args = {"-s", "-m", "30", "-H", std::string(apiclient::kAccessTokenKey) + ": " + kToken,
                  "http://127.0.0.1:" + std::to_string(port_) + "/stuck"}});
  });
  {
    std::unique_lock lock(stuck->mu);
    ASSERT_TRUE(stuck->cv.wait_for(lock, std::chrono::seconds(20), [&] { return stuck->entered; }));
  }
  const auto start = std::chrono::steady_clock::now();
  cancel_();
  ASSERT_EQ(running_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(log_.Text(), HasSubstr("Graceful shutdown timeout. Exiting..."));

  auto destroyed = std::async(std::launch::async, [&] {
    server_.reset();
    std::lock_guard lock(stuck->mu);
    return stuck->returned;
  });
  // Still waiting for the handler (a destruction that did not wait would be done by now).
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  {
    std::unique_lock lock(stuck->mu);
    stuck->released = true;
    stuck->cv.notify_all();
    ASSERT_TRUE(
        stuck->cv.wait_for(lock, std::chrono::seconds(20), [&] { return stuck->returned; }));
    EXPECT_TRUE(stuck->cancelled);  // it was told to end
    EXPECT_TRUE(stuck->found_server);
  }
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(destroyed.get());  // the handler had returned when the destruction ended
  request.wait();
}

TEST_F(ServerTest, ATerminationSignalStopsTheServerAndNotTheProcess) {
  Serve();
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(running_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(server_->TerminateRequested());
  EXPECT_THAT(log_.Text(), HasSubstr("API Server received signal: terminated"));
  EXPECT_EQ(server_->HealthCheck(ctx_, "").error().message(),
            "API Server is terminating and unable to serve requests");
}

TEST_F(ServerTest, TheEndOfTheContextStopsTheServer) {
  Serve();
  cancel_();
  ASSERT_EQ(running_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(server_->TerminateRequested());
  EXPECT_THAT(log_.Text(), HasSubstr("API Server: context canceled"));
}

TEST_F(ServerTest, ListenClosesTheMainPortWhenTheMetricsPortIsTaken) {
  auto taken = StartListener("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  auto main_port = StartListener("127.0.0.1", 0);
  ASSERT_TRUE(main_port);
  const int port = (*main_port)->Port();
  (*main_port)->Close();
  VuveDUServerOpts opts = Opts();
  opts.listen_port = port;
  opts.metrics_port = (*taken)->Port();
  auto server = BuildServer(ctx_, opts, {});
  ASSERT_TRUE(server);
  auto listeners = (*server)->Listen();
  ASSERT_FALSE(listeners);
  EXPECT_THAT(listeners.error().message(), HasSubstr("Address already in use"));
  // The main port is free again.
  EXPECT_TRUE(StartListener("127.0.0.1", port));
}

// Peers nobody here wrote: @grpc/grpc-js asks the health service and the version service,
// grpc-reflection-js lists the services, and promtool reads the metrics port's exposition,
// which counts those calls.
TEST_F(ServerTest, HealthVersionReflectionAndMetricsToIndependentPeers) {
  const std::filesystem::path node = std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";
  if (!std::filesystem::exists(node / "node_modules" / "grpc-reflection-js")) {
    GTEST_SKIP() << "test/node/node_modules lacks grpc-reflection-js: run scripts/setup";
  }
  Serve();
  auto out = exec::Run(
      {.program = "node",
       .args = {(node / "server_peer.js").string(), "127.0.0.1:" + std::to_string(port_), kToken}});
  ASSERT_TRUE(out) << out.error().message();
  json got = json::parse(*out);
  EXPECT_EQ(got["health"], 1);
  EXPECT_EQ(got["version"]["1"], common::GetVersion().version);
  // Authentication is off: the full record, the Jsonnet library's version among it.
  EXPECT_THAT(got["version"]["13"].get<std::string>(), HasSubstr("v0."));
  std::vector<std::string> services = got["services"];
  for (const char* name : {"grpc.health.v1.Health", "version.VersionService",
                           "cluster.SettingsService", "application.ApplicationService",
                           "gpgkey.GPGKeyService", "grpc.reflection.v1alpha.ServerReflection"}) {
    EXPECT_THAT(services, ::testing::Contains(std::string(name)));
  }

  auto scraped =
      exec::Run({.program = "curl",
                 .args = {"-sf", "-H", std::string(apiclient::kAccessTokenKey) + ": " + kToken,
                          "http://127.0.0.1:" + std::to_string(metrics_port_) + "/metrics"}});
  ASSERT_TRUE(scraped) << scraped.error().message();
  EXPECT_THAT(*scraped, HasSubstr("grpc_server_handled_total{grpc_type=\"unary\",grpc_service="
                                  "\"version.VersionService\",grpc_method=\"Version\","
                                  "grpc_code=\"OK\"} 1\n"));
  // Every method's counters exist before its first call.
  EXPECT_THAT(*scraped, HasSubstr("grpc_server_started_total{grpc_type=\"unary\",grpc_service="
                                  "\"session.SessionService\",grpc_method=\"Create\"} 0\n"));
  EXPECT_THAT(*scraped, HasSubstr("vuvedu_info{version="));
  // The runner trims the output's final line break, which the format requires.
  auto check = promtext::PromtoolCheck(*scraped + "\n");
  if (!check.available) GTEST_SKIP() << check.output;
  EXPECT_TRUE(check.ok) << check.output;
}

}  // namespace
}  // namespace vuvedu::server
