/*
 * Passes accepted connections to the gRPC server as file descriptors. A plain stream gives up its
 * own socket; for other streams a socket pair is made, with one end for the server and the other
 * for a TLSRelay that copies bytes both ways. The relay's two directions run independently as
 * chains of asynchronous reads and writes, and an error in either ends both. `head` travels beside
 * the descriptor because those bytes have already been read from the connection.
 */
#include "server/grpc_sink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "util/grpc/server.h"

namespace vuvedu::server {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

// Carries a TLS connection's decrypted bytes to and from gRPC over a socket pair: gRPC reads
// plain HTTP/2 on its end, this side speaks TLS to the client.
class TLSRelay : public std::enable_shared_from_this<TLSRelay> {
 public:
  TLSRelay(std::unique_ptr<ByteStream> client, asio::local::stream_protocol::socket local)
      : client_(std::move(client)), local_(std::move(local)) {}

  // The relay must already be held by a shared_ptr, or shared_from_this throws. From here on the
  // pending handlers keep it alive through `self`, and it is destroyed once none is left.
  void Start() {
    FromClient();
    FromLocal();
  }

 private:
  // The next read starts only after the whole write is done, so one buffer is enough and a slow
  // gRPC side holds back reading from the client.
  void FromClient() {
    client_->AsyncRead(asio::buffer(from_client_),
                       [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                         if (ec) return self->Stop();
                         asio::async_write(self->local_, asio::buffer(self->from_client_, n),
                                           [self](ErrorCode wec, std::size_t) {
                                             if (wec) return self->Stop();
                                             self->FromClient();
                                           });
                       });
  }

  void FromLocal() {
    local_.async_read_some(asio::buffer(from_local_),
                           [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                             if (ec) return self->Stop();
                             self->WriteClient(0, n);
                           });
  }

  // The client stream writes some bytes at a time: loop until `n` are out.
  void WriteClient(std::size_t at, std::size_t n) {
    if (at == n) {
      FromLocal();
      return;
    }
    // With n = 10000 and a first write of 4096 bytes, the next call starts at 4096 with 5904 left.
    // Only when `at` reaches n is from_local_ free to be read into again.
    client_->AsyncWrite({asio::buffer(from_local_.data() + at, n - at)},
                        [self = shared_from_this(), at, n](ErrorCode ec, std::size_t written) {
                          if (ec) return self->Stop();
                          self->WriteClient(at + written, n);
                        });
  }

  void Stop() {
    // Closing the sockets makes the other direction's pending operation fail and call this again;
    // the flag turns that second call into a no-op.
    if (stopped_) return;
    stopped_ = true;
    client_->CloseSocket();
    ErrorCode ignored;
    local_.close(ignored);
  }

  std::unique_ptr<ByteStream> client_;
  asio::local::stream_protocol::socket local_;
  std::array<char, 16 * 1024> from_client_{};
  std::array<char, 16 * 1024> from_local_{};
  bool stopped_ = false;
};

}  // namespace

Sink GRPCSink(std::shared_ptr<IOThread> io, std::shared_ptr<grpc::Server> server) {
  return [io = std::move(io), server = std::move(server)](std::unique_ptr<ByteStream> stream, std::string head) {
    if (auto* plain = dynamic_cast<PlainStream*>(stream.get())) {
      // The socket itself goes to gRPC, taken out of this side's event loop first.
      ErrorCode ec;
      // release() gives up ownership of the descriptor, so destroying `stream` afterwards does not
      // close the socket that gRPC is using.
      int fd = plain->socket().release(ec);
      if (ec || fd < 0) {
        plain->CloseSocket();
        return;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      server->ServeConnection(fd, head);
      return;
    }
    int pair[2];
    // pair[0] goes to gRPC and pair[1] to the relay. SOCK_CLOEXEC keeps both from being inherited
    // by programs the process executes.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      stream->CloseSocket();
      return;
    }
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    asio::local::stream_protocol::socket local(io->context());
    ErrorCode ec;
    local.assign(asio::local::stream_protocol(), pair[1], ec);
    // After a failed assign `local` does not own pair[1], so both ends are closed by hand; after a
    // successful one its destructor does that.
    if (ec) {
      ::close(pair[0]);
      ::close(pair[1]);
      stream->CloseSocket();
      return;
    }
    // gRPC may write before the relay starts: the bytes wait in the socket pair's buffer until the
    // first read.
    server->ServeConnection(pair[0], head);
    std::make_shared<TLSRelay>(std::move(stream), std::move(local))->Start();
  };
}

}  // namespace vuvedu::server
