/*
 * Checks SignV4 against a second signer and ValidAWSRegion against good and bad names. For each
 * case the first test signs a request in C++, hands the resulting headers, without the signature,
 * to a Node script that signs them again with aws4, and compares the two Authorization values.
 * Both sides must see the same keys, date, path, query and body, or the signatures differ for
 * reasons that have nothing to do with the algorithm.
 */
#include "platform/scm/aws.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "util/exec/exec.h"
#include "util/http/url.h"

namespace vuvedu::platform::scm {
namespace {

// The signature of requests the clients do not send yet (queries, escaped paths, repeated
// headers) checked against the npm aws4 package, a signer nobody here wrote; the clients' own
// requests are checked by the fake on every call.
TEST(SignV4, AgreesWithAws4) {
  const std::filesystem::path node = std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";
  // The comparison needs the installed npm package; without it the test is skipped, not failed.
  if (!std::filesystem::exists(node / "node_modules" / "aws4")) GTEST_SKIP() << "no aws4";
  struct Case {
    std::string method, url, body, token;
  } cases[] = {
      {"POST", "https://codecommit.eu-west-1.amazonaws.com/", R"({"repositoryName":"api"})", ""},
      {"POST", "https://sts.eu-west-1.amazonaws.com/", "Action=AssumeRole&RoleArn=x", "tok/en+="},
      {"GET", "https://tagging.eu-west-1.amazonaws.com/?b=2&a=1&c=x%20y&a=0", "", ""},
      {"GET", "https://codecommit.eu-west-1.amazonaws.com/v1/a%20b/c~d", "", ""},
  };
  const AWSCredentials base{.access_key_id = "AKIDEXAMPLE", .secret_access_key = "s3cr3t/KEY+x"};
  const auto at = std::chrono::system_clock::from_time_t(1766160000);  // 2025-12-19T16:00:00Z
  for (const auto& c : cases) {
    AWSCredentials credentials = base;
    credentials.session_token = c.token;
    http::Request request{.method = c.method, .url = c.url};
    if (!c.body.empty()) {
      request.body = c.body;
      // aws4 adds a Content-Length to a request with a body when none is given, and signs it.
      // Setting it here keeps the two lists of signed headers equal.
      request.header["Content-Length"] = {std::to_string(c.body.size())};
    }
    request.header["Content-Type"] = {"application/x-amz-json-1.1"};
    // The outer spaces are deliberate: the canonical form of a header trims its value.
    request.header["X-Amz-Target"] = {"  CodeCommit_20150413.GetFolder  "};
    SignV4(request, credentials, "eu-west-1", "codecommit", at);
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, values] : request.header) {
      // Authorization is the value under test, so aws4 must work it out itself. The date and
      // session token that SignV4 set do go along as headers, which is why the script passes only
      // the two keys.
      if (name == "Authorization") continue;
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      headers[lower] = values.front();
    }
    const auto parsed = http::ParseURL(c.url);
    // Path and query go over still escaped and in their written order. For b=2&a=1&c=x%20y&a=0
    // each signer has to reach the sorted form a=0&a=1&b=2&c=x%20y on its own.
    std::string path = parsed->EscapedPath();
    if (!parsed->raw_query.empty()) path += "?" + parsed->raw_query;
    nlohmann::json opts = {{"host", parsed->host},    {"method", c.method},    {"path", path},
                           {"service", "codecommit"}, {"region", "eu-west-1"}, {"headers", headers},
                           {"body", c.body}};
    const std::string script =
        "const aws4 = require('aws4'); const o = JSON.parse(process.argv[1]);"
        "aws4.sign(o, {accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 's3cr3t/KEY+x'});"
        "process.stdout.write(o.headers.Authorization);";
    auto want =
        exec::Run({.program = "node", .args = {"-e", script, opts.dump()}, .dir = node.string()});
    // Stops the whole test if node fails, since *want below needs a value; a differing signature
    // only fails its own case.
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_EQ(http::HeaderGet(request.header, "Authorization"), *want) << c.method << " " << c.url;
  }
}

TEST(SignV4, Regions) {
  for (const char* ok : {"eu-west-1", "us-gov-west-1", "cn-north-1"})
    EXPECT_TRUE(ValidAWSRegion(ok));
  // The region becomes part of a host name, so ".", "/" and ":" must be refused, as must the empty
  // name, spaces and non-ASCII letters.
  for (const char* bad : {"", "eu-west-1.", "a/b", "x:1", "eu west", "é"}) {
    EXPECT_FALSE(ValidAWSRegion(bad)) << bad;
  }
}

}  // namespace
}  // namespace vuvedu::platform::scm
