// The two standard services every API server carries beside its own: the gRPC health service
// ("grpc.health.v1.Health": Check and Watch) and the server-reflection service
// ("grpc.reflection.v1alpha.ServerReflection" and "grpc.reflection.v1.ServerReflection").
//
//   RegisterHealthService(registry);      // serving for the empty service name, for good
//   ...register the API services...
//   RegisterReflectionService(registry);  // lists what the registry holds at that moment
//
// Reflection lists the services; the API is described by the record tables rather than by
// descriptor files, so requests for files or symbols are answered with a NotFound error
// response on the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "util/grpc/server.h"

namespace vuvedu::server {

struct HealthCheckRequest {
  std::string service;
  bool operator==(const HealthCheckRequest&) const = default;
  static const codec::Table<HealthCheckRequest>& CodecTable();
};

struct HealthCheckResponse {
  // UNKNOWN 0, SERVING 1, NOT_SERVING 2, SERVICE_UNKNOWN 3.
  std::int32_t status = 0;
  bool operator==(const HealthCheckResponse&) const = default;
  static const codec::Table<HealthCheckResponse>& CodecTable();
};

inline constexpr std::int32_t kServing = 1;

inline constexpr grpc::Method<HealthCheckRequest, HealthCheckResponse> kHealthCheck{
    "/grpc.health.v1.Health/Check", grpc::StreamKind::kUnary};
inline constexpr grpc::Method<HealthCheckRequest, HealthCheckResponse> kHealthWatch{
    "/grpc.health.v1.Health/Watch", grpc::StreamKind::kServerStream};

// Check answers SERVING for the empty service name and NotFound "unknown service" for any
// other; Watch sends the same status once and then holds the stream until the call ends (the
// status never changes).
void RegisterHealthService(grpc::Registry& registry);

struct ReflectionServiceName {
  std::string name;
  bool operator==(const ReflectionServiceName&) const = default;
  static const codec::Table<ReflectionServiceName>& CodecTable();
};

struct ReflectionListServices {
  std::vector<ReflectionServiceName> service;
  bool operator==(const ReflectionListServices&) const = default;
  static const codec::Table<ReflectionListServices>& CodecTable();
};

struct ReflectionError {
  std::int32_t error_code = 0;
  std::string error_message;
  bool operator==(const ReflectionError&) const = default;
  static const codec::Table<ReflectionError>& CodecTable();
};

// One question of a reflection stream; exactly one of the optional members is set.
struct ReflectionRequest {
  std::string host;
  std::optional<std::string> file_by_filename;
  std::optional<std::string> file_containing_symbol;
  std::optional<std::string> all_extension_numbers_of_type;
  std::optional<std::string> list_services;
  bool operator==(const ReflectionRequest&) const = default;
  static const codec::Table<ReflectionRequest>& CodecTable();
};

struct ReflectionResponse {
  std::string valid_host;
  std::optional<ReflectionRequest> original_request;
  std::optional<ReflectionListServices> list_services_response;
  std::optional<ReflectionError> error_response;
  bool operator==(const ReflectionResponse&) const = default;
  static const codec::Table<ReflectionResponse>& CodecTable();
};

// Answers each request of the stream in turn until the client closes its side.
void RegisterReflectionService(grpc::Registry& registry);

}  // namespace vuvedu::server
