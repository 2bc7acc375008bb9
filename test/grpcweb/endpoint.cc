/*
 * Answers gRPC-web calls by unpacking one request frame from the HTTP body and dispatching it to
 * the registry through a WebTransport. Response messages go out as HTTP chunks while the handler
 * runs; Serve then adds the trailer frame or the misbehaviour the mode asks for. The response head
 * goes out with the first message or, if there was none, after the handler returns. The mode and
 * the list of seen requests are shared between callers and running calls under mu_.
 */
#include "test/grpcweb/endpoint.h"

#include <cstdint>
#include <thread>

#include "util/grpc/client.h"

namespace vuvedu::grpcweb {

namespace {

// The flag takes one byte and the length four, highest byte first: with flag 0, a payload of 258
// bytes starts with 00 00 00 01 02.
std::string Frame(std::uint8_t flag, std::string_view payload) {
  std::string out(1, static_cast<char>(flag));
  auto len = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xff));
  out.append(payload);
  return out;
}

std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n";
}

// Escaping control bytes keeps a line break in an error message from splitting the trailer; 50%
// becomes 50%25.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// One call's byte-level side as the registry sees it: the request frame's message once, and
// each response message written as a chunk of its own (headers go out with the first).
class WebTransport final : public grpc::ServerTransport {
 public:
  WebTransport(std::string request, loopback::Conn& conn) : request_(std::move(request)), conn_(conn) {}

  errors::Result<std::optional<std::string>> Recv() override {
    // An empty optional marks the end of the one-message request.
    if (received_) return std::optional<std::string>();
    received_ = true;
    return std::optional<std::string>(request_);
  }
  errors::Status Send(const std::string& message) override {
    if (!WriteHead() || !conn_.Write(Chunk(Frame(0, message))) || conn_.Stopping()) {
      return errors::Fail("the call has ended");
    }
    return {};
  }
  void AddHeader(const std::string&, const std::string&) override {}

  bool WriteHead() {
    if (head_written_) return true;
    head_written_ = true;
    return conn_.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web+proto\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  }
  bool head_written() const { return head_written_; }

 private:
  std::string request_;
  loopback::Conn& conn_;
  bool received_ = false;
  bool head_written_ = false;
};

}  // namespace

Endpoint::Endpoint(const grpc::Registry& registry)
    : registry_(registry),
      server_([this](const loopback::Request& req, loopback::Conn& conn) { Serve(req, conn); }) {}

Endpoint::~Endpoint() { Stop(); }

errors::Status Endpoint::Start() { return server_.Start(); }
void Endpoint::Stop() { server_.Stop(); }
std::string Endpoint::address() const { return server_.address(); }

void Endpoint::set_mode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::vector<Endpoint::Seen> Endpoint::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void Endpoint::Serve(const loopback::Request& req, loopback::Conn& conn) {
  Mode mode;
  {
    std::lock_guard lock(mu_);
    // Copied once, so a call keeps its mode even if set_mode runs meanwhile.
    mode = mode_;
    // Recorded before any check, so refused requests show up too.
    seen_.push_back(Seen{req.target, req.headers});
  }
  if (mode == Mode::kStatus502) {
    conn.Write(loopback::Response(502, "text/plain", ""));
    return;
  }
  const std::string& body = req.body;
  if (req.method != "POST" || body.size() < 5 || body[0] != 0) {
    conn.Write(loopback::Response(400, "text/plain", "bad gRPC-web request"));
    return;
  }
  std::uint32_t len = 0;
  // The cast to unsigned matters: a negative char would spread ones over the higher bits.
  for (int i = 1; i < 5; ++i) len = (len << 8) | static_cast<std::uint8_t>(body[i]);
  if (body.size() != 5 + static_cast<size_t>(len)) {
    conn.Write(loopback::Response(400, "text/plain", "bad frame length"));
    return;
  }
  grpc::Metadata md;
  for (const auto& [k, v] : req.headers) md.emplace(k, v);
  // The call ends when the server stops.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::atomic<bool> done{false};
  // Polls every 20 ms so that a stopping server cancels the handler's context; the loop also ends
  // on `done`, without which the join below would hang.
  std::thread watcher([&, cancel = cancel] {
    while (!done && !conn.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  WebTransport transport(body.substr(5), conn);
  grpc::MethodInfo info{req.target, grpc::StreamKind::kUnary};
  grpc::ServerCall call(info, ctx, md, "127.0.0.1", &transport);
  errors::Status st = registry_.Dispatch(call);
  done = true;
  watcher.join();

  errors::Code code = st ? errors::Code::kOK : errors::CodeOf(st.error());
  std::string message = st ? std::string() : st.error().message();
  // Once the head is out, the status can no longer go into the headers, so it goes into the
  // trailer.
  if (mode == Mode::kStatusInHeaders && !st && !transport.head_written()) {
    conn.Write(loopback::Response(200, "application/grpc-web+proto", "",
                                  {"Grpc-Status: " + std::to_string(static_cast<int>(code)),
                                   "Grpc-Message: " + message}));
    return;
  }
  if (!transport.WriteHead()) return;
  if (mode == Mode::kTruncatedFrame) {
    // Five header bytes plus three of the ten payload bytes.
    conn.Write(Chunk(Frame(0, "0123456789").substr(0, 8)));
  } else if (mode == Mode::kHugeFrame) {
    // The explicit length of 5 is needed because the literal starts with a zero byte.
    conn.Write(Chunk(std::string("\0\xff\xff\xff\xff", 5) + "012"));
  } else if (mode != Mode::kNoTrailer) {
    std::string trailer = fmt::format("grpc-status:{}\r\n", static_cast<int>(code));
    if (!message.empty()) trailer += "grpc-message:" + PercentEncode(message) + "\r\n";
    conn.Write(Chunk(Frame(0x80, trailer)));
  }
  // The closing chunk follows even a cut frame, so the HTTP body itself is complete.
  conn.Write("0\r\n\r\n");
}

}  // namespace vuvedu::grpcweb
