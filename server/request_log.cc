#include "server/request_log.h"

#include <chrono>

#include "server/grpc_metrics.h"
#include "util/http/http.h"

namespace vuvedu::server {

grpc::MiddlewareLevel CodeToLevel(errors::Code code) {
  using errors::Code;
  switch (code) {
    case Code::kOK:
    case Code::kCanceled:
    case Code::kInvalidArgument:
    case Code::kNotFound:
    case Code::kAlreadyExists:
    case Code::kUnauthenticated:
      return grpc::MiddlewareLevel::kInfo;
    case Code::kDeadlineExceeded:
    case Code::kPermissionDenied:
    case Code::kResourceExhausted:
    case Code::kFailedPrecondition:
    case Code::kAborted:
    case Code::kOutOfRange:
      return grpc::MiddlewareLevel::kWarn;
    default:
      return grpc::MiddlewareLevel::kError;
  }
}

grpc::ServerInterceptor RequestLogInterceptor(grpc::MiddlewareLogger logger) {
  return [logger = std::move(logger)](grpc::ServerCall& call,
                                      const grpc::Next& next) -> errors::Status {
    const auto start = std::chrono::steady_clock::now();
    errors::Status st = next(call);
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    const errors::Code code = st ? errors::Code::kOK : errors::CodeOf(st.error());
    log::Fields fields;
    fields["grpc.service"] = std::string(call.method().Service());
    fields["grpc.method"] = std::string(call.method().Name());
    fields["grpc.method_type"] = std::string(GRPCType(call.method().kind));
    fields["grpc.code"] = std::string(errors::CodeName(code));
    fields["grpc.time_ms"] = fmt::format("{:.3f}", elapsed.count());
    fields["peer.address"] = call.peer();
    if (!st) fields["grpc.error"] = http::RedactURLs(st.error().message());
    logger(CodeToLevel(code), "finished call", fields);
    return st;
  };
}

}  // namespace vuvedu::server
