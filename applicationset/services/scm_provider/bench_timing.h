// For the listing benchmarks: the calling thread's CPU time, and a transport that adds up the
// CPU time the calling thread spends inside it (TLS and libcurl), so that a benchmark can tell
// the client's own time from the transport's.
#pragma once

#include <time.h>

#include <chrono>

#include "util/http/http.h"

namespace vuvedu::applicationset::services::scm_provider {

inline std::chrono::nanoseconds ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class TimedTransport final : public http::RoundTripper {
 public:
  explicit TimedTransport(http::RoundTripperPtr inner) : inner_(std::move(inner)) {}
  errors::Result<http::Response> RoundTrip(http::Request& request) override {
    const auto start = ThreadCPU();
    auto response = inner_->RoundTrip(request);
    inside += ThreadCPU() - start;
    return response;
  }
  std::chrono::nanoseconds inside{0};

 private:
  http::RoundTripperPtr inner_;
};

}  // namespace vuvedu::applicationset::services::scm_provider
