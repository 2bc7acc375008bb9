/*
 * Forwards a request through an HTTP transport and copies the answer back, stripping the headers
 * that describe a single connection on both ways. A call builds the outgoing request, lets the two
 * rewriting hooks change it, sends it, and then fills the response either from the answer or
 * through the error handler, not both.
 */
#include "util/httpserver/reverse_proxy.h"

#include <array>
#include <string_view>

#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::httpserver {

namespace {

// Removed even when Connection does not name them. Bodies are passed on whole, so a length or
// transfer encoding from one connection could misdescribe the message on the other.
constexpr std::array<std::string_view, 12> kDropped = {"Connection",
                                                       "Proxy-Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "Te",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade",
                                                       "Content-Length",
                                                       "Expect",
                                                       "Host"};

// The result points into the caller's text and is valid only as long as that text is.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void DefaultProxyError(const errors::Error& err, Response& response) {
  log::Error(gofmt::Sprintf("http: proxy error: %v", err));
  response.status = 502;
  // Whatever was put into the response earlier must not go out with the 502.
  response.header.clear();
  response.body.clear();
}

}  // namespace

void DropHopByHopHeaders(http::Header& header) {
  // The headers that Connection names belong to the connection too.
  if (auto it = header.find("Connection"); it != header.end()) {
    // A copy, because Connection may name itself: erasing it would destroy the list being walked.
    const std::vector<std::string> values = it->second;
    for (std::string_view value : values) {
      while (!value.empty()) {
        const size_t comma = value.find(',');
        // For "close, X-Trace" this yields "close" and then "X-Trace". Names without a matching
        // header erase nothing, and empty elements are skipped.
        std::string_view name = Trim(value.substr(0, comma));
        if (!name.empty()) header.erase(std::string(name));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      }
    }
  }
  for (std::string_view name : kDropped) {
    if (auto it = header.find(name); it != header.end()) header.erase(it);
  }
}

// An empty error handler is replaced by the default, so on_error_ can be called unchecked. The
// director may stay empty, but the transport is used without a check and must not be null.
ReverseProxy::ReverseProxy(http::RoundTripperPtr transport, Director director,
                           ErrorHandler on_error)
    : transport_(std::move(transport)),
      director_(std::move(director)),
      on_error_(on_error ? std::move(on_error) : ErrorHandler(DefaultProxyError)) {}

void ReverseProxy::ServeHTTP(const context::Context& ctx, const Request& request,
                             Response& response, const Director& rewrite) const {
  http::Request out{.method = request.method, .url = request.target, .header = request.header};
  DropHopByHopHeaders(out.header);
  // A POST without content still gets a body, an empty one, whereas a GET or HEAD gets one only if
  // the client sent it.
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    out.body = request.body;
  }
  // The caller's context governs the call; the request's own has no effect unless the caller
  // passes it.
  out.ctx = ctx;
  if (rewrite) rewrite(out);
  if (director_) director_(out);

  auto answer = transport_->RoundTrip(out);
  // An answer with status 0 takes the same path as a transport failure, so that 0 is not passed on
  // as a status.
  if (answer && answer->status == 0) {
    answer = std::unexpected(errors::Error("the server's answer has no status"));
  }
  if (!answer) {
    on_error_(answer.error(), response);
    return;
  }
  response.status = answer->status;
  // Replaces the whole header, including fields set on the response before the call.
  response.header = std::move(answer->header);
  DropHopByHopHeaders(response.header);
  response.body = std::move(answer->body);
}

}  // namespace vuvedu::httpserver
