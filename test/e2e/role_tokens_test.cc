// Project role tokens as their users meet them: the built program against the API server with
// authentication on, presenting role tokens with --auth-token and revoking them with
// `proj role delete-token`. The token records are written into the fake cluster directly, so
// that two tokens issued in the same second are not a matter of timing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/apiserver/curl.h"
#include "test/apiserver/peer.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/env/eventually.h"
#include "test/env/temp_dir.h"
#include "util/base64/base64.h"
#include "util/session/session.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Issue times in the past, fixed: what matters is that two records share one.
constexpr int64_t kTwinsIssuedAt = 1700000000;
constexpr int64_t kLegacyIssuedAt = 1600000000;

class RoleTokensE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tokens "ci-a" and "ci-b" of one second, and one from before tokens had ids.
    const json records = {{{"iat", kTwinsIssuedAt}, {"id", "ci-a"}},
                          {{"iat", kTwinsIssuedAt}, {"id", "ci-b"}},
                          {{"iat", kLegacyIssuedAt}}};
    cp_.api().Create(
        {{"apiVersion", "dovivudu.re/v1alpha1"},
         {"kind", "AppProject"},
         {"metadata", {{"name", "p1"}, {"namespace", cp_.ns()}}},
         {"spec",
          {{"sourceRepos", {"*"}}, {"roles", {{{"name", "reader"}, {"jwtTokens", records}}}}}},
         {"status", {{"jwtTokensByRole", {{"reader", {{"items", records}}}}}}}});
    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    ASSERT_TRUE(served_.Start(std::move(*opts)));
    admin_ = testapiserver::SignSession(cp_, "admin", {});
    a_ = RoleToken(kTwinsIssuedAt, "ci-a");
    b_ = RoleToken(kTwinsIssuedAt, "ci-b");
    legacy_ = RoleToken(kLegacyIssuedAt, "");
    // The gRPC library's name resolver keeps allocations until the process ends.
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  // A token of the role "reader" of p1 as the server signs them; without `id` no "jti".
  std::string RoleToken(int64_t issued_at, const std::string& id) {
    json secret = cp_.api().Get("v1", "Secret", cp_.ns(), "vuvedu-secret");
    const std::string key = *base64::Decode(secret["data"]["server.secretkey"].get<std::string>());
    json claims = {
        {"iss", "vuvedu"}, {"sub", "proj:p1:reader"}, {"iat", issued_at}, {"nbf", issued_at}};
    if (!id.empty()) claims["jti"] = id;
    auto token = session::SignToken("HS256", claims, key);
    EXPECT_TRUE(token) << token.error().message();
    return token.value_or("");
  }

  Result Run(std::vector<std::string> args, const std::string& token) {
    args.insert(args.end(), {"--server", served_.address(), "--plaintext", "--auth-token", token});
    return vuvedu_.Run(args);
  }

  // The status of reading p1 over REST with `token`: the server's view of it, as it changes
  // when the server's project cache catches up with a deletion.
  int RESTStatus(const std::string& token) {
    return testapiserver::Curl(dir_, "http://" + served_.address() + "/api/v1/projects/p1",
                               {"-H", "Authorization: Bearer " + token})
        .status;
  }

  testcp::ControlPlane cp_;
  testenv::TempDir dir_;
  testapiserver::Served served_;
  Program vuvedu_;
  std::string admin_, a_, b_, legacy_;
};

TEST_F(RoleTokensE2E, ADeletedTokenStopsWorkingThoughItsTwinStays) {
  for (const std::string* token : {&a_, &b_, &legacy_}) {
    ASSERT_TRUE(testenv::Eventually([&] { return RESTStatus(*token) == 200; }));
    auto got = Run({"proj", "get", "p1", "-o", "json"}, *token);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_THAT(got.out, HasSubstr("\"name\": \"p1\""));
  }

  // The issue time both share names neither: nothing is deleted, and the ids are named.
  auto ambiguous =
      Run({"proj", "role", "delete-token", "p1", "reader", std::to_string(kTwinsIssuedAt)}, admin_);
  EXPECT_EQ(ambiguous.status, 20);
  EXPECT_THAT(ambiguous.err,
              HasSubstr("tokens 'ci-a', 'ci-b' of role 'reader' in project 'p1' were all issued "
                        "at 1700000000: the issue time does not tell which one to delete, so none "
                        "was deleted; name the token by its id"));
  auto listed = Run({"proj", "role", "list-tokens", "p1", "reader", "-u"}, admin_);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("ci-a"));
  EXPECT_THAT(listed.out, HasSubstr("ci-b"));

  // A client that names the id (the REST route takes it) removes that token alone.
  auto deleted = testapiserver::Curl(dir_,
                                     "http://" + served_.address() +
                                         "/api/v1/projects/p1/roles/reader/token/" +
                                         std::to_string(kTwinsIssuedAt) + "?id=ci-a",
                                     {"-X", "DELETE", "-H", "Authorization: Bearer " + admin_});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  ASSERT_TRUE(testenv::Eventually([&] { return RESTStatus(a_) == 401; }));
  auto revoked = Run({"proj", "get", "p1", "-o", "json"}, a_);
  EXPECT_EQ(revoked.status, 20);
  EXPECT_THAT(revoked.err, HasSubstr("JWT token for role 'reader' issued at '1700000000' does not "
                                     "exist in project 'p1'"));
  auto twin = Run({"proj", "get", "p1", "-o", "json"}, b_);
  EXPECT_EQ(twin.status, 0) << twin.err;
  listed = Run({"proj", "role", "list-tokens", "p1", "reader", "-u"}, admin_);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, Not(HasSubstr("ci-a")));
  EXPECT_THAT(listed.out, HasSubstr("ci-b"));

  // The token without id goes by its issue time, which no other token has.
  auto legacy = Run(
      {"proj", "role", "delete-token", "p1", "reader", std::to_string(kLegacyIssuedAt)}, admin_);
  EXPECT_EQ(legacy.status, 0) << legacy.err;
  EXPECT_TRUE(testenv::Eventually([&] { return RESTStatus(legacy_) == 401; }));
  EXPECT_EQ(RESTStatus(b_), 200);
}

}  // namespace
}  // namespace vuvedu::e2e
