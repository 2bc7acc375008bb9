/*
 * Runs the curl binary once per call and turns its output files and printed status code into a
 * CurlAnswer.
 */
#include "test/apiserver/curl.h"

#include <gtest/gtest.h>

#include <atomic>

#include "util/exec/exec.h"
#include "util/io/io.h"

namespace vuvedu::testapiserver {

CurlAnswer Curl(const testenv::TempDir& dir, const std::string& url,
                const std::vector<std::string>& args) {
  // The counter is shared by the whole process, so repeated calls with one `dir` get separate
  // files.
  static std::atomic<int> runs{0};
  const std::string n = std::to_string(++runs);
  const std::string head = dir.Path("head-" + n);
  const std::string body = dir.Path("body-" + n);
  // The body goes to a file, which leaves stdout with the status code alone, such as "200".
  std::vector<std::string> all{"-s", "-D", head, "-o", body, "-w", "%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(url);
  auto out = exec::Run({.program = "curl", .args = all});
  EXPECT_TRUE(out) << out.error().message();
  CurlAnswer a;
  if (!out) return a;
  a.status = std::stoi(*out);
  a.body = io::ReadFile(body).value_or("");
  std::string headers = io::ReadFile(head).value_or("");
  for (size_t at = 0; at < headers.size();) {
    size_t end = headers.find("\r\n", at);
    if (end == std::string::npos) break;
    std::string line = headers.substr(at, end - at);
    at = end + 2;
    auto colon = line.find(':');
    // With redirects the file holds several header blocks; clearing at each status line keeps the
    // last.
    if (line.starts_with("HTTP/")) a.header.clear();
    if (colon == std::string::npos) continue;
    a.header[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  return a;
}

}  // namespace vuvedu::testapiserver
