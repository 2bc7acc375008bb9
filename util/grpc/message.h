// Messages and method descriptions of the RPC layer.
//
// The RPC layer moves protobuf bytes; it never needs generated code. A message type takes part
// when `MessageTraits<T>` can encode it to protobuf bytes, decode it back and render it as JSON
// (for logs and the REST gateway). Records declared with the record codec get these traits
// through the specialisation at the end of this file; a type of its own can specialise
// `MessageTraits` directly:
//
//   template <> struct vuvedu::grpc::MessageTraits<Ping> {
//     static std::string Encode(const Ping& m);
//     static errors::Result<Ping> Decode(std::string_view bytes);
//     static nlohmann::json ToJSON(const Ping& m);
//     static errors::Result<Ping> FromJSON(const nlohmann::json& j);
//   };
//
// A method is described once, in its service's table, as a `Method<Request, Response>`:
//
//   inline constexpr grpc::Method<VersionMessage, VersionMessage> kVersion{
//       "/version.VersionService/Version", grpc::StreamKind::kUnary,
//       {grpc::HttpRule{"GET", "/api/version"}}};
//
// Clients call it with `grpc::Invoke` (client.h); servers register a handler for it with
// `Registry::Unary` and friends (server.h).
#pragma once

#include <array>
#include <concepts>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/codec/codec.h"
#include "util/errors/errors.h"

namespace vuvedu::grpc {

// How a method streams. Bidirectional methods exist in the schema but none is served here.
enum class StreamKind { kUnary, kServerStream, kClientStream, kBidiStream };

// A REST route of a method: HTTP verb, path template ("{name}", "{resource=**}" capture request
// fields) and body ("" none, "*" the whole request, else the request field carried as body).
struct HttpRule {
  std::string_view verb;
  std::string_view path;
  std::string_view body = "";
};

// The codec's description of a message type (its record table), or null for a message without
// one (RawMessage).
using MessageTypeFn = const codec::internal::TypeInfo& (*)();

// What is known of a method without its message types: the full gRPC name
// ("/package.Service/Method"), the streaming kind, up to three REST routes, and the
// descriptions of its request and response records, through which the REST gateway reads path
// and query texts into request fields and the API documentation describes the messages.
struct MethodInfo {
  std::string_view full_name;
  StreamKind kind = StreamKind::kUnary;
  std::array<HttpRule, 3> http{};
  MessageTypeFn request_type = nullptr;
  MessageTypeFn response_type = nullptr;

  // The service part of the full name ("package.Service").
  constexpr std::string_view Service() const {
    auto rest = full_name.substr(1);
    return rest.substr(0, rest.find('/'));
  }
  // The method part of the full name ("Method").
  constexpr std::string_view Name() const { return full_name.substr(full_name.rfind('/') + 1); }
  // Number of REST routes given.
  constexpr size_t RouteCount() const {
    size_t n = 0;
    while (n < http.size() && !http[n].verb.empty()) ++n;
    return n;
  }
};

template <typename T>
constexpr MessageTypeFn MessageTypeOf() {
  if constexpr (codec::internal::HasCodecTable<T>) {
    return &codec::internal::TypeOf<T>;
  } else {
    return nullptr;
  }
}

// A method bound to its request and response types.
template <typename Request, typename Response>
struct Method {
  using RequestType = Request;
  using ResponseType = Response;
  MethodInfo info;

  constexpr Method(std::string_view full_name, StreamKind kind, std::array<HttpRule, 3> http = {})
      : info{full_name, kind, http, MessageTypeOf<Request>(), MessageTypeOf<Response>()} {}
  constexpr std::string_view full_name() const { return info.full_name; }
};

// Encoding of a message type; see the file comment. The primary template is left undefined so
// that a type without traits fails at compile time.
template <typename T>
struct MessageTraits;

template <typename T>
concept Message = requires(const T& m, std::string_view bytes, const nlohmann::json& j) {
  { MessageTraits<T>::Encode(m) } -> std::convertible_to<std::string>;
  { MessageTraits<T>::Decode(bytes) } -> std::same_as<errors::Result<T>>;
  { MessageTraits<T>::ToJSON(m) } -> std::convertible_to<nlohmann::json>;
  { MessageTraits<T>::FromJSON(j) } -> std::same_as<errors::Result<T>>;
};

// A message whose protobuf bytes are carried as they are (proxies, tests, empty messages).
struct RawMessage {
  std::string bytes;
};

template <>
struct MessageTraits<RawMessage> {
  static std::string Encode(const RawMessage& m) { return m.bytes; }
  static errors::Result<RawMessage> Decode(std::string_view bytes) {
    return RawMessage{std::string(bytes)};
  }
  // Raw bytes have no JSON form of their own: they render as an empty object.
  static nlohmann::json ToJSON(const RawMessage&) { return nlohmann::json::object(); }
  static errors::Result<RawMessage> FromJSON(const nlohmann::json&) { return RawMessage{}; }
};

// The empty message (google.protobuf.Empty).
struct Empty {
  bool operator==(const Empty&) const = default;
  static const codec::Table<Empty>& CodecTable() {
    static const codec::Table<Empty> table("Empty",
                                           std::initializer_list<codec::FieldSpec<Empty>>{});
    return table;
  }
};

// Records declared with the record codec are messages as they are.
template <typename T>
requires codec::internal::HasCodecTable<T>
struct MessageTraits<T> {
  static std::string Encode(const T& m) { return codec::ToProto(m); }
  static errors::Result<T> Decode(std::string_view bytes) { return codec::FromProto<T>(bytes); }
  static nlohmann::json ToJSON(const T& m) { return codec::ToJSONValue(m); }
  static errors::Result<T> FromJSON(const nlohmann::json& j) { return codec::FromJSONValue<T>(j); }
};

}  // namespace vuvedu::grpc
