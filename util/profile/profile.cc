/*
 * Mounts the profiling routes on a mux, each behind a gate that checks the flag file before its
 * handler runs. RegisterProfiler resolves the file's path once and Gated copies it into each
 * route's closure, so the routes share no state in memory. Index also receives the paths under its
 * prefix that have no route of their own, which is how unknown profile names get their 404.
 */
#include "util/profile/profile.h"

#include <string>

#include "util/env/env.h"
#include "util/io/io.h"

namespace vuvedu::profile {

namespace {

constexpr char kFlagFileEnv[] = "VUVEDU_ENABLE_PROFILER_FILE_PATH";
constexpr char kDefaultFlagFile[] = "/home/vuvedu/params/profiler.enabled";

httpserver::Handler Gated(std::string flag_file, httpserver::Handler handler) {
  return [flag_file = std::move(flag_file), handler = std::move(handler)](
             const httpserver::Request& request, httpserver::Response& response) {
    auto flag = io::ReadFile(flag_file);
    // A missing or unreadable file closes the route just as any text other than "true" does.
    if (!flag || *flag != "true") {
      response.status = 401;
      response.body = "Profiler endpoint is not enabled in 'vorncd-cmd-params-cm' ConfigMap";
      return;
    }
    handler(request, response);
  };
}

void Index(const httpserver::Request& request, httpserver::Response& response) {
  // Relies on the mux to pass only paths with this prefix, as substr throws on a shorter one.
  // "/debug/pprof/heap" leaves "heap".
  std::string name = request.path.substr(std::string_view("/debug/pprof/").size());
  if (!name.empty()) {
    response.status = 404;
    response.body = "Unknown profile\n";
    return;
  }
  response.header["Content-Type"] = {"text/html; charset=utf-8"};
  response.body =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>Profiles:</p>\n<ul><li><a href=\"cmdline\">cmdline</a>: the command line of this "
      "process</li></ul>\n</body></html>\n";
}

void Cmdline(const httpserver::Request&, httpserver::Response& response) {
  auto text = io::ReadFile("/proc/self/cmdline");
  std::string args = text ? *text : "";
  // Linux ends each argument with a NUL, so "a\0b\0" is returned as "a\0b".
  if (args.ends_with('\0')) args.pop_back();
  response.body = std::move(args);
}

void Unavailable(const httpserver::Request& request, httpserver::Response& response) {
  response.status = 501;
  response.body = request.path + " is not available in this program\n";
}

}  // namespace

void RegisterProfiler(httpserver::ServeMux& mux) {
  std::string flag_file = env::StringFromEnv(kFlagFileEnv, kDefaultFlagFile);
  mux.Handle("/debug/pprof/", Gated(flag_file, Index));
  mux.Handle("/debug/pprof/cmdline", Gated(flag_file, Cmdline));
  mux.Handle("/debug/pprof/profile", Gated(flag_file, Unavailable));
  mux.Handle("/debug/pprof/symbol", Gated(flag_file, Unavailable));
  mux.Handle("/debug/pprof/trace", Gated(flag_file, Unavailable));
}

}  // namespace vuvedu::profile
