#include "util/httpserver/serving.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/log/log.h"

namespace vuvedu::httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

const errors::Error& ServerClosed() {
  static const errors::Error err("server closed");
  return err;
}

IOThread::IOThread() : io_(std::make_unique<asio::io_context>()) {
  work_.emplace(io_->get_executor());
  thread_ = std::thread([io = io_.get()] {
    // An exception out of one connection's work must not end every connection of the thread,
    // let alone the process: the work that threw is dropped (its connection ends with its
    // timer) and the thread goes on with the rest.
    while (true) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        log::Errorf("Dropped I/O work that failed: %s", e.what());
      } catch (...) {
        log::Error("Dropped I/O work that failed");
      }
    }
  });
}

IOThread::~IOThread() {
  if (thread_.joinable() && OnThread()) {
    // Destroying the context here would pull it from under the handler that runs: stop it,
    // and let the thread and the context go.
    work_.reset();
    io_->stop();
    thread_.detach();
    (void)io_.release();
    return;
  }
  Stop();
}

void IOThread::RunAndWait(const std::function<void()>& work) {
  if (OnThread()) {
    work();
    return;
  }
  std::lock_guard lock(run_mu_);
  if (stopped_ || !thread_.joinable()) {
    work();
    return;
  }
  std::promise<void> ran;
  asio::post(*io_, [&] {
    work();
    ran.set_value();
  });
  ran.get_future().wait();
}

void IOThread::Stop() {
  {
    std::lock_guard lock(run_mu_);
    stopped_ = true;
  }
  if (!thread_.joinable()) return;
  work_.reset();
  io_->stop();
  thread_.join();
}

void ServeEnd::Finish(errors::Status status) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  done_.set_value(std::move(status));
}

errors::Status ServeEnd::Wait() { return done_.get_future().get(); }

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

namespace {

// Takes one pending connection, close-on-exec from the start (Asio's own accept would leave a
// moment in which a child could inherit it). -1 with errno set when there is none or it failed.
int AcceptCloseOnExec(tcp::acceptor& acceptor) {
  return ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace

void AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::function<void(tcp::socket)> on_socket,
                std::function<void(errors::Error)> on_error) {
  ErrorCode ec;
  acceptor->native_non_blocking(true, ec);
  auto* raw = acceptor.get();
  raw->async_wait(
      tcp::acceptor::wait_read, [acceptor = std::move(acceptor), on_socket = std::move(on_socket),
                                 on_error = std::move(on_error)](ErrorCode ec) mutable {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (ec) {
          on_error(errors::Error("accept: " + ec.message()));
          return;
        }
        int fd = AcceptCloseOnExec(*acceptor);
        if (fd < 0) {
          const int err = errno;
          if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // Out of descriptors or memory is passing: try again a little later.
            auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(),
                                                              std::chrono::milliseconds(50));
            timer->async_wait([timer, acceptor, on_socket, on_error](ErrorCode) mutable {
              AcceptLoop(std::move(acceptor), std::move(on_socket), std::move(on_error));
            });
            return;
          }
          if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED &&
              err != EPROTO) {
            on_error(errors::Error(std::string("accept: ") + std::strerror(err)));
            return;
          }
        } else {
          tcp::socket socket(acceptor->get_executor());
          socket.assign(acceptor->local_endpoint(ec).protocol(), fd, ec);
          if (ec) {
            ::close(fd);
          } else {
            // Answers go out at once instead of waiting for the peer's acknowledgement of the last
            // segment (Nagle's algorithm costs a delayed-ACK pause per answer).
            ErrorCode ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            on_socket(std::move(socket));
          }
        }
        AcceptLoop(std::move(acceptor), std::move(on_socket), std::move(on_error));
      });
}

}  // namespace vuvedu::httpserver
