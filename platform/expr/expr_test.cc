/*
 * Checks the expression language from source text to JSON result, mostly through tables that pair
 * a source with its expected value or a piece of its error. Values, errors and early stopping go
 * through Eval in one step, while the function and limit tests keep the compiled Program, so that
 * it can be run again with another environment, function set or limit. The tests share one
 * constant environment that no run changes, so their order does not matter.
 */
#include "platform/expr/expr.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace vuvedu::expr {
namespace {

using nlohmann::json;

// "nothing" holds an explicit null, while app.metadata has no "annotations" at all: the value
// table needs both, since a present null and a missing map key must each read as nil.
const json kEnv = json::parse(R"({
  "app": {"metadata": {"name": "guestbook", "labels": {"team": "web"}},
          "spec": {"replicas": 3}, "tags": ["prod", "eu"]},
  "resource": {"kind": "Deployment"}, "n": 7, "f": 2.5, "s": "Hello", "nothing": null
})");

// JSON numbers compare by value, so a want of 9 would also match 9.0. The sum of lengths is 2 tags
// + 5 letters + 2 metadata keys = 9, and int(2.9) cuts to 2, which makes 12 + 2 = 14.
TEST(Expr, Values) {
  struct Case {
    std::string source;
    json want;
  } cases[] = {
      {"42", 42},
      {"1.5", 1.5},
      {"'single' + \"double\"", "singledouble"},
      {"true && !false", true},
      {"nil", nullptr},
      {"[1, 'a', [2]]", json::array({1, "a", json::array({2})})},
      {"{a: 1, 'b': n}", json{{"a", 1}, {"b", 7}}},
      {"app.metadata.name", "guestbook"},
      {"app['metadata'].labels.team", "web"},
      {"app.tags[0] + app.tags[-1]", "prodeu"},
      {"app.metadata.annotations", nullptr},
      {"app.metadata.annotations.x", nullptr},
      {"app?.spec?.replicas", 3},
      {"nothing.field", nullptr},
      {"n + 1 == 8", true},
      {"1 + 2 * 3 - 4 / 2", 5.0},
      {"(1 + 2) * 3", 9},
      {"n % 4", 3},
      {"-n + +2", -5},
      {"f * 2 == 5", true},
      {"n > 5 && n <= 7 || false", true},
      {"false || true && false", false},
      {"'a' < 'b'", true},
      {"'prod' in app.tags", true},
      {"'dev' not in app.tags", true},
      {"'team' in app.metadata.labels", true},
      {"'ell' in s", true},
      {"s contains 'ell' and s startsWith 'He' and s endsWith 'lo'", true},
      {"s matches '^H.*o$'", true},
      {"n > 5 ? 'big' : 'small'", "big"},
      {"nothing ?? 'fallback'", "fallback"},
      {"len(app.tags) + len(s) + len(app.metadata)", 9},
      {"lower(s) + upper('x') + trim('  y ')", "helloXy"},
      {"int('12') + int(2.9)", 14},
      {"float('1.5')", 1.5},
      {"abs(-3)", 3},
      {"keys(app.metadata.labels)", json::array({"team"})},
      {"max(1, 5, 3) - min(4, 2)", 3},
      {"resource.kind == 'Deployment' && app.spec.replicas >= 2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto got = Eval(c.source, kEnv);
    // ASSERT leaves the whole test, because *got must not be read without a value; a wrong value
    // fails only its own case and the loop goes on.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Eval reports compile and run errors alike, and the table mixes them: "(1" and the undotted env
// are refused while compiling, "n % 0" and the name missing only while running.
TEST(Expr, Errors) {
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {"missing == 1", "unknown name missing (1:1)"},
      {"env('HOME')", "unknown function env (1:1)"},
      {"1 +", "unexpected end of expression (1:4)"},
      {"(1", "unexpected end of expression"},
      {"1 2", "unexpected token 2 (1:3)"},
      {"'open", "literal not terminated"},
      {"a # b", "unexpected character \"#\""},
      {"s && true", "invalid operation: && (mismatched types string and bool)"},
      {"n < 'x'", "invalid operation: < (mismatched types int and string)"},
      {"!s", "invalid operation: ! string"},
      {"s.length", "cannot fetch length from string"},
      {"app.tags[5]", "index out of range: 5 (array length is 2)"},
      {"app.tags['x']", "cannot use string as an index"},
      {"n % 0", "integer divide by zero"},
      {"9223372036854775807 + 1", "integer overflow"},
      {"n ? 1 : 2", "non-bool expression (type int) used as condition"},
      {"s matches '('", "error parsing regexp"},
      {"len(n)", "invalid argument for len (type int)"},
      {"len()", "invalid number of arguments for len (expected 1, got 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto got = Eval(c.source, kEnv);
    ASSERT_FALSE(got.has_value()) << got->dump();
    // A substring search, because several entries give just a part of the message, such as "error
    // parsing regexp" without the detail that follows.
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
}

// Evaluating the name missing is an error, so getting a value proves that the right operand, or
// the branch not chosen, was never reached. It also shows that variable names are looked up while
// running, not while compiling.
TEST(Expr, ShortCircuitSkipsErrors) {
  EXPECT_EQ(*Eval("false && missing", kEnv), false);
  EXPECT_EQ(*Eval("true || missing", kEnv), true);
  EXPECT_EQ(*Eval("true ? 1 : missing", kEnv), 1);
}

TEST(Expr, GivenFunctions) {
  FuncMap funcs;
  funcs["strings.ToUpper"] = [](std::span<const json> a) -> errors::Result<json> {
    return a[0].get<std::string>() + "!";
  };
  funcs["fails"] = [](std::span<const json>) -> errors::Result<json> {
    return errors::Fail("boom");
  };
  auto p = Compile("strings.ToUpper(app.metadata.name)", &funcs);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p->Run(kEnv), "guestbook!");
  // The program keeps its own copy of the functions.
  funcs.clear();
  EXPECT_EQ(*p->Run(json{{"app", {{"metadata", {{"name", "x"}}}}}}), "x!");
  FuncMap failing = {{"fails", [](std::span<const json>) -> errors::Result<json> {
                        return errors::Fail("boom");
                      }}};
  auto f = Compile("fails()", &failing);
  ASSERT_TRUE(f.has_value());
  // The whole message is compared: a function's own error comes back as it is, with no name or
  // position added.
  EXPECT_EQ(f->Run(kEnv).error().message(), "boom");
}

// One program compiled once, run for two objects at once, each run with its own binding of the
// same dotted names.
TEST(Expr, FunctionsBoundPerRun) {
  FuncMap declared{{"tag", Function()}};
  auto p = Compile("repo.Name(app.metadata.name) + '/' + tag()", &declared);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // Both functions hold the prefix by value, so run 3 must give "r3-guestbook/r3-"; a binding that
  // leaked in from another run would show as a different number.
  auto bound = [](std::string prefix) {
    auto fn = [prefix](std::span<const json> a) -> errors::Result<json> {
      return prefix + a[0].get<std::string>();
    };
    return FuncMap{
        {"repo.Name", fn},
        {"tag", [prefix](std::span<const json>) -> errors::Result<json> { return prefix; }}};
  };
  std::vector<std::string> got(8);
  std::vector<std::thread> runs;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop changes it while threads run. The references stay valid since
    // all threads are joined below, and each thread writes only its own element of the already
    // sized vector, so no lock is needed.
    runs.emplace_back([&, i] {
      FuncMap mine = bound("r" + std::to_string(i) + "-");
      auto v = p->Run(kEnv, {}, &mine);
      got[i] = v ? v->get<std::string>() : v.error().message();
    });
  }
  for (auto& t : runs) t.join();
  for (int i = 0; i < 8; ++i) {
    const std::string prefix = "r" + std::to_string(i) + "-";
    EXPECT_EQ(got[i], prefix + "guestbook/" + prefix);
  }
  // Unbound at run time: the dotted call and the declared name fail when they are reached.
  EXPECT_EQ(p->Run(kEnv).error().message(), "unknown function repo.Name (1:1)");
  FuncMap only_repo = {{"repo.Name", bound("x")["repo.Name"]}};
  // With repo.Name bound, evaluation gets past the left operand and fails at tag: the first call
  // takes 28 characters and " + '/' + " another 9, so tag starts at column 38.
  EXPECT_EQ(p->Run(kEnv, {}, &only_repo).error().message(), "unknown function tag (1:38)");
  // Undotted names stay checked when compiling.
  EXPECT_EQ(Compile("nope(1)").error().message(), "unknown function nope (1:1)");
}

TEST(Expr, Bounds) {
  std::string wide = "[1";
  for (int i = 0; i < 2000; ++i) wide += ", 1";
  auto p = Compile(wide + "]");
  ASSERT_TRUE(p.has_value());
  Limits small;
  // The list has 2001 items and each costs at least one step, so 500 steps cannot finish it, while
  // the default limit can.
  small.max_steps = 500;
  auto got = p->Run(kEnv, small);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "evaluation stopped after 500 steps");
  EXPECT_EQ(p->Run(kEnv)->size(), 2001u);

  // Doubling a text runs into the size bound long before memory does.
  Limits sized;
  sized.max_size = 4096;
  auto big = Compile("'x'")->Run(kEnv, sized);
  ASSERT_TRUE(big.has_value());
  // "s" is 5 bytes long and each round doubles it: 2560 after 9 rounds, 5120 after 10, which
  // passes 4096. The million steps allowed below leave the size as the bound that is hit.
  std::string doubling = "s";
  for (int i = 0; i < 12; ++i) doubling = "[" + doubling + "][0] + [" + doubling + "][0]";
  auto d = Compile(doubling);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto dr = d->Run(kEnv, Limits{.max_steps = 1'000'000, .max_size = 4096});
  ASSERT_FALSE(dr.has_value());
  EXPECT_NE(dr.error().message().find("exceeds the size limit"), std::string::npos);

  std::string chain = "1";
  // The chain has no brackets, yet each + takes the sum before it as an operand, so its tree grows
  // one level per term and must be refused by Compile like the nested parentheses.
  for (int i = 0; i < 2000; ++i) chain += " + 1";
  for (const std::string& source : {std::string(1000, '(') + "1" + std::string(1000, ')'), chain,
                                    std::string(1000, '!') + "true"}) {
    auto nested = Compile(source);
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().message(), "expression nests too deeply");
  }
}

}  // namespace
}  // namespace vuvedu::expr
