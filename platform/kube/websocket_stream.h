// The byte stream under a websocket connection, with its kind (plain TCP or TLS) hidden behind
// a small virtual interface. Beast's websocket code is compiled once, over AnyStream, in
// websocket_conn.cc and websocket_handshake.cc; websocket_plain.cc and websocket_tls.cc each
// compile only their own transport. AnyStream is both a synchronous and an asynchronous
// stream, so Beast's HTTP code can run over it too (the fake API server of the tests serves
// plain and TLS connections through one instantiation this way).
#pragma once

// Boost.Asio 1.74 uses std::exchange without including <utility> itself.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/kube/websocket_dial.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vuvedu::kube::websocket_internal {

using ErrorCode = boost::system::error_code;
using IoHandler = std::move_only_function<void(ErrorCode, std::size_t)>;
using DoneHandler = std::move_only_function<void(ErrorCode)>;

// One connected transport. Every call is made on the thread running its executor, and the
// handlers are called there.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Reads some bytes into `into`, blocking.
  virtual std::size_t Read(boost::asio::mutable_buffer into, ErrorCode& ec) = 0;
  // Writes some of `from` (at least one byte unless it fails), blocking.
  virtual std::size_t Write(const std::vector<boost::asio::const_buffer>& from, ErrorCode& ec) = 0;
  // Reads some bytes into `into`.
  virtual void AsyncRead(boost::asio::mutable_buffer into, IoHandler done) = 0;
  // Writes some of `from` (at least one byte unless it fails).
  virtual void AsyncWrite(std::vector<boost::asio::const_buffer> from, IoHandler done) = 0;
  // Ends the transport after the websocket closing handshake (TLS close_notify, TCP shutdown).
  virtual void Teardown(boost::beast::role_type role, ErrorCode& ec) = 0;
  virtual void AsyncTeardown(boost::beast::role_type role, DoneHandler done) = 0;
  // Drops the connection at once (a timeout or a failed operation).
  virtual void CloseSocket() = 0;
};

// The asynchronous stream Beast's websocket stream is instantiated over.
class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit AnyStream(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

  executor_type get_executor() { return stream_->executor(); }
  ByteStream& stream() { return *stream_; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, ErrorCode& ec) {
    return stream_->Read(FirstBuffer(buffers), ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    ErrorCode ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, ErrorCode& ec) {
    return stream_->Write(Buffers(buffers), ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    ErrorCode ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(ErrorCode, std::size_t)>(
        [](auto h, ByteStream* s, boost::asio::mutable_buffer b) { s->AsyncRead(b, std::move(h)); },
        handler, stream_.get(), FirstBuffer(buffers));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(ErrorCode, std::size_t)>(
        [](auto h, ByteStream* s, std::vector<boost::asio::const_buffer> b) {
          s->AsyncWrite(std::move(b), std::move(h));
        },
        handler, stream_.get(), Buffers(buffers));
  }

 private:
  // The first non-empty buffer of a sequence: reading fills one buffer at a time.
  template <class MutableBuffers>
  static boost::asio::mutable_buffer FirstBuffer(const MutableBuffers& buffers) {
    boost::asio::mutable_buffer into;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      into = *it;
      if (into.size() > 0) break;
    }
    return into;
  }

  template <class ConstBuffers>
  static std::vector<boost::asio::const_buffer> Buffers(const ConstBuffers& buffers) {
    std::vector<boost::asio::const_buffer> from;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      from.emplace_back(*it);
    }
    return from;
  }

  std::unique_ptr<ByteStream> stream_;
};

// Upgrades a connected transport and starts the connection (websocket_handshake.cc).
errors::Result<std::unique_ptr<WebSocket>> Open(std::shared_ptr<boost::asio::io_context> io,
                                                std::unique_ptr<ByteStream> stream,
                                                const DialTarget& t);

// Found by Beast's websocket stream through argument-dependent lookup.
inline void beast_close_socket(AnyStream& s) { s.stream().CloseSocket(); }

inline void teardown(boost::beast::role_type role, AnyStream& s, ErrorCode& ec) {
  s.stream().Teardown(role, ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& handler) {
  s.stream().AsyncTeardown(role, std::forward<Handler>(handler));
}

}  // namespace vuvedu::kube::websocket_internal
