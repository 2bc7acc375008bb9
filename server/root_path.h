// Serving everything under a root path, and the plain-HTTP server that sends clients to HTTPS.
//
//   httpserver::Handler h = WithRootPath(switcher_handler, "/vorn/", health_check);
//   httpserver::Handler redirect = WithRootPath(RedirectToHTTPS("vorn"), "vorn", health_check);
#pragma once

#include <string_view>

#include "util/healthz/healthz.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::server {

// `next` itself when `root_path` is empty. Otherwise, with R the root path without its leading
// and trailing "/": paths under "/R/" reach `next` with "/R" removed from the front of their
// path and target; "/healthz" answers the health check (`check`) there as well as under the
// root; "/R" alone is redirected (301) to "/R/"; every other path answers 404.
httpserver::Handler WithRootPath(httpserver::Handler next, std::string_view root_path,
                                 healthz::Check check);

// The handler of the plain-HTTP server beside a TLS port: a 307 redirect to "https://" and the
// request's host, then the path (put under "/" and the root path, without its slashes, unless
// it already begins with that prefix) and the query after "?" when it has one.
httpserver::Handler RedirectToHTTPS(std::string root_path);

}  // namespace vuvedu::server
