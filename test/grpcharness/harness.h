// A real gRPC server on loopback for tests. A test registers handlers per method, starts the
// server and connects to it, in plaintext or over TLS with a freshly generated certificate:
//
//   grpcharness::Harness h({.tls = true});
//   h.registry().Unary(version::kVersion, [](grpc::ServerCall&, const auto&) { ... });
//   ASSERT_TRUE(h.Start());
//   grpc::Connection conn = h.Connect();
//   auto reply = grpc::Invoke(conn, version::kVersion, {}, version::VersionRequest{});
#pragma once

#include <memory>
#include <string>

#include "util/errors/errors.h"
#include "util/grpc/client.h"
#include "util/grpc/server.h"
#include "util/tls/tls.h"

namespace vuvedu::grpcharness {

struct HarnessOptions {
  // Serve TLS with a self-signed certificate for "localhost" and 127.0.0.1.
  bool tls = false;
};

class Harness {
 public:
  explicit Harness(HarnessOptions options = {});
  ~Harness();

  // Register handlers and interceptors here before Start.
  grpc::Registry& registry() { return registry_; }

  // Starts the server on 127.0.0.1 and a free port.
  errors::Status Start();
  // Stops the server, cancelling calls in flight.
  void Stop();

  int port() const;
  // "127.0.0.1:<port>".
  std::string address() const;
  // The server certificate, PEM (TLS only).
  const std::string& cert_pem() const { return cert_pem_; }

  // A connection to the server: plaintext, or TLS that trusts the harness certificate.
  // Aborts the test binary when it cannot connect.
  grpc::Connection Connect(grpc::ConnectionOptions options = {}) const;

 private:
  HarnessOptions options_;
  grpc::Registry registry_;
  std::unique_ptr<grpc::Server> server_;
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace vuvedu::grpcharness
