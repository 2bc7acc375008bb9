// The fake server's connections: plain TCP or TLS, served through one type-erased stream.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/kube/websocket_plain.h"
#include "platform/kube/websocket_tls.h"
#include "test/fakekube/server_internal.h"

namespace vuvedu::fakekube {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using kube::websocket_internal::PlainStream;
using kube::websocket_internal::TlsStream;
using tcp = net::ip::tcp;

std::shared_ptr<ssl::context> NewServerTls(const Certs& certs) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls->use_certificate_chain(net::buffer(certs.server_cert));
  tls->use_private_key(net::buffer(certs.server_key), ssl::context::pem);
  tls->add_certificate_authority(net::buffer(certs.ca_cert));
  tls->set_verify_mode(ssl::verify_peer);
  tls->set_verify_callback([](bool, ssl::verify_context&) { return true; });
  // Clients resume their sessions on new connections; with peer verification on, OpenSSL
  // refuses a resumption (an "internal error" alert) unless sessions have a context.
  static const unsigned char kSessionContext[] = "fakekube";
  SSL_CTX_set_session_id_context(tls->native_handle(), kSessionContext, sizeof kSessionContext - 1);
  return tls;
}

void Server::Impl::RunConnection(tcp::socket socket) {
  int fd = socket.native_handle();
  if (!ssl_ctx) {
    AnyStream stream(std::make_unique<PlainStream>(std::move(socket)));
    Serve(stream, fd, nullptr);
    return;
  }
  auto tls = std::make_unique<TlsStream>(ssl_ctx, std::move(socket));
  auto& ssl_stream = tls->stream();
  boost::system::error_code ec;
  ssl_stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  AnyStream stream(std::move(tls));
  Serve(stream, fd, ssl_stream.native_handle());
  ssl_stream.shutdown(ec);
}

}  // namespace vuvedu::fakekube
