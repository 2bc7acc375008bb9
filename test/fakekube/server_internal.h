// The inside of Server, shared by its units: server.cc (start, stop, accepting connections,
// the kubeconfig), server_connection.cc (plain and TLS connections behind one byte stream),
// server_http.cc (requests, authentication, watches and logs), server_websocket.cc (the
// upgrade), server_portforward.cc and server_exec.cc. Beast's HTTP and websocket code is
// instantiated over the type-erased websocket_internal::AnyStream, once whatever the transport,
// and each websocket operation only in the unit that uses it. Internal to fakekube.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/kube/websocket_stream.h"
#include "test/fakekube/certs.h"
#include "test/fakekube/server.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace vuvedu::fakekube {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using kube::websocket_internal::AnyStream;

// The TLS settings of the server: its certificate, and client certificates of its CA.
std::shared_ptr<boost::asio::ssl::context> NewServerTls(const Certs& certs);

// Writes `response` as the answer to `req` (keeping the connection open when it asks to).
void WriteResponse(AnyStream& stream, const HttpRequest& req, const Response& response);

// A websocket over a connection, without permessage-deflate (which the server never offers).
using WebSocketStream = boost::beast::websocket::stream<AnyStream&, false>;
// The first of `supported` that the upgrade request offers ("" when none).
std::string ChooseProtocol(const HttpRequest& req, std::initializer_list<const char*> supported);
// Accepts the upgrade with `protocol` and switches the websocket to binary messages; false when
// the handshake fails.
bool AcceptWebSocket(WebSocketStream& ws, HttpRequest& req, const std::string& protocol);
// A message of `channel` carrying `data`.
std::string Frame(uint8_t channel, std::string_view data);

struct Server::Impl {
  // A connection, served on a detached thread of its own that touches nothing of it once it
  // has set `done` (a process may end with connections open: no thread is left unjoined then).
  struct Conn {
    std::unique_ptr<boost::asio::io_context> io;
    int fd = -1;
    bool done = false;
  };

  Options options;
  // Shared with the configurations of in-process clients, which may outlive the server.
  std::shared_ptr<Api> api_owner = std::make_shared<Api>();
  Api& api = *api_owner;
  Certs certs;
  std::shared_ptr<boost::asio::ssl::context> ssl_ctx;
  boost::asio::io_context accept_io;
  boost::asio::ip::tcp::acceptor acceptor{accept_io};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::list<Conn> conns;
  std::condition_variable conn_done;  // under mu
  std::string dir;
  std::string kubeconfig_path;
  std::string kubeconfig_text;
  std::string last_identity = "anonymous";
  std::map<std::string, std::string> last_headers;
  // What is done with requests (Server::SetReachability) and who is told of each first.
  std::mutex reach_mu;
  std::condition_variable reach_changed;  // under reach_mu; also at the stop
  Reachability reachability = Reachability::kAnswers;
  std::atomic<bool> refusing{false};
  std::function<void(const Request&)> on_request;

  void Start();
  void Stop();
  void SetReachability(Reachability r);
  // Whether the request read on `fd` may be answered: after the hook, it waits while the
  // server is silent; false when it is to be dropped (refusing, the server stops, or its client
  // went away while it waited).
  bool Admit(const Request& r, int fd);
  void AcceptLoop();
  // Serves one accepted connection until it ends (server_connection.cc).
  void RunConnection(boost::asio::ip::tcp::socket socket);
  void WriteKubeconfig();
  // Answers the requests of one connection until it ends (server_http.cc).
  void Serve(AnyStream& stream, int fd, SSL* ssl);
  bool Authenticate(const HttpRequest& req, SSL* ssl, AnyStream& stream);
  // Upgraded requests (server_portforward.cc, server_exec.cc).
  void PortForward(AnyStream& stream, HttpRequest& req, const Request& r);
  void Exec(AnyStream& stream, HttpRequest& req, const Request& r);
};

}  // namespace vuvedu::fakekube
