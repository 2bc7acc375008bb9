// Client-side retry and time-out layers, as interceptors for `ConnectionOptions`.
//
//   grpc::RetryOptions retry{.max_attempts = 3, .wait = std::chrono::seconds(1),
//                            .codes = {errors::Code::kUnavailable}};
//   options.unary_interceptors = {grpc::RetryUnaryInterceptor(retry),
//                                 grpc::TimeoutUnaryInterceptor(std::chrono::seconds(60))};
//   options.stream_interceptors = {grpc::RetryOnlyForServerStreamInterceptor(retry)};
//
// gRPC's own retries stop once a stream has delivered a message; these go on: a server stream
// that breaks with a retriable code is opened again with the same request and reading goes on
// from the new stream (so the caller may see some messages twice).
#pragma once

#include <chrono>
#include <vector>

#include "util/errors/errors.h"
#include "util/grpc/client.h"

namespace vuvedu::grpc {

struct RetryOptions {
  // Attempts in all, the first included.
  int max_attempts = 1;
  // Constant wait before each further attempt.
  std::chrono::nanoseconds wait{0};
  // Codes worth another attempt; any other failure (Canceled and DeadlineExceeded included)
  // is returned at once.
  std::vector<errors::Code> codes;
};

// The policy of the system's own service clients: 3 attempts, 1 s apart, on Unavailable and
// ResourceExhausted.
RetryOptions ServiceRetryPolicy();

// Retries failed unary calls. A context that ends during a wait ends the call with the
// context's error.
UnaryInterceptor RetryUnaryInterceptor(RetryOptions options);

// Applies the retry policy to server-streaming calls only; client and bidirectional streams
// pass straight through. Opening the stream follows the unary loop; a receive that fails with
// a retriable code, also after messages were received, reopens the stream with the same
// request messages and repeats the receive, up to max_attempts - 1 times for that receive.
// The normal end of a stream is not retried.
StreamInterceptor RetryOnlyForServerStreamInterceptor(RetryOptions options);

// Gives each unary call (each attempt, when placed after the retry layer) a deadline of
// `timeout` from its start.
UnaryInterceptor TimeoutUnaryInterceptor(std::chrono::nanoseconds timeout);

}  // namespace vuvedu::grpc
