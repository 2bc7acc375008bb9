/*
 * Checks that parsing a model text yields the expected indexes, kinds and effect, and that
 * malformed text fails with an exact message. One test parses a well-formed definition and then
 * resolves rule types against it; the other walks a table of broken definitions. Both loops trace
 * their row's input, so a failure shows which row it came from.
 */
#include "platform/policy/model.h"

#include <gtest/gtest.h>

namespace vuvedu::policy {
namespace {

// The expected indexes follow the order of these lines: p before p2 and g before g2 give 0 and 1,
// and eft as the fourth value of p gives effect field 3. The two underscores of g2 must parse,
// although a repeated ordinary name is an error.
constexpr char kModel[] = R"(
# subjects reach objects through roles
[request]
r = sub, obj, act

[policy]
p = sub, obj, act, eft
p2 = sub, obj

[role]
g = member, role
g2 = _, _

[effect]
e = allow-unless-denied

[match]
m = g(r.sub, p.sub) && r.act == p.act && glob(r.obj, p.obj)
)";

TEST(ModelTest, Parse) {
  auto model = Model::Parse(kModel);
  ASSERT_TRUE(model) << model.error().message();
  const Model& m = **model;
  EXPECT_EQ(m.request().key, "r");
  EXPECT_EQ(m.request().fields, (std::vector<std::string>{"sub", "obj", "act"}));
  ASSERT_EQ(m.policies().size(), 2u);
  EXPECT_EQ(m.evaluated_policy(), 0);
  EXPECT_EQ(m.effect_field(), 3);
  ASSERT_EQ(m.roles().size(), 2u);
  EXPECT_EQ(m.effect(), Effect::kAllowUnlessDenied);
  // Stops the test on a wrong count, because the checks below index terms 0 to 2.
  ASSERT_EQ(m.terms().size(), 3u);
  EXPECT_EQ(m.terms()[0].kind, Term::Kind::kRole);
  EXPECT_EQ(m.terms()[0].role, 0);
  EXPECT_EQ(m.terms()[1].kind, Term::Kind::kEqual);
  // act is the third of sub, obj, act, so its index is 2.
  EXPECT_EQ(m.terms()[1].left.field, 2);
  EXPECT_FALSE(m.terms()[1].right.of_request);
  EXPECT_EQ(m.terms()[2].kind, Term::Kind::kFunction);
  EXPECT_EQ(m.terms()[2].name, "glob");

  struct Target {
    std::string type;
    bool found;
    bool policy;
    int index;
  };
  // p3 has a rule letter but no key, r and e are keys of sections that hold no rules, and the
  // empty type has no first letter. For such rows the policy and index columns are not compared.
  for (const auto& t : std::vector<Target>{{"p", true, true, 0},
                                           {"p2", true, true, 1},
                                           {"g2", true, false, 1},
                                           {"p3", false, false, 0},
                                           {"r", false, false, 0},
                                           {"e", false, false, 0},
                                           {"", false, false, 0}}) {
    SCOPED_TRACE(t.type);
    auto target = m.FindRuleTarget(t.type);
    ASSERT_EQ(target.has_value(), t.found);
    if (!target) continue;
    EXPECT_EQ(target->policy, t.policy);
    EXPECT_EQ(target->index, t.index);
  }
}

TEST(ModelTest, Errors) {
  // Supplies the effect and match sections, so each row that appends it lacks exactly one section.
  const std::string tail = "[effect]\ne = some-allow\n[match]\nm = r.a == p.a\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[request]\nr = a\n[nonsense]\n", "model line 3: unknown section [nonsense]"},
      {"r = a\n", "model line 1: \"r\" is outside any section"},
      {"[request]\nx = a\n", "model line 2: keys of this section begin with \"r\", not \"x\""},
      {"[request]\nr = a, a\n", "model line 2: value name \"a\" appears twice"},
      {"[request]\nr = a, 1b\n", "model line 2: \"1b\" is not a value name"},
      {"[request]\nr = a\n[role]\ng = a, b, c\n",
       "model line 4: a role relation has two values (member, role)"},
      {"[request]\nr = a\n[effect]\ne = most-allow\n",
       "model line 4: unknown effect \"most-allow\""},
      {"[request]\nr = a\n" + tail, "model: missing [policy] section"},
      {"[policy]\np = a\n" + tail, "model: missing [request] section"},
      {"[request]\nr = a\n[policy]\np = a\n[effect]\ne = some-allow\n",
       "model: missing [match] section"},
      {"[request]\nr = a\n[policy]\np = a\n[effect]\ne = some-allow\n[match]\nm = r.a == q.a\n",
       "model: match condition: \"q.a\" names neither the request nor a policy"},
      {"[request]\nr = a\n[policy]\np = a\n[effect]\ne = some-allow\n[match]\nm = r.a == p.b\n",
       "model: match condition: \"p\" has no value \"b\""},
      {"[request]\nr = a\n[policy]\np = a\np2 = a\n[effect]\ne = some-allow\n[match]\n"
       "m = r.a == p.a && r.a == p2.a\n",
       "model: match condition: \"p2.a\" names a second policy key; one condition checks one "
       "kind of rule"},
      {"[request]\nr = a\n[policy]\np = a\n[effect]\ne = some-allow\n[match]\nm = f(r.a)\n",
       "model: match condition: f takes two operands"},
      {"[request]\nr = a\n[policy]\np = a\n[effect]\ne = some-allow\n[match]\nm = r.a || p.a\n",
       "model: match condition: unexpected character \"|\" at offset 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto model = Model::Parse(c.text);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vuvedu::policy
