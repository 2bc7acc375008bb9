// Websocket connections over TLS, with the REST config's certificate authority, server name
// and client certificate.
#include "platform/kube/websocket_tls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/kube/websocket_resolve.h"

namespace vuvedu::kube::websocket_internal {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// Relies on tls_ being declared before stream_: the parameter has been moved from, so the stream
// is built from the member.
TlsStream::TlsStream(std::shared_ptr<ssl::context> tls, tcp::socket socket)
    : tls_(std::move(tls)), stream_(std::move(socket), *tls_) {}

net::any_io_executor TlsStream::executor() { return stream_.get_executor(); }

std::size_t TlsStream::Read(net::mutable_buffer into, ErrorCode& ec) {
  return stream_.read_some(into, ec);
}

std::size_t TlsStream::Write(const std::vector<net::const_buffer>& from, ErrorCode& ec) {
  return stream_.write_some(from, ec);
}

void TlsStream::AsyncRead(net::mutable_buffer into, IoHandler done) {
  stream_.async_read_some(into, std::move(done));
}

void TlsStream::AsyncWrite(std::vector<net::const_buffer> from, IoHandler done) {
  stream_.async_write_some(from, std::move(done));
}

void TlsStream::Teardown(beast::role_type role, ErrorCode& ec) {
  using beast::websocket::teardown;
  // Called unqualified so that argument-dependent lookup can pick the overload for the TLS stream.
  teardown(role, stream_, ec);
}

void TlsStream::AsyncTeardown(beast::role_type role, DoneHandler done) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream_, std::move(done));
}

void TlsStream::CloseSocket() {
  ErrorCode ignored;
  // Closes the TCP socket under the TLS layer without sending close_notify, unlike Teardown, so it
  // does not wait for the peer.
  beast::get_lowest_layer(stream_).close(ignored);
}

// Sets up the TLS context completely before connecting, so bad certificate settings fail without a
// connection being made. The TLS handshake then runs here, and the websocket upgrade in Open.
errors::Result<std::unique_ptr<WebSocket>> DialTls(const DialTarget& t) {
  const RestConfig& config = t.config;
  auto io = std::make_shared<net::io_context>();
  auto endpoints = Resolve(*io, t);
  if (!endpoints) return std::unexpected(endpoints.error());
  beast::error_code ec;
  auto tls_owner = std::make_shared<ssl::context>(ssl::context::tls_client);
  ssl::context& tls = *tls_owner;
  // Used both for the certificate check and for the name sent to the server: with host "node" and
  // server name "api", both use "api".
  std::string verify_name = config.tls.server_name.empty() ? t.addr.host : config.tls.server_name;
  if (config.tls.insecure) {
    // Any server certificate is accepted here, so no authority is loaded and no host name is
    // checked.
    tls.set_verify_mode(ssl::verify_none);
  } else {
    tls.set_verify_mode(ssl::verify_peer);
    std::string ca = config.tls.ca_data;
    // Inline data wins over the file, which is read only when the data is empty. With neither, the
    // system's default authorities apply.
    if (ca.empty() && !config.tls.ca_file.empty()) {
      tls.load_verify_file(config.tls.ca_file, ec);
      if (ec)
        return errors::Fail("unable to read certificate authority file {:?}: {}",
                            config.tls.ca_file, ec.message());
    } else if (!ca.empty()) {
      tls.add_certificate_authority(net::buffer(ca), ec);
      if (ec) return errors::Fail("unable to load certificate authority data: {}", ec.message());
    } else {
      tls.set_default_verify_paths();
    }
    // Adds the host name check to the chain check; verify_peer alone would accept a valid
    // certificate issued for another host.
    tls.set_verify_callback(ssl::host_name_verification(verify_name));
  }
  const std::string& cert = t.creds.cert;
  const std::string& key = t.creds.key;
  // A key without a certificate is ignored.
  if (!cert.empty()) {
    tls.use_certificate_chain(net::buffer(cert), ec);
    // Skipped after a failed chain so that the first error is the one reported.
    if (!ec) tls.use_private_key(net::buffer(key), ssl::context::pem, ec);
    if (ec) return errors::Fail("unable to load client certificate: {}", ec.message());
  }
  tcp::socket socket(*io);
  net::connect(socket, *endpoints, ec);
  if (ec) return errors::Fail("dial tcp {}: {}", t.host_header, ec.message());
  CloseOnExec(socket);
  // The TLS object takes its verification settings and client certificate from the context when it
  // is created, so the context must be finished by now.
  auto tls_stream = std::make_unique<TlsStream>(std::move(tls_owner), std::move(socket));
  auto& stream = tls_stream->stream();
  // Declared after the stream that owns the socket: disarmed before it closes on the way out.
  ShutdownOnDone watchdog(t.ctx, beast::get_lowest_layer(stream).native_handle());
  t.watchdog = &watchdog;
  // Has to precede the handshake, whose first message carries the name.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), verify_name.c_str())) {
    return errors::Fail("tls: unable to set the server name {:?}", verify_name);
  }
  // Blocks on the socket; if the context ends meanwhile, the watchdog's shutdown makes it fail
  // instead of waiting on a silent server.
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return errors::Fail("tls: handshake with {} failed: {}", t.host_header, ec.message());
  return Open(io, std::move(tls_stream), t);
}

}  // namespace vuvedu::kube::websocket_internal
