/*
 * Sorts accepted connections by their first bytes and hands each to the sink of the first route
 * that matches. A connection enters through Accept or Sort, alternates between Decide and Read
 * until a route settles, and ends in a sink or in Drop. On a TLS port the outer multiplexer's sink
 * runs the handshake and passes the secured stream to a second multiplexer, which sorts it afresh.
 * FirstBytesStage bounds both the sorting and the handshakes. The sorting state is used on the I/O
 * thread without a lock, while mu_ guards closed_ and the set-up of the acceptor.
 */
#include "server/net.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <map>

#include "server/sniff.h"
#include "util/tls/tls.h"

namespace vuvedu::server {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

struct FirstBytesStage::State {
  struct Waiting {
    std::function<void()> close;
    std::unique_ptr<asio::steady_timer> timer;
  };
  FirstBytesLimits limits;
  std::map<std::uint64_t, Waiting> waiting;  // by arrival
  std::uint64_t next = 0;

  // The entry leaves the map before its close routine runs, because that routine may call Leave
  // with the same key, as Mux::Drop does, and Leave then finds nothing. An unknown key is ignored,
  // which covers a timer whose handler was already queued when the connection left.
  void Close(std::uint64_t key) {
    auto it = waiting.find(key);
    if (it == waiting.end()) return;
    Waiting entry = std::move(it->second);
    waiting.erase(it);
    entry.timer->cancel();
    entry.close();
  }
};

FirstBytesStage::FirstBytesStage(FirstBytesLimits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
}

std::uint64_t FirstBytesStage::Enter(const asio::any_io_executor& executor,
                                     std::function<void()> close) {
  State& st = *state_;
  // The connection that has waited longest makes room: a client with something to say says
  // it at once, so it is the silent ones that go.
  while (!st.waiting.empty() &&
         st.waiting.size() >= std::max<std::size_t>(st.limits.max_waiting, 1)) {
    // Keys only grow, so the first in the map is the oldest. With a bound of 3 and keys 1, 2 and 3
    // waiting, a fourth arrival closes 1; a bound of 0 works as 1.
    st.Close(st.waiting.begin()->first);
  }
  const std::uint64_t key = ++st.next;
  auto timer = std::make_unique<asio::steady_timer>(executor, st.limits.timeout);
  timer->async_wait([weak = std::weak_ptr<State>(state_), key](ErrorCode ec) {
    if (ec) return;
    if (auto state = weak.lock()) state->Close(key);
  });
  st.waiting.emplace(key, State::Waiting{std::move(close), std::move(timer)});
  return key;
}

void FirstBytesStage::Leave(std::uint64_t key) {
  auto it = state_->waiting.find(key);
  if (it == state_->waiting.end()) return;
  it->second.timer->cancel();
  state_->waiting.erase(it);
}

void FirstBytesStage::CloseAll() {
  // Moved out before the loop, since close routines may call Leave and would otherwise erase
  // entries from the map being walked.
  auto all = std::move(state_->waiting);
  state_->waiting.clear();
  for (auto& [key, entry] : all) {
    entry.timer->cancel();
    entry.close();
  }
}

Sink HTTPSink(std::shared_ptr<httpserver::Server> server) {
  return [server = std::move(server)](std::unique_ptr<ByteStream> stream, std::string head) {
    server->ServeConn(std::move(stream), std::move(head));
  };
}

struct Mux::Sorting {
  std::unique_ptr<ByteStream> stream;
  std::string head;
  std::uint64_t waiting_key = 0;
  GRPCSniffer sniffer;
  bool settings_sent = false;
  std::array<char, 4096> buf{};
};

errors::Status Mux::Serve(int fd) {
  if (auto st = Listen(fd); !st) return st;
  return end_.Wait();
}

errors::Status Mux::Listen(int fd) {
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that Close takes to set closed_: either the stop is seen here
    // and the socket closed, or Close later finds the acceptor.
    if (closed_) {
      ::close(fd);
      return std::unexpected(ServerClosed());
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    acceptor_ = std::make_shared<tcp::acceptor>(io_->context());
    ErrorCode ec;
    acceptor_->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return errors::Fail("serve: {}", ec.message());
    }
  }
  asio::post(io_->context(), [self = shared_from_this()] { self->Accept(); });
  return {};
}

errors::Status Mux::ServeHandedIn() { return end_.Wait(); }

void Mux::Accept() {
  // The loop holds the multiplexer until Close closes the acceptor.
  httpserver::AcceptLoop(
      acceptor_,
      [self = shared_from_this()](tcp::socket socket) {
        self->Sort(std::make_unique<PlainStream>(std::move(socket)), "");
      },
      [self = shared_from_this()](errors::Error err) {
        self->end_.Finish(std::unexpected(std::move(err)));
      });
}

void Mux::Sort(std::unique_ptr<ByteStream> stream, std::string head) {
  auto s = std::make_shared<Sorting>();
  s->stream = std::move(stream);
  s->head = std::move(head);
  // The work is posted so that it runs on the I/O thread whichever thread calls, and closed_ is
  // checked there because Close may come between the call and this handler.
  asio::post(io_->context(), [self = shared_from_this(), s] {
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) {
        s->stream->CloseSocket();
        return;
      }
    }
    self->sorting_.insert(s);
    // Entered before Decide, which may settle the connection at once and then needs the key to
    // leave the stage. The routine holds weak pointers, so the stage, a member of the multiplexer,
    // does not keep its owner alive.
    s->waiting_key = self->waiting_.Enter(
        self->io_->context().get_executor(),
        [weak_self = std::weak_ptr<Mux>(self), weak = std::weak_ptr<Sorting>(s)] {
          auto mux = weak_self.lock();
          auto sorting = weak.lock();
          if (mux && sorting) mux->Drop(sorting);
        });
    self->Decide(s);
  });
}

void Mux::Read(std::shared_ptr<Sorting> s) {
  s->stream->AsyncRead(asio::buffer(s->buf),
                       [self = shared_from_this(), s](ErrorCode ec, std::size_t n) {
                         if (ec) {
                           self->Drop(s);
                           return;
                         }
                         s->head.append(s->buf.data(), n);
                         self->Decide(s);
                       });
}

void Mux::Decide(std::shared_ptr<Sorting> s) {
  if (!sorting_.contains(s)) return;  // closed meanwhile
  for (const auto& route : routes_) {
    Match m = Match::kYes;
    if (route.rule == Rule::kHTTP1) m = MatchHTTP1(s->head);
    if (route.rule == Rule::kGRPC) m = s->sniffer.Verdict(s->head);
    if (m == Match::kNo) continue;
    // An undecided rule stops the search, so a later route gets a connection only once the earlier
    // ones have said no: on a TLS port the kAny route waits for kHTTP1 to refuse.
    if (m == Match::kNeedMore) {
      if (route.rule == Rule::kGRPC && s->sniffer.SawPreface() && !s->settings_sent) {
        // The flag keeps the frame from going out again on later passes, and reading resumes only
        // when the write has completed.
        s->settings_sent = true;
        s->stream->AsyncWrite(
            {asio::buffer(kServerSettingsFrame.data(), kServerSettingsFrame.size())},
            [self = shared_from_this(), s](ErrorCode ec, std::size_t n) {
              // One write of nine bytes: anything short of that is as good as a failure.
              if (ec || n != kServerSettingsFrame.size()) {
                self->Drop(s);
                return;
              }
              self->Read(s);
            });
        return;
      }
      Read(s);
      return;
    }
    // Taken out of both books before the sink runs, so neither the time limit nor Close can touch
    // a stream that now belongs to the sink.
    sorting_.erase(s);
    waiting_.Leave(s->waiting_key);
    route.sink(std::move(s->stream), std::move(s->head));
    return;
  }
  Drop(s);
}

// May run twice for one connection, for instance at the time limit and again when the closed
// socket fails the pending read; the second run finds neither the key nor the set entry.
void Mux::Drop(const std::shared_ptr<Sorting>& s) {
  waiting_.Leave(s->waiting_key);
  if (s->stream) s->stream->CloseSocket();
  sorting_.erase(s);
}

void Mux::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Waited for: once Close returns, the port refuses connections, and the server that reports
  // its end after this must not be found still listening.
  io_->RunAndWait([this] {
    ErrorCode ignored;
    if (acceptor_) acceptor_->close(ignored);
    // Each routine goes through Drop and so takes its connection out of sorting_ too; the loop
    // after it closes whatever remains.
    waiting_.CloseAll();
    for (const auto& s : sorting_) s->stream->CloseSocket();
    sorting_.clear();
  });
  end_.Finish(std::unexpected(ServerClosed()));
}

namespace {

// The slot of a TLS context that holds its certificate source.
int SourceIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs in each handshake, and returning 0 fails it, which happens with no source, no pair, an
// empty chain or a part that cannot be parsed. Holding pair for the whole call keeps its bytes
// alive even if the source switches to another certificate meanwhile.
int UseCurrentCertificate(SSL* ssl, void*) {
  auto* source =
      static_cast<CertificateSource*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SourceIndex()));
  std::shared_ptr<const tls::KeyPair> pair = source != nullptr ? (*source)() : nullptr;
  if (!pair || pair->certificates.empty()) return 0;
  SSL_clear_chain_certs(ssl);
  for (std::size_t i = 0; i < pair->certificates.size(); ++i) {
    const auto* der = reinterpret_cast<const unsigned char*>(pair->certificates[i].data());
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(pair->certificates[i].size()));
    if (cert == nullptr) return 0;
    int ok = i == 0 ? SSL_use_certificate(ssl, cert) : SSL_add1_chain_cert(ssl, cert);
    X509_free(cert);
    if (ok != 1) return 0;
  }
  BIO* bio = BIO_new_mem_buf(pair->key_pem.data(), static_cast<int>(pair->key_pem.size()));
  EVP_PKEY* key =
      bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr) return 0;
  int ok = SSL_use_PrivateKey(ssl, key);
  EVP_PKEY_free(key);
  return ok == 1 ? 1 : 0;
}

// Picks the first protocol of kTLSProtocols that the client offers.
int ChooseProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  // The server's order decides because its list is the outer loop. The offer is a run of
  // length-prefixed names: for h2 then http/1.1, the search for http/1.1 reads length 2 at offset
  // 0, moves to 3, reads 8 and matches. A length that runs past the end stops the scan.
  for (const char* want : kTLSProtocols) {
    const std::size_t want_len = std::strlen(want);
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == want_len && std::memcmp(in + i + 1, want, len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

struct TLSContextHolder {
  CertificateSource source;
  ssl::context context{ssl::context::tls_server};
};

}  // namespace

std::shared_ptr<ssl::context> NewServerTLSContext(
    CertificateSource source, const std::function<void(ssl_ctx_st*)>& customize) {
  auto holder = std::make_shared<TLSContextHolder>();
  holder->source = std::move(source);
  SSL_CTX* ctx = holder->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_ex_data(ctx, SourceIndex(), &holder->source);
  SSL_CTX_set_cert_cb(ctx, UseCurrentCertificate, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, ChooseProtocol, nullptr);
  if (customize) customize(ctx);
  // The returned pointer shares ownership of the whole holder, so the source that the context
  // refers to by address lives as long as that pointer does.
  return std::shared_ptr<ssl::context>(holder, &holder->context);
}

Sink TLSHandshakeSink(std::shared_ptr<ssl::context> tls, std::shared_ptr<Mux> inner,
                      FirstBytesLimits limits) {
  auto handshaking = std::make_shared<FirstBytesStage>(limits);
  return [tls = std::move(tls), inner = std::move(inner), handshaking](
             std::unique_ptr<ByteStream> stream, std::string head) {
    auto* plain = dynamic_cast<PlainStream*>(stream.get());
    if (plain == nullptr) {
      stream->CloseSocket();
      return;
    }
    const asio::any_io_executor executor = plain->socket().get_executor();
    auto secured = std::make_shared<std::unique_ptr<TlsStream>>(
        std::make_unique<TlsStream>(tls, std::move(plain->socket())));
    // Bytes read while sorting are the start of the client's handshake, so they are fed to it as
    // input already received; the shared string keeps the buffer valid until the handler runs.
    auto bytes = std::make_shared<std::string>(std::move(head));
    const std::uint64_t key = handshaking->Enter(executor, [secured] {
      if (*secured) (*secured)->CloseSocket();
    });
    (*secured)->stream().async_handshake(
        ssl::stream_base::server, asio::buffer(*bytes),
        [secured, bytes, inner, handshaking, key](ErrorCode ec, std::size_t) {
          handshaking->Leave(key);
          if (ec) {
            (*secured)->CloseSocket();
            return;
          }
          inner->Sort(std::move(*secured), "");
        });
  };
}

}  // namespace vuvedu::server
