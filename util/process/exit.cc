/*
 * Lets one thread claim the end of the process, flush its output and leave through quick_exit.
 */
#include "util/process/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace vuvedu::process {
namespace {

std::atomic<int> forced_status{-1};

}  // namespace

bool ClaimExit() {
  static std::atomic<std::thread::id> owner{};
  std::thread::id none{};
  const std::thread::id me = std::this_thread::get_id();
  // A failed exchange writes the current owner into `none`, so the second test recognizes the
  // owner asking again.
  return owner.compare_exchange_strong(none, me) || none == me;
}

void ForceExitStatus(int status) { forced_status.store(status); }

void Exit(int status) {
  if (!ClaimExit()) {
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const int forced = forced_status.load();
  std::quick_exit(forced >= 0 ? forced : status);
}

}  // namespace vuvedu::process
