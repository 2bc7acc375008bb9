#include "util/cli/fatal.h"

#include <unistd.h>

#include "engine/pkg/utils/text/text.h"
#include "util/cli/interrupt.h"
#include "util/log/log.h"
#include "util/process/exit.h"

namespace vuvedu::cli {

namespace internal {

void LogFatalAndExit(int status, std::string_view message) {
  // A command ended by a stop signal fails because its calls were cancelled: it ends with the
  // signal's status, and the line written for the signal says why.
  if (int signalled = SignalExitStatus()) process::Exit(signalled);
  // Only one thread ends the process, and only its line is written. A thread that fails while
  // another is already ending waits for the end.
  if (!process::ClaimExit()) {
    for (;;) ::pause();
  }
  log::Log(log::Level::kFatal, message);
  // The server's tasks may still serve calls: nothing they use may be destroyed under them.
  process::Exit(status);
}

}  // namespace internal

void CheckError(const errors::Error& err) { Fatal(kErrorGeneric, err); }

void SetLogFormat(std::string_view format) {
  if (auto st = log::SetLogFormat(format); !st) internal::LogFatalAndExit(1, st.error().message());
}

void SetLogLevel(std::string_view level) {
  CheckError(log::SetLogLevel(text::FirstNonEmpty(level, "info")));
}

}  // namespace vuvedu::cli
