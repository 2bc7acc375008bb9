#include "util/httpserver/httpserver.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/kube/websocket_plain.h"
#include "platform/kube/websocket_stream.h"
#include "util/handlerpool/handlerpool.h"
#include "util/httpserver/serving.h"
#include "util/httpserver/websocket_internal.h"
#include "util/log/log.h"

namespace vuvedu::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using kube::websocket_internal::AnyStream;
using kube::websocket_internal::ByteStream;
using kube::websocket_internal::PlainStream;
using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
// The longest name or value of one header field the request record holds (its offsets are 16
// bits wide): longer fields are refused before they reach it.
constexpr std::size_t kMaxFieldBytes = 65533;
// After refusing a request whose body is too large, the rest of the body the peer is still
// sending is read and dropped, up to this much and this long: closing a socket with unread
// data resets the connection, and the peer would lose the answer it has not read yet.
constexpr std::size_t kMaxDrainBytes = std::size_t{8} << 20;
constexpr auto kDrainTimeout = std::chrono::seconds(5);

// Set on the threads that run handlers, so that Close called from one does not wait for itself.
thread_local bool in_handler = false;

}  // namespace

// --- ServeMux ----------------------------------------------------------------------------------

void ServeMux::Handle(std::string pattern, Handler handler) {
  std::unique_lock lock(mu_);
  routes_[std::move(pattern)] = std::move(handler);
}

void ServeMux::Serve(const Request& request, Response& response) const {
  Handler best;
  {
    std::shared_lock lock(mu_);
    std::size_t best_length = 0;
    for (const auto& [pattern, handler] : routes_) {
      bool matches =
          pattern.ends_with('/') ? request.path.starts_with(pattern) : request.path == pattern;
      if (matches && (!best || pattern.size() > best_length)) {
        best = handler;
        best_length = pattern.size();
      }
    }
  }
  if (!best) {
    response.status = 404;
    response.body = "404 page not found\n";
    return;
  }
  best(request, response);
}

// --- Server ------------------------------------------------------------------------------------

namespace {

class HttpSession;

// The request parser, refusing header fields longer than the request record can hold (it
// would throw) as a header too large.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     ErrorCode& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// Whether `ec` says the request itself is malformed (rather than the peer gone or the socket
// failed).
bool IsMalformedRequest(const ErrorCode& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::short_read;
}

}  // namespace

struct Server::Impl {
  std::string address;
  Handler handler;
  Options options;
  std::shared_ptr<IOThread> io;
  bool own_io = false;

  std::mutex mu;  // guards what follows up to the I/O-thread-only members
  bool started = false;
  bool closed = false;
  std::string bound;
  int handlers_running = 0;
  std::condition_variable handlers_done;

  std::shared_ptr<tcp::acceptor> acceptor;          // I/O thread only once serving
  std::set<std::shared_ptr<HttpSession>> sessions;  // I/O thread only
  std::atomic<int> open_sessions{0};
  std::atomic<bool> shutting_down{false};
  ServeEnd end;

  void Listen(std::shared_ptr<tcp::acceptor> listening, const std::shared_ptr<Impl>& self);
  void Adopt(std::unique_ptr<ByteStream> stream, std::string head,
             const std::shared_ptr<Impl>& self);
  void Ended(const std::shared_ptr<HttpSession>& session) {
    if (sessions.erase(session) > 0) --open_sessions;
  }
  // Closes the acceptor and the sessions (all of them, or only the idle ones), on the I/O
  // thread.
  void CloseConnections(bool idle_only, const std::shared_ptr<Impl>& self);
  // Until no handler runs, or `until` (when given) ends.
  void WaitForHandlers(const context::Context* until = nullptr);
  void Close(const context::Context* until, const std::shared_ptr<Impl>& self);
  // The body limit of a request for `target`.
  std::size_t BodyLimit(std::string_view target) const {
    auto it = options.max_body_bytes_by_path.find(target.substr(0, target.find('?')));
    return it == options.max_body_bytes_by_path.end() ? options.max_body_bytes : it->second;
  }
};

namespace {

Request ToRequest(const BeastRequest& req) {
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

BeastResponse ToBeastResponse(Response response, const BeastRequest& req) {
  BeastResponse res;
  res.version(req.version());
  res.result(static_cast<unsigned>(response.status));
  for (const auto& [name, values] : response.header) {
    for (const auto& value : values) res.insert(name, value);
  }
  if (!response.body.empty() && res.find(bhttp::field::content_type) == res.end()) {
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
  }
  if (req.method() == bhttp::verb::head) {
    res.content_length(response.body.size());
  } else {
    res.body() = std::move(response.body);
    res.prepare_payload();
  }
  return res;
}

// Header names and values go out on lines of their own: a line break inside one would start a
// header (or a body) the handler never wrote.
std::string HeaderText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The status line and header of a streamed answer: chunked, and the connection closes after it.
// The framing headers are the server's own.
std::string StreamHead(const Response& response) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status, http::StatusText(response.status));
  bool has_type = false;
  for (const auto& [name, values] : response.header) {
    if (SameName(name, "Transfer-Encoding") || SameName(name, "Connection") ||
        SameName(name, "Content-Length")) {
      continue;
    }
    has_type = has_type || SameName(name, "Content-Type");
    for (const auto& value : values) out += HeaderText(name) + ": " + HeaderText(value) + "\r\n";
  }
  if (!has_type) {
    out += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  }
  out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  return out;
}

std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n";
}

BeastResponse PlainAnswer(unsigned version, bhttp::status status, std::string body) {
  BeastResponse res(status, version);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<Server::Impl> server, std::unique_ptr<ByteStream> stream)
      : server_(std::move(server)), stream_(std::move(stream)), timer_(server_->io->context()) {}

  void Start(const std::string& head) {
    auto into = buf_.prepare(head.size());
    buf_.commit(asio::buffer_copy(into, asio::buffer(head)));
    Read();
  }

  bool busy() const { return busy_; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    CancelRequest();
    DisarmTimer();
    if (auto upgraded = std::move(upgraded_)) upgraded->ConnectionClosed();
    stream_.stream().CloseSocket();
    server_->Ended(shared_from_this());
  }

 private:
  // A peer that sends no request, or takes no answer, in time loses the connection. A timer
  // that fired just as its wait ended is told apart by its generation.
  void ArmTimer(std::chrono::steady_clock::duration timeout = kIdleTimeout) {
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_after(timeout);
    timer_.async_wait([weak = weak_from_this(), generation](ErrorCode ec) {
      auto self = weak.lock();
      if (ec || !self || self->timer_generation_ != generation) return;
      self->Close();
    });
  }

  void DisarmTimer() {
    ++timer_generation_;
    timer_.cancel();
  }

  void Read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The body's limit depends on the path, known once the header is in. (No limit here would
    // be `boost::none`, which Beast's check of a Content-Length counts as exceeded.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    ArmTimer();
    bhttp::async_read_header(
        stream_, buf_, *parser_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
          if (self->closed_) return;
          if (ec) {
            self->DisarmTimer();
            self->RefuseOrClose(ec);
            return;
          }
          const auto target = self->parser_->get().target();
          const std::size_t limit =
              self->server_->BodyLimit(std::string_view(target.data(), target.size()));
          if (auto length = self->parser_->content_length(); length && *length > limit) {
            self->DisarmTimer();
            self->RefuseOrClose(bhttp::error::body_limit);
            return;
          }
          self->parser_->body_limit(limit);
          self->ReadBody();
        });
  }

  void ReadBody() {
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = shared_from_this()](ErrorCode ec, std::size_t) {
                        self->DisarmTimer();
                        if (self->closed_) return;
                        if (ec) {
                          self->RefuseOrClose(ec);
                          return;
                        }
                        self->busy_ = true;
                        self->Handle(std::make_shared<BeastRequest>(self->parser_->release()));
                      });
  }

  // A request that failed to read: refused requests are answered before the connection closes
  // (what the peer still sends is drained, so that the answer is not lost to a reset); any other
  // failure (the peer gone, the socket failed) closes it.
  void RefuseOrClose(const ErrorCode& ec) {
    auto refuse = [&](bhttp::status status, std::string body) {
      busy_ = true;
      drain_after_answer_ = true;
      Answer(PlainAnswer(parser_->get().version(), status, std::move(body)), false);
    };
    if (ec == bhttp::error::body_limit) {
      refuse(bhttp::status::payload_too_large, "request body too large\n");
    } else if (ec == bhttp::error::header_limit) {
      refuse(bhttp::status::request_header_fields_too_large, "request header fields too large\n");
    } else if (IsMalformedRequest(ec)) {
      refuse(bhttp::status::bad_request, "malformed request: " + ec.message() + "\n");
    } else {
      Close();
    }
  }

  // The handler may block: it gets a thread of the handler pool, the answer comes back to the
  // I/O thread.
  void Handle(std::shared_ptr<BeastRequest> req) {
    {
      std::lock_guard lock(server_->mu);
      ++server_->handlers_running;
    }
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    handlerpool::Run([self = shared_from_this(), req, ctx, cancel]() mutable {
      in_handler = true;
      Request request = ToRequest(*req);
      request.context = ctx;
      Response response;
      auto stream = std::make_shared<HandlerStream>();
      response.flusher = [self, stream, head = req->method() == bhttp::verb::head](Response& r) {
        return self->FlushFromHandler(r, *stream, head);
      };
      response.upgrader = [self, stream, req](const UpgradeOptions& options) {
        return self->UpgradeFromHandler(req, *stream, options);
      };
      try {
        self->server_->handler(request, response);
      } catch (const std::exception& e) {
        log::Errorf("HTTP handler of %s failed: %s", request.path, e.what());
        if (!stream->head_sent) {
          response = Response{.status = 500, .header = {}, .body = "internal error\n"};
        }
      }
      auto server = self->server_;
      if (stream->upgraded) {
        asio::post(server->io->context(), [self] {
          if (self->upgraded_) {
            self->upgraded_->HandlerEnded();
          } else {
            self->Close();
          }
        });
      } else if (stream->head_sent) {
        // The rest of a streamed answer, then its end; the connection closes after it.
        std::string tail;
        if (!stream->failed && req->method() != bhttp::verb::head && !response.body.empty()) {
          tail = Chunk(response.body);
        }
        if (req->method() != bhttp::verb::head) tail += "0\r\n\r\n";
        const bool failed = stream->failed;
        asio::post(server->io->context(), [self, tail = std::move(tail), failed]() mutable {
          if (failed) {
            self->Close();
            return;
          }
          self->StreamWrite(std::move(tail), false, [self](bool) { self->Close(); });
        });
      } else {
        BeastResponse res = ToBeastResponse(std::move(response), *req);
        const bool keep_alive = req->keep_alive();
        asio::post(server->io->context(), [self, res = std::move(res), keep_alive]() mutable {
          self->Answer(std::move(res), keep_alive);
        });
      }
      cancel();
      self.reset();
      in_handler = false;  // the thread goes back to the pool
      {
        std::lock_guard lock(server->mu);
        --server->handlers_running;
      }
      server->handlers_done.notify_all();
    });
  }

  // A streamed answer as the handler's thread sees it.
  struct HandlerStream {
    bool head_sent = false;
    bool failed = false;
    bool upgraded = false;
  };

  // UpgradeWebSocket, on the handler's thread: the websocket takes the connection over, and no
  // answer of the handler is sent any more.
  errors::Result<std::unique_ptr<WebSocket>> UpgradeFromHandler(
      std::shared_ptr<const BeastRequest> req, HandlerStream& stream,
      const UpgradeOptions& options) {
    if (stream.head_sent) return errors::Fail("websocket: the answer has already started");
    stream.head_sent = true;
    stream.upgraded = true;
    std::weak_ptr<HttpSession> weak = weak_from_this();
    internal::Takeover takeover{.stream = &stream_,
                                .io = &server_->io->context(),
                                .keep = shared_from_this(),
                                .close =
                                    [weak] {
                                      if (auto self = weak.lock()) self->Close();
                                    },
                                .adopt =
                                    [weak](std::shared_ptr<internal::Upgraded> upgraded) {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      if (self->closed_) {
                                        upgraded->ConnectionClosed();
                                        return;
                                      }
                                      self->upgraded_ = std::move(upgraded);
                                      if (self->server_->shutting_down)
                                        self->upgraded_->GoingAway();
                                    }};
    return internal::Accept(std::move(takeover), std::move(req), options);
  }

  // Response::Flush, on the handler's thread: hands what the response holds to the I/O thread
  // and waits until it is written, so that a slow peer slows the handler down rather than
  // filling memory.
  errors::Status FlushFromHandler(Response& response, HandlerStream& stream, bool head_only) {
    if (stream.failed) return errors::Fail("the connection is closed");
    std::string out;
    const bool first = !stream.head_sent;
    if (first) {
      out = StreamHead(response);
      stream.head_sent = true;
    }
    if (!response.body.empty() && !head_only) out += Chunk(response.body);
    response.body.clear();
    if (out.empty()) return {};
    std::promise<bool> written;
    auto done = written.get_future();
    asio::post(server_->io->context(), [self = shared_from_this(), out = std::move(out), first,
                                        &written]() mutable {
      self->StreamWrite(std::move(out), first, [&written](bool ok) { written.set_value(ok); });
    });
    if (!done.get()) {
      stream.failed = true;
      return errors::Fail("the connection is closed");
    }
    return {};
  }

  // Writes part of a streamed answer (I/O thread). After the head, the connection is watched
  // for the peer going away, which ends the request's context.
  void StreamWrite(std::string data, bool first, std::function<void(bool)> done) {
    if (closed_) {
      done(false);
      return;
    }
    streaming_ = true;
    auto buf = std::make_shared<std::string>(std::move(data));
    ArmTimer();
    asio::async_write(
        stream_, asio::buffer(*buf),
        [self = shared_from_this(), buf, first, done = std::move(done)](ErrorCode ec, std::size_t) {
          self->DisarmTimer();
          if (ec || self->closed_) {
            self->Close();
            done(false);
            return;
          }
          if (first) self->WatchPeer();
          done(true);
        });
  }

  // Reads while an answer streams: the peer sends nothing more on this connection (it closes
  // after the answer), so the end of its side or an error means it went away.
  void WatchPeer() {
    auto chunk = std::make_shared<std::array<char, 512>>();
    stream_.stream().AsyncRead(asio::buffer(*chunk),
                               [self = shared_from_this(), chunk](ErrorCode ec, std::size_t) {
                                 if (self->closed_) return;
                                 if (ec) {
                                   self->CancelRequest();
                                   return;
                                 }
                                 self->WatchPeer();
                               });
  }

 public:
  // Ends the context of the request being handled (I/O thread).
  void CancelRequest() {
    if (cancel_) (*cancel_)();
  }
  bool streaming() const { return streaming_; }
  // The connection's websocket, once a handler took it over (I/O thread).
  internal::Upgraded* upgraded() const { return upgraded_.get(); }

 private:
  void Answer(BeastResponse res, bool keep_alive) {
    if (closed_) return;
    keep_alive = keep_alive && !server_->shutting_down;
    res.keep_alive(keep_alive);
    auto out = std::make_shared<BeastResponse>(std::move(res));
    ArmTimer();
    bhttp::async_write(stream_, *out,
                       [self = shared_from_this(), out, keep_alive](ErrorCode ec, std::size_t) {
                         self->DisarmTimer();
                         self->busy_ = false;
                         if (!ec && self->drain_after_answer_) {
                           self->ArmTimer(kDrainTimeout);
                           self->Drain(0);
                           return;
                         }
                         if (ec || !keep_alive || self->server_->shutting_down) {
                           self->Close();
                           return;
                         }
                         self->Read();
                       });
  }

  // Reads and drops what the peer still sends, then closes (at its end, an error, the byte
  // bound or the timer).
  void Drain(std::size_t dropped) {
    if (closed_) return;
    auto chunk = std::make_shared<std::array<char, 16384>>();
    stream_.stream().AsyncRead(asio::buffer(*chunk), [self = shared_from_this(), chunk, dropped](
                                                         ErrorCode ec, std::size_t n) {
      if (ec || dropped + n > kMaxDrainBytes || self->server_->shutting_down) {
        self->Close();
        return;
      }
      self->Drain(dropped + n);
    });
  }

  std::shared_ptr<Server::Impl> server_;
  AnyStream stream_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  bool busy_ = false;
  bool closed_ = false;
  bool drain_after_answer_ = false;
  bool streaming_ = false;
  std::optional<context::CancelFunc> cancel_;
  std::shared_ptr<internal::Upgraded> upgraded_;
};

}  // namespace

void Server::Impl::Listen(std::shared_ptr<tcp::acceptor> listening,
                          const std::shared_ptr<Impl>& self) {
  // A shutdown that began before the socket got here found no acceptor to close.
  if (shutting_down) {
    ErrorCode ignored;
    listening->close(ignored);
    return;
  }
  acceptor = listening;
  std::weak_ptr<Impl> weak = self;
  AcceptLoop(
      std::move(listening),
      [weak](tcp::socket socket) {
        if (auto s = weak.lock()) s->Adopt(std::make_unique<PlainStream>(std::move(socket)), "", s);
      },
      [weak](errors::Error err) {
        if (auto s = weak.lock()) s->end.Finish(std::unexpected(std::move(err)));
      });
}

void Server::Impl::Adopt(std::unique_ptr<ByteStream> stream, std::string head,
                         const std::shared_ptr<Impl>& self) {
  if (shutting_down) {
    stream->CloseSocket();
    return;
  }
  auto session = std::make_shared<HttpSession>(self, std::move(stream));
  sessions.insert(session);
  ++open_sessions;
  session->Start(head);
}

void Server::Impl::CloseConnections(bool idle_only, const std::shared_ptr<Impl>& self) {
  // Waited for, so that the port refuses connections once the caller goes on.
  io->RunAndWait([self, idle_only] {
    ErrorCode ignored;
    if (self->acceptor) self->acceptor->close(ignored);
    auto open = self->sessions;  // Close removes the session from the set
    for (const auto& session : open) {
      if (!idle_only || !session->busy()) {
        session->Close();
      } else if (auto* upgraded = session->upgraded()) {
        // A websocket is told that the server goes away, and its request ends.
        session->CancelRequest();
        upgraded->GoingAway();
      } else if (session->streaming()) {
        // A streamed answer lasts as long as its handler likes: its request is told to end.
        session->CancelRequest();
      }
    }
  });
}

void Server::Impl::WaitForHandlers(const context::Context* until) {
  if (in_handler) return;
  context::Context::OnDoneHandle handle = 0;
  // Registered before the lock is taken: on an ended context the callback runs at once.
  if (until != nullptr) {
    handle = until->OnDone([this] {
      std::lock_guard lock(mu);
      handlers_done.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    handlers_done.wait(
        lock, [&] { return handlers_running == 0 || (until != nullptr && until->Done()); });
  }
  if (until != nullptr) until->RemoveOnDone(handle);
}

Server::Server(std::string address, std::shared_ptr<const ServeMux> mux, Options options)
    : Server(
          std::move(address),
          [mux = std::move(mux)](const Request& request, Response& response) {
            mux->Serve(request, response);
          },
          options) {}

Server::Server(std::string address, Handler handler, Options options)
    : impl_(std::make_shared<Impl>()) {
  impl_->address = std::move(address);
  impl_->handler = std::move(handler);
  impl_->options = options;
  impl_->io = std::make_shared<IOThread>();
  impl_->own_io = true;
}

Server::Server(std::shared_ptr<IOThread> io, Handler handler, Options options)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  impl_->io = std::move(io);
}

Server::~Server() { Close(); }

errors::Status Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return errors::Fail("server on {} already started", s.address);
    if (s.closed) return errors::Fail("server on {} closed", s.address);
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
  ErrorCode ec;
  tcp::resolver resolver(s.io->context());
  auto endpoints = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) return fail(ec ? ec.message() : "no address");
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  auto acceptor = std::make_shared<tcp::acceptor>(s.io->context());
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) SetCloseOnExec(acceptor->native_handle());
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  auto local = acceptor->local_endpoint();
  std::string ip = local.address().to_string();
  if (local.address().is_v6()) ip = "[" + ip + "]";
  {
    std::lock_guard lock(s.mu);
    s.bound = ip + ":" + std::to_string(local.port());
  }
  asio::post(s.io->context(), [self = impl_, acceptor] { self->Listen(acceptor, self); });
  return {};
}

std::string Server::address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound.empty() ? impl_->address : impl_->bound;
}

void Server::ServeConn(std::unique_ptr<ByteStream> stream, std::string head) {
  auto shared_stream = std::make_shared<std::unique_ptr<ByteStream>>(std::move(stream));
  asio::post(impl_->io->context(), [self = impl_, shared_stream, head = std::move(head)] {
    self->Adopt(std::move(*shared_stream), head, self);
  });
}

errors::Status Server::Serve(int listener_fd) {
  if (listener_fd >= 0) {
    if (auto st = Listen(listener_fd); !st) return st;
  }
  return impl_->end.Wait();
}

errors::Status Server::Listen(int listener_fd) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.closed || s.shutting_down) {
    lock.unlock();
    ::close(listener_fd);
    return {};
  }
  s.started = true;
  lock.unlock();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto acceptor = std::make_shared<tcp::acceptor>(s.io->context());
  ErrorCode ec;
  acceptor->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener_fd, ec);
  if (ec) {
    ::close(listener_fd);
    return errors::Fail("serve: {}", ec.message());
  }
  asio::post(s.io->context(), [self = impl_, acceptor] { self->Listen(acceptor, self); });
  return {};
}

errors::Status Server::Shutdown(const context::Context& ctx) {
  impl_->shutting_down = true;
  impl_->CloseConnections(/*idle_only=*/true, impl_);
  impl_->end.Finish(std::unexpected(ServerClosed()));
  while (impl_->open_sessions.load() > 0) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

void Server::Close() { impl_->Close(nullptr, impl_); }

void Server::CloseWithin(const context::Context& ctx) { impl_->Close(&ctx, impl_); }

void Server::Impl::Close(const context::Context* until, const std::shared_ptr<Impl>& self) {
  Impl& s = *this;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
  }
  s.shutting_down = true;
  s.CloseConnections(/*idle_only=*/false, self);
  s.end.Finish(std::unexpected(ServerClosed()));
  // A handler still running past `until` goes on alone: it holds what of the server it uses,
  // and its answer goes nowhere.
  s.WaitForHandlers(until);
  if (s.own_io && !s.io->OnThread()) {
    // Let the I/O thread run what the closing queued (the sessions' last handlers, the answers
    // of the handlers that just ended) before it stops, so that nothing is left holding the
    // server.
    std::promise<void> drained;
    asio::post(s.io->context(), [&drained] { drained.set_value(); });
    drained.get_future().wait();
    s.io->Stop();
  }
}

}  // namespace vuvedu::httpserver
