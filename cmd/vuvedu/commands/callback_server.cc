/*
 * Runs a small HTTP responder on raw sockets. Listen parses the literal address and binds, Serve
 * starts one accept thread, and AcceptLoop hands each connection to a worker that parses a single
 * request, calls the handler for /auth/callback and closes the socket. Open sockets, workers and
 * the in-flight count are shared under one mutex. Shutdown depends on its order: stop accepting,
 * wait for the workers, cut off what remains, then join.
 */
#include "cmd/vuvedu/commands/callback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/http/http.h"

namespace vuvedu::commands::sso {

namespace {

// A request head or form larger than this is not a browser's redirect.
constexpr size_t kMaxRequest = 1 << 20;

// Called for the query first and the form body second, so a query parameter beats a form field of
// the same name: "?state=a" with a body of "state=b" leaves "a".
void AddFields(std::string_view text, std::map<std::string, std::string>& form) {
  for (auto& [key, value] : http::ParseQuery(text)) {
    form.emplace(std::move(key), std::move(value));  // the first value of a name wins
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char can hold for bytes above
  // 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header in the request head, or "".
std::string HeaderValue(std::string_view head, std::string_view name) {
  // Starting at the first CRLF skips the request line. `name` must be given in lowercase, since
  // only the header's side is lowered.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    // The last header has no CRLF after it, because the head was cut before the blank line. For
    // "GET / HTTP/1.1\r\nHost: x", pos is 14, end is npos and the line is "Host: x".
    std::string_view line =
        head.substr(pos + 2, end == std::string_view::npos ? head.npos : end - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    pos = end;
  }
  return "";
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// send may take only part of the data, so the loop drops what was sent and goes on with the rest.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that would
// end the program.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

struct CallbackServer::Impl {
  Handler handler;
  std::string host;
  int fd = -1;
  int port = 0;
  std::thread accept_thread;
  std::mutex mu;
  std::condition_variable idle;
  // Sockets whose worker is still running. A worker erases its entry and closes the socket under
  // `mu`, so Shutdown cannot hit a descriptor number that was already reused.
  std::set<int> open;
  std::vector<std::thread> workers;
  int in_flight = 0;
  std::atomic<bool> stopping{false};

  // Reads one request, answers it and closes the connection.
  void ServeOne(int conn) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxRequest) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    if (head_end == std::string::npos) return;
    // These views point into `data`, which must not change while they are in use; the body is
    // therefore collected in a string of its own.
    std::string_view head(data.data(), head_end);
    std::string_view request_line = head.substr(0, head.find("\r\n"));
    auto sp1 = request_line.find(' ');
    // For "GET /auth/callback?code=x HTTP/1.1", sp1 is 3 and sp2 is 25, which gives a target of 21
    // characters.
    auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
    std::string method(request_line.substr(0, sp1));
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);

    CallbackRequest request;
    auto q = target.find('?');
    request.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) AddFields(target.substr(q + 1), request.form);
    if (method == "POST" &&
        HeaderValue(head, "content-type").starts_with("application/x-www-form-urlencoded")) {
      size_t length = std::strtoul(HeaderValue(head, "content-length").c_str(), nullptr, 10);
      if (length > kMaxRequest) return;
      // The read that completed the head may already have brought part of the body, so only the
      // missing bytes are waited for.
      std::string body = data.substr(head_end + 4);
      while (body.size() < length) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        body.append(buf, static_cast<size_t>(n));
      }
      AddFields(std::string_view(body).substr(0, length), request.form);
    }
    // The handler runs on a worker thread, and several may run at once, so it must guard whatever
    // it shares.
    CallbackResponse response = request.path == "/auth/callback"
                                    ? handler(request)
                                    : CallbackResponse{404, "404 page not found\n"};
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) +
        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(response.html.size()) + "\r\nConnection: close\r\n\r\n" + response.html;
    WriteAll(conn, out);
    ::shutdown(conn, SHUT_WR);
  }

  void AcceptLoop(const std::function<void(const std::string&)>& on_error) {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Checked before the result of accept, because Shutdown makes accept fail and that must not
      // reach `on_error`.
      if (stopping.load()) {
        if (conn >= 0) ::close(conn);
        return;
      }
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (on_error) on_error(std::strerror(errno));
        return;
      }
      // Held until the thread is in the list, so a worker that finishes at once waits here before
      // it lowers the count.
      std::lock_guard lock(mu);
      open.insert(conn);
      ++in_flight;
      workers.emplace_back([this, conn] {
        ServeOne(conn);
        std::lock_guard done(mu);
        open.erase(conn);
        ::close(conn);
        --in_flight;
        idle.notify_all();
      });
    }
  }
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() { Shutdown(std::chrono::milliseconds(0)); }

errors::Result<std::unique_ptr<CallbackServer>> CallbackServer::Listen(const std::string& host,
                                                                       int port, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->host = host;
  // inet_pton wants "::1" without the brackets. It takes numeric addresses only, so a host name
  // such as "localhost" is rejected below.
  const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
  const std::string bare = v6 ? host.substr(1, host.size() - 2) : host;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, bare.c_str(), &a->sin6_addr) != 1) {
      return errors::Fail("listen tcp {}:{}: invalid address", host, port);
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, bare.c_str(), &a->sin_addr) != 1) {
      return errors::Fail("listen tcp {}:{}: invalid address", host, port);
    }
    len = sizeof(sockaddr_in);
  }
  auto fail = [&](int fd) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    return errors::Fail("listen tcp {}:{}: {}", host, port, std::strerror(err));
  };
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail(fd);
  if (::listen(fd, SOMAXCONN) != 0) return fail(fd);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  // With port 0 the system picks a free port, so the real one is read back from the socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return fail(fd);
  impl->port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl->fd = fd;
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

std::string CallbackServer::address() const { return impl_->host + ":" + std::to_string(port()); }

int CallbackServer::port() const { return impl_->port; }

void CallbackServer::Serve(std::function<void(const std::string&)> on_error) {
  impl_->accept_thread =
      std::thread([this, on_error = std::move(on_error)] { impl_->AcceptLoop(on_error); });
}

void CallbackServer::Shutdown(std::chrono::milliseconds deadline) {
  if (impl_->stopping.exchange(true)) return;
  // Shutting the listening socket down wakes a blocking accept on Linux; closing does not.
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
  // The accept thread reads `fd` without a lock, so it must be gone before `fd` is closed and
  // reset. After this join no worker can be added.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
  impl_->fd = -1;
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(impl_->mu);
    // On a timeout, shutting the sockets down wakes workers blocked in recv or send. A worker
    // inside the handler is not interrupted, so the joins below can outlast the deadline.
    if (!impl_->idle.wait_for(lock, deadline, [&] { return impl_->in_flight == 0; })) {
      for (int conn : impl_->open) ::shutdown(conn, SHUT_RDWR);
    }
    // Swapped out so that the joins run without `mu`; each worker needs it to finish, and joining
    // under the lock would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

}  // namespace vuvedu::commands::sso
