/*
 * Serves a small in-memory Redis on the loopback address from one thread. That thread accepts
 * connections and, for the bytes a connection reads, runs the parser, executes the complete
 * requests in order and queues their replies as one write. Keys, channels and connections need no
 * lock because only handlers on that thread touch them; the password and the closed flag are
 * reached from callers' threads and have mutexes of their own. Expired keys go when looked up or
 * in a sweep every second. Server::Close posts the teardown to the serving thread and then joins
 * it.
 */
#include "platform/redisserver/server.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/redisserver/protocol.h"

namespace vuvedu::platform::redisserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which bytes above 127 are where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts the text only as a whole: "10x", an empty string and numbers beyond 64 bits all give
// nullopt.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads a.size() bytes
// from both sides, so the sizes have to be compared first.
bool SamePassword(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Entry {
  std::string value;
  // Unset for a key that does not expire.
  std::optional<Clock::time_point> expires;
};

}  // namespace

class Connection;

struct Server::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer sweep{io};
  std::thread thread;
  int port = 0;
  // Guards password, which RequirePassword sets from a caller's thread while commands read it on
  // the serving thread.
  std::mutex password_mu;
  std::string password;
  bool closed = false;
  std::mutex close_mu;

  // Touched only on the serving thread.
  std::unordered_map<std::string, Entry> keys;
  // The pointers do not own their connections. Connection::Close takes itself out of every channel
  // it joined, and a channel whose last subscriber leaves is erased, so no entry here has an empty
  // set.
  std::map<std::string, std::set<Connection*>> channels;
  // Lets Server::Close reach the open connections. Pending reads and writes hold references too,
  // so a connection may live on briefly after it has left this set.
  std::set<std::shared_ptr<Connection>> connections;

  // Returns a copy, so the lock is not held while the value is compared.
  std::string Password() {
    std::lock_guard lock(password_mu);
    return password;
  }
  // The entry of a live key, or null (an expired key is removed on the way).
  Entry* Lookup(const std::string& key);
  void Accept();
  void Sweep();
  void Execute(Connection& conn, Request& req, std::string* out);
  std::int64_t Publish(const std::string& channel, const std::string& message);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), parser_(server.options.max_request_bytes) {}

  void Start() { Read(); }

  // Queues bytes for the peer; a peer that does not keep up is dropped.
  void Write(std::string bytes) {
    if (closed_ || bytes.empty()) return;
    // Counted before the limit is checked, so the bytes that would go over it are not queued at
    // all.
    pending_ += bytes.size();
    if (pending_ > server_.options.max_pending_output) {
      Close();
      return;
    }
    out_.push_back(std::move(bytes));
    // One write runs at a time. A longer queue means one is already under way, and its handler
    // goes on to this entry.
    if (out_.size() == 1) Flush();
  }

  void Close() {
    if (closed_) return;
    // Set before anything else, so handlers that still complete for this connection find it closed
    // and a second Close does nothing.
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Unsubscribed changes only the server's channel map, which is why the set can be walked here
    // and cleared afterwards.
    for (const auto& channel : subscriptions_) Unsubscribed(channel);
    subscriptions_.clear();
    server_.connections.erase(shared_from_this());
  }

  bool authenticated = false;
  std::set<std::string>& subscriptions() { return subscriptions_; }
  // Removes only the server's side of a subscription; the caller takes the channel out of
  // subscriptions_ itself.
  void Unsubscribed(const std::string& channel) {
    auto it = server_.channels.find(channel);
    if (it == server_.channels.end()) return;
    it->second.erase(this);
    if (it->second.empty()) server_.channels.erase(it);
  }

 private:
  void Read() {
    // The handler's copy keeps the connection alive until the read completes, even if Close has
    // dropped it from the server's set meanwhile.
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_), [self](boost::system::error_code ec, size_t n) {
      if (ec || self->closed_) {
        // A peer that closed its side still gets the replies already queued.
        if (ec == asio::error::eof && !self->out_.empty()) {
          self->close_after_flush_ = true;
        } else {
          self->Close();
        }
        return;
      }
      self->parser_.Feed(std::string_view(self->buf_.data(), n));
      // Collects the replies to all requests that arrived together, so pipelined commands are
      // answered in order by a single write.
      std::string out;
      while (!self->closed_) {
        auto next = self->parser_.Next();
        if (!next) {
          AppendError(&out, "ERR " + self->parser_.error());
          self->Write(std::move(out));
          // Setting this after Write is in time, because the write's handler cannot run before
          // this one returns. No further read is started, so the connection ends once the error
          // text has been sent.
          self->close_after_flush_ = true;
          return;
        }
        if (!*next) break;
        self->server_.Execute(*self, **next, &out);
      }
      self->Write(std::move(out));
      // Started only now because buf_ is reused; the parser has its own copy of the bytes. If
      // Write has just closed the connection, this read completes with an error and the chain ends
      // there.
      self->Read();
    });
  }

  void Flush() {
    auto self = shared_from_this();
    // The buffer points into the front string, which has to stay in place until the handler runs.
    // A deque allows that: adding at the back does not move its other elements.
    asio::async_write(socket_, asio::buffer(out_.front()),
                      [self](boost::system::error_code ec, size_t n) {
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->pending_ -= n;
                        self->out_.pop_front();
                        if (!self->out_.empty()) {
                          self->Flush();
                        } else if (self->close_after_flush_) {
                          self->Close();
                        }
                      });
  }

  Server::Impl& server_;
  tcp::socket socket_;
  RequestParser parser_;
  std::array<char, 16 * 1024> buf_{};
  std::deque<std::string> out_;
  std::size_t pending_ = 0;
  bool closed_ = false;
  bool close_after_flush_ = false;
  std::set<std::string> subscriptions_;
};

// The pointer stays good until the key is erased, as inserting other keys does not move an
// unordered_map's elements. A key whose time is exactly now already counts as expired.
Entry* Server::Impl::Lookup(const std::string& key) {
  auto it = keys.find(key);
  if (it == keys.end()) return nullptr;
  if (it->second.expires && *it->second.expires <= Clock::now()) {
    keys.erase(it);
    return nullptr;
  }
  return &it->second;
}

void Server::Impl::Accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    // The is_open check catches a connection accepted just before the acceptor was closed: its
    // handler then runs without an error but must not start a new accept.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      // Programs the process starts must not inherit the connection.
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      boost::system::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      // A socket from any other address is not moved into a connection, so it closes when this
      // handler ends.
      if (!peer_ec && peer.address().is_loopback()) {
        auto conn = std::make_shared<Connection>(*this, std::move(socket));
        connections.insert(conn);
        conn->Start();
      }
    }
    Accept();
  });
}

// Lookup removes only the keys that someone asks for; this clears the others. The timer starts
// anew after a pass, and a cancelled wait ends the chain.
void Server::Impl::Sweep() {
  sweep.expires_after(std::chrono::seconds(1));
  sweep.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    auto now = Clock::now();
    std::erase_if(keys,
                  [now](const auto& kv) { return kv.second.expires && *kv.second.expires <= now; });
    Sweep();
  });
}

std::int64_t Server::Impl::Publish(const std::string& channel, const std::string& message) {
  auto it = channels.find(channel);
  if (it == channels.end()) return 0;
  std::string frame;
  AppendArrayHeader(&frame, 3);
  AppendBulk(&frame, "message");
  AppendBulk(&frame, channel);
  AppendBulk(&frame, message);
  // Writing may drop a slow subscriber, which changes the set: deliver to a copy.
  std::vector<Connection*> targets(it->second.begin(), it->second.end());
  // Each subscriber gets its own copy of the frame, and one dropped by this very write still
  // counts in the result.
  for (Connection* c : targets) c->Write(frame);
  return static_cast<std::int64_t>(targets.size());
}

// Appends the reply to out and sends nothing itself. The request has at least one word, since the
// parser skips empty ones; it is not const because SET moves the value out of it.
void Server::Impl::Execute(Connection& conn, Request& req, std::string* out) {
  const std::string name = Lower(req[0]);
  auto arity_error = [&] {
    AppendError(out, "ERR wrong number of arguments for '" + name + "' command");
  };

  // Comes before the password check below, or a client could not log in at all.
  if (name == "auth") {
    if (req.size() != 2 && req.size() != 3) return arity_error();
    std::string want = Password();
    if (want.empty()) {
      AppendError(out, "ERR AUTH called without any password configured for the default user");
      return;
    }
    // The password is the last word in both forms, "AUTH password" and "AUTH default password";
    // "default" is the only user name accepted.
    bool user_ok = req.size() == 2 || req[1] == "default";
    if (user_ok && SamePassword(req.back(), want)) {
      conn.authenticated = true;
      AppendStatus(out, "OK");
    } else {
      AppendError(out, "WRONGPASS invalid username-password pair or user is disabled.");
    }
    return;
  }
  // The password is read afresh for each command, so one set while the server runs also applies to
  // open connections that have not authenticated.
  if (!conn.authenticated && !Password().empty()) {
    AppendError(out, "NOAUTH Authentication required.");
    return;
  }

  const bool subscribed = !conn.subscriptions().empty();
  if (subscribed && name != "subscribe" && name != "unsubscribe" && name != "ping") {
    AppendError(out, "ERR Can't execute '" + name +
                         "': only SUBSCRIBE / UNSUBSCRIBE / PING are allowed in this context");
    return;
  }

  if (name == "ping") {
    if (req.size() > 2) return arity_error();
    // A subscribed client receives its traffic as arrays, so the answer takes that shape too:
    // "pong" and the argument or an empty string.
    if (subscribed) {
      AppendArrayHeader(out, 2);
      AppendBulk(out, "pong");
      AppendBulk(out, req.size() == 2 ? req[1] : "");
    } else if (req.size() == 2) {
      AppendBulk(out, req[1]);
    } else {
      AppendStatus(out, "PONG");
    }
    return;
  }
  if (name == "get") {
    if (req.size() != 2) return arity_error();
    if (Entry* e = Lookup(req[1])) {
      AppendBulk(out, e->value);
    } else {
      AppendNil(out);
    }
    return;
  }
  if (name == "set") {
    if (req.size() < 3) return arity_error();
    std::optional<Clock::time_point> expires;
    bool nx = false;
    // Options come in any order, NX and an expiry at most once each. For "SET k v EX 10 NX" the
    // index goes from 3 over the number at 4 to 5. A repeated option, or EX without a number after
    // it, falls through to the syntax error.
    for (std::size_t i = 3; i < req.size(); ++i) {
      std::string opt = Lower(req[i]);
      if (opt == "nx" && !nx) {
        nx = true;
      } else if ((opt == "ex" || opt == "px") && !expires && i + 1 < req.size()) {
        auto n = ParseInteger(req[++i]);
        if (!n) {
          AppendError(out, "ERR value is not an integer or out of range");
          return;
        }
        if (*n <= 0 || *n > (std::int64_t{1} << 46)) {
          AppendError(out, "ERR invalid expire time in 'set' command");
          return;
        }
        expires = Clock::now() + (opt == "ex" ? std::chrono::milliseconds(*n * 1000)
                                              : std::chrono::milliseconds(*n));
      } else {
        AppendError(out, "ERR syntax error");
        return;
      }
    }
    // Asking through Lookup makes an expired key count as absent, so NX succeeds on it.
    if (nx && Lookup(req[1]) != nullptr) {
      AppendNil(out);
      return;
    }
    // Replaces the whole entry, so a SET without EX or PX also clears an earlier expiry.
    keys[req[1]] = Entry{std::move(req[2]), expires};
    AppendStatus(out, "OK");
    return;
  }
  if (name == "del") {
    if (req.size() < 2) return arity_error();
    std::int64_t removed = 0;
    for (std::size_t i = 1; i < req.size(); ++i) {
      // Lookup first, so that a key already expired is not counted. A key named twice counts once:
      // "DEL a a" gives 1 when a exists.
      if (Lookup(req[i]) != nullptr) removed += static_cast<std::int64_t>(keys.erase(req[i]));
    }
    AppendInteger(out, removed);
    return;
  }
  if (name == "rename") {
    if (req.size() != 3) return arity_error();
    Entry* e = Lookup(req[1]);
    if (e == nullptr) {
      AppendError(out, "ERR no such key");
      return;
    }
    if (req[1] != req[2]) {
      // The entry has to be moved out before the erase, which destroys what e points to. The
      // expiry travels with the value, and an existing target is overwritten.
      Entry moved = std::move(*e);
      keys.erase(req[1]);
      keys[req[2]] = std::move(moved);
    }
    AppendStatus(out, "OK");
    return;
  }
  if (name == "expire") {
    if (req.size() != 3) return arity_error();
    auto n = ParseInteger(req[2]);
    if (!n || *n > (std::int64_t{1} << 46) || *n < -(std::int64_t{1} << 46)) {
      AppendError(out, "ERR value is not an integer or out of range");
      return;
    }
    Entry* e = Lookup(req[1]);
    if (e == nullptr) {
      AppendInteger(out, 0);
      return;
    }
    // Zero or a negative time deletes the key at once, and the reply is still 1 because the key
    // was there.
    if (*n <= 0) {
      keys.erase(req[1]);
    } else {
      e->expires = Clock::now() + std::chrono::seconds(*n);
    }
    AppendInteger(out, 1);
    return;
  }
  if (name == "scan") {
    // The command, the cursor and pairs of option and value always make an even number of words: 2
    // for "SCAN 0", 4 with a MATCH.
    if (req.size() < 2 || req.size() % 2 != 0) return arity_error();
    auto cursor = ParseInteger(req[1]);
    if (!cursor || *cursor < 0) {
      AppendError(out, "ERR invalid cursor");
      return;
    }
    std::string pattern = "*";
    for (std::size_t i = 2; i + 1 < req.size(); i += 2) {
      std::string opt = Lower(req[i]);
      if (opt == "match") {
        pattern = req[i + 1];
      } else if (opt == "count") {
        auto count = ParseInteger(req[i + 1]);
        if (!count) {
          AppendError(out, "ERR value is not an integer or out of range");
          return;
        }
        if (*count < 1) {
          AppendError(out, "ERR syntax error");
          return;
        }
      } else {
        AppendError(out, "ERR syntax error");
        return;
      }
    }
    // The whole key space fits one reply: the first call answers everything and the cursor
    // ends at once (COUNT is a hint that Redis also treats as such).
    std::vector<std::string> found;
    // The cursor handed out is always 0, so any other value gets an empty page, which also ends
    // the client's loop.
    if (*cursor == 0) {
      auto now = Clock::now();
      for (const auto& [key, entry] : keys) {
        // Expired keys are passed over but not removed, since erasing inside this loop would
        // invalidate its iterator.
        if (entry.expires && *entry.expires <= now) continue;
        if (GlobMatch(pattern, key)) found.push_back(key);
      }
      // An unordered_map has no fixed order; sorting makes the reply the same for the same keys.
      std::sort(found.begin(), found.end());
    }
    AppendArrayHeader(out, 2);
    AppendBulk(out, "0");
    AppendArrayHeader(out, found.size());
    for (const auto& key : found) AppendBulk(out, key);
    return;
  }
  if (name == "publish") {
    if (req.size() != 3) return arity_error();
    AppendInteger(out, Publish(req[1], req[2]));
    return;
  }
  if (name == "subscribe") {
    if (req.size() < 2) return arity_error();
    for (std::size_t i = 1; i < req.size(); ++i) {
      // Both sides are recorded together, and only for a new channel. A repeated one is still
      // confirmed with an unchanged count: "SUBSCRIBE a a" on a fresh connection answers 1 and 1.
      if (conn.subscriptions().insert(req[i]).second) channels[req[i]].insert(&conn);
      AppendArrayHeader(out, 3);
      AppendBulk(out, "subscribe");
      AppendBulk(out, req[i]);
      AppendInteger(out, static_cast<std::int64_t>(conn.subscriptions().size()));
    }
    return;
  }
  if (name == "unsubscribe") {
    std::vector<std::string> which(req.begin() + 1, req.end());
    // Without names it means every channel. They are copied because the loop below erases from the
    // very set they come from.
    if (which.empty()) which.assign(conn.subscriptions().begin(), conn.subscriptions().end());
    // With no subscriptions at all the client still waits for an answer, so it gets one with nil
    // as the channel and 0 as the count.
    if (which.empty()) {
      AppendArrayHeader(out, 3);
      AppendBulk(out, "unsubscribe");
      AppendNil(out);
      AppendInteger(out, 0);
      return;
    }
    for (const auto& channel : which) {
      if (conn.subscriptions().erase(channel) > 0) conn.Unsubscribed(channel);
      AppendArrayHeader(out, 3);
      AppendBulk(out, "unsubscribe");
      AppendBulk(out, channel);
      // The count is what remains: leaving a while subscribed to a and b answers 1.
      AppendInteger(out, static_cast<std::int64_t>(conn.subscriptions().size()));
    }
    return;
  }
  AppendError(out, "ERR unknown command '" + req[0] + "'");
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

errors::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->password = options.password;
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which is read back below once the acceptor is bound.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Fail("failed to listen on the loopback address: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  // The accept and the timer have to be pending before the thread starts, because run() returns as
  // soon as there is no work.
  impl->Accept();
  impl->Sweep();
  // The thread keeps a plain pointer. It stays valid because moving the unique_ptr into the server
  // does not move the Impl, and the destructor joins the thread before freeing it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }

std::string Server::Addr() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void Server::RequirePassword(std::string password) {
  std::lock_guard lock(impl_->password_mu);
  impl_->password = std::move(password);
}

void Server::Close() {
  // Held through the join, so a second caller returns only after the thread has ended.
  std::lock_guard lock(impl_->close_mu);
  if (impl_->closed) return;
  impl_->closed = true;
  Impl* impl = impl_.get();
  // The acceptor, the timer and the connections belong to the serving thread, so they are closed
  // there. run() returns only when no work is left, so all of them have to end for the join to
  // finish.
  asio::post(impl->io, [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->sweep.cancel();
    auto open = impl->connections;  // Close removes itself from the set
    for (const auto& conn : open) conn->Close();
  });
  if (impl->thread.joinable()) impl->thread.join();
}

}  // namespace vuvedu::platform::redisserver
