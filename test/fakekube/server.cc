/*
 * Runs the fake API server on loopback. Start picks a port, writes a kubeconfig that names it and
 * starts the accept thread; each accepted connection then gets its own io_context and a detached
 * thread, which marks its entry done at the end. Stop first releases held requests and the accept
 * loop, then ends the connections and waits for all of them before it frees anything. `mu` guards
 * the connection list and what is remembered of the last request, `reach_mu` the reachability and
 * the request hook. Server itself is a thin front over Impl.
 */
#include "test/fakekube/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/kube/in_process.h"
#include "test/fakekube/server_internal.h"
#include "util/base64/base64.h"

namespace vuvedu::fakekube {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

ExecResult DefaultExec(const ExecRequest& request, const std::string& input) {
  ExecResult result;
  if (request.command.empty()) {
    result.err = "no command given\n";
    result.exit_code = 126;
  } else if (request.command[0] == "echo") {
    // The space goes before every argument but the first: {"echo", "a", "b"} gives "a b" and a
    // line break.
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

}  // namespace

void Server::Impl::Start() {
  // Filled in once here, so that Exec can call the handler without checking it.
  if (!options.exec_handler) options.exec_handler = DefaultExec;
  if (options.tls) {
    certs = GenerateCerts();
    ssl_ctx = NewServerTls(certs);
  }
  // Port 0 lets the system choose a free port, so several servers can run at once; the real number
  // is known only after bind.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  // Needs the port and the certificates, so it comes after both. The socket already listens by
  // now, so a client may connect as soon as the constructor returns.
  WriteKubeconfig();
  accept_thread = std::thread([this] { AcceptLoop(); });
}

void Server::Impl::Stop() {
  {
    // Set under the lock although it is read elsewhere without it: a request in Admit that has
    // just tested its wait condition would otherwise miss the notification and sleep on.
    std::lock_guard lock(reach_mu);
    stopping = true;
  }
  reach_changed.notify_all();
  api.Shutdown();
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  {
    // Wake the blocking accept.
    boost::system::error_code ec;
    net::io_context io;
    tcp::socket s(io);
    // A refused connect is no failure here, as the shutdown above may already have ended the
    // listening; ec only keeps it from throwing.
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  }
  // Joined before the list is walked, so that no connection can be added behind the loop below.
  if (accept_thread.joinable()) accept_thread.join();
  {
    std::unique_lock lock(mu);
    // A connection's thread may sit in a blocking socket call or in the event loop of a terminal
    // session. The shutdown ends the first, stop() the second.
    for (auto& c : conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      c.io->stop();
    }
    // The threads are detached, so this wait stands in for joining them: they use this Impl until
    // they set done. Waiting releases `mu`, which they need in order to do so.
    conn_done.wait(lock, [this] {
      return std::all_of(conns.begin(), conns.end(), [](const Conn& c) { return c.done; });
    });
    conns.clear();
  }
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void Server::Impl::AcceptLoop() {
  while (!stopping) {
    // Made before the accept because the new socket is bound to it for life; it moves into the
    // connection's entry only when the accept succeeds.
    auto io = std::make_unique<net::io_context>();
    boost::system::error_code ec;
    tcp::socket socket = acceptor.accept(*io, ec);
    if (ec || stopping) {
      // Once the socket no longer listens, every accept would fail at once, and retrying would
      // spin. Other errors concern a single connection, so the loop goes on.
      if (stopping || refusing) return;
      continue;
    }
    std::lock_guard lock(mu);
    // Reap finished connections.
    conns.remove_if([](const Conn& c) { return c.done; });
    conns.emplace_back();
    // The address stays valid while other entries of the list come and go, and this entry is
    // removed only after its thread has set done.
    Conn* conn = &conns.back();
    conn->io = std::move(io);
    conn->fd = socket.native_handle();
    std::thread([this, conn, s = std::make_unique<tcp::socket>(std::move(socket))]() mutable {
      RunConnection(std::move(*s));
      s.reset();  // before its io_context may go
      // Nothing may touch conn after this block: as soon as the lock is free, the accept loop or
      // Stop can erase the entry along with its io_context.
      std::lock_guard lock(mu);
      conn->fd = -1;
      conn->done = true;
      conn_done.notify_all();
    }).detach();
  }
}

void Server::Impl::SetReachability(Reachability r) {
  {
    std::lock_guard lock(reach_mu);
    // Refusing is final, since the listening socket cannot be brought back; later changes are
    // ignored.
    if (reachability == Reachability::kRefuses) return;
    reachability = r;
    if (r == Reachability::kRefuses) {
      // Set before the shutdown, so that the accept loop, woken by its failing accept, finds it
      // and returns.
      refusing = true;
      // The socket stops listening but stays bound: connections are refused, and the port is
      // not free for anyone else.
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    }
  }
  reach_changed.notify_all();
}

// Decides whether a request is answered: false means that it is dropped without a response. Blocks
// for as long as the server is silent.
bool Server::Impl::Admit(const Request& r, int fd) {
  std::function<void(const Request&)> hook;
  {
    // The hook is copied out and called without the lock, because it may call SetReachability,
    // which takes the same mutex and would deadlock.
    std::lock_guard lock(reach_mu);
    hook = on_request;
  }
  if (hook) hook(r);
  std::unique_lock lock(reach_mu);
  // Read after the hook has run, so a hook that switches to kSilent holds this very request.
  const bool held = reachability == Reachability::kSilent;
  reach_changed.wait(lock, [&] { return reachability != Reachability::kSilent || stopping; });
  if (reachability != Reachability::kAnswers || stopping) return false;
  if (!held) return true;
  // A client that gave up while its request waited has closed the connection, or says nothing
  // more on it: anything to read now is its end.
  char c;
  // Peeks without blocking or consuming. A result of 0 is a closed connection and a positive one
  // is data that marks its end, so only "nothing to read yet" means that the client still waits.
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Server::Impl::WriteKubeconfig() {
  // A token wins over basic credentials, and these over the client certificate. RestConfig chooses
  // in the same order, so kubectl and the C++ clients log in alike; change both together.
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
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/fakekube-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir = tmpl;
  kubeconfig_path = dir + "/kubeconfig";
  std::ofstream out(kubeconfig_path);
  out << kubeconfig_text;
  out.close();
  // Readable by the owner only, since the file can hold a token, a password or a private key.
  std::filesystem::permissions(
      kubeconfig_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

bool InProcessRequested() {
  const char* value = std::getenv("VUVEDU_FAKEKUBE_IN_PROCESS");
  return value != nullptr && std::string_view(value) == "1";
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
  if (impl_->options.in_process) return kube::InProcessConfig(impl_->api_owner);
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

void Server::SetReachability(Reachability reachability) { impl_->SetReachability(reachability); }

void Server::OnRequest(std::function<void(const Request&)> hook) {
  std::lock_guard lock(impl_->reach_mu);
  impl_->on_request = std::move(hook);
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
  // The lookup counts on the stored names being in lower case, so only the name asked for is
  // converted here.
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::lock_guard lock(impl_->mu);
  auto it = impl_->last_headers.find(lower);
  return it == impl_->last_headers.end() ? "" : it->second;
}

}  // namespace vuvedu::fakekube
