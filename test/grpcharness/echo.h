// A small message and three methods for tests of the RPC layer: `Echo` {1 text, 2 count} in
// real protobuf encoding, so that independent gRPC peers can talk to the harness.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "util/errors/errors.h"
#include "util/grpc/message.h"

namespace vuvedu::grpcharness {

struct Echo {
  std::string text;
  std::int64_t count = 0;
  bool operator==(const Echo&) const = default;
};

// "/test.EchoService/Unary", "/test.EchoService/ServerStream" and
// "/test.EchoService/ClientStream".
inline constexpr grpc::Method<Echo, Echo> kEchoUnary{"/test.EchoService/Unary",
                                                     grpc::StreamKind::kUnary};
inline constexpr grpc::Method<Echo, Echo> kEchoServerStream{"/test.EchoService/ServerStream",
                                                            grpc::StreamKind::kServerStream};
inline constexpr grpc::Method<Echo, Echo> kEchoClientStream{"/test.EchoService/ClientStream",
                                                            grpc::StreamKind::kClientStream};

std::string EncodeEcho(const Echo& m);
errors::Result<Echo> DecodeEcho(std::string_view bytes);

}  // namespace vuvedu::grpcharness

template <>
struct vuvedu::grpc::MessageTraits<vuvedu::grpcharness::Echo> {
  using Echo = vuvedu::grpcharness::Echo;
  static std::string Encode(const Echo& m) { return grpcharness::EncodeEcho(m); }
  static errors::Result<Echo> Decode(std::string_view b) { return grpcharness::DecodeEcho(b); }
  static nlohmann::json ToJSON(const Echo& m) { return {{"text", m.text}, {"count", m.count}}; }
  static errors::Result<Echo> FromJSON(const nlohmann::json& j) {
    return Echo{j.value("text", ""), j.value("count", std::int64_t{0})};
  }
};
