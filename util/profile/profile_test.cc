/*
 * Serves requests straight through a mux, without a network, while the flag file changes between
 * them. The routes are registered once, before the loop, so the table also shows that the file is
 * read anew for each request. The environment variable has to be set before registration, which is
 * when the path is read.
 */
#include "util/profile/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test/env/scoped_env.h"

namespace vuvedu::profile {
namespace {

TEST(ProfileTest, FlagFileGatesEveryRoute) {
  char tmpl[] = "/tmp/profile-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string flag = dir + "/profiler.enabled";
  testenv::ScopedEnv env("VUVEDU_ENABLE_PROFILER_FILE_PATH", flag);
  httpserver::ServeMux mux;
  RegisterProfiler(mux);
  auto get = [&](std::string path) {
    httpserver::Response response;
    mux.Serve(httpserver::Request{.method = "GET", .target = path, .path = path}, response);
    return response;
  };
  const std::string closed = "Profiler endpoint is not enabled in 'vorncd-cmd-params-cm' ConfigMap";

  struct Case {
    const char* flag;  // nullptr: no file
    std::string path;
    int status;
  };
  const Case cases[] = {
      {nullptr, "/debug/pprof/cmdline", 401}, {"true\n", "/debug/pprof/cmdline", 401},
      {"TRUE", "/debug/pprof/", 401},         {"false", "/debug/pprof/trace", 401},
      {"true", "/debug/pprof/cmdline", 200},  {"true", "/debug/pprof/", 200},
      {"true", "/debug/pprof/heap", 404},     {"true", "/debug/pprof/profile", 501},
      {"true", "/debug/pprof/symbol", 501},   {"true", "/debug/pprof/trace", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with " + (c.flag ? c.flag : "no file"));
    // Removed first, so that a nullptr case finds no file whatever ran before it.
    std::filesystem::remove(flag);
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the request reads it.
    if (c.flag) std::ofstream(flag) << c.flag;
    auto response = get(c.path);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(response.body, closed);
    }
  }
  // The last case left "true" in the file, so this request passes the gate.
  auto cmdline = get("/debug/pprof/cmdline");
  EXPECT_NE(cmdline.body.find("util_profile_test"), std::string::npos) << cmdline.body;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vuvedu::profile
