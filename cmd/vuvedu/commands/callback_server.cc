#include "cmd/vuvedu/commands/callback_server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/http/http.h"

namespace vuvedu::commands::sso {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

void AddFields(std::string_view text, std::map<std::string, std::string>& form) {
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = http::QueryUnescape(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : http::QueryUnescape(pair.substr(eq + 1));
    form.emplace(std::move(key), std::move(value));  // the first value of a name wins
  }
}

}  // namespace

struct CallbackServer::Impl {
  Handler handler;
  std::string host;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::mutex mu;
  std::condition_variable idle;
  std::set<std::shared_ptr<tcp::socket>> open;
  std::vector<std::thread> workers;
  int in_flight = 0;
  std::atomic<bool> stopping{false};

  void ServeOne(const std::shared_ptr<tcp::socket>& socket) {
    beast::flat_buffer buffer;
    beast::http::request_parser<beast::http::string_body> parser;
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    beast::http::read(*socket, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    CallbackRequest request;
    auto q = target.find('?');
    request.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) AddFields(target.substr(q + 1), request.form);
    if (req.method() == beast::http::verb::post &&
        std::string_view(req[beast::http::field::content_type])
            .starts_with("application/x-www-form-urlencoded")) {
      AddFields(req.body(), request.form);
    }
    CallbackResponse response;
    if (request.path == "/auth/callback") {
      response = handler(request);
    } else {
      response = {404, "404 page not found\n"};
    }
    beast::http::response<beast::http::string_body> res{
        static_cast<beast::http::status>(response.status), 11};
    res.set(beast::http::field::content_type, "text/html; charset=utf-8");
    res.set(beast::http::field::connection, "close");
    res.body() = std::move(response.html);
    res.prepare_payload();
    beast::http::write(*socket, res, ec);
    socket->shutdown(tcp::socket::shutdown_both, ec);
  }

  void AcceptLoop(const std::function<void(const std::string&)>& on_error) {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      if (stopping.load()) return;
      if (ec) {
        if (on_error) on_error(ec.message());
        return;
      }
      std::lock_guard lock(mu);
      open.insert(socket);
      ++in_flight;
      workers.emplace_back([this, socket]() mutable {
        ServeOne(socket);
        std::lock_guard done(mu);
        open.erase(socket);
        socket.reset();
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
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(bare, ec);
  if (!ec) {
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return errors::Fail("listen tcp {}:{}: {}", host, port, ec.message());
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

std::string CallbackServer::address() const { return impl_->host + ":" + std::to_string(port()); }

int CallbackServer::port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void CallbackServer::Serve(std::function<void(const std::string&)> on_error) {
  impl_->accept_thread =
      std::thread([this, on_error = std::move(on_error)] { impl_->AcceptLoop(on_error); });
}

void CallbackServer::Shutdown(std::chrono::milliseconds deadline) {
  if (impl_->stopping.exchange(true)) return;
  boost::system::error_code ec;
  // Shutting the listening descriptor down wakes a blocking accept on Linux; closing does not.
  if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->idle.wait_for(lock, deadline, [&] { return impl_->in_flight == 0; })) {
      for (const auto& socket : impl_->open) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

}  // namespace vuvedu::commands::sso
