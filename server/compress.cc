/*
 * Wraps an HTTP handler so that its answer leaves gzip or deflate encoded when the request allows
 * it. The wrapper settles the encoding from the request headers, replaces the response's flusher
 * for the duration of the call, and runs the inner handler. Pieces the handler flushes go through
 * one zlib stream on their way out, and what is left in the body afterwards ends that stream; an
 * answer that was never flushed is compressed in one go.
 */
#include "server/compress.h"

#include <zlib.h>

#include <memory>

namespace vuvedu::server {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The encoding to answer with: the first of the request's accepted encodings that is gzip or
// deflate, or "".
std::string ChooseEncoding(const http::Header& header) {
  // The client's order decides, not a preference of the server: "br, deflate, gzip" gives
  // "deflate". The header may occur several times, and its values are searched in turn.
  auto it = header.find("Accept-Encoding");
  if (it == header.end()) return "";
  for (const auto& value : it->second) {
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      // Without a comma left, find gives npos and substr takes the whole rest, so the last entry
      // is examined before the loop ends.
      std::string_view entry = TrimBlanks(rest.substr(0, comma));
      if (entry == "gzip" || entry == "deflate") return std::string(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return "";
}

// One compressed stream, fed piece by piece.
class Compressor {
 public:
  explicit Compressor(bool gzip) {
    // 15 window bits: the zlib format; 16 more: the gzip format.
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Compressor() {
    // deflateEnd may only follow a successful deflateInit2.
    if (ok_) deflateEnd(&z_);
  }
  // zlib's internal state points back to its z_stream, so a copied or moved object would break the
  // stream and free it twice.
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool ok() const { return ok_; }

  // The compressed form of `data`, flushed (Z_SYNC_FLUSH) or ending the stream (Z_FINISH).
  std::string Feed(std::string_view data, int flush) {
    // A full buffer means that deflate may hold more output, so the loop goes on: 40000 compressed
    // bytes take passes of 16384, 16384 and 7232. With Z_FINISH, Z_OK means that the stream has
    // not ended yet, and the loop runs on until the trailer is written.
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char buf[16384];
    int rc = Z_OK;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, flush);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc == Z_OK));
    return out;
  }

 private:
  // Zeroed on purpose: null zalloc, zfree and opaque make zlib use its default allocator.
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

httpserver::Handler CompressHandler(httpserver::Handler next) {
  return
      [next = std::move(next)](const httpserver::Request& request, httpserver::Response& response) {
        auto accept = request.header.find("Accept");
        if (accept != request.header.end() && accept->second.size() == 1 &&
            accept->second.front() == "text/event-stream") {
          next(request, response);
          return;
        }
        // Set before the encoding is chosen, because an uncompressed answer depends on the request
        // header too, and a cache must know that.
        response.header["Vary"].push_back("Accept-Encoding");
        const std::string encoding = ChooseEncoding(request.header);
        if (encoding.empty() || request.header.contains("Upgrade")) {
          next(request, response);
          return;
        }
        auto compressor = std::make_shared<Compressor>(encoding == "gzip");
        if (!compressor->ok()) {
          next(request, response);
          return;
        }
        // Streamed answers: each flushed piece compressed on its way out.
        bool streamed = false;
        bool encoded_by_handler = false;
        // The replacement flusher takes a copy of inner, so this local can still be moved back
        // into the response at the end.
        httpserver::Flusher inner = std::move(response.flusher);
        // Captures locals of this call by reference, so it must not outlive the call; the response
        // gets its own flusher back once the handler returns.
        response.flusher = [&, inner](httpserver::Response& r) -> errors::Status {
          if (!streamed) {
            // Headers leave with the first flush, so the encoding is settled there and kept for
            // the later pieces.
            streamed = true;
            encoded_by_handler = r.header.contains("Content-Encoding");
            if (!encoded_by_handler) r.header["Content-Encoding"] = {encoding};
          }
          if (!encoded_by_handler) r.body = compressor->Feed(r.body, Z_SYNC_FLUSH);
          return inner ? inner(r) : errors::Fail("the response cannot be streamed");
        };
        next(request, response);
        if (streamed) {
          // Runs even when the remaining body is empty, since the peer needs the end of the
          // compressed stream.
          if (!encoded_by_handler) response.body = compressor->Feed(response.body, Z_FINISH);
        } else if (!response.body.empty() && !response.header.contains("Content-Encoding")) {
          response.header["Content-Encoding"] = {encoding};
          response.body = compressor->Feed(response.body, Z_FINISH);
        }
        response.flusher = std::move(inner);
      };
}

}  // namespace vuvedu::server
