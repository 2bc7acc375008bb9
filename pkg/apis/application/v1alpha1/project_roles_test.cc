/*
 * Checks the role, group, policy and token rules of a project, mostly through tables of cases with
 * the exact error texts. Projects are built in memory, and several tests go on changing one
 * project, so their later expectations depend on the calls before them. The token tests cover
 * three things: the merge of role and status lists, the strict lookup of issued tokens, and
 * removal by role index.
 */
#include <gtest/gtest.h>

#include "pkg/apis/application/v1alpha1/project.h"

namespace vuvedu::application::v1alpha1 {
namespace {

using errors::Code;

// Every expected message below that names the project relies on "proj1".
AppProject Proj1() {
  AppProject p;
  p.metadata.name = "proj1";
  return p;
}

TEST(ProjectRolesTest, ValidatePolicy) {
  struct Case {
    std::string policy;
    // The word "object" stands for any message about the object's form; other non-empty texts must
    // match in full.
    std::string error;  // empty: valid
  };
  // Each refused case breaks one field and keeps those before it valid, because ValidatePolicy
  // stops at the first fault. The accepted ones cover missing and extra spaces, a namespace in the
  // object and actions with a path.
  const Case cases[] = {
      {"p, proj:proj1:r, applications, get, proj1/*, allow", ""},
      {"p,proj:proj1:r,applications,*,proj1/app,deny", ""},
      {" p , proj:proj1:r, applications, update/*, proj1/ns/app, allow", ""},
      {"p, proj:proj1:r, applications, action/apps/Deployment/restart, proj1/*, allow", ""},
      {"p, proj:proj1:r, applications, my-action/x, proj1/*, allow", ""},  // not anchored
      {"p, proj:proj1:r, applications, get, proj1/*",
       "invalid policy rule 'p, proj:proj1:r, applications, get, proj1/*': must be of the form: "
       "'p, sub, res, act, obj, eft'"},
      {"g, proj:proj1:r, applications, get, proj1/*, allow",
       "invalid policy rule 'g, proj:proj1:r, applications, get, proj1/*, allow': must be of the "
       "form: 'p, sub, res, act, obj, eft'"},
      {"p, proj:other:r, applications, get, proj1/*, allow",
       "invalid policy rule 'p, proj:other:r, applications, get, proj1/*, allow': policy subject "
       "must be: 'proj:proj1:r', not 'proj:other:r'"},
      {"p, proj:proj1:r, projects, get, proj1/*, allow",
       "invalid policy rule 'p, proj:proj1:r, projects, get, proj1/*, allow': project resource "
       "must be: 'applications', 'applicationsets', 'repositories', 'exec', 'logs' or "
       "'clusters', not 'projects'"},
      {"p, proj:proj1:r, applications, list, proj1/*, allow",
       "invalid policy rule 'p, proj:proj1:r, applications, list, proj1/*, allow': invalid "
       "action 'list'"},
      {"p, proj:proj1:r, applications, get, proj1/a/b/c, allow",
       "invalid policy rule 'p, proj:proj1:r, applications, get, proj1/a/b/c, allow': object "
       "must be of form 'proj1/*', 'proj1[/<NAMESPACE>]/<APPNAME>' or 'proj1/<APPNAME>', not "
       "'proj1/a/b/c'"},
      {"p, proj:proj1:r, applications, get, proj2/app, allow", "object"},
      {"p, proj:proj1:r, applications, get, proj1, allow", "object"},
      {"p, proj:proj1:r, applications, get, proj1/a b, allow", "object"},
      {"p, proj:proj1:r, applications, get, proj1/*, permit",
       "invalid policy rule 'p, proj:proj1:r, applications, get, proj1/*, permit': effect must "
       "be: 'allow' or 'deny'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    auto st = ValidatePolicy("proj1", "r", c.policy);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    // ASSERT, not EXPECT: reading the error of a successful result below would make no sense.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), Code::kInvalidArgument);
    if (c.error == "object") {
      EXPECT_NE(st.error().message().find("object must be of form"), std::string::npos);
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // Metacharacters of the project name are literal.
  EXPECT_TRUE(ValidatePolicy("a.b+c", "r", "p, proj:a.b+c:r, logs, get, a.b+c/app, allow"));
  // Unquoted, "a.b+c" would match "axbbc": "." takes the "x" and "b+" takes both "b"s.
  EXPECT_FALSE(ValidatePolicy("a.b+c", "r", "p, proj:a.b+c:r, logs, get, axbbc/app, allow"));
}

TEST(ProjectRolesTest, RoleAndGroupNames) {
  for (std::string ok : {"a", "read-only", "ci_bot", "A1"}) EXPECT_TRUE(ValidateRoleName(ok)) << ok;
  // The empty name fails because the pattern demands at least one alphanumeric character; "a.b"
  // fails because a dot is not among the permitted ones.
  for (std::string bad : {"", "-a", "a-", "a.b"}) {
    auto st = ValidateRoleName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(),
              "invalid role name '" + bad +
                  "'. Must consist of alphanumeric characters, '-' or '_', and must start and end "
                  "with an alphanumeric character");
  }

  struct Case {
    std::string group;
    std::string error;
  };
  // The messages show the trimmed name, hence '' for three spaces and 'team' for " team". The tab
  // in "a\tb" is inside the name, so trimming leaves it for the character check.
  const Case cases[] = {
      {"my-org:team", ""},
      {"\"a,b\"", ""},
      {"a,b", "group 'a,b' must be quoted"},
      {"   ", "group '' is empty"},
      {"a\tb", "group 'a\tb' contains invalid characters"},
      {" team", "group 'team' contains a leading space"},
      {"team ", "group 'team' contains a trailing space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    auto st = ValidateGroupName(c.group);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(ProjectRolesTest, PoliciesStringAndNormalisation) {
  // Role "ci" has a policy with uneven spacing and role "viewer" has none, so the output shows
  // both a full and a minimal block.
  AppProject p = Proj1();
  p.spec.roles.push_back({.name = "ci",
                          .policies = {" p ,proj:proj1:ci,  applications,sync ,proj1/* , allow"},
                          .groups = {"team-a"}});
  p.spec.roles.push_back({.name = "viewer", .groups = {"team-b"}});
  p.NormalizePolicies();
  // The first field keeps its outer spaces; the others are trimmed and joined with ", ".
  EXPECT_EQ(p.spec.roles[0].policies[0], " p , proj:proj1:ci, applications, sync, proj1/*, allow");
  // Order matters here: roles in list order, and within a role the built-in line, its policies,
  // then its groups.
  EXPECT_EQ(p.ProjectPoliciesString(),
            "p, proj:proj1:ci, projects, get, proj1, allow\n"
            " p , proj:proj1:ci, applications, sync, proj1/*, allow\n"
            "g, team-a, proj:proj1:ci\n"
            "p, proj:proj1:viewer, projects, get, proj1, allow\n"
            "g, team-b, proj:proj1:viewer");
  // Without roles there is not even an empty line.
  EXPECT_EQ(Proj1().ProjectPoliciesString(), "");
}

TEST(ProjectRolesTest, GroupsAndLookups) {
  AppProject p = Proj1();
  p.spec.roles.push_back({.name = "ci"});
  EXPECT_EQ(p.GetRoleByName("nope").error().message(),
            "role 'nope' does not exist in project 'proj1'");
  // The dereferenced bool tells whether the list changed; an unknown role is an error instead, as
  // the check on "nope" below shows.
  EXPECT_TRUE(*p.AddGroupToRole("ci", "g1"));
  EXPECT_FALSE(*p.AddGroupToRole("ci", "g1"));
  EXPECT_TRUE(*p.AddGroupToRole("ci", "g2"));
  EXPECT_TRUE(*p.RemoveGroupFromRole("ci", "g1"));
  EXPECT_FALSE(*p.RemoveGroupFromRole("ci", "g1"));
  // Read from the project itself, which proves that the edited copy of the role was stored back.
  EXPECT_EQ(p.spec.roles[0].groups, std::vector<std::string>{"g2"});
  EXPECT_FALSE(p.AddGroupToRole("nope", "g"));
  EXPECT_TRUE(RoleGroupExists(p.spec.roles[0]));
}

TEST(ProjectRolesTest, Tokens) {
  AppProject p = Proj1();
  p.spec.roles.push_back(
      {.name = "ci", .jwt_tokens = {{.issued_at = 100}, {.issued_at = 300, .id = "x"}}});
  // A token only in the status, and an entry for a role that no longer exists.
  p.status.jwt_tokens_by_role["ci"].items = {{.issued_at = 200, .id = "s"}};
  // Must vanish in the normalisation, as no role is called "gone".
  p.status.jwt_tokens_by_role["gone"].items = {{.issued_at = 1, .id = "g"}};

  // Several changes are due at once: an id to fill in, two lists to merge and one entry to drop.
  EXPECT_TRUE(p.NormalizeJWTTokens());
  // The token issued at 100 had no id and gets "100"; "s" comes from the status and now appears in
  // the role as well.
  std::vector<JWTToken> want = {{.issued_at = 300, .id = "x"},
                                {.issued_at = 200, .id = "s"},
                                {.issued_at = 100, .id = "100"}};
  EXPECT_EQ(p.spec.roles[0].jwt_tokens, want);
  EXPECT_EQ(p.status.jwt_tokens_by_role.at("ci").items, want);
  EXPECT_FALSE(p.status.jwt_tokens_by_role.contains("gone"));
  // A second run finds nothing to do, so normalising settles after one pass.
  EXPECT_FALSE(p.NormalizeJWTTokens());

  // Index 1 is the token copied over from the status, between those of 300 and 100.
  EXPECT_EQ(p.GetJWTTokenFromSpec("ci", 200, "")->index, 1);
  // An issue time of -1 means none given, so the id alone has to find the token.
  EXPECT_EQ(p.GetJWTTokenFromSpec("ci", -1, "x")->token.issued_at, 300);
  EXPECT_EQ(p.GetJWTTokenFromSpec("ci", 999, "").error().message(),
            "JWT token for role 'ci' issued at '999' does not exist in project 'proj1'");
  // The status has no entry for "other", and GetJWTToken reports that as a missing token, not a
  // missing role.
  EXPECT_EQ(p.GetJWTToken("other", 1, "").error().message(),
            "JWT token for role 'other' issued at '1' does not exist in project 'proj1'");

  // "x" is still listed in the role, so it cannot be given out again.
  auto used = p.ValidateJWTTokenID("ci", "x");
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message(), "Token id 'x' has been used. ");
  EXPECT_EQ(used.error().code(), Code::kInvalidArgument);
  EXPECT_TRUE(p.ValidateJWTTokenID("ci", "new"));

  // Present only in the status: removal succeeds and leaves the project spec list alone.
  p.status.jwt_tokens_by_role["ci"].items.push_back({.issued_at = 50, .id = "only-status"});
  // With -1 there is no fallback to the issue time, so the role's list yields no match and only
  // the status shrinks, from four tokens to three.
  ASSERT_TRUE(p.RemoveJWTToken(0, -1, "only-status"));
  EXPECT_EQ(p.spec.roles[0].jwt_tokens.size(), 3u);
  EXPECT_EQ(p.status.jwt_tokens_by_role["ci"].items.size(), 3u);
  // Without an id the issue time selects "x", which is taken out of both lists.
  ASSERT_TRUE(p.RemoveJWTToken(0, 300, ""));
  EXPECT_EQ(p.spec.roles[0].jwt_tokens.size(), 2u);
  // Fails now because neither list has a token of 300 any more.
  EXPECT_FALSE(p.RemoveJWTToken(0, 300, ""));
}

// Tokens issued in the same second share their issue time: a token with an id is vouched for
// by its own record only, a token without one by a record without an id of its own.
TEST(ProjectRolesTest, IssuedTokensAreKnownByTheirOwnRecord) {
  AppProject p = Proj1();
  // Left as they are, without NormalizeJWTTokens, so that the record of 200 still lacks an id
  // while that of 300 has its issue time as id.
  const std::vector<JWTToken> records = {{.issued_at = 100, .id = "a"},
                                         {.issued_at = 100, .id = "b"},
                                         {.issued_at = 200},
                                         {.issued_at = 300, .id = "300"}};
  p.spec.roles.push_back({.name = "ci", .jwt_tokens = records});
  p.status.jwt_tokens_by_role["ci"].items = records;

  struct Case {
    std::string name;
    int64_t issued_at;
    std::string id;
    int index;  // -1: refused
  };
  // "a" is found under 999 because a given id makes the issue time irrelevant. For 100 without an
  // id, neither "a" nor "b" equals "100", so both records are passed over.
  const Case cases[] = {
      {"own id", 100, "b", 1},
      {"an id no record has, beside a record of the same second", 100, "gone", -1},
      {"an id under another issue time still names its record", 999, "a", 0},
      {"no id: a record without id", 200, "", 2},
      {"no id: a record whose id is its issue time", 300, "", 3},
      {"no id: records with ids of their own do not vouch", 100, "", -1},
      {"other role", 100, "a", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name also picks the role: the status has no list for "other", so even a known id is
    // refused there.
    auto found = p.GetIssuedJWTToken(c.name == "other role" ? "other" : "ci", c.issued_at, c.id);
    if (c.index < 0) {
      ASSERT_FALSE(found);
      EXPECT_NE(
          found.error().message().find(fmt::format("issued at '{}' does not exist", c.issued_at)),
          std::string::npos)
          << found.error().message();
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(found->index, c.index);
    }
  }

  using Ids = std::vector<std::string>;
  // Both lists hold the same records, yet each id appears once, in sorted order.
  EXPECT_EQ(p.JWTTokenIDsSharingIssueTime(0, 100, ""), (Ids{"a", "b"}));
  // An id that no record has gives the same answer as no id at all.
  EXPECT_EQ(p.JWTTokenIDsSharingIssueTime(0, 100, "gone"), (Ids{"a", "b"}));
  EXPECT_EQ(p.JWTTokenIDsSharingIssueTime(0, 100, "b"), Ids{});  // the id decides
  // The record of 200 has no id, so its issue time stands in for one.
  EXPECT_EQ(p.JWTTokenIDsSharingIssueTime(0, 200, ""), Ids{"200"});
  EXPECT_EQ(p.JWTTokenIDsSharingIssueTime(0, 7, ""), Ids{});
  // There is a single role, so index 3 is out of range and gives an empty list instead of an
  // error.
  EXPECT_EQ(p.JWTTokenIDsSharingIssueTime(3, 100, ""), Ids{});
  // A record only in the status counts as well.
  p.status.jwt_tokens_by_role["ci"].items.push_back({.issued_at = 200, .id = "late"});
  // The ids come from both lists: "200" from the role and the status, "late" from the status
  // alone.
  EXPECT_EQ(p.JWTTokenIDsSharingIssueTime(0, 200, ""), (Ids{"200", "late"}));
}

// Validation refuses two roles of one name, but an unvalidated record may hold them: removal
// works on the list of the role at the given index alone.
TEST(ProjectRolesTest, RemoveJWTTokenUsesTheIndexedRole) {
  // Builds a fresh project for each case, since a removal alters it. The status stays empty, so
  // the outcome depends on the role lists alone.
  auto project = [] {
    AppProject p;
    p.metadata.name = "proj1";
    p.spec.roles = {
        {.name = "ci", .jwt_tokens = {{.issued_at = 100}, {.issued_at = 200}, {.issued_at = 300}}},
        {.name = "ci", .jwt_tokens = {{.issued_at = 300, .id = "late"}}},
    };
    return p;
  };
  struct Case {
    std::string name;
    int role_index;
    int64_t issued_at;
    std::string id;
    std::string error;  // empty: succeeds
    // Sizes after the call, out of three tokens in the first role and one in the second. A failed
    // removal must leave 3 and 1.
    size_t first_left;
    size_t second_left;
  };
  // The token of 300 sits at position 2 in the first role and 0 in the second, so a position taken
  // from the wrong role would show up in the sizes left.
  const Case cases[] = {
      {"second role by issue time", 1, 300, "", "", 3, 0},
      {"second role by id", 1, -1, "late", "", 3, 0},
      {"first role keeps its own position", 0, 300, "", "", 2, 1},
      {"token only in the other role", 1, 100, "",
       "JWT token for role 'ci' issued at '100' does not exist in project 'proj1'", 3, 1},
      {"index past the end", 2, 300, "", "role index 2 is out of range in project 'proj1'", 3, 1},
      {"negative index", -1, 300, "", "role index -1 is out of range in project 'proj1'", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppProject p = project();
    auto st = p.RemoveJWTToken(c.role_index, c.issued_at, c.id);
    // One comparison serves both outcomes: success counts as an empty message.
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_EQ(p.spec.roles[0].jwt_tokens.size(), c.first_left);
    EXPECT_EQ(p.spec.roles[1].jwt_tokens.size(), c.second_left);
  }
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
