/*
 * Runs a registry behind a real server and hands out connections to it. With TLS, Start makes the
 * certificate first, because the server options and later connections need it. Connect reads the
 * port from the running server, so it has to come after Start.
 */
#include "test/grpcharness/harness.h"

#include <cstdio>
#include <cstdlib>

#include "util/grpc/dial.h"

namespace vuvedu::grpcharness {

Harness::Harness(HarnessOptions options) : options_(options) {}

Harness::~Harness() { Stop(); }

errors::Status Harness::Start() {
  grpc::ServerOptions opts;
  if (options_.tls) {
    auto pair = tls::GenerateX509KeyPair(
        {.hosts = {"localhost", "127.0.0.1"}, .organization = "grpc harness"});
    if (!pair) return std::unexpected(pair.error());
    std::tie(cert_pem_, key_pem_) = tls::EncodeX509KeyPair(*pair);
    opts.tls = grpc::ServerTLS{cert_pem_, key_pem_};
  }
  auto server = grpc::Server::Start(registry_, opts);
  if (!server) return std::unexpected(server.error());
  server_ = std::move(*server);
  return {};
}

void Harness::Stop() {
  // server_ stays set, so the destructor calls Shutdown again after an explicit Stop.
  if (server_) server_->Shutdown();
}

int Harness::port() const { return server_ ? server_->port() : 0; }

std::string Harness::address() const { return "127.0.0.1:" + std::to_string(port()); }

grpc::Connection Harness::Connect(grpc::ConnectionOptions options) const {
  std::optional<tls::ClientConfig> tls;
  if (options_.tls) {
    // The dialled address is an IP, but the certificate is checked against the name localhost,
    // which Start put into it.
    tls = tls::ClientConfig{
        .roots = tls::CertPool{.certificates = tls::ParsePEMCertificates(cert_pem_)},
        .server_name = "localhost"};
  }
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
  auto conn = grpc::BlockingNewClient(ctx, "tcp", address(), tls, std::move(options));
  cancel();
  if (!conn) {
    std::fprintf(stderr, "grpc harness: cannot connect: %s\n", conn.error().message().c_str());
    std::abort();
  }
  return *conn;
}

}  // namespace vuvedu::grpcharness
