/*
 * Implements the health and reflection services from what is known inside the process: health
 * knows only the empty service name, and reflection lists names copied once from the registry. The
 * codec tables tie struct members to the field names and numbers of the wire format. Health uses
 * the registry's typed helpers, while reflection, one bidirectional stream offered under two
 * names, fills in its MethodHandler by hand. Services registered after reflection are missing from
 * its list, so it has to be registered last.
 */
#include "server/health.h"

#include <algorithm>
#include <set>

namespace vuvedu::server {

using codec::Field;

const codec::Table<HealthCheckRequest>& HealthCheckRequest::CodecTable() {
  // Built on the first call and shared from then on, as in the other CodecTable methods; the
  // returned reference stays valid. The number is the field's tag on the wire, so changing it
  // breaks existing clients.
  static const codec::Table<HealthCheckRequest> table(
      "HealthCheckRequest", {Field("service", 1, &HealthCheckRequest::service)});
  return table;
}

const codec::Table<HealthCheckResponse>& HealthCheckResponse::CodecTable() {
  static const codec::Table<HealthCheckResponse> table(
      "HealthCheckResponse", {Field("status", 1, &HealthCheckResponse::status)});
  return table;
}

const codec::Table<ReflectionServiceName>& ReflectionServiceName::CodecTable() {
  static const codec::Table<ReflectionServiceName> table(
      "ServiceResponse", {Field("name", 1, &ReflectionServiceName::name)});
  return table;
}

const codec::Table<ReflectionListServices>& ReflectionListServices::CodecTable() {
  // A repeated field: each name in the vector goes out as its own entry under number 1.
  static const codec::Table<ReflectionListServices> table(
      "ListServiceResponse", {Field("service", 1, &ReflectionListServices::service)});
  return table;
}

const codec::Table<ReflectionError>& ReflectionError::CodecTable() {
  static const codec::Table<ReflectionError> table(
      "ErrorResponse", {Field("error_code", 1, &ReflectionError::error_code),
                        Field("error_message", 2, &ReflectionError::error_message)});
  return table;
}

const codec::Table<ReflectionRequest>& ReflectionRequest::CodecTable() {
  // The numbers are the protocol's and not a running count, so the gaps at 2 and 5 must stay.
  static const codec::Table<ReflectionRequest> table(
      "ServerReflectionRequest",
      {Field("host", 1, &ReflectionRequest::host),
       Field("file_by_filename", 3, &ReflectionRequest::file_by_filename),
       Field("file_containing_symbol", 4, &ReflectionRequest::file_containing_symbol),
       Field("all_extension_numbers_of_type", 6, &ReflectionRequest::all_extension_numbers_of_type),
       Field("list_services", 7, &ReflectionRequest::list_services)});
  return table;
}

const codec::Table<ReflectionResponse>& ReflectionResponse::CodecTable() {
  static const codec::Table<ReflectionResponse> table(
      "ServerReflectionResponse",
      {Field("valid_host", 1, &ReflectionResponse::valid_host),
       Field("original_request", 2, &ReflectionResponse::original_request),
       Field("list_services_response", 6, &ReflectionResponse::list_services_response),
       Field("error_response", 7, &ReflectionResponse::error_response)});
  return table;
}

namespace {

constexpr std::string_view kReflectionServices[] = {"grpc.reflection.v1alpha.ServerReflection",
                                                    "grpc.reflection.v1.ServerReflection"};

// Shared by both health methods, which treat the error differently: the unary call returns it, the
// watch turns it into a status value. Any name that is not empty fails, even that of a registered
// service.
errors::Result<HealthCheckResponse> Check(const HealthCheckRequest& req) {
  if (!req.service.empty()) {
    return std::unexpected(errors::Error(errors::Code::kNotFound, "unknown service"));
  }
  return HealthCheckResponse{kServing};
}

}  // namespace

void RegisterHealthService(grpc::Registry& registry) {
  registry.Unary(kHealthCheck,
                 [](grpc::ServerCall&, const HealthCheckRequest& req) { return Check(req); });
  registry.ServerStream(kHealthWatch,
                        [](grpc::ServerCall& call, const HealthCheckRequest& req,
                           grpc::ServerWriter<HealthCheckResponse>& out) -> errors::Status {
                          auto status = Check(req);
                          // An unknown service is watched too: it is reported as such and never
                          // changes.
                          if (auto st = out.Send(status ? *status : HealthCheckResponse{3}); !st)
                            return st;
                          // Returning would close the stream, so the handler blocks here until the
                          // call's context ends.
                          call.context().Wait();
                          return {};
                        });
}

void RegisterReflectionService(grpc::Registry& registry) {
  // The services as they stand now, with reflection itself.
  std::set<std::string> names;
  for (const std::string& method : registry.MethodNames()) {
    // Cuts the service out of a full method name: in "/grpc.health.v1.Health/Check" the last slash
    // is at index 22, so 21 characters from index 1 give "grpc.health.v1.Health". The set keeps
    // one entry for a service with several methods and sorts the list.
    names.insert(method.substr(1, method.rfind('/') - 1));
  }
  // Added by hand, because the reflection methods enter the registry only further down.
  for (std::string_view name : kReflectionServices) names.insert(std::string(name));
  ReflectionListServices listed;
  for (const auto& name : names) listed.service.push_back({name});

  for (std::string_view service : kReflectionServices) {
    grpc::MethodHandler handler;
    // The method tables keep views: the full names live as long as the program.
    static const std::string kFull[] = {
        std::string("/") + std::string(kReflectionServices[0]) + "/ServerReflectionInfo",
        std::string("/") + std::string(kReflectionServices[1]) + "/ServerReflectionInfo"};
    handler.info.full_name = service == kReflectionServices[0] ? kFull[0] : kFull[1];
    handler.info.kind = grpc::StreamKind::kBidiStream;
    // The list is captured by value: the handler outlives this function, and its answer stays as
    // it was at registration.
    handler.run = [listed](grpc::ServerCall& call) -> errors::Status {
      grpc::ServerReader<ReflectionRequest> in(call);
      grpc::ServerWriter<ReflectionResponse> out(call);
      while (true) {
        // Three outcomes: an error ends the call with that error, an empty optional means the
        // client has closed its side and ends it with success, and otherwise there is a request to
        // answer.
        auto req = in.Recv();
        if (!req) return std::unexpected(req.error());
        if (!*req) return {};
        ReflectionResponse resp;
        resp.valid_host = (*req)->host;
        resp.original_request = **req;
        // Presence decides, not the text: an empty list_services still gets the list. A request
        // with none of the optional members set takes the error branch.
        if ((*req)->list_services) {
          resp.list_services_response = listed;
        } else {
          // The error travels inside a response message and not as the call's status, so the
          // stream stays open for the next question.
          resp.error_response =
              ReflectionError{static_cast<std::int32_t>(errors::Code::kNotFound),
                              "descriptors are not served: only the list of services is"};
        }
        if (auto st = out.Send(resp); !st) return st;
      }
    };
    // MethodHandler works on bytes and JSON without knowing the message types, so these two
    // converters supply them: JSON to an encoded request here, encoded response to JSON below.
    handler.request_from_json = [](const nlohmann::json& j) -> errors::Result<std::string> {
      auto req = grpc::MessageTraits<ReflectionRequest>::FromJSON(j);
      if (!req) return std::unexpected(req.error());
      return grpc::MessageTraits<ReflectionRequest>::Encode(*req);
    };
    handler.response_to_json = [](std::string_view bytes) -> errors::Result<nlohmann::json> {
      auto resp = grpc::MessageTraits<ReflectionResponse>::Decode(bytes);
      if (!resp) return std::unexpected(resp.error());
      return grpc::MessageTraits<ReflectionResponse>::ToJSON(*resp);
    };
    registry.Add(std::move(handler));
  }
}

}  // namespace vuvedu::server
