// A few threads shared by every relay of the process: they run the short steps that carry an
// event from a queue to a stream (filter, encode, start the send), so that no stream needs a
// thread of its own while it waits.
#pragma once

#include <functional>

namespace vuvedu::server::broadcast {

// Runs `task` soon on one of the shared threads, in the order posted per thread. Tasks must
// not block for long: every stream of the process shares these threads.
void Post(std::function<void()> task);

}  // namespace vuvedu::server::broadcast
