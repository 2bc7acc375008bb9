// The account commands against a loopback API server that records what it receives, run as a
// child process.
#include "cmd/vuvedu/commands/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/testdata/testdata.h"
#include "pkg/apiclient/account/account.h"
#include "pkg/apiclient/session/session.h"
#include "test/e2e/program.h"
#include "test/grpcharness/harness.h"
#include "util/base64/base64.h"
#include "util/localconfig/localconfig.h"
#include "util/password/password.h"

namespace vuvedu::commands {
namespace {

namespace accountsvc = ::vuvedu::apiclient::account;
namespace sessionsvc = ::vuvedu::apiclient::session;
using ::testing::HasSubstr;

// Seconds since the epoch, the unit that the time claims of a token use.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Joins header, claims and a constant third part with dots. That part is not computed from the
// claims, which is enough here because `session-token` reads them without verifying the signature.
std::string Token(const nlohmann::json& claims) {
  return base64::EncodeRawURL(R"({"alg":"HS256","typ":"JWT"})") + "." +
         base64::EncodeRawURL(claims.dump()) + ".c2ln";
}

// Checks each unit and the refusal of malformed text with its exact message, then the two ways a
// number can be too large.
TEST(TokenDuration, Units) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;  // nullopt: refused
  };
  const Case cases[] = {
      {"0s", 0},  {"90s", 90}, {"2m", 120}, {"3h", 10800}, {"1d", 86400}, {"90", {}},
      {"1w", {}}, {"-1h", {}}, {"h", {}},   {"1.5h", {}},  {"", {}},      {"1h ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseTokenDuration(c.text);
    if (c.seconds) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.seconds);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "invalid since format '" + c.text +
                                           "', expected format <duration><unit> (e.g. 3h)");
    }
  }
  // Twenty digits already exceed 64 bits, so the conversion itself fails. The prefix matters
  // because `generate-token` picks its exit status by it.
  auto huge = ParseTokenDuration("99999999999999999999d");
  ASSERT_FALSE(huge.has_value());
  EXPECT_THAT(huge.error().message(), testing::StartsWith("invalid duration"));
  // Eighteen digits still fit into 64 bits; only the multiplication by 86400 goes over the limit.
  EXPECT_FALSE(ParseTokenDuration("999999999999999999d").has_value()) << "overflows in seconds";
}

// Runs the real program as a child process against a server inside the test. Handlers capture
// `this` and store requests in the vectors below, which `mu_` guards because the server may call
// them from another thread than the test's.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
    program_ = std::make_unique<e2e::Program>();
    auto& r = harness_.registry();
    // The signed-in user is always admin from the local issuer, so commands without `--account`
    // are expected to act on "admin".
    r.Unary(sessionsvc::kGetUserInfo,
            [](grpc::ServerCall&, const sessionsvc::GetUserInfoRequest&)
                -> errors::Result<sessionsvc::GetUserInfoResponse> {
              return sessionsvc::GetUserInfoResponse{
                  .logged_in = true, .username = "admin", .iss = "vuvedu", .groups = {"a", "b"}};
            });
    r.Unary(accountsvc::kCanI,
            [this](grpc::ServerCall&,
                   const accountsvc::CanIRequest& q) -> errors::Result<accountsvc::CanIResponse> {
              std::lock_guard lock(mu_);
              can_i_.push_back(q);
              return accountsvc::CanIResponse{.value = "yes"};
            });
    r.Unary(accountsvc::kGetAccount,
            [](grpc::ServerCall&,
               const accountsvc::GetAccountRequest& q) -> errors::Result<accountsvc::Account> {
              accountsvc::Account a{
                  .name = q.name, .enabled = true, .capabilities = {"apiKey", "login"}};
              // Only "ci" has tokens: one with expiry 0, shown as "never", and one that ran out
              // 100 seconds after it was issued, long in the past. Other names get none and reach
              // the NONE branch.
              if (q.name == "ci") {
                a.tokens = {{.id = "forever", .issued_at = 1700000000, .expires_at = 0},
                            {.id = "old", .issued_at = 1700000000, .expires_at = 1700000100}};
              }
              return a;
            });
    r.Unary(accountsvc::kListAccounts,
            [](grpc::ServerCall&, const accountsvc::ListAccountRequest&)
                -> errors::Result<accountsvc::AccountsList> { return accountsvc::AccountsList{}; });
    r.Unary(accountsvc::kCreateToken,
            [this](grpc::ServerCall&, const accountsvc::CreateTokenRequest& q)
                -> errors::Result<accountsvc::CreateTokenResponse> {
              std::lock_guard lock(mu_);
              created_.push_back(q);
              return accountsvc::CreateTokenResponse{.token = "new-token"};
            });
    ServeVersion(r, "v9.9.9");
    // Comes after the handlers are registered, and before `Run`, which needs the server's address.
    ASSERT_TRUE(harness_.Start());
  }

  // Points the command at the test server with flags appended after the caller's own arguments.
  // `SessionTokenJSON` bypasses this helper because there the server has to come from the
  // configuration file.
  e2e::Result Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"--server", harness_.address(), "--plaintext"});
    return program_->Run(args, {}, input);
  }

  grpcharness::Harness harness_;
  std::unique_ptr<e2e::Program> program_;
  std::mutex mu_;
  std::vector<accountsvc::CanIRequest> can_i_;
  std::vector<accountsvc::CreateTokenRequest> created_;
};

TEST_F(AccountTest, RequestsAndOutput) {
  auto can = Run({"account", "can-i", "sync", "applications", "*"});
  ASSERT_EQ(can.status, 0) << can.err;
  EXPECT_EQ(can.out, "yes\n");
  // One argument short, so the command stops before sending anything. The count of one recorded
  // request further down depends on that.
  EXPECT_EQ(Run({"account", "can-i", "sync", "applications"}).status, 1);

  auto token = Run({"account", "generate-token", "-e", "1d", "--id", "t1"});
  ASSERT_EQ(token.status, 0) << token.err;
  EXPECT_EQ(token.out, "new-token\n");
  auto bad = Run({"account", "generate-token", "-e", "1w"});
  // A malformed duration goes through `CheckError` and ends with 20, not with the 1 used for usage
  // errors. No token request is sent, so `created_` keeps a single entry.
  EXPECT_EQ(bad.status, 20);
  EXPECT_THAT(bad.err, HasSubstr("invalid since format '1w'"));
  {
    // The lock lives in its own block so that it is released before the next child process makes
    // the server's handlers run again.
    std::lock_guard lock(mu_);
    ASSERT_EQ(can_i_.size(), 1u);
    EXPECT_EQ(can_i_[0].action, "sync");
    EXPECT_EQ(can_i_[0].resource, "applications");
    EXPECT_EQ(can_i_[0].subresource, "*");
    ASSERT_EQ(created_.size(), 1u);
    EXPECT_EQ(created_[0].name, "admin") << "the current account";
    EXPECT_EQ(created_[0].expires_in, 86400);
    EXPECT_EQ(created_[0].id, "t1");
  }

  auto get = Run({"account", "get", "--account", "ci"});
  ASSERT_EQ(get.status, 0) << get.err;
  // "Name:" has 5 characters and is padded with 15 spaces to the 20-column label width.
  EXPECT_THAT(get.out, HasSubstr("Name:               ci\nEnabled:            true\n"
                                 "Capabilities:       apiKey, login\n\nTokens:\nID"));
  // The expression has to match the whole output, hence the `(.|\n)*` on both sides, which lets it
  // span the lines around the row.
  EXPECT_THAT(get.out, testing::MatchesRegex("(.|\n)*forever +[-0-9T:Z+]+ +never\n(.|\n)*"));
  EXPECT_THAT(get.out, HasSubstr(" (expired)\n"));
  EXPECT_THAT(Run({"account", "get"}).out, HasSubstr("Tokens:\nNONE\n"));
  EXPECT_EQ(Run({"account", "list", "-o", "json"}).out, "[]\n");

  auto info = Run({"account", "whoami"});
  EXPECT_EQ(info.out, "Logged In: true\nUsername: admin\nIssuer: vuvedu\nGroups: a,b\n");
  auto unknown = Run({"account", "get-user-info", "-o", "xml"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Unknown output format: xml"));
}

TEST_F(AccountTest, BcryptHashVerifies) {
  auto flag = Run({"account", "bcrypt", "--password", "s3cret"});
  ASSERT_EQ(flag.status, 0) << flag.err;
  EXPECT_TRUE(flag.out.starts_with("$2")) << flag.out;
  EXPECT_EQ(flag.out.find('\n'), std::string::npos) << "no line break follows the hash";
  // A hasher with default settings can verify a hash made with cost 10, because bcrypt stores the
  // cost in the hash.
  EXPECT_TRUE(password::BcryptPasswordHasher().VerifyPassword("s3cret", flag.out));

  // Piped input is read as one trimmed line, after the prompt.
  auto piped = Run({"account", "bcrypt"}, "  piped \n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_TRUE(piped.out.starts_with("Password: ")) << piped.out;
  // Skips the 10 characters of "Password: ", which share standard output with the hash.
  EXPECT_TRUE(password::BcryptPasswordHasher().VerifyPassword("piped", piped.out.substr(10)));
}

TEST_F(AccountTest, SessionTokenJSON) {
  const std::int64_t now = Now();
  // Issued a minute ago and valid for another hour, so it passes the time checks. The subject
  // "admin:login" should come out as the user name "admin".
  const std::string token =
      Token({{"iss", "vuvedu"}, {"sub", "admin:login"}, {"iat", now - 60}, {"exp", now + 3600}});
  localconfig::LocalConfig config;
  config.UpsertServer({.server = harness_.address(), .plain_text = true});
  config.UpsertUser({.name = "c", .auth_token = token, .refresh_token = "r"});
  // Ties the server and the user entry together under one context, which is then made current so
  // that the child finds both without any flags.
  config.UpsertContext("c", harness_.address(), "c");
  config.current_context = "c";
  ASSERT_TRUE(localconfig::WriteLocalConfig(config, program_->home() + "/.config/vuvedu/config"));

  auto json = program_->Run({"account", "session-token", "-o", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["type"], "local");
  EXPECT_EQ(doc["issuer"], "vuvedu");
  EXPECT_EQ(doc["username"], "admin");
  EXPECT_EQ(doc["token"], token);
  EXPECT_EQ(doc["has_refresh_token"], true);
  EXPECT_TRUE(doc.contains("issued_at") && doc.contains("expires_at"));
  // Keys in alphabetical order, two-space indent.
  EXPECT_TRUE(json.out.starts_with("{\n  \"expires_at\": ")) << json.out;

  // A format other than "json" is not refused but prints the bare token.
  EXPECT_EQ(program_->Run({"account", "session-token", "-o", "yaml"}).out, token + "\n");

  // Replaces the entry for "c" with a token that expired 10 seconds ago and no refresh token.
  // There is nothing to renew it from, so it reaches the expiry check and the command fails.
  config.UpsertUser({.name = "c", .auth_token = Token({{"iss", "vuvedu"}, {"exp", now - 10}})});
  ASSERT_TRUE(localconfig::WriteLocalConfig(config, program_->home() + "/.config/vuvedu/config"));
  auto expired = program_->Run({"account", "session-token"});
  EXPECT_EQ(expired.status, 1);
  EXPECT_THAT(expired.err, HasSubstr("Token is invalid or expired. Please run 'vorncd relogin'"));
}

}  // namespace
}  // namespace vuvedu::commands
