// Access-control models: what a request holds, what a rule holds, how roles are inherited, how
// matching rules combine into a decision, and when a rule matches a request.
//
//   auto model = policy::Model::Parse(R"(
//     [request]
//     r = sub, obj, act
//     [policy]
//     p = sub, obj, act, eft
//     [role]
//     g = member, role
//     [effect]
//     e = allow-unless-denied
//     [match]
//     m = g(r.sub, p.sub) && r.obj == p.obj && wildcard(r.act, p.act)
//   )");
//
// Text form: lines of `key = value` under `[section]` headers; blank lines and lines starting
// with "#" are ignored. Sections and the keys they hold:
//
//   [request]  exactly one key, conventionally `r`: the names of a request's values, in order.
//   [policy]   one or more keys, each beginning with "p" (p, p2, ...): the names of a rule's
//              values. A value named `eft` is the rule's effect ("allow" or "deny"; any other
//              text makes the rule count for neither); without one every rule allows.
//   [role]     any number of keys, each beginning with "g" (g, g2, ...): a role relation of
//              two values (member, role). `g(a, b)` holds when a equals b or a reaches b
//              through one or more rules of g (inheritance is transitive, cycles are harmless).
//   [effect]   exactly one key: "allow-unless-denied" (some matching rule allows and none
//              denies) or "some-allow" (some matching rule allows; deny rules are ignored).
//   [match]    exactly one key: the condition under which a rule matches a request, a
//              conjunction of terms joined by "&&":
//                name(a, b)   a role relation of [role], or a function the engine is given;
//                a == b       the two values are equal;
//              where a and b are `r.<value>` or `p.<value>`. Every `p.` in the condition must
//              name the same policy key: the rules of that key are the ones a request is
//              checked against (rules of other policy keys are kept but never evaluated).
//
// Rules are handed to an engine one line at a time (see engine.h); the first letter of a
// rule's type ("p2", "g") names its section, and the section must hold a key of that name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::policy {

// How the matching rules of a request combine.
enum class Effect {
  kAllowUnlessDenied,  // "allow-unless-denied"
  kSomeAllow,          // "some-allow"
};

// A named list of value names (a request, rule or role definition).
struct Assertion {
  std::string key;
  std::vector<std::string> fields;
};

// One operand of a match term: a value of the request or of the rule.
struct Operand {
  bool of_request = true;  // r.<field> when true, else p.<field>
  int field = 0;           // index into the request's or the evaluated policy's fields
  std::string text;        // as written ("r.sub")
};

// One term of the match condition.
struct Term {
  enum class Kind { kRole, kFunction, kEqual };
  Kind kind = Kind::kEqual;
  std::string name;  // role key or function name; empty for kEqual
  int role = -1;     // index into Model::roles() for kRole
  Operand left;
  Operand right;
};

class Model {
 public:
  // Parses the text form above. Errors name the line: "model line 7: unknown section [x]",
  // "model: missing [match] section" and the like.
  static errors::Result<std::shared_ptr<const Model>> Parse(std::string_view text);

  const Assertion& request() const { return request_; }
  const std::vector<Assertion>& policies() const { return policies_; }
  const std::vector<Assertion>& roles() const { return roles_; }
  Effect effect() const { return effect_; }
  const std::vector<Term>& terms() const { return terms_; }

  // The policy assertion the match condition evaluates (an index into policies()).
  int evaluated_policy() const { return evaluated_policy_; }
  // The index of the `eft` value of the evaluated policy, or -1 when it has none.
  int effect_field() const { return effect_field_; }

  // Where a rule of type `type` belongs: {true, i} for policies()[i], {false, i} for roles()[i];
  // nullopt when no assertion has that name or its first letter names no rule section.
  struct RuleTarget {
    bool policy = true;
    int index = 0;
  };
  std::optional<RuleTarget> FindRuleTarget(std::string_view type) const;

 private:
  Model() = default;

  Assertion request_;
  std::vector<Assertion> policies_;
  std::vector<Assertion> roles_;
  Effect effect_ = Effect::kAllowUnlessDenied;
  std::vector<Term> terms_;
  int evaluated_policy_ = 0;
  int effect_field_ = -1;
};

}  // namespace vuvedu::policy
