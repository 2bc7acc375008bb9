// One gRPC call as a gRPC-web HTTP exchange (binary mode), over libcurl with the response body
// streamed as it arrives, so that server streams deliver their messages one by one.
//
//   grpcweb::Target target{.server_addr = "cd.example.com", .plain_text = false};
//   auto resp = grpcweb::ExecuteRequest(ctx, target, "/version.VersionService/Version",
//                                       payload, metadata);
//   if (!resp) return resp.error();              // transport error, HTTP status, Grpc-Status
//   while (true) {
//     auto frame = resp->body->ReadFrame();      // message frames, then the trailer frame
//     ...
//   }
//
// Request: POST to "<scheme>://<server>[/<root path>]<method>" with "content-type:
// application/grpc-web+proto" and one frame (flag 0x00, 4-byte big-endian length, payload).
// Response: a status in the "Grpc-Status"/"Grpc-Message" headers is checked first; then the
// body is a sequence of frames, flag 0x80 marking the trailer frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"
#include "util/tls/tls.h"

namespace vuvedu::apiclient::grpcweb {

// The content type of binary gRPC-web.
inline constexpr std::string_view kContentType = "application/grpc-web+proto";
// Flag byte of the trailer frame.
inline constexpr std::uint8_t kTrailerFlag = 0x80;

// Where and how requests go.
struct Target {
  std::string server_addr;
  bool plain_text = false;
  // Leading and trailing "/" are ignored; empty or only slashes: none.
  std::string root_path;
  // TLS settings of the HTTPS connections (ignored in plaintext).
  bool insecure = false;
  std::optional<tls::CertPool> roots;
  std::string client_cert_pem;
  std::string client_key_pem;
  // Retries of a request that failed to connect or answered a retriable status (429, 5xx but
  // 501); 0 for none.
  int retry_max = 0;
  // Wait before the first retry; doubled for each further one, at most 30 s.
  std::chrono::milliseconds retry_wait{1000};
  // The largest frame a response may announce; a larger one fails the call before anything
  // is read or allocated for it.
  std::uint32_t max_frame_size = 200u * 1024 * 1024;
};

// The request address of `method` ("/package.Service/Method").
std::string RequestURL(const Target& target, std::string_view method);

// The request body: flag byte 0x00, the payload length as 4 big-endian bytes, the payload.
std::string ToFrame(std::string_view payload);

struct Frame {
  std::uint8_t flag = 0;
  std::string payload;
  bool trailer() const { return (flag & kTrailerFlag) != 0; }
};

// The body of a response, filled by the transfer's own thread while it is read.
class Body {
 public:
  virtual ~Body() = default;
  // The next frame. An end of the body before or inside a frame, or a broken transfer, is an
  // error ("unexpected EOF" for the early end).
  virtual errors::Result<Frame> ReadFrame() = 0;
  // Aborts the transfer; a blocked ReadFrame returns an error. Safe from any thread,
  // idempotent.
  virtual void Close() = 0;
};

struct Response {
  int status = 0;
  http::Header header;
  std::shared_ptr<Body> body;
};

// Sends one call. `metadata` becomes request headers (names beginning with ":" skipped; for a
// repeated name the last value wins); "content-type" is always the gRPC-web one. Errors: the
// transport's, "POST <url> failed with status code <n>" for any HTTP status but 200, and a
// gRPC status error (code from "Grpc-Status", 2 when it does not parse; message from
// "Grpc-Message" unchanged) when the headers carry a non-zero status. The request is bound to
// `ctx`: cancelling it aborts the transfer. A `unary` call also fails when the server sends
// nothing for http::kIdleTimeout; streams may rest for long and are not bounded so.
errors::Result<Response> ExecuteRequest(
    const context::Context& ctx, const Target& target, std::string_view method,
    std::string_view payload, const std::vector<std::pair<std::string, std::string>>& metadata,
    bool unary = false);

// Metadata that marks a call to the forwarder as unary (see ExecuteRequest's `unary`); the
// forwarder removes it before the call goes out.
inline constexpr std::string_view kUnaryCallKey = "vuvedu-unary-call";

// The status carried by a trailer frame's "grpc-status"/"grpc-message" lines: nullopt for 0 or
// no status, else the gRPC status error (message percent-decoded).
std::optional<errors::Error> TrailerStatus(std::string_view trailer);

}  // namespace vuvedu::apiclient::grpcweb
