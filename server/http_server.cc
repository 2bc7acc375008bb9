#include "server/http_server.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "pkg/apiclient/client_options.h"

namespace vuvedu::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

HTTPResponse TextResponse(const HTTPRequest& request, beast_http::status status, std::string body) {
  HTTPResponse resp(status, request.version());
  resp.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  resp.set("X-Content-Type-Options", "nosniff");
  resp.body() = std::move(body);
  resp.prepare_payload();
  return resp;
}

void HTTPRouter::Handle(std::string pattern, HTTPHandler handler) {
  std::unique_lock lock(mu_);
  routes_[std::move(pattern)] = std::move(handler);
}

HTTPResponse HTTPRouter::Serve(HTTPRequest& request) const {
  std::string_view target(request.target().data(), request.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  const HTTPHandler* best = nullptr;
  std::size_t best_len = 0;
  {
    std::shared_lock lock(mu_);
    for (const auto& [pattern, handler] : routes_) {
      bool hit = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
      if (hit && pattern.size() >= best_len) {
        best = &handler;
        best_len = pattern.size();
      }
    }
  }
  if (best == nullptr) return TextResponse(request, beast_http::status::not_found, "404 page not found\n");
  return (*best)(request);
}

HTTPHandler RequireAccessToken(std::string token, HTTPHandler next) {
  if (token.empty()) return next;
  return [token = std::move(token), next = std::move(next)](HTTPRequest& request) {
    auto it = request.find(apiclient::kAccessTokenKey);
    std::string_view given;
    if (it != request.end()) given = std::string_view(it->value().data(), it->value().size());
    if (given.size() != token.size() ||
        CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0) {
      return TextResponse(request, beast_http::status::unauthorized,
                          "this server answers only the program that started it\n");
    }
    return next(request);
  };
}

class HTTPServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<HTTPServer> server, std::unique_ptr<ByteStream> stream)
      : server_(std::move(server)), stream_(std::move(stream)) {}

  void Start(const std::string& head) {
    auto into = buf_.prepare(head.size());
    buf_.commit(asio::buffer_copy(into, asio::buffer(head)));
    Read();
  }

  bool busy() const { return busy_; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    stream_.stream().CloseSocket();
    server_->Ended(shared_from_this());
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(1024 * 1024);
    parser_->body_limit(server_->max_body_bytes_);
    beast_http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
      if (ec) {
        if (ec == beast_http::error::body_limit) {
          self->Answer(TextResponse(self->parser_->get(), beast_http::status::payload_too_large,
                                    "request body too large\n"),
                       false);
          return;
        }
        self->Close();
        return;
      }
      self->busy_ = true;
      auto request = std::make_shared<HTTPRequest>(self->parser_->release());
      // The handler may block: it gets a thread of its own, the answer comes back to the
      // I/O thread.
      std::thread([self, request] {
        HTTPResponse resp;
        try {
          resp = self->server_->handler_(*request);
        } catch (const std::exception& e) {
          resp = TextResponse(*request, beast_http::status::internal_server_error,
                              std::string("internal error: ") + e.what() + "\n");
        }
        const bool keep_alive = request->keep_alive();
        asio::post(self->server_->io_->context(), [self, resp = std::move(resp), keep_alive]() mutable {
          self->Answer(std::move(resp), keep_alive);
        });
      }).detach();
    });
  }

  void Answer(HTTPResponse resp, bool keep_alive) {
    if (closed_) return;
    keep_alive = keep_alive && !server_->shutting_down_;
    resp.keep_alive(keep_alive);
    resp.prepare_payload();
    auto out = std::make_shared<HTTPResponse>(std::move(resp));
    beast_http::async_write(stream_, *out, [self = shared_from_this(), out, keep_alive](ErrorCode ec,
                                                                                  std::size_t) {
      self->busy_ = false;
      if (ec || !keep_alive || self->server_->shutting_down_) {
        self->Close();
        return;
      }
      self->Read();
    });
  }

  std::shared_ptr<HTTPServer> server_;
  AnyStream stream_;
  beast::flat_buffer buf_;
  std::optional<beast_http::request_parser<beast_http::string_body>> parser_;
  bool busy_ = false;
  bool closed_ = false;
};

HTTPServer::HTTPServer(std::shared_ptr<IOThread> io, HTTPHandler handler,
                       std::size_t max_body_bytes)
    : io_(std::move(io)), handler_(std::move(handler)), max_body_bytes_(max_body_bytes) {}

Sink HTTPServer::AsSink() {
  return [self = shared_from_this()](std::unique_ptr<ByteStream> stream, std::string head) {
    self->ServeConn(std::move(stream), std::move(head));
  };
}

void HTTPServer::ServeConn(std::unique_ptr<ByteStream> stream, std::string head) {
  auto shared_stream = std::make_shared<std::unique_ptr<ByteStream>>(std::move(stream));
  asio::post(io_->context(), [self = shared_from_this(), shared_stream, head = std::move(head)] {
    if (self->shutting_down_) {
      (*shared_stream)->CloseSocket();
      return;
    }
    auto session = std::make_shared<Session>(self, std::move(*shared_stream));
    self->sessions_.insert(session);
    ++self->open_sessions_;
    session->Start(head);
  });
}

void HTTPServer::Ended(const std::shared_ptr<Session>& session) {
  if (sessions_.erase(session) > 0) --open_sessions_;
}

errors::Status HTTPServer::Serve(int listener_fd) {
  if (listener_fd >= 0) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    acceptor_ = std::make_unique<tcp::acceptor>(io_->context());
    ErrorCode ec;
    acceptor_->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener_fd, ec);
    if (ec) return errors::Fail("serve: {}", ec.message());
    asio::post(io_->context(), [self = shared_from_this()] { self->Accept(); });
  }
  return end_.Wait();
}

void HTTPServer::Accept() {
  acceptor_->async_accept([self = shared_from_this()](ErrorCode ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor_->is_open()) return;
    if (!ec) self->ServeConn(std::make_unique<PlainStream>(std::move(socket)), "");
    if (ec && ec != asio::error::connection_aborted && ec != asio::error::no_descriptors) {
      self->end_.Finish(errors::Fail("accept: {}", ec.message()));
      return;
    }
    self->Accept();
  });
}

errors::Status HTTPServer::Shutdown(const context::Context& ctx) {
  shutting_down_ = true;
  asio::post(io_->context(), [self = shared_from_this()] {
    ErrorCode ignored;
    if (self->acceptor_) self->acceptor_->close(ignored);
    auto open = self->sessions_;  // Close removes the session from the set
    for (const auto& s : open) {
      if (!s->busy()) s->Close();
    }
  });
  end_.Finish(std::unexpected(ServerClosed()));
  while (open_sessions_.load() > 0) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

void HTTPServer::Close() {
  shutting_down_ = true;
  asio::post(io_->context(), [self = shared_from_this()] {
    ErrorCode ignored;
    if (self->acceptor_) self->acceptor_->close(ignored);
    auto open = self->sessions_;
    for (const auto& s : open) s->Close();
  });
  end_.Finish(std::unexpected(ServerClosed()));
}

}  // namespace vuvedu::server
