// Pod exec in the fake server: the standard streams as channels of a websocket, and the exit
// status as a Status on the error channel.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/kube/status.h"
#include "test/fakekube/server_internal.h"

namespace vuvedu::fakekube {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;

namespace {

// The program `name` in the ":"-separated directories of `path`; empty when none has it.
std::string LookPath(const std::string& name, const std::string& path) {
  // A name with a slash is a path already and is not searched for, as in a shell.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  size_t start = 0;
  // Runs while start <= size so that the last directory is taken without a colon after it. For
  // "/a:/b" the first round gives "/a" and start 3, the second gives "/b" and start 6, which is
  // past the size of 5 and ends the loop.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      // Directories usually pass the X_OK test as well, so the file type is checked too.
      if (std::filesystem::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = colon + 1;
  }
  return "";
}

// The exit code travels as text in a cause with the reason "ExitCode", from which clients read it:
// for code 3 the cause's message is "3". Code 0 gives a plain Success without details.
json StatusOfExit(const ExecRequest& exec, int exit_code) {
  if (exit_code == 0) return {{"metadata", json::object()}, {"status", "Success"}};
  return {{"metadata", json::object()},
          {"status", "Failure"},
          {"message", fmt::format("command terminated with non-zero exit code: error executing "
                                  "command [{}], exit code {}",
                                  fmt::join(exec.command, " "), exit_code)},
          {"reason", "NonZeroExitCode"},
          {"details",
           {{"causes", {{{"reason", "ExitCode"}, {"message", std::to_string(exit_code)}}}}}}};
}

// Runs the command in a pseudo-terminal and relays the websocket's standard input and window
// sizes to it and its output back, until the command ends (then its status) or the client
// goes (then the command is hung up on).
void RunInTerminal(WebSocketStream& ws, AnyStream& stream, const ExecRequest& exec,
                   const std::string& dirs) {
  beast::error_code ec;
  const std::string program = exec.command.empty() ? "" : LookPath(exec.command[0], dirs);
  // The websocket is already open, so a missing program can no longer be an HTTP error; it is
  // reported as a Status on channel 3, and no process is started.
  if (program.empty()) {
    json status = {{"metadata", json::object()},
                   {"status", "Failure"},
                   {"message", fmt::format("Internal error occurred: error executing command in "
                                           "container: exec: \"{}\": executable file not found "
                                           "in $PATH",
                                           exec.command.empty() ? "" : exec.command[0])},
                   {"reason", "InternalError"},
                   {"code", 500}};
    ws.write(net::buffer(Frame(3, status.dump())), ec);
    ws.close(websocket::close_code::normal, ec);
    return;
  }
  // Everything the child needs is made before it is forked.
  std::vector<std::string> args = exec.command;
  // These four variables are the child's whole environment; of the test process's own only PATH is
  // passed on.
  std::vector<std::string> env = {"PATH=" + dirs, "TERM=dumb", "PS1=$ ", "HOME=/nonexistent"};
  std::vector<char*> argv, envp;
  // The arrays point into the strings of args and env, which must not change or go away before the
  // fork. execve expects a null pointer at the end of each.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int master = -1;
  struct winsize size {};
  // The size that the command sees until the client sends one on channel 4.
  size.ws_row = 24;
  size.ws_col = 80;
  // The child becomes the leader of a new session on this terminal, so its pid is also its process
  // group, which is what hang_up signals.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // No child exists, so the client gets a failure status with exit code 126 instead.
  if (pid < 0) {
    ws.write(net::buffer(Frame(3, StatusOfExit(exec, 126).dump())), ec);
    ws.close(websocket::close_code::normal, ec);
    return;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // The terminal shares the websocket's executor, so every handler below runs on this thread
  // inside io.run(), and the shared flags need no lock.
  auto executor = stream.get_executor();
  net::posix::stream_descriptor pty(executor, master);
  std::deque<std::string> outbox;
  bool writing = false, ended = false, client_gone = false;
  // Sends the queued frames one at a time, as a websocket allows only one write in flight. Calling
  // it during a write does nothing; the write's own handler goes on with the next frame.
  std::function<void()> pump = [&] {
    if (writing || outbox.empty() || client_gone) return;
    writing = true;
    ws.async_write(net::buffer(outbox.front()), [&](beast::error_code wec, size_t) {
      writing = false;
      // The frame may be dropped only now, because the write used its memory until it completed.
      outbox.pop_front();
      if (wec) {
        client_gone = true;
        return;
      }
      // The status is the last frame queued, so an empty queue after the end means that everything
      // was sent. Closing any earlier would cut off output still waiting.
      if (outbox.empty() && ended) {
        ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
        return;
      }
      pump();
    });
  };
  // Ends the command when the client or the server goes. The whole group gets SIGHUP, and the
  // command itself also SIGKILL, so one that ignores the hangup cannot block the waitpid at the
  // end. The check of ended makes a second call harmless and keeps the kills from running once pid
  // is -1.
  auto hang_up = [&] {
    if (ended) return;
    ended = true;
    ::kill(-pid, SIGHUP);
    ::kill(pid, SIGKILL);
    beast::error_code ignored;
    pty.close(ignored);
  };
  std::array<char, 4096> chunk;
  std::function<void()> read_pty = [&] {
    pty.async_read_some(net::buffer(chunk), [&](beast::error_code rec, size_t n) {
      if (!rec) {
        // The bytes are copied into a frame before the next read starts, since that read fills the
        // same chunk.
        outbox.push_back(Frame(1, std::string_view(chunk.data(), n)));
        pump();
        read_pty();
        return;
      }
      // hang_up closes the terminal, which also makes this read fail; that is not the command
      // ending by itself, and there is no one left to send a status to.
      if (ended) return;
      // The command has ended (the terminal's other side is gone): its status closes the
      // stream.
      ended = true;
      int wstatus = 0;
      ::waitpid(pid, &wstatus, 0);
      // Marks the child as reaped, so that it is neither signalled nor waited for again.
      pid = -1;
      // Death by a signal is reported as shells do it: signal 9 gives 128 + 9 = 137.
      int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      beast::error_code ignored;
      pty.close(ignored);
      outbox.push_back(Frame(3, StatusOfExit(exec, code).dump()));
      pump();
    });
  };
  beast::flat_buffer in;
  // Keeps reading after the command has ended, with the messages ignored, so that the client's
  // side of the close is seen; the read then fails and the loop stops.
  std::function<void()> read_ws = [&] {
    ws.async_read(in, [&](beast::error_code rec, size_t) {
      if (rec) {
        client_gone = true;
        hang_up();
        return;
      }
      std::string message = beast::buffers_to_string(in.data());
      in.consume(in.size());
      if (!message.empty() && !ended) {
        // The first byte of a message is its channel: 0 is standard input and 4 a window size.
        // Others are ignored.
        uint8_t channel = message[0];
        if (channel == 0) {
          std::string_view data(message.data() + 1, message.size() - 1);
          while (!data.empty()) {
            // A single write may take only part of the data, so the rest is offered again.
            ssize_t n = ::write(master, data.data(), data.size());
            if (n <= 0) break;
            data.remove_prefix(static_cast<size_t>(n));
          }
        } else if (channel == 4) {
          auto parsed = json::parse(message.substr(1), nullptr, false);
          // A message such as {"Width": 120, "Height": 40} sets 120 columns and 40 rows; one that
          // is not a JSON object is skipped.
          if (parsed.is_object()) {
            struct winsize next {};
            next.ws_col = parsed.value("Width", 0);
            next.ws_row = parsed.value("Height", 0);
            ::ioctl(master, TIOCSWINSZ, &next);
          }
        }
      }
      read_ws();
    });
  };
  read_pty();
  read_ws();
  auto& io = static_cast<net::io_context&>(executor.context());
  // A context that ran out of work earlier counts as stopped, and run() would return at once
  // without this.
  io.restart();
  // Returns when neither loop has an operation pending, or when Stop stops the context.
  io.run();
  // Matters when the server stops while the command still runs; after a normal end it does
  // nothing.
  hang_up();
  // Collects a child that was hung up on, which would otherwise stay behind as a zombie.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

}  // namespace

void Server::Impl::Exec(AnyStream& stream, HttpRequest& req, const Request& r) {
  std::string ns, pod;
  // The pod and the subprotocol are checked before the upgrade, while an ordinary HTTP response
  // can still carry the error.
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
  // Each argument is a query parameter of its own: ?command=echo&command=hi gives {"echo", "hi"}.
  for (auto [it, end] = r.query.equal_range("command"); it != end; ++it)
    exec.command.push_back(it->second);
  auto flag = [&](const char* key) {
    auto it = r.query.find(key);
    return it != r.query.end() && (it->second == "true" || it->second == "1");
  };
  if (auto it = r.query.find("container"); it != r.query.end()) exec.container = it->second;
  exec.tty = flag("tty");
  bool want_stdin = flag("stdin"), want_out = flag("stdout"), want_err = flag("stderr");
  WebSocketStream ws(stream);
  if (!AcceptWebSocket(ws, req, protocol)) return;
  // Only a terminal with input runs a real program. A terminal without input goes on to the
  // handler below.
  if (exec.tty && want_stdin) {
    const char* path = std::getenv("PATH");
    RunInTerminal(ws, stream, exec, path ? path : "");
    return;
  }
  std::string input;
  beast::error_code ec;
  if (want_stdin) {
    beast::flat_buffer in;
    while (true) {
      in.consume(in.size());
      ws.read(in, ec);
      // A client that goes before it closes its input gets no command run at all.
      if (ec) return;
      std::string message = beast::buffers_to_string(in.data());
      if (message.empty()) continue;
      // The conversion to unsigned matters: where char is signed, a channel byte of 255 would
      // compare as -1.
      uint8_t channel = message[0];
      if (channel == 0) input.append(message, 1);
      // In the v5 protocol channel 255 signals a close and the next byte names the closed channel,
      // so the bytes 255, 0 end the input.
      if (channel == 255 && message.size() > 1 && message[1] == 0) break;  // stdin closed
    }
  }
  ExecResult result = options.exec_handler(exec, input);
  if (want_out && !result.out.empty()) ws.write(net::buffer(Frame(1, result.out)), ec);
  // A terminal has a single output, so with one the error text goes to channel 1 along with the
  // rest.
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
  // Sent after all output, and on success too, because it is this status that tells the client how
  // the command ended.
  ws.write(net::buffer(Frame(3, status.dump())), ec);
  ws.close(websocket::close_code::normal, ec);
}

}  // namespace vuvedu::fakekube
