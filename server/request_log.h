// The first step of the API server's gRPC chain: one log line per finished call.
//
//   registry.AddInterceptor(RequestLogInterceptor(grpc::InterceptorLogger(log::Default())));
//
// The line "finished call" carries the fields "grpc.service", "grpc.method",
// "grpc.method_type", "grpc.code", "grpc.time_ms" and "peer.address", and "grpc.error" when
// the call failed: the first line of the error (URLs in it with their user information hidden),
// followed by "(N more lines sent to the caller)" when the error has more. Its level follows the
// code: client-side outcomes (OK, Canceled, InvalidArgument, NotFound, AlreadyExists,
// Unauthenticated) at info, refusals and conflicts (DeadlineExceeded, PermissionDenied,
// ResourceExhausted, FailedPrecondition, Aborted, OutOfRange) at warn, server faults (Unknown,
// Unimplemented, Internal, Unavailable, DataLoss) at error. The code is the one the call ends
// with, after the inner steps translated it. `most_severe` caps that level: a server whose
// caller reports every failure itself (core mode's, whose caller is the command in the same
// process) logs its calls below what that process shows by default, where its other lines go.
#pragma once

#include "util/grpc/interceptors.h"
#include "util/grpc/server.h"

namespace vuvedu::server {

grpc::ServerInterceptor RequestLogInterceptor(
    grpc::MiddlewareLogger logger,
    grpc::MiddlewareLevel most_severe = grpc::MiddlewareLevel::kError);

// The log level of a finished call's line, by its code.
grpc::MiddlewareLevel CodeToLevel(errors::Code code);

}  // namespace vuvedu::server
