/*
 * Pins how claims are read from ready-made JSON and from the middle part of a token. The first
 * three tests hand JSON straight to the readers, and the last one goes through ParseUnverified
 * first. The tables put the claims or the token into the trace, so a failing row can be told
 * apart. Error texts are compared whole, so rewording a message breaks these tests.
 */
#include "util/jwt/jwt.h"

#include <gtest/gtest.h>

namespace vuvedu::jwt {
namespace {

using nlohmann::json;

TEST(Claims, GroupsFromStringsListsAndMixedLists) {
  struct Case {
    json claims;
    std::vector<std::string> want;
  };
  // Lists keep their texts and drop other values. Results follow the order of the scopes and keep
  // duplicates, so "a" under both groups and roles comes out twice.
  for (const Case& c : std::vector<Case>{
           {{{"groups", "admins"}}, {"admins"}},
           {{{"groups", json::array({"a", 1, "b", true})}}, {"a", "b"}},
           {{{"groups", 42}}, {}},
           {{{"groups", json::array({"a"})}, {"roles", json::array({"a", "r"})}}, {"a", "a", "r"}},
       }) {
    SCOPED_TRACE(c.claims.dump());
    EXPECT_EQ(GetGroups(c.claims, {"groups", "roles"}), c.want);
  }
  EXPECT_TRUE(IsMember({{"groups", json::array({"x", "dev"})}}, {"dev"}, {"groups"}));
  EXPECT_FALSE(IsMember(json::array(), {"dev"}, {"groups"}));
}

TEST(Claims, NumberClaims) {
  struct Case {
    json claims;
    std::string want_err;
    std::int64_t want = 0;
  };
  // A fraction is cut off, not rounded: 1700000000.9 gives 1700000000. The last row is 2^64 - 1,
  // which fits an unsigned 64-bit integer but not the signed result.
  for (const Case& c : std::vector<Case>{
           {{{"iat", 1700000000.9}}, "", 1700000000},
           {{{"iat", 1700000001}}, "", 1700000001},
           {{{"iat", "soon"}}, "iat 'soon' is not a number"},
           {json::object(), "token does not have iat claim"},
           {{{"iat", 1e300}}, "strconv.ParseInt: parsing \"1e+300\": value out of range"},
           {{{"iat", 18446744073709551615u}},
            "strconv.ParseInt: parsing \"18446744073709551615\": value out of range"},
       }) {
    SCOPED_TRACE(c.claims.dump());
    auto got = IssuedAt(c.claims);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_err);
    }
  }
  auto exp = ExpirationTime({{"exp", "x"}});
  ASSERT_FALSE(exp);
  EXPECT_EQ(exp.error().message(), "exp 'x' is not a number");
}

TEST(Claims, UserIdentifierAndValidity) {
  EXPECT_EQ(GetUserIdentifier({{"sub", "alice"}}), "alice");
  // An empty user_id counts as absent, so the subject is used.
  EXPECT_EQ(GetUserIdentifier({{"sub", "alice"}, {"federated_claims", {{"user_id", ""}}}}), "alice");
  EXPECT_EQ(GetUserIdentifier({{"sub", "alice"}, {"federated_claims", {{"user_id", "gh|1"}}}}),
            "gh|1");
  EXPECT_EQ(GetUserIdentifier(nullptr), "");
  EXPECT_TRUE(IsValid("a.b.c"));
  EXPECT_TRUE(IsValid("a.b.c.d.e"));
  EXPECT_FALSE(IsValid("a.b"));
  EXPECT_EQ(StringField({{"iss", "vuvedu"}}, "iss"), "vuvedu");
  EXPECT_EQ(Float64Field({{"n", 2}}, "n"), 2.0);
  // A number held as text is not converted and reads as 0.
  EXPECT_EQ(Float64Field({{"n", "2"}}, "n"), 0);
}

TEST(Claims, ParseUnverifiedReadsThePayloadOnly) {
  // {"sub":"a"} and a payload that is a list, unpadded URL-safe base64.
  auto claims = ParseUnverified("e30.eyJzdWIiOiJhIn0.not-a-signature");
  ASSERT_TRUE(claims);
  EXPECT_EQ(StringField(*claims, "sub"), "a");
  struct Case {
    const char* token;
    const char* error;
  } cases[] = {{"a.b", "token contains an invalid number of segments"},
               {"e30.!!!.x", "could not base64 decode claim: illegal base64 data"},
               {"e30.WzFd.x", "could not JSON decode claim: invalid payload"}};
  // The rows stop at successive steps: counting the parts, decoding base64, then reading the JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = ParseUnverified(c.token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vuvedu::jwt
