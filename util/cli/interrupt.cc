#include "util/cli/interrupt.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "util/log/log.h"

namespace vuvedu::cli {
namespace {

// How long the command may take to end by itself once its calls are cancelled.
constexpr auto kGrace = std::chrono::seconds(1);

std::atomic<int> ending_signal{0};

struct Command {
  context::Context ctx;
  context::CancelFunc cancel;
};

Command& TheCommand() {
  static auto* command = [] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    return new Command{std::move(ctx), std::move(cancel)};
  }();
  return *command;
}

std::string SignalText(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "termination";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

}  // namespace

context::Context CommandContext() { return TheCommand().ctx; }

int SignalExitStatus() {
  int sig = ending_signal.load();
  return sig == 0 ? 0 : 128 + sig;
}

bool internal::ClaimExit() {
  // The thread that ends the process may come back here through its exit handlers.
  static std::atomic<std::thread::id> owner{};
  std::thread::id none{};
  const std::thread::id me = std::this_thread::get_id();
  return owner.compare_exchange_strong(none, me) || none == me;
}

void internal::QuickExit(int status) {
  if (!ClaimExit()) {
    for (;;) ::pause();
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::quick_exit(status);
}

void EndOnSignal(int signal_number) {
  int expected = 0;
  if (!ending_signal.compare_exchange_strong(expected, signal_number)) {
    // A second signal: no more waiting.
    internal::QuickExit(SignalExitStatus());
  }
  const std::string line =
      "Received " + SignalText(signal_number) + " signal, stopping the command\n";
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  // The calls that fail now fail because they were cancelled: that line says why, and the
  // service logger says nothing more.
  log::SetLevel(log::Level::kPanic);
  // Whatever path the command takes to its end (a return, exit() after a failed call), the
  // process ends with the signal's status: this handler, registered last, runs first.
  std::atexit([] { internal::QuickExit(SignalExitStatus()); });
  TheCommand().cancel();
  std::thread([] {
    std::this_thread::sleep_for(kGrace);
    internal::QuickExit(SignalExitStatus());
  }).detach();
}

}  // namespace vuvedu::cli
