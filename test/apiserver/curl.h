// curl against a served API server, for tests of its HTTP side as clients meet it.
//
//   testenv::TempDir dir;
//   auto a = testapiserver::Curl(dir, "http://127.0.0.1:" + port + "/api/v1/projects",
//                                {"-H", "Authorization: Bearer " + token});
//   EXPECT_EQ(a.status, 200);
//   EXPECT_EQ(http::HeaderGet(a.header, "Content-Type"), "application/json");
#pragma once

#include <string>
#include <vector>

#include "test/env/temp_dir.h"
#include "util/http/http.h"

namespace vuvedu::testapiserver {

struct CurlAnswer {
  int status = 0;       // 0 when curl itself failed (the test is failed too)
  http::Header header;  // of the last answer, when curl followed redirects
  std::string body;
};

// Runs curl on `url` with `args` (before the URL), keeping the answer's headers and body in
// files of `dir`. Safe from several threads, each with its own `dir`.
CurlAnswer Curl(const testenv::TempDir& dir, const std::string& url,
                const std::vector<std::string>& args = {});

}  // namespace vuvedu::testapiserver
