/*
 * Opens a TCP or TLS stream and makes asynchronous socket operations look blocking. Dial sets up
 * TLS if asked, then resolves, connects and shakes hands with one timer over all three steps;
 * reads and writes follow. These steps go through Impl::Run, which starts one operation and runs
 * the I/O context on the calling thread until the handler has fired. No other thread runs that
 * context, so handlers execute only inside a call made here. The end of a caller's context becomes
 * a posted socket cancel, tied to the operation by a generation number.
 */
#include "platform/redis/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <utility>

namespace vuvedu::platform::redis {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Built once, on the first call, and shared afterwards, so that every lookup failure carries the
// same kind.
const errors::Error& ErrLookup() {
  static const errors::Error kErr = errors::Error::Sentinel("lookup failed");
  return kErr;
}

namespace {

// The state that a context's cancellation callback may reach from another thread: it only ever
// posts to the I/O context, and the posted work runs on the thread that drives the operation.
struct Shared {
  // Declared first and so destroyed last: the socket below is bound to it, and the TLS stream
  // refers in turn to the socket and to its TLS context.
  asio::io_context io{1};
  tcp::socket sock{io};
  std::unique_ptr<ssl::context> tls_ctx;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  // Names the operation in progress. Run raises it at the start and again at the end, so a cancel
  // posted for one operation cannot hit the next.
  std::atomic<uint64_t> generation{0};
};

// Runs before the socket is open, which works because the stream only keeps a reference to it. The
// verify mode and the client certificate go on the context before the stream is made, since an SSL
// handle copies those settings when it is created.
errors::Status ConfigureTLS(Shared& s, const tls::ClientConfig& config, const std::string& host) {
  s.tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = s.tls_ctx->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  error_code ec;
  if (!config.insecure_skip_verify) {
    s.tls_ctx->set_verify_mode(ssl::verify_peer);
    tls::CertPool pool = config.roots.value_or(tls::BestEffortSystemCertPool());
    if (pool.system && SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return errors::Fail("tls: failed to load the system's trusted certificates");
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& der : pool.certificates) {
      // d2i_X509 advances the pointer it is given, hence the separate variable.
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
        X509_STORE_add_cert(store, cert);
        // The store takes a reference of its own, so the one from d2i_X509 is released here.
        X509_free(cert);
      }
    }
  } else {
    s.tls_ctx->set_verify_mode(ssl::verify_none);
  }
  if (!config.client_cert_pem.empty()) {
    s.tls_ctx->use_certificate_chain(asio::buffer(config.client_cert_pem), ec);
    // The key is tried only after the chain has loaded; otherwise its result would overwrite the
    // first error.
    if (!ec) {
      s.tls_ctx->use_private_key(asio::buffer(config.client_key_pem), ssl::context::pem, ec);
    }
    if (ec) return errors::Fail("tls: failed to load the client certificate: {}", ec.message());
  }
  s.tls = std::make_unique<ssl::stream<tcp::socket&>>(s.sock, *s.tls_ctx);
  SSL* ssl_handle = s.tls->native_handle();
  const std::string name = config.server_name.empty() ? host : config.server_name;
  error_code not_ip;
  asio::ip::make_address(name, not_ip);
  const bool is_ip = !not_ip;
  // Server name indication carries host names only, so an IP address is left out here and is
  // matched below against the certificate's IP entries instead of its DNS names.
  if (!name.empty() && !is_ip) SSL_set_tlsext_host_name(ssl_handle, name.c_str());
  if (!config.insecure_skip_verify && !name.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    }
  }
  return {};
}

// A rejected certificate otherwise surfaces as a generic handshake error, so the verification
// result, when it holds a reason, takes the place of the message.
std::string TLSErrorText(const error_code& ec, Shared& s) {
  if (s.tls) {
    long verify = SSL_get_verify_result(s.tls->native_handle());
    if (verify != X509_V_OK) {
      return std::string("tls: failed to verify certificate: ") +
             X509_verify_cert_error_string(verify);
    }
  }
  return "tls: " + ec.message();
}

}  // namespace

struct Transport::Impl {
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  bool closed = false;

  // Starts one asynchronous operation through `start` (which receives the completion handler)
  // and drives the I/O context on this thread until it completes. The end of `ctx` cancels
  // the operation.
  template <typename Start>
  error_code Run(const context::Context& ctx, Start start, std::size_t* bytes = nullptr) {
    const uint64_t generation = ++s->generation;
    bool done = false;
    error_code result;
    // The handler refers to locals of Run. That holds because Run does not return before done is
    // set, and done is set only here.
    start([&](const error_code& ec, std::size_t n) {
      done = true;
      result = ec;
      if (bytes != nullptr) *bytes = n;
    });
    // The callback may outlive this transport, so it holds only a weak pointer. The posted work
    // keeps a raw one: it is stored in the I/O context that Shared owns, and a strong pointer
    // there would make Shared keep itself alive.
    std::weak_ptr<Shared> weak = s;
    auto handle = ctx.OnDone([weak, generation] {
      if (auto strong = weak.lock()) {
        Shared* raw = strong.get();
        asio::post(strong->io, [raw, generation] {
          // Compared on the thread that runs the operation: if the operation ended before this
          // work got its turn, the number has moved on and the socket is left alone.
          if (raw->generation == generation) {
            error_code ignored;
            raw->sock.cancel(ignored);
          }
        });
      }
    });
    // A context that ran out of work stays stopped, and run_one would then return 0 at once
    // without running a handler.
    s->io.restart();
    while (!done) {
      if (s->io.run_one() == 0) s->io.restart();
    }
    ctx.RemoveOnDone(handle);
    ++s->generation;  // a cancellation still in flight no longer applies
    return result;
  }

  // The context's error goes first, because a cancelled operation itself reports only that it was
  // aborted. A TLS peer that leaves without a closing alert counts as "EOF", just like a plain
  // close.
  errors::Error Failure(const context::Context& ctx, const error_code& ec) {
    if (auto err = ctx.Err()) return *err;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return errors::Error("EOF");
    }
    return errors::Error(ec.message());
  }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() { Close(); }

errors::Result<std::unique_ptr<Transport>> Transport::Dial(const context::Context& ctx,
                                                           const DialOptions& options) {
  auto impl = std::make_unique<Impl>();
  Shared& s = *impl->s;
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" and "6379" give
  // "[::1]:6379".
  const std::string address = options.host.find(':') != std::string::npos
                                  ? "[" + options.host + "]:" + options.port
                                  : options.host + ":" + options.port;
  if (options.tls) {
    if (auto st = ConfigureTLS(s, *options.tls, options.host); !st)
      return std::unexpected(st.error());
  }

  // One timer bounds the whole dial; when it fires it closes whatever is pending.
  bool timed_out = false;
  tcp::resolver resolver(s.io);
  asio::steady_timer timer(s.io, options.timeout);
  // The handler runs only while one of the Run calls below drives the context. Cancelling the
  // resolver or closing the socket makes the pending operation complete with an error, and
  // timed_out then tells which message to give.
  timer.async_wait([&](const error_code& ec) {
    if (ec) return;
    timed_out = true;
    resolver.cancel();
    error_code ignored;
    s.sock.close(ignored);
  });
  auto timeout_error = [&](std::string_view step) {
    return errors::Error(fmt::format("dial tcp {}: {}: i/o timeout", address, step));
  };

  tcp::resolver::results_type endpoints;
  error_code ec = impl->Run(ctx, [&](auto done) {
    resolver.async_resolve(options.host, options.port,
                           [&, done](const error_code& e, tcp::resolver::results_type r) {
                             endpoints = std::move(r);
                             done(e, 0);
                           });
  });
  if (ec) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (timed_out) return std::unexpected(timeout_error("lookup"));
    return std::unexpected(
        errors::Error(fmt::format("dial tcp: lookup {}: {}", options.host, ec.message()))
            .AsKind(ErrLookup()));
  }
  // Each address in turn, on a socket opened close-on-exec: no program this process starts
  // (helper processes included) may hold the connection open after we close it.
  ec = asio::error::host_not_found;
  // If the list is empty, ec keeps the value set above and the dial still fails; otherwise the
  // error of the last address tried is the one reported.
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    if (s.sock.is_open()) s.sock.close(ec);
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
      continue;
    }
    // Once assign succeeds the socket owns fd; until then it has to be closed by hand.
    s.sock.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    ec = impl->Run(ctx, [&](auto done) {
      s.sock.async_connect(endpoint, [done](const error_code& e) { done(e, 0); });
    });
    // A refused address leads to the next one, but after a cancel or a timeout no further address
    // is tried.
    if (!ec || ctx.Done() || timed_out) break;
  }
  if (ec) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (timed_out) return std::unexpected(timeout_error("connect"));
    return errors::Fail("dial tcp {}: connect: {}", address, ec.message());
  }
  error_code ignored;
  s.sock.set_option(tcp::no_delay(true), ignored);
  if (s.tls) {
    ec = impl->Run(ctx, [&](auto done) {
      s.tls->async_handshake(ssl::stream_base::client, [done](const error_code& e) { done(e, 0); });
    });
    if (ec) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
      if (timed_out) return std::unexpected(timeout_error("tls handshake"));
      return std::unexpected(errors::Error(TLSErrorText(ec, s)));
    }
  }
  timer.cancel();
  impl->s->io.restart();
  impl->s->io.poll();  // lets the cancelled timer's handler finish while its captures live
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

// The bytes are not copied. The view has to stay valid only for the call, since Run returns after
// the whole write has completed or failed.
errors::Status Transport::WriteAll(const context::Context& ctx, std::string_view data) {
  if (impl_->closed) return errors::Fail("use of closed network connection");
  Shared& s = *impl_->s;
  error_code ec = impl_->Run(ctx, [&](auto done) {
    if (s.tls) {
      asio::async_write(*s.tls, asio::buffer(data.data(), data.size()), done);
    } else {
      asio::async_write(s.sock, asio::buffer(data.data(), data.size()), done);
    }
  });
  if (ec) return std::unexpected(impl_->Failure(ctx, ec));
  return {};
}

errors::Result<std::size_t> Transport::ReadSome(const context::Context& ctx, char* buf,
                                                std::size_t size) {
  if (impl_->closed) return errors::Fail("use of closed network connection");
  Shared& s = *impl_->s;
  std::size_t n = 0;
  error_code ec = impl_->Run(
      ctx,
      [&](auto done) {
        if (s.tls) {
          s.tls->async_read_some(asio::buffer(buf, size), done);
        } else {
          s.sock.async_read_some(asio::buffer(buf, size), done);
        }
      },
      &n);
  if (ec) return std::unexpected(impl_->Failure(ctx, ec));
  return n;
}

bool Transport::Idle() {
  if (impl_->closed) return false;
  const int fd = impl_->s->sock.native_handle();
  // A zero timeout makes poll return at once. Data, a hang-up or a socket error makes rc 1 and a
  // failed poll makes it -1, so all of these read as not idle.
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // Nothing to read and no hang-up: the peer has said nothing since the last reply.
  return rc == 0;
}

void Transport::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  error_code ignored;
  impl_->s->sock.shutdown(tcp::socket::shutdown_both, ignored);
  impl_->s->sock.close(ignored);
}

}  // namespace vuvedu::platform::redis
