// Pod port forwarding in the fake server: each requested port is a pair of channels (data and
// error) of a websocket, relayed to a local TCP port.
#include <fmt/format.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdlib>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/kube/status.h"
#include "test/fakekube/server_internal.h"

namespace vuvedu::fakekube {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Checks the pod, the ports and the subprotocol while a plain HTTP answer is still possible, then
// upgrades and relays. The handlers run on this thread inside io.run() at the end, so the state
// they capture by reference needs no lock and outlives them.
void Server::Impl::PortForward(AnyStream& stream, HttpRequest& req, const Request& r) {
  std::string ns, pod;
  if (auto error = api.CheckPod(r, &ns, &pod)) {
    WriteResponse(stream, req, *error);
    return;
  }
  std::vector<int> ports;
  // Takes repeated "ports" fields as well as comma lists. For "80,443" the comma at 2 yields 80,
  // the next start is 3, and the missing second comma is replaced by the length 6, yielding 443.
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
  WebSocketStream ws(stream);
  if (!AcceptWebSocket(ws, req, protocol)) return;
  auto executor = stream.get_executor();
  struct Target {
    std::unique_ptr<tcp::socket> socket;
    std::array<char, 16384> buffer;
  };
  // Sized once and never resized, since pending reads point into the buffers. A null socket marks
  // a port whose connection failed.
  std::vector<Target> targets(ports.size());
  std::deque<std::string> outbox;
  bool writing = false;
  bool closed = false;
  // Starts the next write if none is running: a Beast websocket allows one outstanding write at a
  // time. The front message stays in the deque until its write completes, because the operation
  // refers to its bytes; appending to a deque does not move existing elements.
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
  // Closing the sockets makes their pending reads complete with an error, and those handlers call
  // this again; the `closed` check turns the repeat calls into no-ops.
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
    // Port number i in the request gets channels 2i and 2i+1, so the second port (i = 1) has data
    // on 2 and errors on 3.
    uint8_t data_ch = 2 * i, err_ch = 2 * i + 1;
    // Low byte first: 8080 is 0x1F90 and goes out as 0x90, 0x1F. Both channels open with these two
    // bytes, ahead of any relayed data.
    std::string port_bytes = {static_cast<char>(ports[i] & 0xff), static_cast<char>(ports[i] >> 8)};
    send(Frame(data_ch, port_bytes));
    send(Frame(err_ch, port_bytes));
    int local = api.LocalPort(ns, pod, ports[i]);
    targets[i].socket = std::make_unique<tcp::socket>(executor);
    beast::error_code ec;
    targets[i].socket->connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(local)}, ec);
    // A refused connection is reported on that port's error channel and the other ports carry on.
    if (ec) {
      send(Frame(err_ch, fmt::format("error forwarding port {} to pod {}: dial tcp 127.0.0.1:{}: "
                                     "connect: connection refused",
                                     ports[i], pod, local)));
      targets[i].socket.reset();
    }
  }
  // Reads one piece, queues it and reads again. Frame gets the bytes before the buffer is reused.
  // An error here, end of stream included, closes the whole session and not just this port.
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
        // The first byte is the channel: 2 gives i = 1, the second port. Messages on odd channels,
        // unknown channels or ports without a socket are dropped.
        size_t i = channel / 2;
        if (channel % 2 == 0 && i < targets.size() && targets[i].socket) {
          beast::error_code wec;
          // A blocking write, so a message is passed on before the next one is read and the order
          // is kept.
          net::write(*targets[i].socket, net::buffer(message.data() + 1, message.size() - 1), wec);
        }
      }
      read_ws();
    });
  };
  read_ws();
  auto& io = static_cast<net::io_context&>(executor.context());
  // run() returns at once on a context that has stopped after an earlier run, so that state is
  // cleared first. It then returns when no operation is pending.
  io.restart();
  io.run();
}

}  // namespace vuvedu::fakekube
