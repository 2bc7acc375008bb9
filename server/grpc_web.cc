/*
 * Answers gRPC-web calls by unpacking the frames of a POST body, running the call through the gRPC
 * registry and framing the results into the HTTP response. The handler turns headers into metadata
 * and a deadline, then lets grpc::ServeCall read and write through a WebTransport. Once a request
 * is accepted as a POST, its outcome, framing errors included, is reported in a closing trailer
 * frame rather than in the HTTP status. Streamed answers are flushed message by message, while
 * others gather in the response body.
 */
#include "server/grpc_web.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "pkg/apiclient/grpcweb.h"

namespace vuvedu::server {

namespace web = ::vuvedu::apiclient::grpcweb;

namespace {

// Request headers that frame the HTTP exchange rather than the call.
bool IsWebFramingHeader(std::string_view name) {
  // The comparison is exact and the names are in lower case, so callers must lower the header name
  // first. Headers not listed, such as "authorization", go on as call metadata.
  static constexpr std::string_view kNames[] = {
      "content-type", "content-length",  "host",       "connection",           "transfer-encoding",
      "te",           "expect",          "upgrade",    "keep-alive",           "grpc-timeout",
      "accept",       "accept-encoding", "x-grpc-web", "grpc-accept-encoding", "grpc-encoding"};
  return std::ranges::find(kNames, name) != std::end(kNames);
}

std::string LowerHeaderName(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The request messages of a body of frames; a trailer frame from the client ends them.
errors::Result<std::vector<std::string>> RequestMessages(std::string_view body) {
  std::vector<std::string> messages;
  while (!body.empty()) {
    // A frame opens with five bytes, one for flags and four for the length, so anything shorter
    // cannot be a frame.
    if (body.size() < 5) {
      return std::unexpected(
          errors::Error(errors::Code::kInternal, "grpc-web: request frame cut short"));
    }
    const auto flag = static_cast<std::uint8_t>(body[0]);
    std::uint32_t len = 0;
    // The length is big-endian: bytes 00 00 01 02 give 1 * 256 + 2 = 258. The cast to an unsigned
    // byte keeps values from 0x80 up from being sign-extended into the higher bits.
    for (int i = 1; i < 5; ++i) len = (len << 8) | static_cast<std::uint8_t>(body[i]);
    body.remove_prefix(5);
    // Checked before the payload is touched, because remove_prefix past the end of a string_view
    // is undefined.
    if (len > body.size()) {
      return std::unexpected(
          errors::Error(errors::Code::kInternal, "grpc-web: request frame cut short"));
    }
    // Tested ahead of the compression bit, so a trailer frame ends the messages whatever its other
    // flags say.
    if ((flag & web::kTrailerFlag) != 0) break;
    if ((flag & 0x01) != 0) {
      return std::unexpected(errors::Error(errors::Code::kUnimplemented,
                                           "grpc-web: compressed messages are not supported"));
    }
    messages.emplace_back(body.substr(0, len));
    body.remove_prefix(len);
  }
  return messages;
}

std::string PercentEncodeMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Line breaks are escaped so that a message cannot split the trailer's lines, and '%' so that
    // decoding stays unambiguous: "50%" followed by a newline becomes "50%25%0A". Non-ASCII text
    // is escaped byte by byte.
    if (c < 0x20 || c > 0x7e || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Reuses ToFrame for the length and payload and then overwrites only the leading flag byte.
std::string WebFrame(std::uint8_t flag, std::string_view payload) {
  std::string frame = web::ToFrame(payload);
  frame[0] = static_cast<char>(flag);
  return frame;
}

// One call's byte side: the request's messages, and answers written into the HTTP response,
// flushed per message for a stream.
class WebTransport final : public grpc::ServerTransport {
 public:
  WebTransport(std::vector<std::string> requests, httpserver::Response& response, bool stream)
      : requests_(std::move(requests)), response_(response), stream_(stream) {}

  errors::Result<std::optional<std::string>> Recv() override {
    // An empty optional tells the caller that the client has no more messages. Each message is
    // moved out, so it can be received only once.
    if (next_ >= requests_.size()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(requests_[next_++]));
  }

  errors::Status Send(const std::string& message) override {
    // Set by a failed flush: once the client cannot be reached, later messages are refused instead
    // of piling up in the body.
    if (failed_) return errors::Fail("the call has ended");
    response_.body += web::ToFrame(message);
    sent_ = true;
    if (!stream_) return {};
    if (auto st = response_.Flush(); !st) {
      failed_ = true;
      return st;
    }
    return {};
  }

  void AddHeader(const std::string& key, const std::string& value) override {
    // Headers precede the body, so one added after the first message is dropped. The same rule
    // holds for unary calls, though nothing has been flushed there.
    if (sent_) return;
    response_.header[key].push_back(value);
  }

 private:
  std::vector<std::string> requests_;
  std::size_t next_ = 0;
  httpserver::Response& response_;
  bool stream_;
  bool sent_ = false;
  bool failed_ = false;
};

}  // namespace

std::string GRPCWebTrailer(const errors::Status& status) {
  if (status) return "grpc-status:0\r\ngrpc-message:\r\n";
  // The cast relies on errors::Code having the numbers of gRPC's status codes. The text is escaped
  // because it shares the trailer with line-based fields.
  return fmt::format("grpc-status:{}\r\ngrpc-message:{}\r\n",
                     static_cast<int>(errors::CodeOf(status.error())),
                     PercentEncodeMessage(grpc::ClientErrorText(status.error())));
}

std::optional<std::chrono::nanoseconds> ParseGRPCTimeout(std::string_view value) {
  // Allows one to eight digits and a unit letter. "100m" gives 100 * 1,000,000 = 100,000,000 ns, a
  // tenth of a second.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  auto digits = value.substr(0, value.size() - 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The digits must be used up entirely, so "1x0S" is refused at the 'x'. from_chars accepts a
  // minus sign, hence the separate test for negative values.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  std::int64_t unit = 0;  // nanoseconds
  switch (value.back()) {
    case 'H':
      unit = 3'600'000'000'000;
      break;
    case 'M':
      unit = 60'000'000'000;
      break;
    case 'S':
      unit = 1'000'000'000;
      break;
    case 'm':
      unit = 1'000'000;
      break;
    case 'u':
      unit = 1'000;
      break;
    case 'n':
      unit = 1;
      break;
    default:
      return std::nullopt;
  }
  // Eight digits of hours reach past what nanoseconds hold: such a time-out is as good as none.
  using std::chrono::nanoseconds;
  // Dividing the limit avoids the overflow that multiplying first could cause. For hours the
  // quotient is 2562047, so "2562047H" is converted exactly and "2562048H" gets the maximum.
  if (n > nanoseconds::max().count() / unit) return nanoseconds::max();
  return nanoseconds(n * unit);
}

// The registry is captured by reference and must outlive the returned handler.
httpserver::Handler GRPCWebHandler(const grpc::Registry& registry) {
  return [&registry](const httpserver::Request& request, httpserver::Response& response) {
    if (request.method != "POST") {
      response.status = 405;
      response.header["Allow"] = {"POST"};
      response.body = "gRPC-web calls are POST requests\n";
      return;
    }
    response.header["Content-Type"] = {std::string(web::kContentType)};
    const std::string& method = request.path;
    // An unknown method leaves this null and counts as not streaming; the call still goes to
    // ServeCall, whose status ends up in the trailer.
    const grpc::MethodHandler* handler = registry.Find(method);
    const bool stream =
        handler != nullptr && (handler->info.kind == grpc::StreamKind::kServerStream ||
                               handler->info.kind == grpc::StreamKind::kBidiStream);

    grpc::Metadata metadata;
    context::Context ctx = request.context;
    // Starts as a no-op so that it can be called below whether or not a time-out was given.
    context::CancelFunc cancel_deadline = [] {};
    for (const auto& [name, values] : request.header) {
      std::string key = LowerHeaderName(name);
      if (key == "grpc-timeout") {
        // A value that does not parse is ignored, and the call keeps just the request's own
        // context.
        if (auto timeout = ParseGRPCTimeout(values.front())) {
          std::tie(ctx, cancel_deadline) = context::WithTimeout(ctx, *timeout);
        }
        continue;
      }
      // Names that start with a colon are HTTP/2 pseudo-headers such as ":path", which describe
      // the request and are not metadata.
      if (IsWebFramingHeader(key) || key.starts_with(':')) continue;
      for (const auto& value : values) metadata.emplace(key, value);
    }

    errors::Status status;
    auto messages = RequestMessages(request.body);
    if (!messages) {
      status = std::unexpected(messages.error());
    } else {
      WebTransport transport(std::move(*messages), response, stream);
      status = grpc::ServeCall(registry, method, ctx, std::move(metadata), "", transport);
    }
    cancel_deadline();
    // Appended after the messages because the trailer closes a gRPC-web answer. It is written on
    // failure too, even when no message was sent, since this is where the client finds the status.
    response.body += WebFrame(web::kTrailerFlag, GRPCWebTrailer(status));
  };
}

}  // namespace vuvedu::server
