// The health check endpoint for probes.
//
//   healthz::ServeHealthCheck(*mux, [&](const httpserver::Request&) { return server.Healthy(); });
#pragma once

#include <functional>

#include "util/errors/errors.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::healthz {

using Check = std::function<errors::Status(const httpserver::Request&)>;

// Mounts "/healthz": runs `check` per request and answers "ok\n" when it passes; otherwise 503
// without a body, logging "Error serving health check request" at error level with the fields
// "duration" (the time the check took), "component" ("healthcheck") and the error.
void ServeHealthCheck(httpserver::ServeMux& mux, Check check);

}  // namespace vuvedu::healthz
