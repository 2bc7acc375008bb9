// The serving machinery that servers on one I/O thread share: the thread itself, the accept
// loop, and the blocking wait for the end of a serving task. Carries Asio types: include it
// only where sockets are handled (the HTTP server, the API server's connection multiplexer).
//
//   auto io = std::make_shared<IOThread>();
//   auto acceptor = std::make_shared<tcp::acceptor>(io->context(), endpoint);
//   AcceptLoop(acceptor, [](tcp::socket s) { ... }, [&](errors::Error e) { end.Finish(...); });
//   ...
//   io->Stop();
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/errors/errors.h"

namespace vuvedu::httpserver {

// The end of a serving task that was stopped on purpose ("server closed"); compare with
// errors::Is.
const errors::Error& ServerClosed();

// An io_context and the one thread that runs it, from construction to Stop. The sockets of a
// server hold it by shared pointer, so that it outlives every socket that was made on it. A
// handler that throws is logged and dropped; the thread goes on with the others.
class IOThread {
 public:
  IOThread();
  // Stops the thread (see Stop). Dropped on its own thread (by a handler releasing the last
  // reference), it lets the thread end by itself and leaves the context behind.
  ~IOThread();
  IOThread(const IOThread&) = delete;
  IOThread& operator=(const IOThread&) = delete;

  boost::asio::io_context& context() { return *io_; }
  // True on the thread that runs the context.
  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Runs `work` on the thread and returns once it has run (at once when called there), so
  // that what it does (a listening socket closed, say) is done when the caller goes on. After
  // Stop it runs on the caller's thread: nothing else runs on the context then.
  void RunAndWait(const std::function<void()>& work);
  // Stops the context and joins the thread; handlers still queued never run. Idempotent; not
  // to be called on the thread itself.
  void Stop();

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  // Held by RunAndWait from other threads until its work ran, and by Stop to set `stopped_`:
  // a wait never outlasts the thread that would end it.
  std::mutex run_mu_;
  bool stopped_ = false;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// A blocking wait for the end of a serving task, with the error it ended with. The first
// Finish wins; Wait may be called once.
class ServeEnd {
 public:
  void Finish(errors::Status status);
  errors::Status Wait();

 private:
  std::mutex mu_;
  std::promise<errors::Status> done_;
  bool finished_ = false;
};

// Marks a descriptor close-on-exec, so that programs the process starts do not inherit it.
void SetCloseOnExec(int fd);

// Accepts connections on `acceptor` (on its executor) until it is closed, handing each socket to
// `on_socket` close-on-exec and with Nagle's algorithm off. Passing failures (out of
// descriptors or buffers, a connection dropped while queued) are retried after 50 ms; any other
// failure ends the loop through `on_error`.
void AcceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                std::function<void(boost::asio::ip::tcp::socket)> on_socket,
                std::function<void(errors::Error)> on_error);

}  // namespace vuvedu::httpserver
