// What the program says about a wait that nothing answers (a cluster that takes connections and
// sends nothing, one that refuses them, a controller that never acts), and how long such a wait
// may last. Core mode has no one else to end these waits: the command's calls to its in-process
// server carry no deadline unless the command has a time-out of its own.
//
//   const unanswered::Wait wait{.what = "the list of applications in namespace \"vorncd\"",
//                               .where = "the cluster at https://10.0.0.1:6443"};
//   std::cerr << unanswered::WaitingLine(wait, &last_error, unanswered::GivingUpAfter(limit));
//   //   Waiting for the list of applications in namespace "vorncd": the cluster at
//   //   https://10.0.0.1:6443 does not answer (...); giving up after 2m0s without an answer
//   return unanswered::GaveUp(wait, limit, &last_error);
//   //   gave up waiting for the list of applications in namespace "vorncd": the cluster at
//   //   https://10.0.0.1:6443 has not answered for 2m0s: ...
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::unanswered {

// How long a wait that has no time-out of its own goes on while nothing answers it:
// VUVEDU_UNANSWERED_WAIT_LIMIT (a duration, default 2m, from 1s to 24h), read at each call.
std::chrono::nanoseconds Limit();

// What is waited for ("application \"web\" to be refreshed", "the list of projects in namespace
// \"vorncd\"") and who should answer ("the cluster at https://10.0.0.1:6443").
struct Wait {
  std::string what;
  std::string where;
};

// "Waiting for <what>: <where> does not answer (<cause>); <ends>", without the parenthesis when
// there is no cause yet (the request is still out).
std::string WaitingLine(const Wait& wait, const errors::Error* cause, std::string_view ends);

// "giving up after <limit> without an answer" (the limit in the duration text, "2m0s").
std::string GivingUpAfter(std::chrono::nanoseconds limit);

// "gave up waiting for <what>: <where> has not answered for <waited>: <cause>" (without the
// cause when there is none), `waited` in whole seconds from one second on, in milliseconds below.
// The error holds the cause's text, not the cause: it carries no gRPC code, neither its own nor
// the cause's, so that a caller that tries again on a passing failure (Unavailable, say) does
// not take a wait that has already lasted its bound for one.
errors::Error GaveUp(const Wait& wait, std::chrono::nanoseconds waited, const errors::Error* cause);

}  // namespace vuvedu::unanswered
