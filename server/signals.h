// The stop signals of running servers: the interrupt and termination signals of the operating
// system, delivered to every subscribed server instead of ending the process, and the
// server's own restart request.
//
//   auto stop = std::make_shared<StopChannel>(1);
//   NotifyStopSignals(stop);                  // from now on SIGINT/SIGTERM come here
//   auto sig = stop->Recv(ctx);               // StopSignal{SIGINT, "interrupt"}
#pragma once

#include <memory>
#include <string>

#include "util/context/channel.h"

namespace vuvedu::server {

struct StopSignal {
  int number = 0;  // 0 for GracefulRestartSignal
  std::string text;
};

// Asked for by a settings change that needs the server rebuilt; it stops the server as a signal
// does but is not a request to terminate.
inline const StopSignal kGracefulRestartSignal{0, "GracefulRestartSignal"};

using StopChannel = context::Channel<StopSignal>;

// Subscribes `channel` to SIGINT ("interrupt") and SIGTERM ("terminated"). The first
// subscription installs the process's handlers for both; a signal is then offered to every
// subscriber without waiting (a full channel misses it) and no longer ends the process.
void NotifyStopSignals(std::shared_ptr<StopChannel> channel);
// Ends a subscription.
void StopNotify(const std::shared_ptr<StopChannel>& channel);

}  // namespace vuvedu::server
