// The gRPC-web forwarder: a gRPC server inside this process, on a Unix socket, that accepts
// every method of every service and turns each call into a gRPC-web HTTP exchange with the API
// server (see grpcweb.h). Connections that must speak gRPC-web dial its socket and make
// ordinary gRPC calls.
//
// The forwarder runs while someone holds it:
//
//   auto proxy = std::make_shared<GRPCWebProxy>(target, extra_headers);
//   auto hold = proxy->Use();                 // starts it on first use
//   if (!hold) return hold.error();
//   auto conn = grpc::BlockingNewClient(ctx, "unix", hold->address, std::nullopt);
//   ...
//   hold->Release();                          // the last release stops it
//
// The socket lies in a directory of its own that only the owner may enter (0700), named
// "vuvedu-<16 random letters>.sock"; stopping removes both.
//
// Per call: the one request message is forwarded (further messages of a client stream are
// not); the call's metadata and then the extra headers become request headers (the extra
// headers win); each message frame of the response is one response message; the trailer
// frame ends the call with the status it carries (an error status fails the call). A body that
// ends before the trailer frame, or inside a frame, fails the call with "unexpected EOF".
// Errors reach the caller as gRPC statuses: a status error keeps its code and message, any
// other error is Unknown with its text.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/apiclient/grpcweb.h"
#include "util/errors/errors.h"

namespace vuvedu::apiclient {

class GRPCWebProxy : public std::enable_shared_from_this<GRPCWebProxy> {
 public:
  // Always made with std::make_shared: a hold keeps the forwarder object alive.
  // `extra_headers` are the unparsed "Name: value" entries of the `header` flag.
  GRPCWebProxy(grpcweb::Target target, std::vector<std::string> extra_headers);
  // Stops the forwarder if it still runs.
  ~GRPCWebProxy();
  GRPCWebProxy(const GRPCWebProxy&) = delete;
  GRPCWebProxy& operator=(const GRPCWebProxy&) = delete;

  // One hold on the running forwarder.
  class Hold {
   public:
    Hold(std::string address, std::function<void()> release)
        : address(std::move(address)), release_(std::move(release)) {}
    // The socket's path, to dial with the "unix" network.
    std::string address;
    // Gives the hold back; later calls do nothing. Reports no error.
    void Release() {
      if (auto r = std::exchange(release_, nullptr)) r();
    }

   private:
    std::function<void()> release_;
  };

  // Takes a hold, starting the forwarder when none runs. Errors: "failed to generate random
  // socket filename: %w", or the listen error.
  errors::Result<Hold> Use();

  // Number of holds now taken.
  int users() const;
  // The socket path of the running forwarder, or "" while stopped.
  std::string socket_path() const;

 private:
  struct Running;
  void Release();

  grpcweb::Target target_;
  std::vector<std::string> extra_headers_;
  mutable std::mutex mu_;
  std::unique_ptr<Running> running_;
  int users_ = 0;
};

}  // namespace vuvedu::apiclient
