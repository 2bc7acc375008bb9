#include "util/httpserver/httpserver.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/log/log.h"

namespace vuvedu::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxBodyBytes = size_t{1} << 20;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr int kThreads = 2;

}  // namespace

// --- ServeMux ----------------------------------------------------------------------------------

void ServeMux::Handle(std::string pattern, Handler handler) {
  routes_[std::move(pattern)] = std::move(handler);
}

void ServeMux::Serve(const Request& request, Response& response) const {
  const Handler* best = nullptr;
  size_t best_length = 0;
  for (const auto& [pattern, handler] : routes_) {
    bool matches =
        pattern.ends_with('/') ? request.path.starts_with(pattern) : request.path == pattern;
    if (matches && (!best || pattern.size() > best_length)) {
      best = &handler;
      best_length = pattern.size();
    }
  }
  if (!best) {
    response.status = 404;
    response.body = "404 page not found\n";
    return;
  }
  (*best)(request, response);
}

// --- Server ------------------------------------------------------------------------------------

namespace {

class Session;

}  // namespace

struct Server::Impl {
  std::string address;
  std::shared_ptr<const ServeMux> mux;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;  // on a strand of its own
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::shared_ptr<Session>> sessions;
  bool started = false;
  bool closed = false;
  std::string bound;

  void Accept();
  void Forget(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mu);
    sessions.erase(session);
  }
};

namespace {

Request ToRequest(const bhttp::request<bhttp::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : req) {
    r.header[std::string(field.name_string())].emplace_back(field.value());
  }
  r.body = req.body();
  return r;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* server) : stream_(std::move(socket)), server_(server) {}

  // Starts serving on the session's strand.
  void Start() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(kIdleTimeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  // Closes the connection from any thread: the work runs on the session's own strand.
  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  void CloseNow() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      Write(413, "request body too large\n", false);
      return;
    }
    if (ec) {
      CloseNow();
      server_->Forget(shared_from_this());
      return;
    }
    auto req = parser_->release();
    Request request = ToRequest(req);
    Response response;
    try {
      server_->mux->Serve(request, response);
    } catch (const std::exception& e) {
      log::Errorf("HTTP handler of %s failed: %s", request.path, e.what());
      response = Response{.status = 500, .header = {}, .body = "internal error\n"};
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(req.version());
    res->result(static_cast<unsigned>(response.status));
    for (const auto& [name, values] : response.header) {
      for (const auto& value : values) res->insert(name, value);
    }
    if (!response.body.empty() && res->find(bhttp::field::content_type) == res->end()) {
      res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    if (req.method() == bhttp::verb::head) {
      res->content_length(response.body.size());
    } else {
      res->body() = std::move(response.body);
      res->prepare_payload();
    }
    res->keep_alive(req.keep_alive());
    Send(std::move(res));
  }

  void Write(int status, std::string body, bool keep_alive) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->result(static_cast<unsigned>(status));
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::move(body);
    res->prepare_payload();
    res->keep_alive(keep_alive);
    Send(std::move(res));
  }

  void Send(std::shared_ptr<bhttp::response<bhttp::string_body>> res) {
    stream_.expires_after(kIdleTimeout);
    bhttp::async_write(stream_, *res,
                       [self = shared_from_this(), res](beast::error_code ec, size_t) {
                         if (!ec && res->keep_alive()) {
                           self->Read();
                           return;
                         }
                         self->CloseNow();
                         self->server_->Forget(self);
                       });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Server::Impl* server_;
};

}  // namespace

// Each connection gets a strand of its own; the acceptor's handlers run on the acceptor's.
void Server::Impl::Accept() {
  acceptor->async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed
    // Answers go out at once instead of waiting for the peer's acknowledgement of the last
    // segment (Nagle's algorithm costs a delayed-ACK pause per answer).
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), this);
    {
      std::lock_guard lock(mu);
      if (closed) return;
      sessions.insert(session);
    }
    session->Start();
    Accept();
  });
}

Server::Server(std::string address, std::shared_ptr<const ServeMux> mux)
    : impl_(std::make_shared<Impl>()) {
  impl_->address = std::move(address);
  impl_->mux = std::move(mux);
}

Server::~Server() { Close(); }

errors::Status Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return errors::Fail("server on {} already started", s.address);
    s.started = true;
  }
  auto fail = [&](const std::string& cause) {
    return errors::Fail("listen tcp {}: {}", s.address, cause);
  };
  auto colon = s.address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = s.address.substr(0, colon);
  std::string port = s.address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::resolver resolver(s.io);
  auto endpoints = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) return fail(ec ? ec.message() : "no address");
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  s.acceptor.emplace(asio::make_strand(s.io));
  s.acceptor->open(endpoint.protocol(), ec);
  if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(endpoint, ec);
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    s.acceptor.reset();
    return fail(ec.message());
  }
  auto local = s.acceptor->local_endpoint();
  std::string ip = local.address().to_string();
  if (local.address().is_v6()) ip = "[" + ip + "]";
  s.bound = ip + ":" + std::to_string(local.port());
  s.Accept();
  for (int i = 0; i < kThreads; ++i) s.threads.emplace_back([&s] { s.io.run(); });
  return {};
}

void Server::Close() {
  Impl& s = *impl_;
  std::set<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    sessions.swap(s.sessions);
  }
  if (s.acceptor) {
    asio::post(s.acceptor->get_executor(), [&s, sessions] {
      beast::error_code ec;
      s.acceptor->close(ec);
      for (const auto& session : sessions) session->Close();
    });
  }
  for (auto& t : s.threads) t.join();
  s.threads.clear();
}

std::string Server::address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound.empty() ? impl_->address : impl_->bound;
}

}  // namespace vuvedu::httpserver
