/*
 * Carries blocking calls from a handler's thread over to callbacks on the connection's I/O thread.
 * UpgradeWebSocket checks the request and passes it to the response's upgrader; internal::Accept
 * runs the opening handshake on a Core and wraps it in a ServerSocket. Each read or write is then
 * posted to the I/O thread, where Core does the work, while the caller waits on a future that the
 * completion fills. Writes pass through one queue, and the flags that track closing are touched on
 * the I/O thread only, so they need no lock.
 */
#include "util/httpserver/websocket.h"

#include <strings.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <mutex>

#include "util/httpserver/websocket_internal.h"

namespace vuvedu::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using kube::websocket_internal::AnyStream;
using ErrorCode = boost::system::error_code;

namespace {

// Compares by length because a string_view need not end in a null byte; the size check comes first
// so that both views hold at least that many characters.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a comma-separated header value holds `token` (any letter case).
bool HasToken(const Request& request, std::string_view name, std::string_view token) {
  // Looks at every matching header and every value in it, since a list may be split over several:
  // "keep-alive, Upgrade" holds the token "upgrade".
  for (const auto& [key, values] : request.header) {
    if (!SameText(key, name)) continue;
    for (const auto& value : values) {
      std::string_view rest = value;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
          item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (SameText(item, token)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return false;
}

// An absent header and an empty one both come back as "", which the checks in UpgradeWebSocket
// treat alike.
std::string HeaderValue(const Request& request, std::string_view name) {
  for (const auto& [key, values] : request.header) {
    if (SameText(key, name) && !values.empty()) return values.front();
  }
  return "";
}

// The host (with port) of an Origin value: "https://a.example:8080" -> "a.example:8080".
std::string OriginHost(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return std::string(origin);
  std::string_view rest = origin.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

constexpr auto kGoingAwayTimeout = std::chrono::seconds(5);

// `code` counts for kClose alone and `data` for the other two kinds. `done` must be set by the
// time the op reaches Core::Write, which may call it at once.
struct WriteOp {
  enum class Kind { kText, kPing, kClose } kind = Kind::kText;
  std::string data;
  int code = 1000;
  std::function<void(errors::Status)> done;
};

// The websocket over the connection. Everything but the atomics runs on the I/O thread.
class Core : public internal::Upgraded, public std::enable_shared_from_this<Core> {
 public:
  explicit Core(internal::Takeover t) : t_(std::move(t)), ws_(*t_.stream) {}

  void Accept(std::shared_ptr<const beast::http::request<beast::http::string_body>> request,
              const UpgradeOptions& options, std::function<void(errors::Status)> done) {
    // Sets no idle timeout and no automatic pings, so a quiet connection stays open. Beast applies
    // the handshake limit to the closing handshake as well, which bounds how long a close waits
    // for the peer.
    ws_.set_option(bws::stream_base::timeout{
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.handshake_timeout),
        bws::stream_base::none(), false});
    ws_.async_accept(*request,
                     [self = shared_from_this(), request, done = std::move(done)](ErrorCode ec) {
                       if (ec) {
                         self->closed_ = true;
                         self->t_.close();
                         done(errors::Fail("websocket: the handshake failed: {}", ec.message()));
                         return;
                       }
                       // Adopting comes before `done`, which wakes the handler's thread: the
                       // connection then knows its websocket before the handler can use it or
                       // return.
                       self->t_.adopt(self);
                       done({});
                     });
  }

  void Read(std::function<void(errors::Result<WebSocket::Message>)> done) {
    // A failed read is final: later reads are refused here and do not reach the stream again.
    if (closed_ || read_failed_) {
      done(errors::Fail("websocket: the connection is closed"));
      return;
    }
    ws_.async_read(
        in_, [self = shared_from_this(), done = std::move(done)](ErrorCode ec, std::size_t) {
          if (ec) {
            self->read_failed_ = true;
            // The peer's close message may also have been taken by a closing handshake of ours.
            const int code = static_cast<int>(self->ws_.reason().code);
            const bool closed_by_peer = ec == bws::error::closed || code != 0;
            // Without a close message from the peer the code is 1006. With one it is the peer's
            // own code, or 1005 when the message carried none.
            self->close_code_ = !closed_by_peer ? 1006 : code != 0 ? code : 1005;
            done(closed_by_peer ? errors::Fail("websocket: close {}", self->close_code_.load())
                                : errors::Fail("websocket: {}", ec.message()));
            return;
          }
          WebSocket::Message message{.text = self->ws_.got_text(),
                                     .data = beast::buffers_to_string(self->in_.data())};
          // Beast appends to the buffer, so without this the next message would start with the
          // bytes of this one.
          self->in_.consume(self->in_.size());
          done(std::move(message));
        });
  }

  void Write(WriteOp op) {
    // Once a close has gone out no text or ping may follow it. Another close is let through, and
    // Pump answers it without sending.
    if (closed_ || (close_sent_ && op.kind != WriteOp::Kind::kClose)) {
      op.done(errors::Fail("websocket: the connection is closed"));
      return;
    }
    queue_.push_back(std::move(op));
    Pump();
  }

  void GoingAway() override {
    // A peer that takes neither the close message nor anything else loses the connection.
    drop_timer_.expires_after(kGoingAwayTimeout);
    // The timer holds a weak pointer, so that waiting out the five seconds does not keep a
    // finished websocket alive.
    drop_timer_.async_wait([weak = weak_from_this()](ErrorCode ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      self->t_.close();
    });
    Write({.kind = WriteOp::Kind::kClose, .data = {}, .code = 1001, .done = [](errors::Status) {}});
  }
  void HandlerEnded() override {
    handler_ended_ = true;
    if (closed_) return;
    // The closing handshake is already over here, so there is nothing left to send. In the other
    // cases a close with 1000 is queued behind the writes still waiting.
    if (close_sent_ && !writing_) {
      t_.close();
      return;
    }
    Write({.kind = WriteOp::Kind::kClose, .data = {}, .code = 1000, .done = [](errors::Status) {}});
  }
  void ConnectionClosed() override {
    closed_ = true;
    drop_timer_.cancel();
    // The write under way ends with an error of its own; the others fail now.
    std::deque<WriteOp> waiting;
    if (writing_ && !queue_.empty()) {
      waiting.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // After the swap `queue_` holds just the write under way, if there is one, because its
    // completion still takes the front element. The rest are failed from a local list, so their
    // callbacks do not run over the live queue.
    waiting.swap(queue_);
    for (auto& op : waiting) op.done(errors::Fail("websocket: the connection is closed"));
  }

  int close_code() const { return close_code_; }

 private:
  void Pump() {
    // Beast allows one write at a time, so an op that arrives during another waits until `finish`
    // pumps again.
    if (writing_ || queue_.empty()) return;
    if (closed_) {
      for (auto& op : queue_) op.done(errors::Fail("websocket: the connection is closed"));
      queue_.clear();
      return;
    }
    writing_ = true;
    WriteOp& op = queue_.front();
    auto finish = [self = shared_from_this()](ErrorCode ec, bool closing) {
      self->writing_ = false;
      // The op leaves the queue before its callback runs, so the queue is consistent whatever the
      // callback does.
      WriteOp done = std::move(self->queue_.front());
      self->queue_.pop_front();
      done.done(ec ? errors::Fail("websocket: {}", ec.message()) : errors::Status{});
      // The queue is not pumped after a close or an error; ops still in it are left for
      // ConnectionClosed to fail.
      if (closing || ec) {
        // After the closing handshake (or a failed write) the connection is over.
        if (!self->closed_) self->t_.close();
        return;
      }
      self->Pump();
    };
    switch (op.kind) {
      case WriteOp::Kind::kText:
        ws_.text(true);
        ws_.async_write(asio::buffer(op.data),
                        [finish](ErrorCode ec, std::size_t) { finish(ec, false); });
        break;
      case WriteOp::Kind::kPing:
        // A control frame carries at most 125 bytes of payload, so a longer one is cut: of 200
        // bytes the first 125 are sent.
        ws_.async_ping(bws::ping_data(op.data.substr(0, 125)),
                       [finish](ErrorCode ec) { finish(ec, false); });
        break;
      case WriteOp::Kind::kClose:
        // A repeated close succeeds without sending anything, which is what makes Close
        // idempotent. `writing_` is reset by hand, as no completion will come to do it.
        if (close_sent_) {
          writing_ = false;
          WriteOp done = std::move(queue_.front());
          queue_.pop_front();
          done.done({});
          if (handler_ended_ && !closed_) t_.close();
          Pump();
          return;
        }
        close_sent_ = true;
        // The result of the closing handshake is dropped: the connection ends either way, and the
        // caller is told the close succeeded.
        ws_.async_close(bws::close_reason(static_cast<std::uint16_t>(op.code)),
                        [finish](ErrorCode) { finish({}, true); });
        break;
    }
  }

  // Must stay ahead of `ws_` and `drop_timer_`, which are built from its stream and context.
  // Members are destroyed in reverse order, so `keep` is let go after both.
  internal::Takeover t_;
  bws::stream<AnyStream&, false> ws_;
  asio::steady_timer drop_timer_{*t_.io};
  beast::flat_buffer in_;
  // The write under way reads its text in place from the front element; push_back on a deque
  // leaves references to existing elements valid.
  std::deque<WriteOp> queue_;
  bool writing_ = false;
  bool close_sent_ = false;
  bool closed_ = false;
  bool read_failed_ = false;
  bool handler_ended_ = false;
  // Atomic because CloseCode reads it on the handler's thread while the I/O thread sets it.
  std::atomic<int> close_code_{0};
};

// The handler's side: every call hands its work to the I/O thread and waits for it.
class ServerSocket final : public WebSocket {
 public:
  ServerSocket(std::shared_ptr<Core> core, asio::io_context* io)
      : core_(std::move(core)), io_(io) {}
  // The websocket's state is let go on the I/O thread, where it is used.
  ~ServerSocket() override {
    asio::post(*io_, [core = std::move(core_)] {});
  }

  errors::Result<Message> Read() override {
    // Held until the message arrives, so a second reader waits its turn: the stream allows one
    // read at a time and `in_` is shared.
    std::lock_guard lock(read_mu_);
    std::promise<errors::Result<Message>> got;
    auto future = got.get_future();
    asio::post(*io_, [core = core_, &got] {
      core->Read([&got](errors::Result<Message> m) { got.set_value(std::move(m)); });
    });
    return future.get();
  }
  errors::Status WriteText(std::string data) override {
    return Write({.kind = WriteOp::Kind::kText, .data = std::move(data), .code = 0, .done = {}});
  }
  errors::Status Ping(std::string payload) override {
    return Write({.kind = WriteOp::Kind::kPing, .data = std::move(payload), .code = 0, .done = {}});
  }
  void Close(int code) override {
    (void)Write({.kind = WriteOp::Kind::kClose, .data = {}, .code = code, .done = {}});
  }
  int CloseCode() const override { return core_->close_code(); }

 private:
  // Capturing `sent` by reference works because this call does not return before the promise is
  // filled. For the same reason it must not be called on the I/O thread, which would wait for work
  // that only it can run. No lock is needed: posting sets the order of writes.
  errors::Status Write(WriteOp op) {
    std::promise<errors::Status> sent;
    auto future = sent.get_future();
    op.done = [&sent](errors::Status st) { sent.set_value(std::move(st)); };
    asio::post(*io_, [core = core_, op = std::move(op)]() mutable { core->Write(std::move(op)); });
    return future.get();
  }

  std::shared_ptr<Core> core_;
  asio::io_context* io_;
  std::mutex read_mu_;
};

}  // namespace

namespace internal {

errors::Result<std::unique_ptr<WebSocket>> Accept(
    Takeover takeover,
    std::shared_ptr<const boost::beast::http::request<boost::beast::http::string_body>> request,
    const UpgradeOptions& options) {
  // Copied out first, because `takeover` is moved into the Core on the next line.
  asio::io_context* io = takeover.io;
  auto core = std::make_shared<Core>(std::move(takeover));
  std::promise<errors::Status> accepted;
  auto future = accepted.get_future();
  asio::post(*io, [core, request, options, &accepted] {
    core->Accept(request, options, [&accepted](errors::Status st) { accepted.set_value(st); });
  });
  if (auto st = future.get(); !st) return std::unexpected(st.error());
  return std::unique_ptr<WebSocket>(new ServerSocket(core, io));
}

}  // namespace internal

errors::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(const Request& request,
                                                            Response& response,
                                                            const UpgradeOptions& options) {
  // Fills in the answer for the client and returns the reason as an error for the handler.
  auto refuse = [&](int status, std::string_view text, std::string why) {
    response.status = status;
    response.body = std::string(text) + "\n";
    return std::unexpected(errors::Error(std::move(why)));
  };
  if (request.method != "GET" || !HasToken(request, "Connection", "upgrade") ||
      !HasToken(request, "Upgrade", "websocket") ||
      HeaderValue(request, "Sec-WebSocket-Version") != "13" ||
      HeaderValue(request, "Sec-WebSocket-Key").empty()) {
    return refuse(400, "Bad Request", "websocket: the request is not a websocket handshake");
  }
  const std::string origin = HeaderValue(request, "Origin");
  if (!origin.empty() && !SameText(OriginHost(origin), HeaderValue(request, "Host"))) {
    return refuse(403, "Forbidden", "websocket: request origin not allowed");
  }
  if (!response.upgrader) {
    return refuse(500, "Internal Server Error", "websocket: the connection cannot be taken over");
  }
  // From here on a failure does not go through `refuse`: when the handshake itself fails,
  // Core::Accept closes the connection and just the error comes back.
  return response.upgrader(options);
}

}  // namespace vuvedu::httpserver
