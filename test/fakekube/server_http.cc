// The fake server's HTTP side: parsing requests, authenticating them, and answering them, with
// watches and logs streamed as chunks.
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/kube/status.h"
#include "test/fakekube/server_internal.h"
#include "util/base64/base64.h"
#include "util/http/http.h"

namespace vuvedu::fakekube {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using ::vuvedu::http::ParseQuery;
using ::vuvedu::http::QueryUnescape;

namespace {

// Builds the fake API's Request from a parsed HTTP message; Serve hands the result to Admit,
// ModeOf and the API calls. Body and headers are copied, so it holds no reference to `req`.
Request ToRequest(const http::request<http::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  std::string target(req.target());
  // The absolute form a client sends to a proxy ("http://host:port/path") names the same path.
  if (auto scheme = target.find("://"); scheme != std::string::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  auto q = target.find('?');
  // The split at "?" comes before unescaping, so an escaped question mark stays part of the path.
  // Without a query `q` is npos and substr takes the whole target.
  r.path = QueryUnescape(target.substr(0, q));
  if (q != std::string::npos) {
    auto fields = ParseQuery(std::string_view(target).substr(q + 1));
    r.query.insert(fields.begin(), fields.end());
  }
  r.content_type = std::string(req[http::field::content_type]);
  r.accept = std::string(req[http::field::accept]);
  r.body = req.body();
  return r;
}

// True while the peer has neither closed the connection nor sent anything; a streaming
// response expects no data from the client, so anything readable means the client has gone.
bool PeerAlive(int fd) {
  char c;
  // MSG_PEEK leaves a waiting byte in the socket and MSG_DONTWAIT returns at once. A result of 0
  // is an orderly close, 1 is unexpected data, and -1 with EAGAIN is the quiet, open connection
  // that counts as alive.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

void WriteResponse(AnyStream& stream, const HttpRequest& req, const Response& response) {
  http::response<http::string_body> res{static_cast<http::status>(response.status), req.version()};
  res.set(http::field::content_type, response.content_type);
  res.keep_alive(req.keep_alive());
  res.body() = response.body;
  // Derives Content-Length from the body, so it must come after the body is set.
  res.prepare_payload();
  beast::error_code ec;
  http::write(stream, res, ec);
}

namespace {

// The account whose token secret currently holds `token`, as "serviceaccount:<ns>:<name>", or
// "" when no token secret holds it: a token stops working once its secret is gone.
std::string ServiceAccountIdentity(Api& api, std::string_view token) {
  // The secrets are listed anew on each call, so deleting one takes effect at the next request.
  for (const json& secret : api.List("secrets")) {
    if (secret.value("type", "") != "kubernetes.io/service-account-token") continue;
    const json& data = secret.value("data", json::object());
    if (!data.is_object() || !data.contains("token") || !data["token"].is_string()) continue;
    // Secret data is stored in base64 and the client sends the raw token, so the stored side is
    // decoded before comparing.
    auto stored = base64::Decode(data["token"].get<std::string>());
    if (!stored || *stored != token) continue;
    const json& md = secret["metadata"];
    return "serviceaccount:" + md.value("namespace", "") + ":" +
           md.value("annotations", json::object()).value("kubernetes.io/service-account.name", "");
  }
  return "";
}

}  // namespace

// Works out who sent the request, trying the bearer or basic credentials first and the client
// certificate last. On false the 401 has already been written, so the caller must not answer
// again.
bool Server::Impl::Authenticate(const HttpRequest& req, SSL* ssl, AnyStream& stream) {
  std::string identity = "anonymous";
  std::string auth(req[http::field::authorization]);
  if (auth.starts_with("Bearer ")) {
    const std::string_view token = std::string_view(auth).substr(7);
    // The empty check keeps a bare "Bearer " header from matching an option that is not set.
    if (!options.token.empty() && token == options.token) {
      identity = "token";
    } else if (auto account = ServiceAccountIdentity(api, token); !account.empty()) {
      identity = std::move(account);
    }
  } else if (auth.starts_with("Basic ")) {
    auto decoded = base64::Decode(auth.substr(6), base64::kLenient);
    if (decoded && !options.username.empty() &&
        *decoded == options.username + ":" + options.password) {
      identity = "basic:" + options.username;
    }
  }
  // Also reached when an Authorization header was sent but matched nothing, so a verified
  // certificate can still identify that client.
  if (identity == "anonymous" && ssl) {
    // The get1 call returns a reference of its own, which X509_free below releases. The null test
    // matters because the verify result is also X509_V_OK when the peer sent no certificate.
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer) {
      if (SSL_get_verify_result(ssl) == X509_V_OK) {
        char cn[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        identity = std::string("cert:") + cn;
      }
      X509_free(peer);
    }
  }
  {
    // Connections run on their own threads, so the record is written under `mu`. It is taken
    // before the decision below, so refused requests are recorded too. Names are lowercased for
    // lookup, and a repeated header keeps its last value.
    std::lock_guard lock(mu);
    last_identity = identity;
    last_headers.clear();
    for (const auto& field : req) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      last_headers[name] = std::string(field.value());
    }
  }
  // With no token, no username and no TLS configured, anonymous requests pass; any one of the
  // three makes an identity mandatory.
  bool required = !options.token.empty() || !options.username.empty() || options.tls;
  if (required && identity == "anonymous") {
    WriteResponse(stream, req,
                  {401, "application/json",
                   kube::StatusBody(401, kube::reason::kUnauthorized, "Unauthorized").dump()});
    return false;
  }
  return true;
}

void Server::Impl::Serve(AnyStream& stream, int fd, SSL* ssl) {
  // Lives outside the loop because a read may take in bytes of the following request, which the
  // next round must find here.
  beast::flat_buffer buffer;
  while (!stopping && !refusing) {
    // A Beast parser handles a single message, hence a new one per round. The limit is raised to
    // 512 MiB, as Beast's default for request bodies is far smaller.
    http::request_parser<http::string_body> parser;
    parser.body_limit(512 * 1024 * 1024);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    HttpRequest req = parser.release();
    if (!Authenticate(req, ssl, stream)) {
      if (!req.keep_alive()) return;
      continue;
    }
    Request r = ToRequest(req);
    // A request that is not admitted gets no answer at all: returning ends the connection.
    if (!Admit(r, fd)) return;
    Api::Mode mode = api.ModeOf(r);
    if (mode == Api::Mode::kPortForward || mode == Api::Mode::kExec) {
      if (!websocket::is_upgrade(req)) {
        WriteResponse(
            stream, req,
            {400, "application/json", kube::BadRequestStatus("Upgrade request required").dump()});
        return;
      }
      if (mode == Api::Mode::kPortForward) {
        PortForward(stream, req, r);
      } else {
        Exec(stream, req, r);
      }
      // After an upgrade attempt the stream no longer carries plain HTTP requests, so the loop
      // cannot go on.
      return;
    }
    if (mode == Api::Mode::kWatch || mode == Api::Mode::kLogs) {
      http::response<http::empty_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type,
              mode == Api::Mode::kWatch ? "application/json" : "text/plain");
      res.chunked(true);
      res.keep_alive(req.keep_alive());
      // The response has an empty body type: the serializer sends just the header, and the chunks
      // are written by hand after it.
      http::response_serializer<http::empty_body> sr{res};
      bool broken = false;
      // Once a write fails `broken` stays set, so later calls return false without touching the
      // stream and `alive` turns false as well.
      auto write = [&](const std::string& data) {
        if (broken) return false;
        net::write(stream, http::make_chunk(net::buffer(data)), ec);
        if (ec) broken = true;
        return !broken;
      };
      // The header waits until Watch or Logs calls this, which leaves room to answer an error with
      // its own status instead of a 200.
      auto start = [&] {
        http::write_header(stream, sr, ec);
        if (ec) broken = true;
      };
      auto alive = [&] { return !stopping && !refusing && !broken && PeerAlive(fd); };
      std::optional<Response> error;
      if (mode == Api::Mode::kWatch) {
        error = api.Watch(
            r, start,
            [&](const WatchEvent& e) {
              // One JSON object per line, each line sent as a chunk of its own, so a client can
              // decode events as they arrive.
              return write(json{{"type", e.type}, {"object", e.object}}.dump() + "\n");
            },
            alive);
      } else {
        error = api.Logs(r, start, write, alive);
      }
      if (error) {
        WriteResponse(stream, req, *error);
        if (!req.keep_alive()) return;
        continue;
      }
      // Leaving without the final chunk lets the client tell a cut stream from a complete one.
      if (broken || stopping || refusing) return;
      // The zero-length chunk ends the body; after it a kept-alive connection can carry the next
      // request.
      net::write(stream, http::make_chunk_last(), ec);
      if (ec || !req.keep_alive()) return;
      continue;
    }
    WriteResponse(stream, req, api.Handle(r));
    if (!req.keep_alive()) return;
  }
}

}  // namespace vuvedu::fakekube
