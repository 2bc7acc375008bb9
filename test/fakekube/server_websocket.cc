// The fake server's websocket upgrade, shared by port forwarding (server_portforward.cc) and
// exec (server_exec.cc).
#include <boost/beast/websocket/stream.hpp>

#include "test/fakekube/server_internal.h"

namespace vuvedu::fakekube {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// The order of `supported` decides, not the client's: an offer of "a, b" against {"b", "a"} gives
// "b". Items are compared whole after their outer spaces are stripped; no match gives an empty
// string.
std::string ChooseProtocol(const HttpRequest& req, std::initializer_list<const char*> supported) {
  std::string offered(req[http::field::sec_websocket_protocol]);
  for (const char* want : supported) {
    size_t start = 0;
    // After the last item start becomes size() + 1, which ends the scan.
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

bool AcceptWebSocket(WebSocketStream& ws, HttpRequest& req, const std::string& protocol) {
  // The decorator edits the handshake response that accept sends, so it must be set first.
  ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
    res.set(http::field::sec_websocket_protocol, protocol);
  }));
  beast::error_code ec;
  ws.accept(req, ec);
  if (ec) return false;
  // Payloads are raw bytes, which text messages, bound to UTF-8, could not always carry.
  ws.binary(true);
  return true;
}

std::string Frame(uint8_t channel, std::string_view data) {
  std::string out(1, static_cast<char>(channel));
  out.append(data);
  return out;
}

}  // namespace vuvedu::fakekube
