// The REST gateway: JSON over HTTP onto the API's gRPC methods. Every method's REST routes (the
// HTTP rules of its MethodInfo: verb, path template, body field) form one route table; a
// request that matches a route becomes a call of that method, served by the handler the
// registry holds for it, through the registry's interceptor chain, exactly as a gRPC call
// would be. A method registered later (by any service) is so reachable without any change
// here; a route whose method has no handler answers 501 naming the method.
//
//   Gateway gateway(registry, APIMethods(), {.response_hook = TranslateGrpcCookieHeader(...)});
//   router.Handle("/api/", [&](const Request& r, Response& w) { gateway.Serve(r, w); });
//
// The request: path variables ("{name}", "{application.metadata.name}") set the request
// fields they name; the body (JSON) is the whole request (body "*") or one field of it (body
// "application"); with no body or a field body, the query parameters set further fields by
// their JSON names (dotted for nested fields, repeated for lists; parameters that name no
// field are ignored). Texts are read into the field's type: "true"/"false" for booleans,
// numbers for numeric fields. A body that is not JSON, or values that do not fit their fields,
// answer 400 with the decoder's text, which names the field.
//
// The call's metadata: each request header as "grpcgateway-<name>" (so the cookies arrive as
// "grpcgateway-cookie"), "authorization" and the core-mode access token under their own
// names, and "Grpc-Metadata-<name>" headers as "<name>". Metadata the handler sends back goes
// out as "Grpc-Metadata-<name>" headers.
//
// The answer: a unary call's response message as JSON ("application/json", keys in the
// record's order); a server stream's messages as they come, one JSON object per line holding
// the message under "result" (an error after the first message ends the stream with a line
// holding it under "error"). An error answers the HTTP status of its gRPC code with the body
// {"code":<gRPC code>,"message":"<text>","details":[]}; a path no route matches answers 404,
// a path whose routes want another verb 405.
//
// Forwarders: how a method's answer is written can be replaced per method (Override), for
// answers that are not the plain JSON of the message (field selection, event streams,
// downloads). Register everything before serving; Serve is safe from many threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/grpc/server.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::server {

class Gateway;

// What a forwarder writes with: the request, the HTTP answer, the method's handler and the
// metadata the handler sent back (filled as the call goes on).
struct ForwardContext {
  const httpserver::Request& request;
  httpserver::Response& response;
  const grpc::MethodHandler& handler;
  const grpc::Metadata& header_metadata;
  const Gateway& gateway;
};

// Writes the answer of one call.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // A response message (protobuf bytes) the handler sends; an error ends the call (the
  // handler's send fails).
  virtual errors::Status Message(std::string_view bytes) = 0;
  // The end of the call, with its outcome.
  virtual void Finish(const errors::Status& status) = 0;
};
using ForwarderFactory = std::function<std::unique_ptr<Forwarder>(const ForwardContext&)>;

// Runs before the first response message is written (after the call's outcome is known for a
// unary call): may add headers (cookies) to the answer; an error is answered instead of the
// message.
using ResponseHook = std::function<errors::Status(const ForwardContext&, std::string_view bytes)>;

struct GatewayOptions {
  ResponseHook response_hook;
};

class Gateway {
 public:
  // Routes every HTTP rule of `methods` onto `registry`, which must outlive the gateway.
  Gateway(const grpc::Registry& registry, std::span<const grpc::MethodInfo> methods,
          GatewayOptions options = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Replaces the forwarder of one method (full name) with `factory`, called once per call.
  void Override(std::string_view full_method, ForwarderFactory factory);

  void Serve(const httpserver::Request& request, httpserver::Response& response) const;

  // The standard forwarders: the message as JSON, and a stream's messages as lines.
  static std::unique_ptr<Forwarder> UnaryForwarder(const ForwardContext& ctx);
  static std::unique_ptr<Forwarder> StreamForwarder(const ForwardContext& ctx);

  // Answers `err` as the gateway does: the HTTP status of its code and the JSON error body.
  static void WriteError(httpserver::Response& response, const errors::Error& err);
  // The JSON error object of `err`: {"code":N,"message":"...","details":[]}, the message as
  // grpc::ClientErrorText gives it.
  static std::string ErrorJSON(const errors::Error& err);
  // The HTTP status that answers a gRPC code.
  static int HTTPStatus(errors::Code code);
  // Runs the response hook (when there is one) and turns the handler's header metadata into
  // "Grpc-Metadata-" headers; for forwarders, before they write their first message.
  errors::Status BeforeFirstMessage(const ForwardContext& ctx, std::string_view bytes) const;

  struct Route;

 private:
  const grpc::Registry& registry_;
  GatewayOptions options_;
  std::vector<Route> routes_;
  std::map<std::string, ForwarderFactory, std::less<>> overrides_;
};

// Builds the call's request (protobuf bytes) for a REST request that matched a route: the body
// (per `body_field`), the path variables and the query parameters, as the file comment says.
// Exposed for tests.
errors::Result<std::string> BuildGatewayRequest(
    const grpc::MethodHandler& handler, std::string_view body_field, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& path_values, std::string_view query);

}  // namespace vuvedu::server
