// Keeping a long-lived task alive through a fault in one unit of its work: the work runs under
// RecoverAndLog, which catches what it throws (a programming error: the system's own failures
// are error values), logs it with a stack trace, and lets the task go on with the next unit.
//
//   log::Entry logger = log::WithField("component", "api-server-webhook");
//   while (auto item = queue.Recv(ctx)) {
//     guard::RecoverAndLog([&] { Handle(**item); }, &logger, "panic while processing event");
//   }
#pragma once

#include <functional>
#include <string_view>

#include "util/log/log.h"

namespace vuvedu::guard {

// Runs `fn`. Whatever it throws is caught; with a `logger`, the fault is logged at error level
// as "<message>: <fault> <stack trace>" (the fault an exception's what() text, "unknown fault"
// for anything else; the stack as seen where the fault was caught). Without one the fault is
// dropped silently. Never throws.
void RecoverAndLog(const std::function<void()>& fn, const log::Entry* logger,
                   std::string_view message);

// The calling thread's stack as text, one frame a line (empty where the platform offers none).
std::string StackTrace();

}  // namespace vuvedu::guard
