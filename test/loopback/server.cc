/*
 * Accepts loopback connections on one thread and hands each to a worker thread, which reads one
 * request, passes it to the handler and closes the socket. TLS is optional and differs only in the
 * stream the request is read from. Start must succeed before the port is known; Stop wakes the
 * accepting thread, shuts down the sockets still open and joins the workers. The socket set and
 * the worker list are shared between these threads and guarded by one mutex, while an atomic flag
 * tells loops and handlers to end.
 */
#include "test/loopback/server.h"

#include <fcntl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/http/http.h"

namespace vuvedu::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Everything the threads touch lives here at a fixed address, so they can hold a plain pointer to
// it. That works because Stop joins them all before the Server frees it.
struct Server::Impl {
  Handler handler;
  std::unique_ptr<asio::ssl::context> tls;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::mutex mu;
  std::set<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};
  int port = 0;

  template <typename Stream>
  class StreamConn final : public Conn {
   public:
    // Borrows both arguments, so a handler must not keep the Conn after it returns: the stream
    // ends with the connection.
    StreamConn(Stream& s, const std::atomic<bool>& stopping) : s_(s), stopping_(stopping) {}
    bool Write(std::string_view bytes) override {
      boost::system::error_code ec;
      asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
      return !ec;
    }
    bool Stopping() const override { return stopping_.load(); }

   private:
    Stream& s_;
    const std::atomic<bool>& stopping_;
  };

  template <typename Stream>
  void ServeStream(Stream& stream) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    boost::system::error_code ec;
    beast::http::read(stream, buffer, req, ec);
    // A peer that leaves early, a malformed request and a shutdown by Stop all end here, without a
    // call to the handler.
    if (ec) return;
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(field.value());
    }
    r.body = std::move(req.body());
    StreamConn<Stream> conn(stream, stopping);
    handler(r, conn);
  }

  void Serve(std::shared_ptr<tcp::socket> socket) {
    boost::system::error_code ec;
    if (tls) {
      // The TLS stream refers to the socket rather than owning it, so Stop can still shut the same
      // socket down through the set.
      asio::ssl::stream<tcp::socket&> stream(*socket, *tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        ServeStream(stream);
        stream.shutdown(ec);
      }
    } else {
      ServeStream(*socket);
    }
    {
      // Out of Stop's reach before it is closed: Stop shuts down only the sockets it finds
      // in the set, under the same lock.
      std::lock_guard lock(mu);
      sockets.erase(socket);
    }
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // The certificate alone selects HTTPS. These asio overloads take no error code, so PEM text that
  // does not parse throws out of the constructor.
  if (!options.tls_cert_pem.empty()) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(
        asio::buffer(options.tls_cert_pem.data(), options.tls_cert_pem.size()));
    impl_->tls->use_private_key(
        asio::buffer(options.tls_key_pem.data(), options.tls_key_pem.size()),
        asio::ssl::context::pem);
  }
}

Server::~Server() { Stop(); }

errors::Status Server::Start() {
  boost::system::error_code ec;
  impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor->open(ep.protocol(), ec);
  // Keeps child processes from inheriting the listener, which would hold the port open after Stop.
  if (!ec) ::fcntl(impl_->acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) impl_->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(ep, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Fail("listen: {}", ec.message());
  impl_->port = impl_->acceptor->local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      boost::system::error_code aec;
      impl->acceptor->accept(*socket, aec);
      if (aec || impl->stopping) break;
      ::fcntl(socket->native_handle(), F_SETFD, FD_CLOEXEC);
      // A response written in pieces (TLS records after the handshake's tickets) would wait
      // for the client's delayed acknowledgement, 40 ms a request, without this.
      socket->set_option(tcp::no_delay(true), aec);
      std::lock_guard lock(impl->mu);
      impl->sockets.insert(socket);
      impl->workers.emplace_back([impl, socket] { impl->Serve(socket); });
    }
  });
  return {};
}

void Server::Stop() {
  // Nothing to do before Start or on a second call. The flag stays set, so a stopped server cannot
  // serve again.
  if (!impl_->acceptor || impl_->stopping.exchange(true)) return;
  boost::system::error_code ec;
  // Wake the blocked accept with a connection of our own.
  {
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  // Once this thread has ended no socket or worker can be added, so the sweep below misses none.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->acceptor->close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    // Joined outside the lock: each worker needs the mutex to erase its socket and would otherwise
    // wait for Stop forever.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

int Server::port() const { return impl_->port; }

std::string Server::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string Response(int status, std::string_view content_type, std::string_view body,
                     std::initializer_list<std::string_view> extra) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " +
      std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(status))) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  for (auto h : extra) out += std::string(h) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  // A repeated field keeps the value ParseQuery lists last.
  for (auto& [key, value] : http::ParseQuery(body)) form[std::move(key)] = std::move(value);
  return form;
}

}  // namespace vuvedu::loopback
