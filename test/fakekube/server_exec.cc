// Pod exec in the fake server: the standard streams as channels of a websocket, and the exit
// status as a Status on the error channel.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "platform/kube/status.h"
#include "test/fakekube/server_internal.h"

namespace vuvedu::fakekube {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;

void Server::Impl::Exec(AnyStream& stream, HttpRequest& req, const Request& r) {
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
  WebSocketStream ws(stream);
  if (!AcceptWebSocket(ws, req, protocol)) return;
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

}  // namespace vuvedu::fakekube
