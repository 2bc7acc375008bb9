/*
 * Turns SIGINT and SIGTERM into messages on the subscribed channels. The handler writes the
 * signal's number into a pipe, and a detached thread reads it and offers a StopSignal to each
 * subscriber. A mutex guards the list, which that thread shares with the subscribing calls.
 */
#include "server/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace vuvedu::server {

namespace {

int signal_pipe[2] = {-1, -1};

// Only async-signal-safe calls may run here, so it locks and allocates nothing. errno is restored
// because the interrupted code may be about to read it.
extern "C" void RelayStopSignal(int sig) {
  int saved = errno;
  char byte = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

std::mutex subscribers_mu;
// Callers hold subscribers_mu. The list is never freed, as the detached thread may outlast static
// destruction.
std::vector<std::shared_ptr<StopChannel>>& Subscribers() {
  static auto* subscribers = new std::vector<std::shared_ptr<StopChannel>>();
  return *subscribers;
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      for (;;) {
        char byte = 0;
        ssize_t n = ::read(signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        StopSignal sig{byte, byte == SIGINT ? "interrupt" : "terminated"};
        std::lock_guard lock(subscribers_mu);
        for (const auto& channel : Subscribers()) channel->TrySend(sig);
      }
    }).detach();
    struct sigaction action {};
    action.sa_handler = RelayStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  });
}

}  // namespace

void NotifyStopSignals(std::shared_ptr<StopChannel> channel) {
  InstallOnce();
  std::lock_guard lock(subscribers_mu);
  Subscribers().push_back(std::move(channel));
}

void StopNotify(const std::shared_ptr<StopChannel>& channel) {
  std::lock_guard lock(subscribers_mu);
  // Drops every entry for this channel, even if it subscribed twice.
  std::erase(Subscribers(), channel);
}

}  // namespace vuvedu::server
