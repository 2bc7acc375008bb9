/*
 * Runs the namespace, path, RBAC name and token checks over tables of inputs, comparing results
 * and error texts. In the path and token tables an empty `error` marks a row that must succeed,
 * and otherwise the call must fail with that text. Tokens are assembled on the spot, since the
 * function under test does not verify them.
 */
#include "util/security/security.h"

#include <gtest/gtest.h>

#include "util/base64/base64.h"

namespace vuvedu::security {
namespace {

TEST(SecurityTest, IsNamespaceEnabled) {
  // The server namespace is "vorncd" in every row, so that row passes with an empty list while
  // "team-a" does not. The two "/.../" rows share one regular expression and differ only in
  // whether digits follow "team-".
  struct Case {
    std::string ns;
    std::vector<std::string> patterns;
    bool want;
  } cases[] = {
      {"team-a", {"team-*"}, true},
      {"team-a", {"/^team-[0-9]+$/"}, false},
      {"team-12", {"/^team-[0-9]+$/"}, true},
      {"vorncd", {}, true},
      {"team-a", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(IsNamespaceEnabled(c.ns, "vorncd", c.patterns), c.want);
  }
  EXPECT_EQ(NamespaceNotPermittedError("x").message(), "namespace 'x' is not permitted");
}

// The namespace appears in the name only when both namespaces are set and differ; the other three
// calls each break one part of that condition.
TEST(SecurityTest, RBACName) {
  EXPECT_EQ(RBACName("vorncd", "default", "vorncd", "guestbook"), "default/guestbook");
  EXPECT_EQ(RBACName("vorncd", "default", "team-a", "guestbook"), "default/team-a/guestbook");
  EXPECT_EQ(RBACName("vorncd", "default", "", "guestbook"), "default/guestbook");
  EXPECT_EQ(RBACName("", "default", "team-a", "guestbook"), "default/guestbook");
}

// Rows cover cleaning inside the root, a sibling that merely shares the prefix, an escape by "..",
// and "/" as root. The errors quote the request as given but the root as cleaned, which is why
// "/repo/app/" is reported without its final slash.
TEST(SecurityTest, EnforceToCurrentRoot) {
  struct Case {
    std::string root, path, want, error;
  } cases[] = {
      {"/repo/app", "/repo/app/values.yaml", "/repo/app/values.yaml", ""},
      {"/repo/app", "/repo/app/sub/../x.yaml", "/repo/app/x.yaml", ""},
      {"/repo/app", "/repo/app//deep/./x.yaml", "/repo/app/deep/x.yaml", ""},
      {"/repo/app", "/repo/application/x.yaml", "",
       "requested path /repo/application/x.yaml should be on or under current directory /repo/app"},
      {"/repo/app", "/repo/app/../other/x.yaml", "",
       "requested path /repo/app/../other/x.yaml should be on or under current directory "
       "/repo/app"},
      {"/repo/app/", "/elsewhere/x", "",
       "requested path /elsewhere/x should be on or under current directory /repo/app"},
      {"/", "/etc/passwd", "/etc/passwd", ""},
      {"/", "/", "/", ""},
      {"/repo/./app/..//app", "/repo/app/a", "/repo/app/a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    auto got = EnforceToCurrentRoot(c.root, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Only the middle part matters to UnverifiedHasAudClaim, so the parts around it are fixed.
// EncodeRawURL leaves out the "=" fill that ParseJWT refuses.
std::string Token(const std::string& payload) {
  return "e30." + base64::EncodeRawURL(payload) + ".sig";
}

TEST(SecurityTest, UnverifiedHasAudClaim) {
  struct Case {
    std::string token;
    bool want;
    std::string error;
  } cases[] = {
      {Token(R"({"aud":"vorn-cd"})"), true, ""},
      {Token(R"({"aud":["a","b"]})"), true, ""},
      {Token(R"({"aud":[]})"), true, ""},
      {Token(R"({"sub":"x"})"), false, ""},
      {"onepart", false,
       "failed to determine whether token had an audience claim: malformed jwt: malformed jwt, "
       "expected 3 parts got 1"},
      {Token(R"({"aud":5})"), false,
       "failed to determine whether token had an audience claim: failed to unmarshal claims"},
      {"a.%%%.c", false,
       "failed to determine whether token had an audience claim: malformed jwt: malformed jwt "
       "payload"},
      {"a." + base64::Encode(R"({"aud":"x"})") + ".c", false,  // "=" fill is refused
       "failed to determine whether token had an audience claim: malformed jwt: malformed jwt "
       "payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = UnverifiedHasAudClaim(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // Compared as a prefix, because the wrapped errors go on with a more detailed cause.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace vuvedu::security
