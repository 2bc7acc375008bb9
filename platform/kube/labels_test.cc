/*
 * Checks label and field selectors through their parse, match and print calls. Table cases feed
 * one selector string each to the parser and match the result against a label set or a JSON
 * object, while the other tests look at rejected syntax, the sorted text form and conversion from
 * a JSON label selector. No state is shared between tests, so they can run in any order.
 */
#include "platform/kube/labels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vuvedu::kube {
namespace {

TEST(SelectorTest, ParsesAndMatches) {
  struct Case {
    std::string selector;
    Labels labels;
    bool want;
  };
  const Labels web = {{"app", "web"}, {"tier", "front"}, {"n", "5"}};
  // Negative operators hold when the key is absent, so app!=db and tier notin (back) match an
  // empty label set. Bounds are exclusive: n = 5 passes n>4,n<6 but fails n>5.
  const Case cases[] = {
      {"", web, true},
      {"app=web", web, true},
      {"app==web", web, true},
      {"app!=web", web, false},
      {"app!=db", {}, true},
      {"tier in (back,front)", web, true},
      {"tier notin (back,front)", web, false},
      {"tier notin (back)", {}, true},
      {"app", web, true},
      {"!app", web, false},
      {"!legacy", web, true},
      {"app=web,tier=back", web, false},
      {"n>4,n<6", web, true},
      {"n>5", web, false},
      {" app = web , tier in ( front ) ", web, true},
      {"example.com/role=x", {{"example.com/role", "x"}}, true},
      {"app=", {{"app", ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto sel = ParseSelector(c.selector);
    ASSERT_TRUE(sel) << sel.error().message();
    EXPECT_EQ(sel->Matches(c.labels), c.want);
  }
}

TEST(SelectorTest, RejectsBadSyntax) {
  for (const char* text :
       {"app in web", "app=web)", "=web", "app=-bad", "n>x", "Bad/Key=1", "app in (a", "!app=x"}) {
    SCOPED_TRACE(text);
    auto sel = ParseSelector(text);
    ASSERT_FALSE(sel);
    EXPECT_NE(sel.error().message().find("unable to parse requirement"), std::string::npos);
  }
}

TEST(SelectorTest, StringIsCanonical) {
  // Requirements come out sorted by key, with values sorted inside the parentheses; the ! does not
  // count, so old lands between app and tier.
  auto sel = ParseSelector("tier in (front,back),app=web,!old");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->String(), "app=web,!old,tier in (back,front)");
  auto again = ParseSelector(sel->String());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->String(), sel->String());
}

TEST(SelectorTest, FromLabelSelector) {
  auto ls = nlohmann::json::parse(R"({"matchLabels":{"app":"web"},
      "matchExpressions":[{"key":"tier","operator":"In","values":["front"]}]})");
  auto sel = SelectorFromLabelSelector(ls);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->String(), "app=web,tier in (front)");
  bool nothing = false;
  ASSERT_TRUE(SelectorFromLabelSelector(nullptr, &nothing));
  EXPECT_TRUE(nothing);
  auto bad = nlohmann::json::parse(R"({"matchExpressions":[{"key":"a","operator":"In"}]})");
  EXPECT_FALSE(SelectorFromLabelSelector(bad));
}

TEST(FieldSelectorTest, ParsesAndMatches) {
  auto pod = nlohmann::json::parse(
      R"({"metadata":{"name":"p1","namespace":"ns"},"status":{"phase":"Running"}})");
  struct Case {
    std::string selector;
    bool want;
  };
  // spec.nodeName is absent from pod, and a missing field compares as empty, so that case is true.
  const Case cases[] = {{"metadata.name=p1", true},
                        {"metadata.name==p1,status.phase=Running", true},
                        {"status.phase!=Running", false},
                        {"spec.nodeName=", true},
                        {"metadata.namespace=other", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto sel = ParseFieldSelector(c.selector);
    ASSERT_TRUE(sel) << sel.error().message();
    EXPECT_EQ(sel->MatchesObject(pod), c.want);
  }
  // The backslash keeps the comma from ending the term; the value holds it bare and String()
  // escapes it again.
  auto esc = ParseFieldSelector(R"(metadata.name=a\,b)");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->terms()[0].value, "a,b");
  EXPECT_EQ(esc->String(), R"(metadata.name=a\,b)");
  EXPECT_FALSE(ParseFieldSelector("novalue"));
}

}  // namespace
}  // namespace vuvedu::kube
