#include "util/healthz/healthz.h"

#include <chrono>

#include "util/log/log.h"

namespace vuvedu::healthz {

void ServeHealthCheck(httpserver::ServeMux& mux, Check check) {
  mux.Handle("/healthz", [check = std::move(check)](const httpserver::Request& request,
                                                    httpserver::Response& response) {
    auto start = std::chrono::steady_clock::now();
    auto st = check(request);
    if (st) {
      response.body = "ok\n";
      return;
    }
    auto took = std::chrono::steady_clock::now() - start;
    log::WithField("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(took))
        .WithField("component", "healthcheck")
        .WithError(st.error())
        .Error("Error serving health check request");
    response.status = 503;
  });
}

}  // namespace vuvedu::healthz
