#include "server/request_log.h"

#include <algorithm>
#include <chrono>

#include "server/grpc_metrics.h"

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

namespace {

// A failed call's error as the log line shows it: its first line, and how many lines follow.
// What follows (a tool's output, generation's captured log) is for the caller, who receives the
// whole text; in core mode the caller prints it to the same standard error as this log.
std::string ErrorField(const std::string& message) {
  const std::size_t end = message.find('\n');
  if (end == std::string::npos) return message;
  std::size_t more = 0;
  for (std::size_t i = end; i != std::string::npos && i + 1 < message.size();
       i = message.find('\n', i + 1)) {
    ++more;
  }
  if (more == 0) return message.substr(0, end);
  return fmt::format("{} ({} more {} sent to the caller)", message.substr(0, end), more,
                     more == 1 ? "line" : "lines");
}

}  // namespace

grpc::ServerInterceptor RequestLogInterceptor(grpc::MiddlewareLogger logger,
                                              grpc::MiddlewareLevel most_severe) {
  return [logger = std::move(logger), most_severe](grpc::ServerCall& call,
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
    if (!st) fields["grpc.error"] = ErrorField(grpc::ClientErrorText(st.error()));
    logger(std::min(CodeToLevel(code), most_severe), "finished call", fields);
    return st;
  };
}

}  // namespace vuvedu::server
