#include "util/unanswered/unanswered.h"

#include "util/duration/duration.h"
#include "util/env/env.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::unanswered {

std::chrono::nanoseconds Limit() {
  return env::ParseDurationFromEnv("VUVEDU_UNANSWERED_WAIT_LIMIT", std::chrono::minutes(2),
                                   std::chrono::seconds(1), std::chrono::hours(24));
}

std::string WaitingLine(const Wait& wait, const errors::Error* cause, std::string_view ends) {
  if (cause == nullptr) {
    return gofmt::Sprintf("Waiting for %s: %s does not answer; %s", wait.what, wait.where, ends);
  }
  return gofmt::Sprintf("Waiting for %s: %s does not answer (%v); %s", wait.what, wait.where,
                        *cause, ends);
}

std::string GivingUpAfter(std::chrono::nanoseconds limit) {
  return "giving up after " + duration::FormatDuration(limit) + " without an answer";
}

errors::Error GaveUp(const Wait& wait, std::chrono::nanoseconds waited,
                     const errors::Error* cause) {
  // The time that passed, as a reader counts it: "3s" rather than "3.000917s".
  const auto shown =
      waited >= std::chrono::seconds(1)
          ? std::chrono::nanoseconds(std::chrono::round<std::chrono::seconds>(waited))
          : std::chrono::nanoseconds(std::chrono::round<std::chrono::milliseconds>(waited));
  const std::string said = gofmt::Sprintf("gave up waiting for %s: %s has not answered for %s",
                                          wait.what, wait.where, duration::FormatDuration(shown));
  if (cause == nullptr) return errors::Error(said);
  return errors::Error(said + ": " + cause->message());
}

}  // namespace vuvedu::unanswered
