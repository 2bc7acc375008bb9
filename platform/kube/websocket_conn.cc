/*
 * Runs one websocket on an io_context with a single thread: incoming messages go into a channel
 * that Recv reads, outgoing ones into a queue that is written one message at a time. Start must
 * follow a successful handshake. From then on the outbox and the write and close flags belong to
 * the I/O thread, so Send and Close post their work there instead of taking a lock.
 */
#include "platform/kube/websocket_conn.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

namespace vuvedu::kube::websocket_internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

Connection::Connection(std::shared_ptr<net::io_context> io, std::unique_ptr<ByteStream> stream)
    : io_(std::move(io)), ws_(AnyStream(std::move(stream))) {}

Connection::~Connection() {
  Close();
  // Still joinable if Close ran on the I/O thread, which cannot join itself.
  if (thread_.joinable()) thread_.join();
}

void Connection::Start() {
  started_ = true;
  ws_.binary(true);
  ReadLoop();
  thread_ = std::thread([this] {
    auto guard = net::make_work_guard(*io_);
    io_->run();
  });
}

errors::Status Connection::Send(std::string message) {
  if (closed_) return errors::Fail("websocket: connection closed");
  net::post(*io_, [this, m = std::move(message)]() mutable {
    outbox_.push_back(std::move(m));
    Pump();
  });
  return {};
}

errors::Result<std::optional<std::string>> Connection::Recv(const context::Context& ctx) {
  auto m = inbox_.Recv(ctx);
  if (m) return m;
  // An empty result means either an ended context or a closed inbox; the context's error tells
  // them apart.
  if (auto err = ctx.Err()) return errors::Fail(*err);
  return std::optional<std::string>();
}

void Connection::Close() {
  bool expected = false;
  if (!close_requested_.compare_exchange_strong(expected, true)) return;
  if (!started_) {
    closed_ = true;
    inbox_.Close();
    return;
  }
  net::post(*io_, [this] {
    closing_ = true;
    Pump();
  });
  // The peer gets a moment to answer the close; then the connection is dropped.
  std::thread([io = io_, done = done_] {
    // At most 50 waits of 10 ms, about half a second. The thread holds its own references to io
    // and done, so it may outlive the connection.
    for (int i = 0; i < 50 && !done->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io->stop();
  }).detach();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  closed_ = true;
  inbox_.Close();
}

void Connection::ReadLoop() {
  ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
    if (ec) {
      closed_ = true;
      inbox_.Close();
      done_->store(true);
      if (closing_) io_->stop();
      return;
    }
    inbox_.Send(beast::buffers_to_string(buffer_.data()));
    // Without this the next message would be appended to the one just delivered.
    buffer_.consume(buffer_.size());
    ReadLoop();
  });
}

void Connection::Pump() {
  if (writing_) return;
  if (!outbox_.empty()) {
    writing_ = true;
    // The buffer only points into the front string, so that string stays queued until the handler
    // pops it; push_back on a deque does not move it.
    ws_.async_write(net::buffer(outbox_.front()), [this](beast::error_code ec, size_t) {
      writing_ = false;
      outbox_.pop_front();
      if (ec) {
        closed_ = true;
        return;
      }
      Pump();
    });
    return;
  }
  if (closing_ && !close_sent_) {
    close_sent_ = true;
    ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
      done_->store(true);
      io_->stop();
    });
  }
}

}  // namespace vuvedu::kube::websocket_internal
