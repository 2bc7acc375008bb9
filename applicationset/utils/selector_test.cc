/*
 * Checks selectors from the outside: label selectors are built with two short helpers, converted
 * by LabelSelectorAsSelector, and then tried on parameter sets or compared by error text. The
 * first two tests run tables of cases, with SCOPED_TRACE naming the case that failed. The last one
 * builds requirements directly, to reach Add, the accessors and an operator that the conversion
 * would reject earlier.
 */
#include "applicationset/utils/selector.h"

#include <gtest/gtest.h>

namespace vuvedu::applicationset::utils {
namespace {

metav1::LabelSelector LabelSel(std::map<std::string, std::string> match_labels,
                               std::vector<metav1::LabelSelectorRequirement> expressions = {}) {
  return metav1::LabelSelector{std::move(match_labels), std::move(expressions)};
}

metav1::LabelSelectorRequirement Expr(std::string key, std::string op,
                                      std::vector<std::string> values = {}) {
  return {std::move(key), std::move(op), std::move(values)};
}

TEST(LabelSelectorAsSelector, Matching) {
  struct Case {
    std::string name;
    metav1::LabelSelector selector;
    // Sets the selector must match, and sets it must not; `{}` inside a list is a parameter set
    // without keys.
    std::vector<utils::Labels> admitted, refused;
  };
  // NotIn and DoesNotExist hold for a missing key, while "=", In and Exists need it. Exists looks
  // at the key alone, so {"env", ""} is admitted. In the region case the dot is an ordinary part
  // of the key: "values.region" is one flat key, and a set with the key "values" does not satisfy
  // it.
  const std::vector<Case> cases = {
      {"match labels",
       LabelSel({{"env", "prod"}}),
       {{{"env", "prod"}, {"x", "y"}}},
       {{{"env", "dev"}}, {}}},
      {"NotIn admits a set without the key",
       LabelSel({}, {Expr("env", "NotIn", {"dev", "qa"})}),
       {{}, {{"env", "prod"}}},
       {{{"env", "qa"}}}},
      {"In",
       LabelSel({}, {Expr("env", "In", {"dev", "qa"})}),
       {{{"env", "qa"}}},
       {{{"env", "prod"}}, {}}},
      {"Exists and DoesNotExist",
       LabelSel({}, {Expr("env", "Exists"), Expr("legacy", "DoesNotExist")}),
       {{{"env", ""}}},
       {{{"env", "x"}, {"legacy", "true"}}, {{"legacy", "true"}}}},
      {"values with /, : and blanks are compared unchanged",
       LabelSel({{"url", "https://kube.example:6443/a b"}}),
       {{{"url", "https://kube.example:6443/a b"}}},
       {{{"url", "https://kube.example:6443/a"}}}},
      // The flat form holds the values section under "values.<name>" in both modes.
      {"values.region",
       LabelSel({{"values.region", "eu"}}),
       {{{"values.region", "eu"}, {"name", "c1"}}},
       {{{"values", "eu"}}}},
      {"labels and expressions together",
       LabelSel({{"env", "prod"}}, {Expr("tier", "In", {"web"})}),
       {{{"env", "prod"}, {"tier", "web"}}},
       {{{"env", "prod"}, {"tier", "db"}}}},
      {"empty selector", LabelSel({}), {{}, {{"a", "b"}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer is non-null in each case, so the empty selector is read as "everything" and not
    // as absent.
    auto sel = LabelSelectorAsSelector(&c.selector);
    // ASSERT ends the whole test here, because the loops below dereference the result.
    ASSERT_TRUE(sel.has_value()) << sel.error().message();
    for (const auto& l : c.admitted) EXPECT_TRUE((*sel)->Matches(l));
    for (const auto& l : c.refused) EXPECT_FALSE((*sel)->Matches(l));
  }

  // Null means no selector at all: the conversion succeeds, yet even the empty set is refused.
  auto nothing = LabelSelectorAsSelector(nullptr);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE((*nothing)->Matches({}));
  // Compares pointers: Add on this selector returns the shared instance itself, not an equal copy.
  EXPECT_EQ((*nothing)->Add({}), *nothing);
}

TEST(LabelSelectorAsSelector, Errors) {
  struct Case {
    std::string name;
    metav1::LabelSelector selector;
    std::string want;
  };
  // "Gt" is refused while operators are being translated, so its text lacks the "operator:" prefix
  // that NewRequirement gives. In "a.example/b/c" the key is split at the first "/", which leaves
  // "b/c" as the name part. The last case breaks two rules at once and shows the bracketed form.
  const std::vector<Case> cases = {
      {"Exists with a value", LabelSel({}, {Expr("env", "Exists", {"x"})}),
       "values: Invalid value: [x]: values set must be empty for exists and does not exist"},
      {"In without values", LabelSel({}, {Expr("env", "In")}),
       "values: Invalid value: []: for 'in', 'notin' operators, values set can't be empty"},
      {"Gt", LabelSel({}, {Expr("n", "Gt", {"1"})}), "\"Gt\" is not a valid pod selector operator"},
      {"a key with two /", LabelSel({{"a.example/b/c", "x"}}),
       "key: Invalid value: \"a.example/b/c\": name part of key \"b/c\" may contain only "
       "alphanumerics, '-', '_' and '.'"},
      {"several problems in brackets", LabelSel({}, {Expr("-bad", "DoesNotExist", {"x"})}),
       "[key: Invalid value: \"-bad\": name part of key \"-bad\" must begin and end with an "
       "alphanumeric character, values: Invalid value: [x]: values set must be empty for exists "
       "and does not exist]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sel = LabelSelectorAsSelector(&c.selector);
    ASSERT_FALSE(sel.has_value());
    // The full text is compared, so changing the wording, quoting or order of problems in
    // NewRequirement breaks these cases.
    EXPECT_EQ(sel.error().message(), c.want);
  }
}

TEST(Selector, AddKeepsRequirementsSortedByKey) {
  // The values are given unsorted on purpose: str_values() must return them in this order although
  // matching uses a sorted copy.
  auto b = NewRequirement("b", "in", {"2", "1"});
  auto a = NewRequirement("a", "=", {"x"});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(b->op(), "in");
  EXPECT_EQ(b->str_values(), (std::vector<std::string>{"2", "1"}));
  EXPECT_TRUE(ByKey(*a, *b));
  auto everything =
      LabelSelectorAsSelector(&static_cast<const metav1::LabelSelector&>(LabelSel({})));
  ASSERT_TRUE(everything.has_value());
  // Passed in reverse key order. "b" accepts "1" or "2" and "a" must be "x", so changing b to "3"
  // is enough to have the set refused.
  auto sel = (*everything)->Add({*b, *a});
  EXPECT_TRUE(sel->Matches({{"a", "x"}, {"b", "1"}}));
  EXPECT_FALSE(sel->Matches({{"a", "x"}, {"b", "3"}}));
  EXPECT_TRUE((*everything)->Matches({{"b", "3"}})) << "Add leaves the old selector alone";
  // The key is valid and the value list empty, so the operator is the single problem and the text
  // comes without brackets.
  auto bad = NewRequirement("k", "~", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "operator: Unsupported value: \"~\"");
}

}  // namespace
}  // namespace vuvedu::applicationset::utils
