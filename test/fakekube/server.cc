#include "test/fakekube/server.h"

#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include "platform/kube/status.h"
#include "test/fakekube/certs.h"
#include "util/base64/base64.h"
#include "util/http/http.h"

namespace vuvedu::fakekube {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
using ::vuvedu::http::QueryUnescape;

namespace {

Request ToRequest(const http::request<http::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  std::string target(req.target());
  // The absolute form a client sends to a proxy ("http://host:port/path") names the same path.
  if (auto scheme = target.find("://"); scheme != std::string::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  auto q = target.find('?');
  r.path = QueryUnescape(target.substr(0, q));
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      std::string part = query.substr(start, amp - start);
      if (!part.empty()) {
        auto eq = part.find('=');
        r.query.emplace(QueryUnescape(part.substr(0, eq)),
                        eq == std::string::npos ? "" : QueryUnescape(part.substr(eq + 1)));
      }
      start = amp + 1;
    }
  }
  r.content_type = std::string(req[http::field::content_type]);
  r.accept = std::string(req[http::field::accept]);
  r.body = req.body();
  return r;
}

ExecResult DefaultExec(const ExecRequest& request, const std::string& input) {
  ExecResult result;
  if (request.command.empty()) {
    result.err = "no command given\n";
    result.exit_code = 126;
  } else if (request.command[0] == "echo") {
    for (size_t i = 1; i < request.command.size(); ++i) {
      result.out += (i > 1 ? " " : "") + request.command[i];
    }
    result.out += "\n";
  } else if (request.command[0] == "cat") {
    result.out = input;
  } else {
    result.err = request.command[0] + ": command not found\n";
    result.exit_code = 127;
  }
  return result;
}

// True while the peer has neither closed the connection nor sent anything; a streaming
// response expects no data from the client, so anything readable means the client has gone.
bool PeerAlive(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

struct Server::Impl {
  struct Conn {
    std::unique_ptr<net::io_context> io;
    int fd = -1;
    std::thread thread;
    bool done = false;
  };

  Options options;
  Api api;
  Certs certs;
  std::unique_ptr<ssl::context> ssl_ctx;
  net::io_context accept_io;
  tcp::acceptor acceptor{accept_io};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::list<Conn> conns;
  std::string dir;
  std::string kubeconfig_path;
  std::string kubeconfig_text;
  std::string last_identity = "anonymous";
  std::map<std::string, std::string> last_headers;

  void Start();
  void Stop();
  void AcceptLoop();
  void RunConnection(Conn* conn, tcp::socket socket);
  template <class Stream>
  void Serve(Stream& stream, int fd, SSL* ssl);
  template <class Stream>
  bool Authenticate(const http::request<http::string_body>& req, SSL* ssl, Stream& stream);
  template <class Stream>
  void PortForward(Stream& stream, http::request<http::string_body>& req, const Request& r);
  template <class Stream>
  void Exec(Stream& stream, http::request<http::string_body>& req, const Request& r);
  void WriteKubeconfig();
};

template <class Stream>
static void WriteResponse(Stream& stream, const http::request<http::string_body>& req,
                          const Response& response) {
  http::response<http::string_body> res{static_cast<http::status>(response.status), req.version()};
  res.set(http::field::content_type, response.content_type);
  res.keep_alive(req.keep_alive());
  res.body() = response.body;
  res.prepare_payload();
  beast::error_code ec;
  http::write(stream, res, ec);
}

void Server::Impl::Start() {
  if (!options.exec_handler) options.exec_handler = DefaultExec;
  if (options.tls) {
    certs = GenerateCerts();
    ssl_ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ssl_ctx->use_certificate_chain(net::buffer(certs.server_cert));
    ssl_ctx->use_private_key(net::buffer(certs.server_key), ssl::context::pem);
    ssl_ctx->add_certificate_authority(net::buffer(certs.ca_cert));
    ssl_ctx->set_verify_mode(ssl::verify_peer);
    ssl_ctx->set_verify_callback([](bool, ssl::verify_context&) { return true; });
  }
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  WriteKubeconfig();
  accept_thread = std::thread([this] { AcceptLoop(); });
}

void Server::Impl::Stop() {
  stopping = true;
  api.Shutdown();
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  {
    // Wake the blocking accept.
    beast::error_code ec;
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  }
  if (accept_thread.joinable()) accept_thread.join();
  std::list<Conn> all;
  {
    std::lock_guard lock(mu);
    for (auto& c : conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      c.io->stop();
    }
    all.splice(all.end(), conns);
  }
  for (auto& c : all) {
    if (c.thread.joinable()) c.thread.join();
  }
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void Server::Impl::AcceptLoop() {
  while (!stopping) {
    auto io = std::make_unique<net::io_context>();
    beast::error_code ec;
    tcp::socket socket = acceptor.accept(*io, ec);
    if (ec || stopping) {
      if (stopping) return;
      continue;
    }
    std::lock_guard lock(mu);
    // Reap finished connections.
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done && it->thread.joinable()) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    conns.emplace_back();
    Conn* conn = &conns.back();
    conn->io = std::move(io);
    conn->fd = socket.native_handle();
    conn->thread = std::thread([this, conn, s = std::move(socket)]() mutable {
      RunConnection(conn, std::move(s));
      std::lock_guard lock(mu);
      conn->fd = -1;
      conn->done = true;
    });
  }
}

void Server::Impl::RunConnection(Conn* conn, tcp::socket socket) {
  int fd = socket.native_handle();
  (void)conn;
  if (ssl_ctx) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), *ssl_ctx);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    Serve(stream, fd, stream.native_handle());
    stream.shutdown(ec);
  } else {
    Serve(socket, fd, nullptr);
  }
}

template <class Stream>
bool Server::Impl::Authenticate(const http::request<http::string_body>& req, SSL* ssl,
                                Stream& stream) {
  std::string identity = "anonymous";
  std::string auth(req[http::field::authorization]);
  if (auth.starts_with("Bearer ")) {
    if (!options.token.empty() && auth.substr(7) == options.token) identity = "token";
  } else if (auth.starts_with("Basic ")) {
    auto decoded = base64::Decode(auth.substr(6), base64::kLenient);
    if (decoded && !options.username.empty() &&
        *decoded == options.username + ":" + options.password) {
      identity = "basic:" + options.username;
    }
  }
  if (identity == "anonymous" && ssl) {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer) {
      if (SSL_get_verify_result(ssl) == X509_V_OK) {
        char cn[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        identity = std::string("cert:") + cn;
      }
      X509_free(peer);
    }
  }
  {
    std::lock_guard lock(mu);
    last_identity = identity;
    last_headers.clear();
    for (const auto& field : req) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      last_headers[name] = std::string(field.value());
    }
  }
  bool required = !options.token.empty() || !options.username.empty() || options.tls;
  if (required && identity == "anonymous") {
    WriteResponse(stream, req,
                  {401, "application/json",
                   kube::StatusBody(401, kube::reason::kUnauthorized, "Unauthorized").dump()});
    return false;
  }
  return true;
}

template <class Stream>
void Server::Impl::Serve(Stream& stream, int fd, SSL* ssl) {
  beast::flat_buffer buffer;
  while (!stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(512 * 1024 * 1024);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    http::request<http::string_body> req = parser.release();
    if (!Authenticate(req, ssl, stream)) {
      if (!req.keep_alive()) return;
      continue;
    }
    Request r = ToRequest(req);
    Api::Mode mode = api.ModeOf(r);
    if (mode == Api::Mode::kPortForward || mode == Api::Mode::kExec) {
      if (!websocket::is_upgrade(req)) {
        WriteResponse(
            stream, req,
            {400, "application/json", kube::BadRequestStatus("Upgrade request required").dump()});
        return;
      }
      if (mode == Api::Mode::kPortForward) {
        PortForward(stream, req, r);
      } else {
        Exec(stream, req, r);
      }
      return;
    }
    if (mode == Api::Mode::kWatch || mode == Api::Mode::kLogs) {
      http::response<http::empty_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type,
              mode == Api::Mode::kWatch ? "application/json" : "text/plain");
      res.chunked(true);
      res.keep_alive(req.keep_alive());
      http::response_serializer<http::empty_body> sr{res};
      bool broken = false;
      auto write = [&](const std::string& data) {
        if (broken) return false;
        net::write(stream, http::make_chunk(net::buffer(data)), ec);
        if (ec) broken = true;
        return !broken;
      };
      auto start = [&] {
        http::write_header(stream, sr, ec);
        if (ec) broken = true;
      };
      auto alive = [&] { return !stopping && !broken && PeerAlive(fd); };
      std::optional<Response> error;
      if (mode == Api::Mode::kWatch) {
        error = api.Watch(
            r, start,
            [&](const WatchEvent& e) {
              return write(json{{"type", e.type}, {"object", e.object}}.dump() + "\n");
            },
            alive);
      } else {
        error = api.Logs(r, start, write, alive);
      }
      if (error) {
        WriteResponse(stream, req, *error);
        if (!req.keep_alive()) return;
        continue;
      }
      if (broken || stopping) return;
      net::write(stream, http::make_chunk_last(), ec);
      if (ec || !req.keep_alive()) return;
      continue;
    }
    WriteResponse(stream, req, api.Handle(r));
    if (!req.keep_alive()) return;
  }
}

namespace {

std::string ChooseProtocol(const http::request<http::string_body>& req,
                           std::initializer_list<const char*> supported) {
  std::string offered(req[http::field::sec_websocket_protocol]);
  for (const char* want : supported) {
    size_t start = 0;
    while (start <= offered.size()) {
      size_t comma = offered.find(',', start);
      if (comma == std::string::npos) comma = offered.size();
      std::string item = offered.substr(start, comma - start);
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (item == want) return want;
      start = comma + 1;
    }
  }
  return "";
}

template <class WS>
bool Accept(WS& ws, http::request<http::string_body>& req, const std::string& protocol) {
  ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
    res.set(http::field::sec_websocket_protocol, protocol);
  }));
  beast::error_code ec;
  ws.accept(req, ec);
  if (ec) return false;
  ws.binary(true);
  return true;
}

std::string Frame(uint8_t channel, std::string_view data) {
  std::string out(1, static_cast<char>(channel));
  out.append(data);
  return out;
}

}  // namespace

template <class Stream>
void Server::Impl::PortForward(Stream& stream, http::request<http::string_body>& req,
                               const Request& r) {
  std::string ns, pod;
  if (auto error = api.CheckPod(r, &ns, &pod)) {
    WriteResponse(stream, req, *error);
    return;
  }
  std::vector<int> ports;
  for (auto [it, end] = r.query.equal_range("ports"); it != end; ++it) {
    std::string list = it->second;
    size_t start = 0;
    while (start < list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      ports.push_back(std::atoi(list.substr(start, comma - start).c_str()));
      start = comma + 1;
    }
  }
  std::string protocol = ChooseProtocol(req, {"portforward.k8s.io"});
  if (ports.empty() || protocol.empty()) {
    WriteResponse(stream, req,
                  {400, "application/json",
                   kube::BadRequestStatus(ports.empty() ? "query parameter \"port\" is required"
                                                        : "no supported websocket subprotocol")
                       .dump()});
    return;
  }
  websocket::stream<Stream&> ws(stream);
  if (!Accept(ws, req, protocol)) return;
  auto executor = stream.get_executor();
  struct Target {
    std::unique_ptr<tcp::socket> socket;
    std::array<char, 16384> buffer;
  };
  std::vector<Target> targets(ports.size());
  std::deque<std::string> outbox;
  bool writing = false;
  bool closed = false;
  std::function<void()> pump = [&] {
    if (writing || outbox.empty() || closed) return;
    writing = true;
    ws.async_write(net::buffer(outbox.front()), [&](beast::error_code ec, size_t) {
      writing = false;
      outbox.pop_front();
      if (ec) {
        closed = true;
        return;
      }
      pump();
    });
  };
  auto send = [&](std::string message) {
    outbox.push_back(std::move(message));
    pump();
  };
  auto close_all = [&] {
    if (closed) return;
    closed = true;
    for (auto& t : targets) {
      beast::error_code ec;
      if (t.socket) t.socket->close(ec);
    }
    ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
  };
  for (size_t i = 0; i < ports.size(); ++i) {
    uint8_t data_ch = 2 * i, err_ch = 2 * i + 1;
    std::string port_bytes = {static_cast<char>(ports[i] & 0xff), static_cast<char>(ports[i] >> 8)};
    send(Frame(data_ch, port_bytes));
    send(Frame(err_ch, port_bytes));
    int local = api.LocalPort(ns, pod, ports[i]);
    targets[i].socket = std::make_unique<tcp::socket>(executor);
    beast::error_code ec;
    targets[i].socket->connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(local)}, ec);
    if (ec) {
      send(Frame(err_ch, fmt::format("error forwarding port {} to pod {}: dial tcp 127.0.0.1:{}: "
                                     "connect: connection refused",
                                     ports[i], pod, local)));
      targets[i].socket.reset();
    }
  }
  std::function<void(size_t)> read_target = [&](size_t i) {
    auto& t = targets[i];
    t.socket->async_read_some(net::buffer(t.buffer), [&, i](beast::error_code ec, size_t n) {
      if (ec) {
        close_all();
        return;
      }
      send(Frame(2 * i, std::string_view(targets[i].buffer.data(), n)));
      read_target(i);
    });
  };
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].socket) read_target(i);
  }
  beast::flat_buffer in;
  std::function<void()> read_ws = [&] {
    ws.async_read(in, [&](beast::error_code ec, size_t) {
      if (ec) {
        close_all();
        return;
      }
      std::string message = beast::buffers_to_string(in.data());
      in.consume(in.size());
      if (!message.empty()) {
        size_t channel = static_cast<uint8_t>(message[0]);
        size_t i = channel / 2;
        if (channel % 2 == 0 && i < targets.size() && targets[i].socket) {
          beast::error_code wec;
          net::write(*targets[i].socket, net::buffer(message.data() + 1, message.size() - 1), wec);
        }
      }
      read_ws();
    });
  };
  read_ws();
  auto& io = static_cast<net::io_context&>(executor.context());
  io.restart();
  io.run();
}

template <class Stream>
void Server::Impl::Exec(Stream& stream, http::request<http::string_body>& req, const Request& r) {
  std::string ns, pod;
  if (auto error = api.CheckPod(r, &ns, &pod)) {
    WriteResponse(stream, req, *error);
    return;
  }
  std::string protocol = ChooseProtocol(req, {"v5.channel.k8s.io", "v4.channel.k8s.io"});
  if (protocol.empty()) {
    WriteResponse(stream, req,
                  {400, "application/json",
                   kube::BadRequestStatus("no supported websocket subprotocol").dump()});
    return;
  }
  ExecRequest exec;
  exec.ns = ns;
  exec.pod = pod;
  for (auto [it, end] = r.query.equal_range("command"); it != end; ++it)
    exec.command.push_back(it->second);
  auto flag = [&](const char* key) {
    auto it = r.query.find(key);
    return it != r.query.end() && (it->second == "true" || it->second == "1");
  };
  if (auto it = r.query.find("container"); it != r.query.end()) exec.container = it->second;
  exec.tty = flag("tty");
  bool want_stdin = flag("stdin"), want_out = flag("stdout"), want_err = flag("stderr");
  websocket::stream<Stream&> ws(stream);
  if (!Accept(ws, req, protocol)) return;
  std::string input;
  beast::error_code ec;
  if (want_stdin) {
    beast::flat_buffer in;
    while (true) {
      in.consume(in.size());
      ws.read(in, ec);
      if (ec) return;
      std::string message = beast::buffers_to_string(in.data());
      if (message.empty()) continue;
      uint8_t channel = message[0];
      if (channel == 0) input.append(message, 1);
      if (channel == 255 && message.size() > 1 && message[1] == 0) break;  // stdin closed
    }
  }
  ExecResult result = options.exec_handler(exec, input);
  if (want_out && !result.out.empty()) ws.write(net::buffer(Frame(1, result.out)), ec);
  if (want_err && !result.err.empty())
    ws.write(net::buffer(Frame(exec.tty ? 1 : 2, result.err)), ec);
  json status = {{"metadata", json::object()}, {"status", "Success"}};
  if (result.exit_code != 0) {
    status = {
        {"metadata", json::object()},
        {"status", "Failure"},
        {"message", fmt::format("command terminated with non-zero exit code: error executing "
                                "command [{}], exit code {}",
                                fmt::join(exec.command, " "), result.exit_code)},
        {"reason", "NonZeroExitCode"},
        {"details",
         {{"causes", {{{"reason", "ExitCode"}, {"message", std::to_string(result.exit_code)}}}}}}};
  }
  ws.write(net::buffer(Frame(3, status.dump())), ec);
  ws.close(websocket::close_code::normal, ec);
}

void Server::Impl::WriteKubeconfig() {
  json user = json::object();
  if (!options.token.empty()) {
    user["token"] = options.token;
  } else if (!options.username.empty()) {
    user["username"] = options.username;
    user["password"] = options.password;
  } else if (options.tls) {
    user["client-certificate-data"] = base64::Encode(certs.client_cert);
    user["client-key-data"] = base64::Encode(certs.client_key);
  }
  json cluster = {
      {"server", fmt::format("{}://127.0.0.1:{}", options.tls ? "https" : "http", port)}};
  if (options.tls) cluster["certificate-authority-data"] = base64::Encode(certs.ca_cert);
  json config = {
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"current-context", "fake"},
      {"clusters", {{{"name", "fake"}, {"cluster", cluster}}}},
      {"users", {{{"name", "fake"}, {"user", user}}}},
      {"contexts",
       {{{"name", "fake"},
         {"context", {{"cluster", "fake"}, {"user", "fake"}, {"namespace", "default"}}}}}}};
  kubeconfig_text = config.dump(2) + "\n";
  char tmpl[] = "/tmp/fakekube-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir = tmpl;
  kubeconfig_path = dir + "/kubeconfig";
  std::ofstream out(kubeconfig_path);
  out << kubeconfig_text;
  out.close();
  std::filesystem::permissions(
      kubeconfig_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->Start();
}

Server::~Server() { impl_->Stop(); }

Api& Server::api() { return impl_->api; }

std::string Server::URL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", impl_->port);
}

int Server::Port() const { return impl_->port; }

kube::RestConfig Server::RestConfig() const {
  kube::RestConfig config;
  config.host = URL();
  config.qps = 0;  // tests should not wait on the client-side rate limit
  if (!impl_->options.token.empty()) {
    config.bearer_token = impl_->options.token;
  } else if (!impl_->options.username.empty()) {
    config.username = impl_->options.username;
    config.password = impl_->options.password;
  } else if (impl_->options.tls) {
    config.tls.cert_data = impl_->certs.client_cert;
    config.tls.key_data = impl_->certs.client_key;
  }
  if (impl_->options.tls) config.tls.ca_data = impl_->certs.ca_cert;
  return config;
}

std::shared_ptr<kube::DynamicClient> Server::Client() const {
  auto client = kube::DynamicClient::New(RestConfig());
  if (!client) std::abort();  // the server's own settings are always valid
  return *client;
}

std::string Server::KubeconfigPath() const { return impl_->kubeconfig_path; }
std::string Server::KubeconfigText() const { return impl_->kubeconfig_text; }
std::string Server::CAPem() const { return impl_->certs.ca_cert; }
std::string Server::ClientCertPem() const { return impl_->certs.client_cert; }
std::string Server::ClientKeyPem() const { return impl_->certs.client_key; }

std::string Server::LastIdentity() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_identity;
}

std::string Server::LastHeader(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::lock_guard lock(impl_->mu);
  auto it = impl_->last_headers.find(lower);
  return it == impl_->last_headers.end() ? "" : it->second;
}

}  // namespace vuvedu::fakekube
