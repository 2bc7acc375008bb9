// Expressions: small, side-effect-free formulas evaluated against a JSON object whose keys are
// the variables, such as the conditions that decide whether a link or a trigger applies.
//
//   auto program = expr::Compile(R"(app.metadata.name == "guestbook" && "prod" in app.tags)");
//   if (!program) ...                                   // syntax errors
//   auto value = program->Run(env);                     // Result<nlohmann::json>
//   if (value && value->is_boolean() && value->get<bool>()) ...
//
// The language:
//   literals    42  1.5  "text"  'text'  true  false  nil (also null)  [1, 2]  {"k": v, k2: v}
//   names       a variable of the environment; an unknown name is an error
//   access      a.b  a?.b  a["b"]  list[0]  list[-1] (from the end); a missing map key, and
//               any access on nil, gives nil
//   calls       f(x, y) of a built-in or of a function given to Compile (dotted names allowed,
//               "strings.ToUpper(x)"); a dotted name that Compile was not given is bound when
//               the program runs, from the run's own function set (see Run)
//   unary       !x  not x  -x  +x
//   arithmetic  * / % + -   ("+" also joins texts and lists; "/" always gives a float)
//   comparison  == != < <= > >=   (numbers with numbers, texts with texts)
//   membership  x in list, key in map, sub in text; x not in ...; a contains b,
//               a startsWith b, a endsWith b, a matches "regexp"
//   logic       && and || or (operands must be booleans; evaluation stops early)
//   choice      c ? x : y
// Precedence, from loosest: ?:, || or, && and, comparison and membership, + -, * / %, unary,
// access and calls.
// Built-in functions: len, lower, upper, trim, string, int, float, abs, keys, values, min, max.
//
// Evaluation is bounded by a step count and by the size of the texts and lists it builds; a
// compiled program is immutable and may be run from many threads at once.
//
// Functions bound per run: a program compiled once can call functions that differ from run to
// run (a "repo" namespace bound to the one object a run is about), without compiling it again:
//
//   auto program = expr::Compile("repo.FullName(app.url) == 'org/repo'");   // no funcs needed
//   expr::FuncMap bound{{"repo.FullName", [&](auto args) { ... }}};
//   auto value = program->Run(env, {}, &bound);
//
// A call looks in the run's set first, then in the functions given to Compile, then among the
// built-ins. An entry of Compile's set without a body (an empty Function) only declares the
// name, so that an undotted name can be bound per run too.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::expr {

using Function = std::function<errors::Result<nlohmann::json>(std::span<const nlohmann::json>)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

struct Limits {
  std::size_t max_steps = 100'000;  // nodes evaluated per run
  std::size_t max_size = 1u << 20;  // bytes of a built text, items of a built list
};

struct Node;

class Program {
 public:
  Program();
  ~Program();
  Program(const Program&);
  Program& operator=(const Program&);

  const std::string& Source() const { return source_; }

  // Evaluates the program with the keys of `env` (an object) as its variables and the functions
  // of `funcs` (may be null) bound for this run. A call of a name that neither this set nor
  // Compile's holds with a body fails: "unknown function NAME (1:COL)".
  errors::Result<nlohmann::json> Run(const nlohmann::json& env, const Limits& limits = {},
                                     const FuncMap* funcs = nullptr) const;

 private:
  friend errors::Result<Program> Compile(std::string_view, const FuncMap*);
  std::string source_;
  std::shared_ptr<const Node> root_;
  std::shared_ptr<const FuncMap> funcs_;
};

// Parses `source`. Calls may name the built-ins, the functions of `funcs` (copied) and dotted
// names left to each run; any other called name is the error "unknown function NAME (1:COL)".
// Syntax errors read "unexpected TOKEN (1:COL)".
errors::Result<Program> Compile(std::string_view source, const FuncMap* funcs = nullptr);

// Compile and Run in one.
errors::Result<nlohmann::json> Eval(std::string_view source, const nlohmann::json& env);

}  // namespace vuvedu::expr
