// `admin dashboard` as its users meet it: the built program serving in the background, reached
// with curl through the REST gateway and by the node grpc-web peer, and stopped by a signal.
#include "cmd/vuvedu/commands/admin/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "cmd/vuvedu/commands/admin/testdata/fixture.h"
#include "test/env/eventually.h"
#include "test/redisserver/server.h"
#include "util/exec/exec.h"

namespace vuvedu::commands::admin {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kRefused[] = "this server answers only the program that started it\n";

TEST(IsLoopbackAddressTest, LoopbackNamesAndAddresses) {
  for (const char* address : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackAddress(address)) << address;
  }
  for (const char* address : {"0.0.0.0", "::", "10.0.0.1", "192.168.1.1", "256.0.0.1", ""}) {
    EXPECT_FALSE(IsLoopbackAddress(address)) << address;
  }
}

class DashboardTest : public testing::AdminTest {
 protected:
  struct Dashboard {
    std::unique_ptr<e2e::Running> process;
    std::string base;  // "http://127.0.0.1:PORT"
    std::string token;
  };

  // Starts the dashboard and waits until it says where it listens.
  Dashboard Start(const std::string& address, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"admin", "dashboard", "--port", "0", "--address", address};
    args.insert(args.end(), extra.begin(), extra.end());
    Dashboard d;
    d.process = vuvedu_.Start(args);
    if (!d.process) {
      ADD_FAILURE() << "the program did not start";
      return d;
    }
    // The address goes to standard output, the token to standard error: either may come first.
    const std::regex available("Vorn CD UI is available at http://[^:]+:([0-9]+)\n");
    const std::regex token("vuvedu-access-token=([0-9a-f]+) in a browser");
    std::smatch m, t;
    std::string out, err;
    bool up = testenv::Eventually(
        [&] {
          out = d.process->Out();
          err = d.process->Err();
          return std::regex_search(out, m, available) && std::regex_search(err, t, token);
        },
        std::chrono::seconds(120));
    if (!up) {
      d.process->Signal(SIGKILL);
      auto ended = d.process->Wait();
      ADD_FAILURE() << "the dashboard did not come up: " << ended.out << ended.err;
      return d;
    }
    d.base = "http://127.0.0.1:" + m[1].str();
    d.token = t[1].str();
    EXPECT_EQ(d.token.size(), 64u) << err;
    return d;
  }

  // curl's answer: the body, then what `write_out` names (a blank and the status code).
  static std::string Curl(std::vector<std::string> args,
                          const std::string& write_out = " %{http_code}") {
    args.insert(args.begin(), {"-s", "-w", write_out});
    auto out = exec::Run({.program = "curl", .args = args});
    return out ? *out : "curl failed: " + out.error().message();
  }

  static std::filesystem::path Node() {
    return std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";
  }

  // The node grpc-web peer's call of the version service with the given metadata.
  static json Peer(const std::string& base, std::vector<std::string> metadata) {
    std::vector<std::string> args = {(Node() / "grpcweb_peer.js").string(), base, "version"};
    args.insert(args.end(), metadata.begin(), metadata.end());
    auto out = exec::Run({.program = "node", .args = args});
    if (!out) return {{"failed", out.error().message()}};
    return json::parse(*out);
  }
};

TEST_F(DashboardTest, ServesOnlyTokenHoldersAndStopsCleanlyOnSIGINT) {
  Cluster();
  auto d = Start("127.0.0.1");
  ASSERT_FALSE(d.token.empty());
  const std::string header = std::string("vuvedu-access-token: ") + d.token;
  const std::string version = d.base + "/api/version";

  // The REST gateway: the header, the cookie of a first visit, neither.
  EXPECT_THAT(Curl({"-H", header, version}), ::testing::EndsWith(" 200"));
  EXPECT_THAT(Curl({"-H", header, version}), HasSubstr("\"Version\""));
  EXPECT_EQ(Curl({version}), std::string(kRefused) + " 401");
  const std::string jar = vuvedu_.home() + "/cookies";
  EXPECT_EQ(Curl({"-c", jar, "-o", "/dev/null", version + "?a=1&vuvedu-access-token=" + d.token},
                 "%{http_code} %{redirect_url}"),
            "303 " + d.base + "/api/version?a=1");
  std::ifstream cookies(jar);
  std::string stored((std::istreambuf_iterator<char>(cookies)), {});
  EXPECT_THAT(stored, HasSubstr("#HttpOnly_127.0.0.1"));
  EXPECT_THAT(stored, HasSubstr("vuvedu-access-token\t" + d.token));
  EXPECT_THAT(Curl({"-b", jar, version}), ::testing::EndsWith(" 200"));
  // A wrong token, in the query or the cookie, is no token; a visit cannot be sent elsewhere.
  EXPECT_EQ(Curl({version + "?vuvedu-access-token=0123"}), std::string(kRefused) + " 401");
  EXPECT_EQ(Curl({"-b", "vuvedu-access-token=0123", version}), std::string(kRefused) + " 401");
  EXPECT_EQ(Curl({"-o", "/dev/null", d.base + "//evil.example.com?vuvedu-access-token=" + d.token},
                 "%{http_code} %{redirect_url}"),
            "303 " + d.base + "/");

  // gRPC-web from the node peer, the same three ways.
  if (std::filesystem::exists(Node() / "node_modules" / "grpc-web")) {
    auto with_header = Peer(d.base, {"vuvedu-access-token=" + d.token});
    EXPECT_EQ(with_header["kind"], "version") << with_header;
    auto with_cookie = Peer(d.base, {"cookie=vuvedu-access-token=" + d.token});
    EXPECT_EQ(with_cookie["kind"], "version") << with_cookie;
    auto without = Peer(d.base, {});
    EXPECT_EQ(without["kind"], "error") << without;
  } else {
    ADD_FAILURE() << "test/node/node_modules lacks grpc-web: run scripts/setup";
  }

  // The port went with the process; it is not asked again, as whoever took the freed port
  // since (on a busy machine, another test) would answer.
  d.process->Signal(SIGINT);
  auto ended = d.process->Wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_THAT(ended.out, ::testing::StartsWith("Vorn CD UI is available at http://127.0.0.1:"));
  EXPECT_THAT(ended.err, ::testing::StartsWith("starting dashboard\n"));
  EXPECT_THAT(ended.err,
              ::testing::EndsWith("signal received, shutting down dashboard\nclean shutdown\n"));
  EXPECT_THAT(ended.err, Not(HasSubstr("WARNING")));
}

TEST_F(DashboardTest, WarnsOnAnAddressBeyondLoopbackAndStopsOnSIGTERM) {
  Cluster();
  auto d = Start("0.0.0.0");
  ASSERT_FALSE(d.token.empty());
  EXPECT_THAT(d.process->Out(), ::testing::StartsWith("Vorn CD UI is available at http://0.0.0.0:"));
  EXPECT_THAT(d.process->Err(),
              HasSubstr("WARNING: the dashboard listens on 0.0.0.0, which is not a loopback "
                        "address: its traffic is not encrypted"));
  EXPECT_EQ(Curl({d.base + "/api/version"}), std::string(kRefused) + " 401");
  d.process->Signal(SIGTERM);
  auto ended = d.process->Wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_THAT(ended.err,
              ::testing::EndsWith("signal received, shutting down dashboard\nclean shutdown\n"));
}

// The server and its forward to the cluster's Redis follow the command's --kubeconfig, not
// the default one.
TEST_F(DashboardTest, KubeconfigFlagReachesThatClustersRedis) {
  Cluster();  // the default kubeconfig's cluster, without the application or a Redis
  testcp::ControlPlane other;
  // An application whose health comes from its resource tree: reading it reads the cache.
  auto app = other.AddApplication("guestbook");
  app["status"]["resourceHealthSource"] = "appTree";
  other.api().Update(app);
  auto redis = testredis::Server::Start({});
  ASSERT_TRUE(redis) << redis.error().message();
  other.AddReadyPod("vuvedu-redis-0", {{"app.kubernetes.io/name", "vuvedu-redis"}}, 6379,
                    (*redis)->port());
  auto d = Start("127.0.0.1", {"--kubeconfig", other.KubeconfigPath()});
  ASSERT_FALSE(d.token.empty());
  auto got = Curl({"-H", "vuvedu-access-token: " + d.token,
                   d.base + "/api/v1/applications/guestbook"});
  EXPECT_THAT(got, ::testing::EndsWith(" 200"));
  EXPECT_THAT((*redis)->Cli({"INFO", "commandstats"}), HasSubstr("cmdstat_get:")) << got;
  d.process->Signal(SIGINT);
  EXPECT_EQ(d.process->Wait().status, 0);
}

TEST_F(DashboardTest, AServerThatCannotStartEndsWithStatus20) {
  Cluster();
  auto run = Run({"admin", "dashboard", "--port", "0", "--address", "256.0.0.1"});
  EXPECT_EQ(run.status, 20);
  EXPECT_THAT(run.err, HasSubstr("could not start dashboard: failed to listen on"));
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace vuvedu::commands::admin
