// Websocket connections over TLS, with the REST config's certificate authority, server name
// and client certificate.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/kube/websocket_stream.h"

namespace vuvedu::kube::websocket_internal {

errors::Result<std::unique_ptr<WebSocket>> DialTls(const DialTarget& t) {
  const RestConfig& config = t.config;
  auto io = std::make_shared<net::io_context>();
  auto endpoints = Resolve(*io, t);
  if (!endpoints) return std::unexpected(endpoints.error());
  beast::error_code ec;
  auto tls_owner = std::make_unique<ssl::context>(ssl::context::tls_client);
  ssl::context& tls = *tls_owner;
  std::string verify_name = config.tls.server_name.empty() ? t.addr.host : config.tls.server_name;
  if (config.tls.insecure) {
    tls.set_verify_mode(ssl::verify_none);
  } else {
    tls.set_verify_mode(ssl::verify_peer);
    std::string ca = config.tls.ca_data;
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
    tls.set_verify_callback(ssl::host_name_verification(verify_name));
  }
  const std::string& cert = t.creds.cert;
  const std::string& key = t.creds.key;
  if (!cert.empty()) {
    tls.use_certificate_chain(net::buffer(cert), ec);
    if (!ec) tls.use_private_key(net::buffer(key), ssl::context::pem, ec);
    if (ec) return errors::Fail("unable to load client certificate: {}", ec.message());
  }
  auto impl = std::make_unique<WebSocketImpl<beast::ssl_stream<tcp::socket>>>(*io, tls);
  impl->set_tls(std::move(tls_owner));
  impl->set_io(io);
  auto& stream = impl->ws().next_layer();
  net::connect(beast::get_lowest_layer(stream), *endpoints, ec);
  if (ec) return errors::Fail("dial tcp {}: {}", t.host_header, ec.message());
  if (!SSL_set_tlsext_host_name(stream.native_handle(), verify_name.c_str())) {
    return errors::Fail("tls: unable to set the server name {:?}", verify_name);
  }
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return errors::Fail("tls: handshake with {} failed: {}", t.host_header, ec.message());
  if (auto st = Handshake(*impl, t.creds.headers, t.host_header, t.target, t.protocols); !st) {
    return std::unexpected(st.error());
  }
  impl->Start();
  return std::unique_ptr<WebSocket>(std::move(impl));
}

}  // namespace vuvedu::kube::websocket_internal
