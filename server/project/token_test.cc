#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/kube/status.h"
#include "server/project/project.h"
#include "server/project/test_fixture.h"
#include "test/fakekube/inject.h"
#include "util/jwt/jwt.h"

namespace vuvedu::server::project {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class TokenTest : public ProjectFixture {
 protected:
  void SetUp() override {
    ProjectFixture::SetUp();
    // carol may update every project; dave nothing; members of "deployers" belong to the role.
    Policy("p, carol, projects, *, *, allow\n");
    AddProject("team",
               {{"sourceRepos", {"*"}}, {"roles", {{{"name", "ci"}, {"groups", {"deployers"}}}}}});
  }

  errors::Result<projectpkg::ProjectTokenResponse> Create(const context::Context& ctx,
                                                          std::string project, std::string role,
                                                          int64_t expires_in = 0,
                                                          std::string id = "") {
    return service().CreateToken(ctx, {.project = std::move(project),
                                       .role = std::move(role),
                                       .expires_in = expires_in,
                                       .id = std::move(id)});
  }

  static json ClaimsOf(const std::string& token) { return *jwt::ParseUnverified(token); }
};

// What a token carries, and the record the project keeps of it.
TEST_F(TokenTest, CreateSignsARoleTokenAndRecordsIt) {
  auto lasting = Create(As("carol"), "team", "ci");
  ASSERT_TRUE(lasting) << lasting.error().message();
  const json claims = ClaimsOf(lasting->token);
  EXPECT_EQ(claims["sub"], "proj:team:ci");
  EXPECT_EQ(claims["iss"], "vuvedu");
  EXPECT_FALSE(claims.contains("exp"));
  const std::string jti = claims["jti"];
  EXPECT_TRUE(std::regex_match(
      jti, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  json stored = Stored("team");
  const json record = {{"iat", claims["iat"]}, {"id", jti}};  // no "exp": it does not expire
  EXPECT_EQ(stored["spec"]["roles"][0]["jwtTokens"], json::array({record}));
  EXPECT_EQ(stored["status"]["jwtTokensByRole"]["ci"]["items"], json::array({record}));
  EXPECT_EQ(EventsRecorded(), 1u);

  auto expiring = Create(As("carol"), "team", "ci", 3600, "mine");
  ASSERT_TRUE(expiring) << expiring.error().message();
  const json c2 = ClaimsOf(expiring->token);
  EXPECT_EQ(c2["jti"], "mine");
  EXPECT_EQ(c2["exp"].get<int64_t>() - c2["iat"].get<int64_t>(), 3600);
  EXPECT_EQ(StoredProject("team").spec.roles[0].jwt_tokens.size(), 2u);

  // An id the role has already used: refused, nothing written.
  const size_t writes = ProjectWrites();
  auto reused = Create(As("carol"), "team", "ci", 0, "mine");
  ASSERT_FALSE(reused);
  EXPECT_EQ(errors::CodeOf(reused.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(reused.error().message(), "Token id 'mine' has been used. ");
  EXPECT_EQ(ProjectWrites(), writes);
}

// Delete by issue time (no id) and by id, from both lists; what is not there succeeds quietly.
TEST_F(TokenTest, DeleteByIssueTimeOrId) {
  AddProject(
      "two",
      {{"sourceRepos", {"*"}},
       {"roles",
        {{{"name", "ci"},
          {"jwtTokens", {{{"iat", 100}, {"id", "a"}}, {{"iat", 200}, {"id", "b"}}}}}}}},
      {{"status",
        {{"jwtTokensByRole",
          {{"ci", {{"items", {{{"iat", 100}, {"id", "a"}}, {{"iat", 200}, {"id", "b"}}}}}}}}}}});
  ASSERT_TRUE(service().DeleteToken(As("carol"), {.project = "two", .role = "ci", .iat = 100}));
  json stored = Stored("two");
  EXPECT_EQ(stored["spec"]["roles"][0]["jwtTokens"], json::parse(R"([{"iat":200,"id":"b"}])"));
  EXPECT_EQ(stored["status"]["jwtTokensByRole"]["ci"]["items"],
            json::parse(R"([{"iat":200,"id":"b"}])"));
  ASSERT_TRUE(
      service().DeleteToken(As("carol"), {.project = "two", .role = "ci", .iat = -1, .id = "b"}));
  stored = Stored("two");
  EXPECT_FALSE(stored["spec"]["roles"][0].contains("jwtTokens"));
  EXPECT_EQ(EventsRecorded(), 2u);

  const size_t writes = ProjectWrites();
  ASSERT_TRUE(service().DeleteToken(As("carol"), {.project = "two", .role = "ci", .iat = 100}));
  ASSERT_TRUE(service().DeleteToken(As("carol"), {.project = "two", .role = "nope", .iat = 1}));
  EXPECT_EQ(ProjectWrites(), writes);
  EXPECT_EQ(EventsRecorded(), 2u);
}

// Two tokens issued in the same second: their issue time names neither, so a delete by it
// removes nothing and says which ids share it; the id picks one.
TEST_F(TokenTest, DeleteByASharedIssueTimeNeedsTheId) {
  const json records = json::parse(R"([{"iat": 100, "id": "a"}, {"iat": 100, "id": "b"}])");
  AddProject("twins",
             {{"sourceRepos", {"*"}}, {"roles", {{{"name", "ci"}, {"jwtTokens", records}}}}},
             {{"status", {{"jwtTokensByRole", {{"ci", {{"items", records}}}}}}}});
  const size_t writes = ProjectWrites();
  for (const char* id : {"", "not-listed"}) {
    SCOPED_TRACE(id);
    auto refused = service().DeleteToken(As("carol"),
                                         {.project = "twins", .role = "ci", .iat = 100, .id = id});
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kInvalidArgument);
    EXPECT_EQ(refused.error().message(),
              "tokens 'a', 'b' of role 'ci' in project 'twins' were all issued at 100: the issue "
              "time does not tell which one to delete, so none was deleted; name the token by its "
              "id");
  }
  EXPECT_EQ(ProjectWrites(), writes);
  EXPECT_EQ(EventsRecorded(), 0u);

  ASSERT_TRUE(service().DeleteToken(As("carol"),
                                    {.project = "twins", .role = "ci", .iat = 100, .id = "b"}));
  json stored = Stored("twins");
  EXPECT_EQ(stored["spec"]["roles"][0]["jwtTokens"], json::parse(R"([{"iat":100,"id":"a"}])"));
  EXPECT_EQ(stored["status"]["jwtTokensByRole"]["ci"]["items"],
            json::parse(R"([{"iat":100,"id":"a"}])"));
  // Alone in its second now: the issue time is enough.
  ASSERT_TRUE(service().DeleteToken(As("carol"), {.project = "twins", .role = "ci", .iat = 100}));
  EXPECT_FALSE(Stored("twins")["spec"]["roles"][0].contains("jwtTokens"));
}

// A member of one of the role's groups may manage the role's tokens without "projects update".
TEST_F(TokenTest, RoleGroupMembersMayManageTheRolesTokens) {
  auto member = As("dave", {"deployers"});
  auto created = Create(member, "team", "ci", 0, "by-dave");
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(
      service().DeleteToken(member, {.project = "team", .role = "ci", .iat = -1, .id = "by-dave"}));
  EXPECT_TRUE(StoredProject("team").spec.roles[0].jwt_tokens.empty());
  auto stranger = Create(As("dave", {"others"}), "team", "ci");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(errors::CodeOf(stranger.error()), errors::Code::kPermissionDenied);
}

// A caller who may not change the role's tokens learns nothing of what exists; an allowed one
// learns what is missing.
TEST_F(TokenTest, MissingProjectOrRoleAnswersByTheCallersRights) {
  struct Case {
    std::string caller;
    std::string project;
    std::string role;
    errors::Code create;
    std::string create_message;
    errors::Code remove;  // kOK: success
  };
  const std::vector<Case> cases = {
      {"carol", "missing", "ci", errors::Code::kNotFound,
       "appprojects.dovivudu.re \"missing\" not found", errors::Code::kNotFound},
      {"carol", "team", "nope", errors::Code::kNotFound, "project 'team' does not have role 'nope'",
       errors::Code::kOK},
      {"dave", "missing", "ci", errors::Code::kPermissionDenied,
       "permission denied: projects, update, missing, sub: dave", errors::Code::kPermissionDenied},
      {"dave", "team", "nope", errors::Code::kPermissionDenied,
       "permission denied: projects, update, team, sub: dave", errors::Code::kPermissionDenied},
      {"dave", "team", "ci", errors::Code::kPermissionDenied,
       "permission denied: projects, update, team, sub: dave", errors::Code::kPermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.project + " " + c.role);
    auto created = Create(As(c.caller), c.project, c.role);
    ASSERT_FALSE(created);
    EXPECT_EQ(errors::CodeOf(created.error()), c.create);
    EXPECT_EQ(created.error().message(), c.create_message);
    auto removed =
        service().DeleteToken(As(c.caller), {.project = c.project, .role = c.role, .iat = 1});
    EXPECT_EQ(removed ? errors::Code::kOK : errors::CodeOf(removed.error()), c.remove);
    if (!removed && c.remove == errors::Code::kPermissionDenied) {
      EXPECT_EQ(removed.error().message(), c.create_message);
    }
  }
}

// Two creates that read the same version: both succeed, one of them on a second attempt.
TEST_F(TokenTest, ConcurrentCreatesRetryTheConflict) {
  std::future<errors::Result<projectpkg::ProjectTokenResponse>> first, second;
  {
    // Both read the project while the lock keeps either from writing.
    auto held = lock_->Lock("team");
    first =
        std::async(std::launch::async, [&] { return Create(As("carol"), "team", "ci", 0, "one"); });
    second =
        std::async(std::launch::async, [&] { return Create(As("carol"), "team", "ci", 0, "two"); });
    ASSERT_TRUE(testenv::Eventually([&] { return Requests("GET", "/appprojects/team") >= 2; }));
  }
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(Requests("PUT", "/appprojects/team"), 3u);  // one write conflicted
  EXPECT_EQ(StoredProject("team").spec.roles[0].jwt_tokens.size(), 2u);
  EXPECT_EQ(StoredProject("team").status.jwt_tokens_by_role.at("ci").items.size(), 2u);
}

// Four conflicts end the call with the last one.
TEST_F(TokenTest, FourConflictsAnswerTheConflict) {
  cp_.api().AddReactor(
      fakekube::FailRequests("PUT", "/apis/dovivudu.re/v1alpha1/namespaces/vorncd/appprojects/team",
                             kube::reason::kConflict, 4));
  auto created = Create(As("carol"), "team", "ci");
  ASSERT_FALSE(created);
  EXPECT_TRUE(kube::IsConflict(created.error()));
  EXPECT_EQ(Requests("PUT", "/appprojects/team"), 4u);
  EXPECT_EQ(Requests("GET", "/appprojects/team"), 4u);
}

// An attempt writes under the write side of the project's lock: an application change of the
// project (which holds the read side) waits for it, and it waits for one in progress.
TEST_F(TokenTest, AttemptsHoldTheProjectLock) {
  std::atomic<bool> app_change_running{true};
  std::atomic<size_t> keys_at_write{0};
  std::atomic<bool> app_change_ran_at_write{true};
  cp_.api().AddReactor([&](const fakekube::Request& request) -> std::optional<fakekube::Response> {
    if (request.method == "PUT" && request.path.ends_with("/appprojects/team")) {
      keys_at_write = lock_->Size();
      app_change_ran_at_write = app_change_running.load();
    }
    return std::nullopt;
  });
  std::future<errors::Result<projectpkg::ProjectTokenResponse>> created;
  {
    auto app_change = lock_->RLock("team");
    created = std::async(std::launch::async, [&] { return Create(As("carol"), "team", "ci"); });
    ASSERT_TRUE(testenv::Eventually([&] { return Requests("GET", "/appprojects/team") >= 1; }));
    app_change_running = false;
  }
  auto got = created.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(app_change_ran_at_write);
  EXPECT_EQ(keys_at_write, 1u);  // the attempt's own hold on "team"
  EXPECT_EQ(lock_->Size(), 0u);
}

}  // namespace
}  // namespace vuvedu::server::project
