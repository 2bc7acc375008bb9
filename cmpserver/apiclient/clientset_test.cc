/*
 * Runs the plugin client set against a real server on a temporary Unix socket, then against a path
 * where nothing listens. The first half checks a full round trip, the second the returned error
 * and its log line.
 */
#include "cmpserver/apiclient/clientset.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "util/grpc/server.h"
#include "util/log/log.h"

namespace vuvedu::cmpserver::apiclient {
namespace {

TEST(PluginClientset, ConnectsOverTheSocketAndReportsAMissingOne) {
  // The process id in the name keeps test processes that run at the same time from sharing a
  // socket.
  auto dir = std::filesystem::temp_directory_path() / ("cmp-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string sock = (dir / "plugin.sock").string();

  grpc::Registry registry;
  registry.Unary(kCheckPluginConfiguration, [](grpc::ServerCall&, const grpc::Empty&)
                                                -> errors::Result<CheckPluginConfigurationResponse> {
    return CheckPluginConfigurationResponse{.is_discovery_configured = true};
  });
  auto server = grpc::Server::Start(registry, {.address = "unix:" + sock});
  ASSERT_TRUE(server) << server.error().message();

  auto client = NewConfigManagementPluginClientSet(sock)->NewConfigManagementPluginClient();
  ASSERT_TRUE(client) << client.error().message();
  auto resp = client->second.Call(context::Background(), kCheckPluginConfiguration, grpc::Empty{});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->is_discovery_configured);
  io::Close(*client->first);

  std::ostringstream logs;
  log::SetOutput(&logs);
  auto missing = NewConfigManagementPluginClientSet((dir / "missing.sock").string())
                     ->NewConfigManagementPluginClient();
  // The logger holds a pointer to the local stream, so it is reset before the assertions, which
  // may leave the test early and destroy logs.
  log::SetOutput(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_NE(logs.str().find("Unable to connect to config management plugin service with address"),
            std::string::npos);
  (*server)->Shutdown();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vuvedu::cmpserver::apiclient
