// Runtime profiling endpoints under "/debug/pprof/", switched on and off by a flag file.
//
//   profile::RegisterProfiler(*mux);
//
// The flag file is named by VUVEDU_ENABLE_PROFILER_FILE_PATH (default
// "/home/vuvedu/params/profiler.enabled"), read when the routes are mounted. Every request reads
// the file anew: only while it holds exactly "true" (no line break) do the endpoints answer;
// otherwise they answer 401 "Profiler endpoint is not enabled in 'vorncd-cmd-params-cm'
// ConfigMap".
//
// This program's runtime offers its command line ("/debug/pprof/cmdline", the arguments
// separated by NUL bytes, as the index at "/debug/pprof/" lists); the CPU profile, the symbol
// look-up and the execution trace ("/debug/pprof/profile", "/debug/pprof/symbol",
// "/debug/pprof/trace") answer 501, and any other profile name 404.
#pragma once

#include "util/httpserver/httpserver.h"

namespace vuvedu::profile {

void RegisterProfiler(httpserver::ServeMux& mux);

}  // namespace vuvedu::profile
