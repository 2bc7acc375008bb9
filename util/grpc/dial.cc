#include "util/grpc/dial.h"

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "util/env/env.h"
#include "util/grpc/internal.h"
#include "util/grpc/proxy.h"
#include "util/io/cleanup.h"

namespace vuvedu::grpc {

using errors::Error;
using errors::Result;

namespace {

std::string SSLErrorText() {
  unsigned long code = ERR_get_error();
  std::string text;
  while (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
    code = ERR_get_error();
  }
  return text.empty() ? "connection closed during handshake" : text;
}

// OpenSSL writes to its socket with write(), which raises SIGPIPE when the peer has gone. The
// guard keeps that signal from this thread for its lifetime and drops one left pending.
class NoSigPipe {
 public:
  NoSigPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigPipe() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigPipe(const NoSigPipe&) = delete;
  NoSigPipe& operator=(const NoSigPipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// One end of the relay: a plain socket or a TLS session over one.
struct Remote {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  void Free() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
    ssl = nullptr;
    ctx = nullptr;
    fd = -1;
  }
};

bool AddPool(SSL_CTX* ctx, const tls::CertPool& pool) {
  if (pool.system && SSL_CTX_set_default_verify_paths(ctx) != 1) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& der : pool.certificates) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  return true;
}

// The client handshake over `fd`, bounded by the context. Takes ownership of fd.
Result<Remote> Handshake(const context::Context& ctx, int fd, const tls::ClientConfig& config,
                         const std::string& host) {
  NoSigPipe no_sigpipe;
  Remote r;
  r.fd = fd;
  r.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(r.ctx, TLS1_2_VERSION);
  // Records that carry no data (session tickets) must not block the relay in SSL_read.
  SSL_CTX_clear_mode(r.ctx, SSL_MODE_AUTO_RETRY);
  if (!config.insecure_skip_verify) {
    SSL_CTX_set_verify(r.ctx, SSL_VERIFY_PEER, nullptr);
    AddPool(r.ctx, config.roots.value_or(tls::BestEffortSystemCertPool()));
  }
  if (!config.client_cert_pem.empty()) {
    BIO* cb = BIO_new_mem_buf(config.client_cert_pem.data(), config.client_cert_pem.size());
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(config.client_key_pem.data(), config.client_key_pem.size());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (cert != nullptr) SSL_CTX_use_certificate(r.ctx, cert);
    if (key != nullptr) SSL_CTX_use_PrivateKey(r.ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::vector<std::string> alpn = config.alpn.empty() ? std::vector<std::string>{"h2"} : config.alpn;
  std::string wire;
  for (const auto& p : alpn) {
    wire += static_cast<char>(p.size());
    wire += p;
  }
  SSL_CTX_set_alpn_protos(r.ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                          wire.size());
  r.ssl = SSL_new(r.ctx);
  std::string name = config.server_name.empty() ? host : config.server_name;
  if (!name.empty() && name.find(':') == std::string::npos) {
    bool is_ip = name.find_first_not_of("0123456789.") == std::string::npos;
    if (!is_ip) SSL_set_tlsext_host_name(r.ssl, name.c_str());
  }
  if (!config.insecure_skip_verify && !name.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(r.ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    }
  }
  SSL_set_fd(r.ssl, fd);
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (true) {
    int rc = SSL_connect(r.ssl);
    if (rc == 1) break;
    int err = SSL_get_error(r.ssl, rc);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      std::string text;
      long verify = SSL_get_verify_result(r.ssl);
      if (verify != X509_V_OK) {
        text = fmt::format("tls: failed to verify certificate: {}",
                           X509_verify_cert_error_string(verify));
        ERR_clear_error();
      } else {
        text = SSLErrorText();
      }
      r.Free();
      return std::unexpected(Error(text));
    }
    pollfd p{fd, events, 0};
    ::poll(&p, 1, 100);
    if (auto cerr = ctx.Err()) {
      r.Free();
      return std::unexpected(*cerr);
    }
  }
  fcntl(fd, F_SETFL, flags);
  return r;
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= n;
  }
  return true;
}

bool SSLWriteAll(SSL* ssl, int fd, const char* data, size_t len) {
  while (len > 0) {
    int n = SSL_write(ssl, data, static_cast<int>(len));
    if (n > 0) {
      data += n;
      len -= n;
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    return false;
  }
  return true;
}

// What the relay learnt of the server while the channel was getting ready. A server that speaks
// HTTP/2 opens with a SETTINGS frame; anything else (an HTTP/1.1 answer, random bytes, a close)
// is a verdict that no waiting can change.
class RelayWatch {
 public:
  // Looks at the server's first bytes; false when they cannot open HTTP/2, and the relay ends.
  bool Saw(const char* data, size_t len) {
    std::lock_guard lock(mu_);
    if (settled_) return http2_;
    first_.append(data, std::min(len, kFrameHeader - first_.size()));
    if (first_.size() < kFrameHeader) return true;
    settled_ = true;
    // The first frame must be SETTINGS (type 4) on stream 0.
    http2_ = first_[3] == '\x04' && first_.compare(5, 4, std::string(4, '\0')) == 0;
    if (!http2_) refused_ = Describe();
    return http2_;
  }
  void Closed() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!settled_ && !first_.empty()) refused_ = Describe();
    settled_ = true;
  }
  // Why the connection cannot become ready, once that is known.
  std::optional<std::string> Verdict() const {
    std::lock_guard lock(mu_);
    if (refused_) return refused_;
    if (closed_) return std::string("the server closed the connection");
    return std::nullopt;
  }
  bool Http2() const {
    std::lock_guard lock(mu_);
    return http2_;
  }

 private:
  static constexpr size_t kFrameHeader = 9;

  std::string Describe() const {
    if (!first_.starts_with("HTTP/")) return "the server's reply is not HTTP/2";
    // "HTTP/1.1 " and the like: a web server, perhaps one that speaks gRPC-web only.
    return "the server answered with " + first_.substr(0, first_.find(' ')) + ", not HTTP/2";
  }

  mutable std::mutex mu_;
  std::string first_;
  bool settled_ = false;
  bool http2_ = false;
  bool closed_ = false;
  std::optional<std::string> refused_;
};

// Moves bytes between the gRPC side (`local`) and the remote end until either side closes.
void Pump(int local, Remote remote, std::shared_ptr<std::atomic<int>> remote_fd,
          std::shared_ptr<RelayWatch> watch) {
  NoSigPipe no_sigpipe;
  std::vector<char> buf(64 * 1024);
  while (true) {
    bool pending = remote.ssl != nullptr && SSL_pending(remote.ssl) > 0;
    pollfd fds[2] = {{local, POLLIN, 0}, {remote.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, pending ? 0 : -1);
    if (n < 0 && errno != EINTR) break;
    if (pending || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (remote.ssl != nullptr) {
        int got = SSL_read(remote.ssl, buf.data(), static_cast<int>(buf.size()));
        if (got > 0) {
          if (!watch->Saw(buf.data(), got) || !WriteAll(local, buf.data(), got)) break;
        } else {
          int err = SSL_get_error(remote.ssl, got);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        }
      } else {
        ssize_t got = ::recv(remote.fd, buf.data(), buf.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !watch->Saw(buf.data(), got) || !WriteAll(local, buf.data(), got)) break;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::recv(local, buf.data(), buf.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      bool ok = remote.ssl != nullptr ? SSLWriteAll(remote.ssl, remote.fd, buf.data(), got)
                                      : WriteAll(remote.fd, buf.data(), got);
      if (!ok) break;
    }
  }
  watch->Closed();
  remote_fd->store(-1);
  ::close(local);
  remote.Free();
}

// Listens on a Unix socket in a fresh private directory, for exactly one connection: the
// channel's. Only the owner can reach the directory, so no one else can take that place.
struct OneShotListener {
  std::string dir;
  std::string path;
  int fd = -1;
};

Result<OneShotListener> Listen() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vuvedu-grpc-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return errors::Fail("creating socket directory: {}", std::strerror(errno));
  }
  OneShotListener l{tmpl, tmpl + "/s", -1};
  l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, l.path.c_str(), sizeof(addr.sun_path) - 1);
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(l.fd, 1) != 0) {
    Error err(fmt::format("listening on {}: {}", l.path, std::strerror(errno)));
    if (l.fd >= 0) ::close(l.fd);
    std::error_code ignored;
    std::filesystem::remove_all(l.dir, ignored);
    return std::unexpected(err);
  }
  return l;
}

::grpc::ChannelArguments DialArgs(const ConnectionOptions& options) {
  ::grpc::ChannelArguments args = internal::ChannelArgs(options);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
              static_cast<int>(std::chrono::milliseconds(kKeepAliveTime).count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  return args;
}

// Waits until the channel is ready and the server has opened HTTP/2, or until the relay knows
// that it never will: the channel has this one connection and cannot try another.
errors::Status WaitReady(const context::Context& ctx, ::grpc::Channel& channel,
                         const RelayWatch& watch, std::string_view address) {
  auto state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY || !watch.Http2()) {
    if (auto verdict = watch.Verdict()) {
      return std::unexpected(
          Error(errors::Code::kUnavailable,
                fmt::format("gRPC connection to {} failed: {}", address, *verdict)));
    }
    if (auto err = ctx.Err()) {
      return std::unexpected(Error::Wrap("gRPC connection not ready", *err));
    }
    // Poll in short steps so that a cancellation without deadline is seen too.
    auto step = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
    if (auto deadline = ctx.Deadline(); deadline && *deadline < step) step = *deadline;
    if (channel.WaitForStateChange(state, step)) state = channel.GetState(true);
  }
  return {};
}

}  // namespace

int MaxMessageSizeFromEnv(std::int64_t default_mb) {
  std::int64_t mb = env::ParseNumFromEnv("VUVEDU_GRPC_MAX_SIZE_MB", default_mb, 0, 2147483647);
  return static_cast<int>(std::min<std::int64_t>(mb * 1024 * 1024, INT_MAX));
}

Result<Connection> BlockingNewClient(const context::Context& ctx, std::string_view network,
                                     std::string_view address,
                                     const std::optional<tls::ClientConfig>& tls,
                                     ConnectionOptions options) {
  auto fd = DialSocket(ctx, network, address);
  if (!fd) {
    // The proxy's prefix only where a proxy was used: a direct dial says what it dialled.
    bool proxied = false;
    if (network != "unix") {
      auto hp = SplitHostPort(address);
      proxied = hp && ProxyFromEnvironment() && !BypassProxy(hp->first);
    }
    if (proxied) return std::unexpected(Error::Wrap("error dial proxy", fd.error()));
    return std::unexpected(fd.error());
  }
  Remote remote;
  remote.fd = *fd;
  if (tls) {
    std::string host(address);
    if (network != "unix") {
      if (auto hp = SplitHostPort(address)) host = hp->first;
    }
    auto r = Handshake(ctx, *fd, *tls, host);
    if (!r) return std::unexpected(Error::Wrap("error creating connection", r.error()));
    remote = *r;
  }

  auto listener = Listen();
  if (!listener) {
    remote.Free();
    return std::unexpected(Error::Wrap("grpc.NewClient failed", listener.error()));
  }
  auto remote_fd = std::make_shared<std::atomic<int>>(remote.fd);
  auto watch = std::make_shared<RelayWatch>();
  // The folder goes at once after the accept; should the program end first, it goes at exit.
  auto at_exit = io::RemoveOnExit(listener->dir, {listener->path});
  // Accept the channel's one connection, then relay it; the listener goes away at once.
  std::thread([l = *listener, remote, remote_fd, watch, at_exit = std::move(at_exit)]() mutable {
    int local = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l.fd);
    // The exit-time clean-up may be removing the folder at the same moment (the program is
    // ending): what is already gone is no error, and nothing here may throw.
    std::error_code ignored;
    std::filesystem::remove_all(l.dir, ignored);
    at_exit.Done();
    if (local < 0) {
      watch->Closed();
      remote_fd->store(-1);
      remote.Free();
      return;
    }
    Pump(local, remote, remote_fd, watch);
  }).detach();

  // The channel knows the server only as the relay's socket: its errors name the server.
  std::string relay_target = "unix:" + listener->path;
  std::string shown(address);
  options.unary_interceptors.insert(
      options.unary_interceptors.begin(),
      [relay_target, shown, watch](const CallInfo& call, const CallOptions& opts,
                                   const std::string& request,
                                   const UnaryInvoker& next) -> Result<std::string> {
        auto reply = next(call, opts, request);
        if (!reply &&
            (reply.error().message().find(relay_target) != std::string::npos ||
             (errors::CodeOf(reply.error()) == errors::Code::kUnavailable && watch->Verdict()))) {
          std::string why = watch->Verdict().value_or("the connection was lost");
          return std::unexpected(Error(errors::CodeOf(reply.error()),
                                       fmt::format("connection to {} failed: {}", shown, why)));
        }
        return reply;
      });

  auto channel = ::grpc::CreateCustomChannel("unix:" + listener->path,
                                             ::grpc::InsecureChannelCredentials(),
                                             DialArgs(options));
  if (!channel) {
    ::shutdown(remote.fd, SHUT_RDWR);
    return errors::Fail("grpc.NewClient failed: could not create channel");
  }
  auto close_remote = [remote_fd, listener_path = listener->path] {
    int fd = remote_fd->load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    // Wake an accept that is still waiting so that its thread ends.
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, listener_path.c_str(), sizeof(addr.sun_path) - 1);
    if (s >= 0) {
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      ::close(s);
    }
  };
  Connection conn = internal::MakeConnection(channel, std::move(options), close_remote);
  if (auto st = WaitReady(ctx, *channel, *watch, address); !st) {
    conn.Close();
    return std::unexpected(st.error());
  }
  return conn;
}

Result<Connection> NewClient(std::string_view address, const std::optional<tls::ClientConfig>& tls,
                             ConnectionOptions options) {
  std::shared_ptr<::grpc::ChannelCredentials> creds;
  ::grpc::ChannelArguments args = DialArgs(options);
  if (!tls) {
    creds = ::grpc::InsecureChannelCredentials();
  } else {
    std::string roots;
    if (tls->roots && tls->roots->system && !tls->roots->certificates.empty()) {
      // grpc takes one bundle: the system's store first, then the extra authorities.
      const char* env_file = std::getenv(X509_get_default_cert_file_env());
      std::ifstream in(env_file ? env_file : X509_get_default_cert_file(), std::ios::binary);
      roots.assign(std::istreambuf_iterator<char>(in), {});
      if (!roots.empty() && roots.back() != '\n') roots += '\n';
    }
    if (tls->roots) {
      for (const auto& der : tls->roots->certificates) {
        tls::KeyPair pair{.certificates = {der}};
        roots += tls::EncodeX509KeyPair(pair).first;
      }
    }
    if (!tls->server_name.empty()) args.SetSslTargetNameOverride(tls->server_name);
    if (tls->insecure_skip_verify) {
      ::grpc::experimental::TlsChannelCredentialsOptions opts;
      opts.set_verify_server_certs(false);
      opts.set_check_call_host(false);
      opts.set_certificate_verifier(
          std::make_shared<::grpc::experimental::NoOpCertificateVerifier>());
      creds = ::grpc::experimental::TlsCredentials(opts);
    } else {
      ::grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = roots;
      ssl.pem_cert_chain = tls->client_cert_pem;
      ssl.pem_private_key = tls->client_key_pem;
      creds = ::grpc::SslCredentials(ssl);
    }
  }
  if (!creds) return errors::Fail("grpc.NewClient failed: invalid transport credentials");
  auto channel = ::grpc::CreateCustomChannel(std::string(address), creds, args);
  if (!channel) return errors::Fail("grpc.NewClient failed: could not create channel");
  return internal::MakeConnection(std::move(channel), std::move(options));
}

Result<TLSTestResult> TestTLS(std::string_view address_view, std::chrono::nanoseconds dial_timeout) {
  std::string address(address_view);
  if (address.find(':') == std::string::npos) address += ":443";
  TLSTestResult result;
  {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), dial_timeout);
    auto conn = BlockingNewClient(ctx, "tcp", address,
                                  tls::ClientConfig{.insecure_skip_verify = true});
    cancel();
    if (conn) {
      conn->Close();
      result.tls = true;
      auto [vctx, vcancel] = context::WithTimeout(context::Background(), dial_timeout);
      auto verified = BlockingNewClient(vctx, "tcp", address, tls::ClientConfig{});
      vcancel();
      if (!verified) {
        result.insecure_err = verified.error();
      } else {
        verified->Close();
      }
      return result;
    }
  }
  auto [ctx, cancel] = context::WithTimeout(context::Background(), dial_timeout);
  auto plain = BlockingNewClient(ctx, "tcp", address, std::nullopt);
  cancel();
  if (!plain) return std::unexpected(plain.error());
  plain->Close();
  return result;
}

}  // namespace vuvedu::grpc
