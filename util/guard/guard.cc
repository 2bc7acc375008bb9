#include "util/guard/guard.h"

#include <exception>
#include <string>

#if __has_include(<execinfo.h>)
#include <execinfo.h>

#include <cstdlib>
#define VUVEDU_HAVE_BACKTRACE 1
#endif

namespace vuvedu::guard {

std::string StackTrace() {
  std::string out;
#ifdef VUVEDU_HAVE_BACKTRACE
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  if (names == nullptr) return out;
  // The first frame is this function itself.
  for (int i = 1; i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  std::free(names);
#endif
  return out;
}

void RecoverAndLog(const std::function<void()>& fn, const log::Entry* logger,
                   std::string_view message) {
  std::string fault;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (logger == nullptr) return;
  try {
    logger->Errorf("%s: %v %s", message, fault, StackTrace());
  } catch (...) {
    // Logging itself failed (out of memory): nothing more can be said.
  }
}

}  // namespace vuvedu::guard
