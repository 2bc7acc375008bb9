/*
 * Checks the policy engine from the outside: each test builds an engine from rules held in memory,
 * sends requests and compares the answers or the error texts. Decisions and extensions are tried
 * under two models that differ only in the order of their match terms, so the indexed and the
 * scanning evaluation must agree. The shared rules travel from DecisionRules through a small
 * source into the engine's sink, and the prefix function can be supplied with or without its
 * prepared form. Several expectations depend on the order of the shared rules, so appending is
 * less disruptive than reordering.
 */
#include "platform/policy/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/policy/regex.h"

namespace vuvedu::policy {
namespace {

// The index applies when the condition opens with the role term; the second model checks
// the same rules by scanning them all.
constexpr char kIndexedModel[] = R"(
[request]
r = sub, res, obj
[policy]
p = sub, res, obj, eft
[role]
g = member, role
[effect]
e = allow-unless-denied
[match]
m = g(r.sub, p.sub) && r.res == p.res && prefix(r.obj, p.obj)
)";
constexpr char kScanningModel[] = R"(
[request]
r = sub, res, obj
[policy]
p = sub, res, obj, eft
[role]
g = member, role
[effect]
e = allow-unless-denied
[match]
m = r.res == p.res && prefix(r.obj, p.obj) && g(r.sub, p.sub)
)";

using Rules = std::vector<std::vector<std::string>>;

// Each row holds the rule type first and the values after it, so {"g", "carol", "team"} reaches
// the sink as type "g" with the values "carol" and "team". A row must therefore have at least one
// element.
class RulesSource : public PolicySource {
 public:
  explicit RulesSource(Rules rules) : rules_(std::move(rules)) {}
  errors::Status LoadPolicy(RuleSink& sink) const override {
    for (const auto& rule : rules_) {
      auto added = sink.AddRule(rule[0], {rule.begin() + 1, rule.end()});
      // Stops at the first refused rule and hands the sink's error back as it came; BuildErrors
      // compares that text exactly.
      if (!added) return added;
    }
    return {};
  }

 private:
  Rules rules_;
};

// "prefix*" matches values that start with the prefix; anything else must be equal.
bool PrefixMatch(std::string_view value, std::string_view pattern) {
  if (pattern.ends_with("*")) return value.starts_with(pattern.substr(0, pattern.size() - 1));
  return value == pattern;
}

// With `bindable` false only `call` is set, which forces the engine to evaluate the function per
// request; with true it can prepare a predicate per rule. Both go through PrefixMatch, as `bind`
// must answer exactly like `call`.
Options PrefixOptions(bool bindable) {
  Options options;
  Function function;
  function.call = [](std::string_view v, std::string_view p) -> errors::Result<bool> {
    return PrefixMatch(v, p);
  };
  if (bindable) {
    function.bind = [](std::string_view p) -> Predicate {
      // The predicate keeps its own copy of the pattern because it is called after `bind` has
      // returned, when the characters behind the view may be gone.
      return [p = std::string(p)](std::string_view v) -> errors::Result<bool> {
        return PrefixMatch(v, p);
      };
    };
  }
  options.functions["prefix"] = function;
  return options;
}

// A failed build is recorded as a test failure and returned as null, since EXPECT does not stop
// the test. Callers that go on to use the engine check the pointer with ASSERT_TRUE first.
std::shared_ptr<const Engine> Build(std::string_view model_text, Rules rules,
                                    Options options = PrefixOptions(true)) {
  auto model = Model::Parse(model_text);
  EXPECT_TRUE(model) << model.error().message();
  auto engine = Engine::New(*model, RulesSource(std::move(rules)), std::move(options));
  EXPECT_TRUE(engine) << engine.error().message();
  return engine ? *engine : nullptr;
}

// Taking a vector lets the tests write a request as a braced list; it lives until Enforce returns,
// so the span made from it stays valid.
errors::Result<bool> Ask(const Engine& engine, std::vector<std::string_view> request) {
  return engine.Enforce(request);
}

// The order is part of the fixture: Roles expects roles by first appearance and permissions in
// rule order, and ExtensionAnswersAsOneEngine cuts the list by position. The reader's allow stands
// before the editor's deny, so a deny must win even when an allow was met first.
const Rules& DecisionRules() {
  static const Rules rules = {
      {"p", "alice", "docs", "a/*", "allow"},
      {"p", "role:reader", "docs", "*", "allow"},
      {"p", "role:editor", "docs", "secret/*", "deny"},
      {"p", "bob", "docs", "b", "allow"},
      {"p", "eve", "docs", "x", "maybe"},
      {"p", "loop2", "docs", "l", "allow"},
      {"g", "carol", "team"},
      {"g", "team", "role:editor"},
      {"g", "role:editor", "role:reader"},
      {"g", "loop1", "loop2"},
      {"g", "loop2", "loop1"},
  };
  return rules;
}

TEST(EngineTest, Decisions) {
  struct Case {
    std::vector<std::string_view> request;
    bool allowed;
  };
  const Case cases[] = {
      {{"alice", "docs", "a/1"}, true},
      {{"alice", "docs", "b"}, false},
      {{"alice", "pics", "a/1"}, false},
      {{"carol", "docs", "public"}, true},     // carol > team > role:editor > role:reader
      {{"carol", "docs", "secret/1"}, false},  // a deny reached through a role wins
      {{"team", "docs", "secret/x"}, false},
      {{"role:reader", "docs", "secret/x"}, true},  // the deny belongs to role:editor only
      {{"eve", "docs", "x"}, false},                // an effect that is neither allow nor deny
      {{"loop1", "docs", "l"}, true},               // a cycle of roles
      {{"nobody", "docs", "a/1"}, false},
      {{"", "docs", "a/1"}, false},
  };
  // Two models times two forms of the function give four engines, and each must give the same
  // answer to every case.
  for (const char* model : {kIndexedModel, kScanningModel}) {
    for (bool bindable : {true, false}) {
      auto engine = Build(model, DecisionRules(), PrefixOptions(bindable));
      ASSERT_TRUE(engine);
      for (const auto& c : cases) {
        // This compares addresses, not text: the loop variable holds the address of one of the two
        // arrays, which is enough to tell them apart.
        SCOPED_TRACE(::testing::Message() << (model == kIndexedModel ? "indexed " : "scanning ")
                                          << (bindable ? "bound " : "called ") << c.request[0]
                                          << " " << c.request[1] << " " << c.request[2]);
        auto allowed = Ask(*engine, c.request);
        ASSERT_TRUE(allowed) << allowed.error().message();
        EXPECT_EQ(*allowed, c.allowed);
      }
    }
  }
}

// An engine extended with the rest of the rules answers as one engine built from all of them,
// wherever the rules are split: role chains may cross from one layer to the other both ways.
TEST(EngineTest, ExtensionAnswersAsOneEngine) {
  // A copy, because the shared list is const and used by other tests. With the 8 rules below it
  // holds 19, so the loop tries 20 splits, from an empty base at 0 to an empty extension at 19.
  Rules rules = DecisionRules();
  const Rules more = {
      {"g", "dave", "team"},               // a new member of a base role
      {"g", "role:reader", "role:extra"},  // a base role gains a role
      {"p", "role:extra", "docs", "extra/*", "allow"},
      {"g", "erin", "role:new"},  // names the base never saw
      {"g", "role:new", "role:editor"},
      {"p", "erin", "docs", "secret/open", "allow"},
      {"p", "role:new", "pics", "*", "allow"},
      {"p", "alice", "docs", "a/no", "deny"},
  };
  rules.insert(rules.end(), more.begin(), more.end());
  const std::vector<std::vector<std::string_view>> requests = {
      {"alice", "docs", "a/1"},        {"alice", "docs", "a/no"},
      {"carol", "docs", "extra/1"},    {"carol", "docs", "secret/x"},
      {"dave", "docs", "public"},      {"dave", "docs", "secret/1"},
      {"erin", "docs", "secret/open"}, {"erin", "docs", "public"},
      {"erin", "pics", "p"},           {"erin", "docs", "extra/2"},
      {"role:new", "docs", "x"},       {"role:reader", "docs", "extra/3"},
      {"loop1", "docs", "l"},          {"nobody", "docs", "x"},
      {"team", "pics", "p"},
  };
  for (const char* model_text : {kIndexedModel, kScanningModel}) {
    auto model = Model::Parse(model_text);
    ASSERT_TRUE(model);
    auto whole = Build(model_text, rules);
    ASSERT_TRUE(whole);
    for (size_t split = 0; split <= rules.size(); ++split) {
      SCOPED_TRACE(::testing::Message() << (model_text == kIndexedModel ? "indexed" : "scanning")
                                        << " split at " << split);
      auto base = Build(model_text, Rules(rules.begin(), rules.begin() + split));
      ASSERT_TRUE(base);
      auto extended = Engine::Extend(base, RulesSource(Rules(rules.begin() + split, rules.end())));
      ASSERT_TRUE(extended) << extended.error().message();
      // No expected answers are listed; the engine built from all rules at once is the reference.
      // For example, erin's own allow on "secret/open" must lose to the deny she reaches through
      // role:new and role:editor, whichever layer holds each link.
      for (const auto& request : requests) {
        SCOPED_TRACE(std::string(request[0]) + " " + std::string(request[2]));
        EXPECT_EQ(Ask(**extended, request).value(), Ask(*whole, request).value());
      }
      EXPECT_EQ((*extended)->GetAllRoles(), whole->GetAllRoles());
      EXPECT_EQ((*extended)->GetGroupingPolicy(), whole->GetGroupingPolicy());
      for (const char* name : {"erin", "dave", "team", "role:new", "nobody"}) {
        EXPECT_EQ((*extended)->HasRoleMember(name), whole->HasRoleMember(name)) << name;
        EXPECT_EQ((*extended)->GetImplicitPermissionsForUser(name),
                  whole->GetImplicitPermissionsForUser(name))
            << name;
        // Compared with the list from the whole engine rather than with the same method there, so
        // an error shared by both quick lookups would still show.
        EXPECT_EQ((*extended)->HasImplicitPermissionsForUser(name),
                  !whole->GetImplicitPermissionsForUser(name).empty())
            << name;
      }
      // These refusals do not depend on where the rules are split, so one split per model is
      // enough. An extension is refused as a base even when no rules are added, and the bad rule
      // counts as 1 value because its type is not one.
      if (split == 3) {
        auto twice = Engine::Extend(*extended, RulesSource(Rules{}));
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().message(), "only an engine built by New can be extended");
        auto bad = Engine::Extend(base, RulesSource(Rules{{"p", "x"}}));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "rule of type \"p\" takes 4 values, not 1");
      }
    }
  }
}

TEST(EngineTest, SomeAllowIgnoresDenials) {
  std::string model = kIndexedModel;
  // 19 is the length of "allow-unless-denied"; it must change together with that text or the model
  // line is left garbled.
  model.replace(model.find("allow-unless-denied"), 19, "some-allow");
  auto engine = Build(model, DecisionRules());
  ASSERT_TRUE(engine);
  EXPECT_EQ(Ask(*engine, {"carol", "docs", "secret/1"}).value(), true);
  EXPECT_EQ(Ask(*engine, {"alice", "docs", "b"}).value(), false);
}

TEST(EngineTest, Switches) {
  Options options = PrefixOptions(true);
  options.enabled = false;
  std::vector<std::string> decisions;
  // Both engines below get a copy of this callback, and the copies append to the same vector, so
  // `decisions` lists the answers of both in call order. It reads the first request value, so
  // every request here needs at least one.
  options.on_decision = [&](std::span<const std::string_view> request, bool allowed) {
    decisions.push_back(std::string(request[0]) + (allowed ? " yes" : " no"));
  };
  auto off = Build(kIndexedModel, DecisionRules(), options);
  EXPECT_EQ(Ask(*off, {"nobody", "docs", "a/1"}).value(), true);
  // A disabled engine allows even a request with too few values, so the count is not enforced in
  // that state.
  EXPECT_EQ(Ask(*off, {"nobody"}).value(), true);

  options.enabled = true;
  auto on = Build(kIndexedModel, DecisionRules(), options);
  EXPECT_EQ(Ask(*on, {"alice", "docs", "a/1"}).value(), true);
  EXPECT_EQ(Ask(*on, {"bob", "docs", "a/1"}).value(), false);
  auto short_request = Ask(*on, {"alice", "docs"});
  ASSERT_FALSE(short_request);
  EXPECT_EQ(short_request.error().message(), "request has 2 values; the model takes 3");
  // The last entry comes from the request that failed with an error: it is still reported, as a
  // denial.
  EXPECT_EQ(decisions, (std::vector<std::string>{"nobody yes", "nobody yes", "alice yes", "bob no",
                                                 "alice no"}));
}

TEST(EngineTest, BuildErrors) {
  auto model = Model::Parse(kIndexedModel);
  ASSERT_TRUE(model);
  struct Case {
    Rules rules;
    Options options;
    std::string error;
  };
  // The last case has no rules at all, which shows that a missing function is found while building
  // and not when a rule first needs it.
  const Case cases[] = {
      {{{"p2", "a", "b", "c", "allow"}}, PrefixOptions(true), "no rule type \"p2\" in the model"},
      {{{"x", "a", "b"}}, PrefixOptions(true), "no rule type \"x\" in the model"},
      {{{"p", "a", "b", "c"}}, PrefixOptions(true), "rule of type \"p\" takes 4 values, not 3"},
      {{{"g", "a", "b", "c"}}, PrefixOptions(true), "rule of type \"g\" takes 2 values, not 3"},
      {{}, Options{}, "unknown function \"prefix\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto engine = Engine::New(*model, RulesSource(c.rules), c.options);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message(), c.error);
  }

  // The source fails without touching the sink, and its error must come out of New unchanged.
  class FailingSource : public PolicySource {
    errors::Status LoadPolicy(RuleSink&) const override { return errors::Fail("unreadable"); }
  };
  auto failed = Engine::New(*model, FailingSource(), PrefixOptions(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unreadable");
}

TEST(EngineTest, Roles) {
  auto engine = Build(kIndexedModel, DecisionRules());
  ASSERT_TRUE(engine);
  // Order of first appearance in the role column: the chain from carol gives the first three, and
  // the loop gives loop2 before loop1 because loop1's rule comes first.
  EXPECT_EQ(engine->GetAllRoles(),
            (std::vector<std::string>{"team", "role:editor", "role:reader", "loop2", "loop1"}));
  EXPECT_EQ(engine->GetGroupingPolicy().size(), 5u);
  EXPECT_EQ(engine->GetGroupingPolicy()[1], (std::vector<std::string>{"team", "role:editor"}));
  EXPECT_TRUE(engine->HasRoleMember("carol"));
  EXPECT_FALSE(engine->HasRoleMember("role:reader"));  // only ever a role
  EXPECT_FALSE(engine->HasRoleMember("alice"));
  // team reaches role:editor before role:reader, yet the reader's rule is listed first: the result
  // follows rule order, not distance in the role graph. The rows leave out the rule type.
  EXPECT_EQ(
      engine->GetImplicitPermissionsForUser("team"),
      (Rules{{"role:reader", "docs", "*", "allow"}, {"role:editor", "docs", "secret/*", "deny"}}));
  EXPECT_EQ(engine->GetImplicitPermissionsForUser("alice"),
            (Rules{{"alice", "docs", "a/*", "allow"}}));
  EXPECT_TRUE(engine->GetImplicitPermissionsForUser("nobody").empty());
  for (const char* name : {"team", "alice", "carol", "role:editor", "loop1", "nobody"}) {
    EXPECT_EQ(engine->HasImplicitPermissionsForUser(name),
              !engine->GetImplicitPermissionsForUser(name).empty())
        << name;
  }
}

TEST(EngineTest, RegexFunction) {
  std::string text = kIndexedModel;
  // The first "prefix" in the model text is the function name in the match condition, and 6 is its
  // length.
  text.replace(text.find("prefix"), 6, "regexMatch");
  Options options;
  options.functions["regexMatch"] = RegexMatch();
  auto engine = Build(text,
                      {{"p", "alice", "docs", "default/app", "allow"},
                       {"p", "alice", "docs", "^exact$", "allow"},
                       {"p", "bob", "docs", "*", "allow"}},
                      options);
  // The build must succeed although bob's pattern "*" is not a valid expression; the error belongs
  // to the requests that reach that rule.
  ASSERT_TRUE(engine);
  struct Case {
    std::vector<std::string_view> request;
    std::optional<bool> allowed;  // nullopt: an error
  };
  const Case cases[] = {
      {{"alice", "docs", "default/app"}, true},
      {{"alice", "docs", "default/app-prod"}, true},  // searched, not anchored
      {{"alice", "docs", "x-default/app"}, true},
      {{"alice", "docs", "exact"}, true},
      {{"alice", "docs", "not-exact"}, false},
      {{"bob", "docs", "anything"}, std::nullopt},  // "*" is no expression
      {{"bob", "pics", "anything"}, false},         // the rule is not reached
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request[0]) + " " + std::string(c.request[2]));
    auto allowed = Ask(*engine, c.request);
    // Compares only whether there is an answer, so an unexpected error and a missing one both fail
    // here before the value is read.
    ASSERT_EQ(allowed.has_value(), c.allowed.has_value());
    if (allowed) {
      EXPECT_EQ(*allowed, *c.allowed);
    } else {
      EXPECT_EQ(allowed.error().message(),
                "invalid regular expression \"*\": no argument for repetition operator: *");
    }
  }
  // The plain two-value form must also report a bad expression as an error instead of answering
  // false.
  EXPECT_FALSE(RegexMatch().call("x", "(").has_value());
}

TEST(EngineTest, IsAnchored) {
  struct Case {
    std::string expression;
    bool anchored;
  };
  // The raw strings show the backslashes as the expression has them. In ^a\$ the dollar is escaped
  // and so a literal, which leaves the end open; in ^a\\$ the backslash itself is escaped and the
  // dollar is a real anchor. Likewise ^a\\z ends in a plain z.
  const Case cases[] = {
      {"^a$", true}, {R"(\Aa\z)", true}, {"^$", true},       {"a", false},        {"^a", false},
      {"a$", false}, {R"(^a\$)", false}, {R"(^a\\$)", true}, {R"(^a\\z)", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(IsAnchored(c.expression), c.anchored);
  }
}

TEST(EngineTest, ConcurrentEvaluation) {
  auto engine = Build(kIndexedModel, DecisionRules());
  ASSERT_TRUE(engine);
  // Declared before the threads that refer to it, so it outlives them even when the test is left
  // early.
  std::atomic<int> wrong = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::string_view allowed[] = {"carol", "docs", "public"};
        std::string_view denied[] = {"carol", "docs", "secret/1"};
        // An error equals neither true nor false, so a failed evaluation is counted as wrong too.
        if (engine->Enforce(allowed) != true || engine->Enforce(denied) != false) ++wrong;
      }
    });
  }
  // Destroying a jthread joins it, so the counter is read only after all four loops have ended.
  threads.clear();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace vuvedu::policy
