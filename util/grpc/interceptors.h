// Server interceptors and error mapping of the API server's gRPC chain.
//
// grpc++ server interceptors cannot end a call with a status, so these run as a wrapper chain
// around every handler (see `Registry::AddInterceptor`):
//
//   registry.AddInterceptor(grpc::RecoveryInterceptor(log::Entry(&log::Default())));
//   registry.AddInterceptor(grpc::UserAgentInterceptor("vuvedu-client", ">= 1.4.0"));
//   registry.AddInterceptor(grpc::PayloadInterceptor(entry, true, decider));
//   registry.AddInterceptor(grpc::ErrorCodeK8sInterceptor());
//   registry.AddInterceptor(grpc::ErrorCodeGitInterceptor());
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/codec/codec.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"
#include "util/log/log.h"

namespace vuvedu::grpc {

// The context value key under which request authentication stores the caller's JWT claims
// (an nlohmann::json object).
inline constexpr std::string_view kClaimsKey = "claims";

// Logs the request messages of the calls that `decider` selects: after each received message,
// at info level, "received unary call <method>" (or "received streaming call <method>") with the
// fields "grpc.request.claims" (when `log_claims` and the call carries claims; the "groups" claim
// only when the entry's logger has debug enabled) and "grpc.request.content" (the message as
// JSON). Values of secret fields (passwords, tokens, keys, credentials) are masked. Never fails
// a call.
ServerInterceptor PayloadInterceptor(log::Entry entry, bool log_claims,
                                     std::function<bool(const ServerCall&)> decider);

// The request as the payload log shows it: secret fields (by name: passwords, tokens, private
// keys, key and certificate data, secrets, credentials) replaced by "******", at any depth, and
// the user information of URLs in other texts hidden (http::RedactURLs).
nlohmann::json MaskSecrets(const nlohmann::json& message);

// Enforces a minimum client version from the "user-agent" metadata: a word "<client>/<version>"
// must satisfy `constraint` (the part of the version from its first "-" on is ignored); a lone
// old gRPC default user agent is refused; calls without such a word pass. Refusals:
// FailedPrecondition "unsatisfied client version constraint: ..." and InvalidArgument "could not
// parse version from user-agent: <word>". A constraint that does not parse aborts the program.
ServerInterceptor UserAgentInterceptor(std::string client_name, std::string constraint);

// Kubernetes API errors (kube::IsAPIError) to gRPC codes (NotFound, AlreadyExists,
// InvalidArgument, Unimplemented, Unavailable, FailedPrecondition, Unauthenticated,
// PermissionDenied, DeadlineExceeded, Aborted, ResourceExhausted, Internal), with the error's
// whole text. An error that wraps any other gRPC status answers with that status's code and
// message alone (the wrapping text is dropped), except the end of a context, which keeps its
// whole text; other errors unchanged (the client sees Unknown).
errors::Error KubeErrToGRPC(const errors::Error& err);
ServerInterceptor ErrorCodeK8sInterceptor();

// "repository not found" (as the error's text or its status message) becomes NotFound; other
// errors unchanged.
errors::Error GitErrToGRPC(const errors::Error& err);
ServerInterceptor ErrorCodeGitInterceptor();

// Turns an exception thrown by a handler into Internal with the generic text above, never the
// exception's own (it may carry the handler's data), and logs "Recovered from panic: <text>"
// with the method's name at error level. A call whose handler threw never ends as a success.
ServerInterceptor RecoveryInterceptor(log::Entry entry);

// A gRPC status found on an error chain.
struct GRPCStatus {
  errors::Code code = errors::Code::kUnknown;
  std::string message;
};

// The first gRPC status on the error's cause chain (its code and status message), or nullopt.
std::optional<GRPCStatus> UnwrapGRPCStatus(const errors::Error& err);

// Levels the logging middleware speaks.
enum class MiddlewareLevel { kDebug, kInfo, kWarn, kError };
using MiddlewareLogger =
    std::function<void(MiddlewareLevel, std::string_view msg, const log::Fields& fields)>;
// Adapts the service logger for the request logging middleware: fields become entry fields and
// levels map onto the same levels.
MiddlewareLogger InterceptorLogger(log::Logger& logger);

// The REST gateway's marshaller: plain JSON of the message records (their own JSON keys, in
// table order), content type "application/json".
struct JSONMarshaler {
  static constexpr std::string_view kContentType = "application/json";
  template <typename T>
  static std::string Marshal(const T& message) {
    return codec::ToJSON(message);
  }
  template <typename T>
  static errors::Result<T> Unmarshal(std::string_view text) {
    return codec::FromJSON<T>(text);
  }
};

}  // namespace vuvedu::grpc
