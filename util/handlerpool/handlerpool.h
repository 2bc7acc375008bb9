// The threads that run request handlers of the servers (gRPC calls, HTTP requests), kept for
// later requests once a handler returns.
//
//   handlerpool::Run([call] { Serve(call); });   // on a thread of its own until it returns
//
// A handler may block for as long as it likes (a Kubernetes request, a watch), so every task
// gets a thread to itself at once: an idle thread when there is one, else a new one. Starting
// a thread per request cost more than a whole small request does, and a thread's wake-up is
// cheaper than its start. A thread idle for a minute ends. One pool serves the process and
// lives as long as it does.
#pragma once

#include <functional>

namespace vuvedu::handlerpool {

// Runs `task` on a thread of the pool, started at once (never queued behind other tasks). What
// the task holds is released on that thread, before it takes the next task.
void Run(std::function<void()> task);

}  // namespace vuvedu::handlerpool
