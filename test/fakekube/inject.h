// Reactors that make the fake fail the way a real API server does, for tests of error paths:
//
//   server.api().AddReactor(fakekube::FailRequests("PATCH", "/apis/apps/v1/namespaces/default/"
//                                                  "deployments/web", kube::reason::kConflict, 1));
//   server.api().AddReactor(fakekube::FailGroupVersion("metrics.k8s.io/v1beta1"));
#pragma once

#include <string>
#include <string_view>

#include "test/fakekube/api.h"

namespace vuvedu::fakekube {

// Answers requests of `method` ("" = any) to exactly `path` with a Status of `reason` (Conflict,
// NotFound, Forbidden, Unauthorized, ...) and its HTTP code, `times` times (-1 = always).
Api::Reactor FailRequests(std::string method, std::string path, std::string_view reason,
                          int times = -1);

// Makes the discovery document of one group version fail with 503, as an aggregated API whose
// backend is down does; the group stays listed under /apis.
Api::Reactor FailGroupVersion(const std::string& group_version);

}  // namespace vuvedu::fakekube
