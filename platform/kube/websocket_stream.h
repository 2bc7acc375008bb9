// What the plain and the TLS websocket connections share: the connection over a Beast stream
// and the upgrade handshake. Included only by websocket_plain.cc and websocket_tls.cc, so that
// each of the two stream types is compiled in a unit of its own.
#pragma once

// Boost.Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/kube/rest.h"
#include "platform/kube/websocket.h"
#include "platform/kube/websocket_dial.h"
#include "util/context/channel.h"

namespace vuvedu::kube::websocket_internal {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

template <class Stream>
class WebSocketImpl : public WebSocket {
 public:
  template <class... Args>
  explicit WebSocketImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  ~WebSocketImpl() override {
    Close();
    if (thread_.joinable()) thread_.join();
  }

  websocket::stream<Stream>& ws() { return ws_; }
  net::io_context& io() { return *io_; }
  void set_io(std::shared_ptr<net::io_context> io) { io_ = std::move(io); }
  void set_tls(std::unique_ptr<ssl::context> tls) { tls_ = std::move(tls); }
  void set_protocol(std::string protocol) { protocol_ = std::move(protocol); }

  void Start() {
    started_ = true;
    ws_.binary(true);
    ReadLoop();
    thread_ = std::thread([this] {
      auto guard = net::make_work_guard(*io_);
      io_->run();
    });
  }

  const std::string& protocol() const override { return protocol_; }

  errors::Status Send(std::string message) override {
    if (closed_) return errors::Fail("websocket: connection closed");
    net::post(*io_, [this, m = std::move(message)]() mutable {
      outbox_.push_back(std::move(m));
      Pump();
    });
    return {};
  }

  errors::Result<std::optional<std::string>> Recv(const context::Context& ctx) override {
    auto m = inbox_.Recv(ctx);
    if (m) return m;
    if (auto err = ctx.Err()) return errors::Fail(*err);
    return std::optional<std::string>();
  }

  void Close() override {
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
      for (int i = 0; i < 50 && !done->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      io->stop();
    }).detach();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    closed_ = true;
    inbox_.Close();
  }

 private:
  void ReadLoop() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) {
        closed_ = true;
        inbox_.Close();
        done_->store(true);
        if (closing_) io_->stop();
        return;
      }
      inbox_.Send(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      ReadLoop();
    });
  }

  void Pump() {
    if (writing_) return;
    if (!outbox_.empty()) {
      writing_ = true;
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

  std::shared_ptr<net::io_context> io_;
  std::unique_ptr<ssl::context> tls_;  // outlives the stream that refers to it
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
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

inline std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

template <class Impl>
errors::Status Handshake(Impl& impl,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& host_header, const std::string& target,
                         const std::vector<std::string>& protocols) {
  impl.ws().set_option(
      websocket::stream_base::decorator([headers, protocols](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.insert(k, v);
        req.set(http::field::sec_websocket_protocol, Join(protocols));
      }));
  websocket::response_type res;
  beast::error_code ec;
  // The asynchronous handshake keeps the answer of a refused upgrade, whose body says why.
  impl.ws().async_handshake(res, host_header, target, [&ec](beast::error_code e) { ec = e; });
  impl.io().run();
  impl.io().restart();
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      return errors::Fail(ErrorOfResponse(res.result_int(), res.body(), "GET"));
    }
    return errors::Fail("websocket: unable to upgrade connection: {}", ec.message());
  }
  std::string chosen(res[http::field::sec_websocket_protocol]);
  if (std::find(protocols.begin(), protocols.end(), chosen) == protocols.end()) {
    return errors::Fail("websocket: the server chose no supported protocol (offered {})",
                        Join(protocols));
  }
  impl.set_protocol(chosen);
  return {};
}

inline errors::Result<tcp::resolver::results_type> Resolve(net::io_context& io,
                                                           const DialTarget& t) {
  tcp::resolver resolver(io);
  beast::error_code ec;
  auto endpoints = resolver.resolve(t.addr.host, t.addr.port, ec);
  if (ec) return errors::Fail("dial tcp {}: {}", t.host_header, ec.message());
  return endpoints;
}

}  // namespace vuvedu::kube::websocket_internal
