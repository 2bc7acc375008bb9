// A websocket connection over an AnyStream: the one instantiation of Beast's websocket stream.
// Its reading and writing side is compiled in websocket_conn.cc, the upgrade handshake in
// websocket_handshake.cc. Internal to the websocket files.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/websocket.h"
#include "platform/kube/websocket_dial.h"
#include "platform/kube/websocket_stream.h"
#include "util/context/channel.h"

namespace vuvedu::kube::websocket_internal {

class Connection : public WebSocket {
 public:
  Connection(std::shared_ptr<boost::asio::io_context> io, std::unique_ptr<ByteStream> stream);
  ~Connection() override;

  // Upgrades the connection (see websocket_handshake.cc).
  errors::Status Handshake(const DialTarget& t);
  // Starts the thread that reads and writes messages.
  void Start();

  const std::string& protocol() const override { return protocol_; }
  errors::Status Send(std::string message) override;
  errors::Result<std::optional<std::string>> Recv(const context::Context& ctx) override;
  void Close() override;

 private:
  void ReadLoop();
  void Pump();

  std::shared_ptr<boost::asio::io_context> io_;
  // Without permessage-deflate: the client never offers it, so its code is left out.
  boost::beast::websocket::stream<AnyStream, false> ws_;
  boost::beast::flat_buffer buffer_;
  std::string protocol_;
  std::thread thread_;
  context::Channel<std::string> inbox_;
  std::deque<std::string> outbox_;
  bool started_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_requested_{false};
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vuvedu::kube::websocket_internal
