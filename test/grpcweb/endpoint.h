// A gRPC-web endpoint for tests: serves a registry's handlers (the same ones a gRPC harness
// serves) over HTTP/1.1 on loopback in the binary gRPC-web format, and can misbehave on
// purpose:
//
//   grpc::Registry registry;
//   registry.Unary(version::kVersion, ...);
//   grpcweb::Endpoint endpoint(registry);
//   ASSERT_TRUE(endpoint.Start());
//   endpoint.set_mode(grpcweb::Mode::kTruncatedFrame);
//
// Normal behaviour: 200 with the response messages as frames, then a trailer frame with
// "grpc-status" (and "grpc-message" for errors).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test/loopback/server.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::grpcweb {

enum class Mode {
  kNormal,
  // Answers every request with HTTP 502 and no body.
  kStatus502,
  // Puts a handler's error status in the response headers (empty body) instead of a trailer.
  kStatusInHeaders,
  // Ends the body after the messages, without a trailer frame.
  kNoTrailer,
  // Announces a frame of 10 bytes and ends the body after 3.
  kTruncatedFrame,
  // Announces a frame of 4 GiB - 1 and sends 3 bytes of it.
  kHugeFrame,
};

class Endpoint {
 public:
  // The registry must outlive the endpoint.
  explicit Endpoint(const grpc::Registry& registry);
  ~Endpoint();

  errors::Status Start();
  // Ends the calls in flight and closes the listener.
  void Stop();
  // "127.0.0.1:<port>".
  std::string address() const;

  void set_mode(Mode mode);

  struct Seen {
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
  };
  // The requests received so far.
  std::vector<Seen> requests() const;

 private:
  void Serve(const loopback::Request& req, loopback::Conn& conn);

  const grpc::Registry& registry_;
  loopback::Server server_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::kNormal;
  std::vector<Seen> seen_;
};

}  // namespace vuvedu::grpcweb
