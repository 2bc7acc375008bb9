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
// with, after the inner steps translated it.
#pragma once

#include "util/grpc/interceptors.h"
#include "util/grpc/server.h"

namespace vuvedu::server {

grpc::ServerInterceptor RequestLogInterceptor(grpc::MiddlewareLogger logger);

// The log level of a finished call's line, by its code.
grpc::MiddlewareLevel CodeToLevel(errors::Code code);

}  // namespace vuvedu::server
