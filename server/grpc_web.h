// The server side of gRPC-web (binary mode): gRPC calls carried by HTTP/1.1 requests, served by
// the same registry, chain and handlers as native gRPC.
//
//   router.HandleContentType("application/grpc-web+proto", GRPCWebHandler(registry));
//
// A call is a POST to the method's full name ("/version.VersionService/Version") whose body
// holds the request messages as frames (a flag byte, 0x00 for a message, the length as four
// big-endian bytes, the message). The request headers become the call's metadata (lower case;
// the HTTP framing headers left out) and "grpc-timeout" its deadline. The answer is 200 with
// "content-type: application/grpc-web+proto": the response messages as frames, then the
// trailer frame (flag 0x80) holding "grpc-status" and "grpc-message" lines; the metadata a
// handler adds goes out as response headers. A server stream's messages are sent as the
// handler sends them; a unary answer goes out whole.
#pragma once

#include "util/grpc/server.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::server {

// Serves gRPC-web calls from `registry`, which must outlive the handler. A request that is not
// a POST answers 405; a body whose frames are cut short, or a compressed message, ends the
// call with an error status in the trailer frame before any handler runs.
httpserver::Handler GRPCWebHandler(const grpc::Registry& registry);

// The trailer frame's text for an outcome: "grpc-status:N\r\ngrpc-message:TEXT\r\n", the
// message percent-encoded as gRPC's wire format has it.
std::string GRPCWebTrailer(const errors::Status& status);

// A "grpc-timeout" value ("100m", "5S": up to eight digits and a unit of H, M, S, m, u or n) as
// a duration, or nullopt when it does not parse. One longer than nanoseconds hold gives their
// largest value.
std::optional<std::chrono::nanoseconds> ParseGRPCTimeout(std::string_view value);

}  // namespace vuvedu::server
