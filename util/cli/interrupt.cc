#include "util/cli/interrupt.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "util/log/log.h"
#include "util/process/exit.h"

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

void EndOnSignal(int signal_number) {
  int expected = 0;
  if (!ending_signal.compare_exchange_strong(expected, signal_number)) {
    // A second signal: no more waiting.
    process::Exit(SignalExitStatus());
  }
  process::ForceExitStatus(SignalExitStatus());
  const std::string line =
      "Received " + SignalText(signal_number) + " signal, stopping the command\n";
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  // The calls that fail now fail because they were cancelled: that line says why, and the
  // service logger says nothing more.
  log::SetLevel(log::Level::kPanic);
  // Whatever path the command takes to its end, the process ends with the signal's status: the
  // program's own ends through the status forced above, an exit() from elsewhere through this
  // handler, which, registered last, runs first.
  std::atexit([] { process::Exit(SignalExitStatus()); });
  TheCommand().cancel();
  std::thread([] {
    std::this_thread::sleep_for(kGrace);
    process::Exit(SignalExitStatus());
  }).detach();
}

}  // namespace vuvedu::cli
