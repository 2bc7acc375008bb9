// The sockets side of the server: one I/O thread, the connection multiplexer and the TLS
// listener. Internal to server/ (Asio types); the server object and the HTTP and gRPC servers
// use it.
//
// Every connection travels as a type-erased byte stream (plain TCP or TLS) together with the
// bytes read from it while it was sorted, so that whoever receives it reads those first:
//
//   auto io = std::make_shared<IOThread>();
//   auto mux = std::make_shared<Mux>(io);
//   mux->Route(Rule::kHTTP1, [&](std::unique_ptr<ByteStream> s, std::string head) { ... });
//   mux->Route(Rule::kGRPC, ...);
//   std::thread serving([&] { CheckServeErr("tcpm", mux->Serve(listener->Release())); });
//   mux->Close();                                 // Serve returns ServerClosed()
//
// All socket work runs on the one I/O thread; nothing there blocks. Handlers of requests run
// on threads of their own (see util/httpserver), so no thread waits on an idle connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kube/websocket_plain.h"
#include "platform/kube/websocket_stream.h"
#include "platform/kube/websocket_tls.h"
#include "util/errors/errors.h"
#include "util/httpserver/httpserver.h"
#include "util/httpserver/serving.h"

struct ssl_ctx_st;

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace vuvedu::tls {
struct KeyPair;
}

namespace vuvedu::server {

using kube::websocket_internal::AnyStream;
using kube::websocket_internal::ByteStream;
using kube::websocket_internal::PlainStream;
using kube::websocket_internal::TlsStream;

using httpserver::IOThread;
using httpserver::ServeEnd;
using httpserver::ServerClosed;

// Where a sorted connection goes.
using Sink = std::function<void(std::unique_ptr<ByteStream> stream, std::string head)>;

// How long a connection may take to show what it is (its first bytes, or its TLS handshake),
// and how many may be at that stage at once: one that takes longer is closed, and past the
// bound the one that has waited longest is closed to make room. Silent connections so cannot
// hold the descriptors that other clients need.
struct FirstBytesLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  std::size_t max_waiting = 128;
};

// Connections at a stage bounded by FirstBytesLimits (I/O thread only). Each is registered with
// the routine that closes it, and leaves when it moves on or is closed.
class FirstBytesStage {
 public:
  explicit FirstBytesStage(FirstBytesLimits limits);

  // Starts the clock of a connection; `close` runs (once, on the I/O thread) at its time limit
  // or when it must make room. Returns its key.
  std::uint64_t Enter(const boost::asio::any_io_executor& executor, std::function<void()> close);
  // The connection moved on (or was closed otherwise): no longer timed or counted.
  void Leave(std::uint64_t key);
  // Closes every connection at the stage.
  void CloseAll();

 private:
  struct State;
  std::shared_ptr<State> state_;  // timers hold it weakly
};

enum class Rule {
  kHTTP1,  // the first bytes are an HTTP/1 method and a blank
  kGRPC,   // HTTP/2 whose first request has "content-type: application/grpc"
  kAny,    // every connection
};

// The connection multiplexer: reads a connection's first bytes until the first route (in the
// order added) whose rule matches, and hands it over, those bytes included; a connection that
// no rule matches is closed. While reading an HTTP/2 preface it sends the client an empty
// SETTINGS frame of its own (some clients wait for the server's before they send headers).
class Mux : public std::enable_shared_from_this<Mux> {
 public:
  explicit Mux(std::shared_ptr<IOThread> io, FirstBytesLimits limits = {})
      : io_(std::move(io)), waiting_(limits) {}

  // Adds a route; before serving only.
  void Route(Rule rule, Sink sink) { routes_.push_back({rule, std::move(sink)}); }

  // Accepts on the listening socket `fd` (taken over) and sorts each connection, until Close
  // (then ServerClosed()) or an accept failure (its error).
  errors::Status Serve(int fd);
  // Takes the listening socket `fd` over and accepts on it from now on (closing it at once
  // when Close came first: then ServerClosed()); ServeHandedIn waits for the end. Lets the
  // caller own the socket before a serving thread starts, so that a stop that comes first
  // still finds it to close.
  errors::Status Listen(int fd);
  // Serves only connections handed to Sort (and those of Listen), until Close (then
  // ServerClosed()) or an accept failure.
  errors::Status ServeHandedIn();
  // Sorts one connection that was accepted elsewhere, `head` already read from it.
  void Sort(std::unique_ptr<ByteStream> stream, std::string head);
  // Stops accepting and closes the connections still being sorted. Idempotent.
  void Close();

  struct Sorting;

 private:
  struct RouteEntry {
    Rule rule;
    Sink sink;
  };
  void Accept();
  void Read(std::shared_ptr<Sorting> s);
  void Decide(std::shared_ptr<Sorting> s);
  void Drop(const std::shared_ptr<Sorting>& s);

  std::shared_ptr<IOThread> io_;
  std::vector<RouteEntry> routes_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::set<std::shared_ptr<Sorting>> sorting_;  // I/O thread only
  FirstBytesStage waiting_;                     // I/O thread only: the same connections
  ServeEnd end_;
  std::mutex mu_;
  bool closed_ = false;
};

// The route of a multiplexer into an HTTP server.
Sink HTTPSink(std::shared_ptr<httpserver::Server> server);

// The TLS protocols offered to clients, in order of preference.
inline constexpr const char* kTLSProtocols[] = {"http/1.1", "h2"};

// What a TLS handshake uses: the certificate of the moment (chain leaf first, DER, and its key),
// read at every handshake.
using CertificateSource = std::function<std::shared_ptr<const tls::KeyPair>()>;

// A TLS server context whose certificate comes from `source` at each handshake and whose ALPN
// choice prefers the protocols of kTLSProtocols in that order; `customize` (may be empty) is
// applied last.
std::shared_ptr<boost::asio::ssl::context> NewServerTLSContext(
    CertificateSource source, const std::function<void(ssl_ctx_st*)>& customize);

// The TLS listener: takes plain connections (a Sink for the outer multiplexer's "any" route),
// performs the handshake, and gives each TLS connection to `inner` to be sorted again. Sinks
// are called on the I/O thread; the handshakes under way are bounded by `limits`.
Sink TLSHandshakeSink(std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<Mux> inner,
                      FirstBytesLimits limits = {});

}  // namespace vuvedu::server
