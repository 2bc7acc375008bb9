/*
 * Opens connections to a plugin's local socket and wraps them as clients. A client set holds
 * nothing but the path, so a missing socket shows up when a client is requested, not when the set
 * is made. Each request goes through NewConnection, which applies the size limits and retry
 * policy, and the connection then becomes a closer and client pair.
 */
#include "cmpserver/apiclient/clientset.h"

#include "util/grpc/dial.h"
#include "util/grpc/retry.h"
#include "util/log/log.h"

namespace vuvedu::cmpserver::apiclient {

int MaxGRPCMessageSize() {
  // Initialized on the first call, so later changes to the environment have no effect in this
  // process.
  static const int size = grpc::MaxMessageSizeFromEnv(100);
  return size;
}

errors::Result<grpc::Connection> NewConnection(const std::string& socket_path) {
  grpc::RetryOptions retry = grpc::ServiceRetryPolicy();
  grpc::ConnectionOptions options;
  options.max_send_message_size = MaxGRPCMessageSize();
  options.max_receive_message_size = MaxGRPCMessageSize();
  options.unary_interceptors.push_back(grpc::RetryUnaryInterceptor(retry));
  options.stream_interceptors.push_back(grpc::RetryOnlyForServerStreamInterceptor(retry));
  auto conn = grpc::BlockingNewClient(context::Background(), "unix", socket_path, std::nullopt,
                                      std::move(options));
  // Logged here with the path, so NewConfigManagementPluginClient can pass the error on without
  // logging it again.
  if (!conn) {
    log::Errorf("Unable to connect to config management plugin service with address %s",
                socket_path);
    return std::unexpected(conn.error());
  }
  return conn;
}

namespace {

class PluginClientset final : public Clientset {
 public:
  explicit PluginClientset(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  errors::Result<std::pair<std::unique_ptr<io::Closer>, ConfigManagementPluginServiceClient>>
  NewConfigManagementPluginClient() override {
    auto conn = NewConnection(socket_path_);
    if (!conn) return std::unexpected(conn.error());
    return grpc::NewClosableClient(*conn);
  }

 private:
  std::string socket_path_;
};

}  // namespace

std::unique_ptr<Clientset> NewConfigManagementPluginClientSet(std::string socket_path) {
  return std::make_unique<PluginClientset>(std::move(socket_path));
}

}  // namespace vuvedu::cmpserver::apiclient
