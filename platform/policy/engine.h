// A policy engine: decides requests against the rules of a policy source under a model
// (model.h).
//
//   auto model = policy::Model::Parse(model_text);
//   policy::Options options;
//   options.functions["wildcard"] = {.call = [](std::string_view value, std::string_view rule)
//                                        -> errors::Result<bool> { return rule == "*" ||
//                                                                         value == rule; }};
//   auto engine = policy::Engine::New(*model, source, std::move(options));
//   std::string_view request[] = {"alice", "report", "read"};
//   errors::Result<bool> allowed = (*engine)->Enforce(request);
//
// An engine is built once from the rules its source hands over and never changes afterwards:
// it is safe to share between threads, and any number of them may evaluate requests on it at
// once (the functions it is given must allow that too). To change the rules, build a new one.
//
// Evaluation is indexed: when the match condition starts with a role term comparing a request
// value with a rule value (g(r.sub, p.sub)), only the rules whose value is the request's or one
// of the roles it reaches are looked at, and functions that can prepare themselves for a rule's
// pattern (Function::bind) do so once when the engine is built. So a request costs about the
// number of rules its subject can reach, not the size of the policy.
//
// An engine can extend another (Extend): it answers for the base's rules followed by a few rules
// of its own, sharing everything the base prepared. Many small policies over one large common
// policy (one per tenant, say) then cost only their own lines.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/policy/model.h"
#include "util/errors/errors.h"

namespace vuvedu::policy {

// A test of a first value against a second value fixed in advance.
using Predicate = std::function<errors::Result<bool>(std::string_view)>;

// A two-value function of the match condition. An error fails the request it was called for.
struct Function {
  // Evaluates the function on two values.
  std::function<errors::Result<bool>(std::string_view, std::string_view)> call;
  // Optional: prepares the function for a fixed second value (typically a rule's pattern), so
  // that the work on it is done once per engine instead of once per request. When set, the
  // engine uses it for terms whose first operand is a request value and whose second is a rule
  // value; it must then answer exactly as `call` would.
  std::function<Predicate(std::string_view second)> bind;
};

using Functions = std::map<std::string, Function, std::less<>>;

// Receives the rules of a policy source while an engine is built.
class RuleSink {
 public:
  virtual ~RuleSink() = default;
  // Adds one rule of `type` ("p", "g2", ...) with its values, after any rules added before.
  // Fails when the model has no assertion of that type ("no rule type %q in the model") or the
  // count of values is not the assertion's ("rule of type %q takes %d values, not %d").
  virtual errors::Status AddRule(std::string_view type, std::vector<std::string> values) = 0;
};

// Where the rules of an engine come from.
class PolicySource {
 public:
  virtual ~PolicySource() = default;
  // Hands every rule to `sink`, in order. An error (its own or the sink's) fails the build.
  virtual errors::Status LoadPolicy(RuleSink& sink) const = 0;
};

struct Options {
  // The functions the match condition may call, by name.
  Functions functions;
  // Off: every request is allowed without looking at the rules.
  bool enabled = true;
  // When set, told of every decision (request values and the answer; an error counts as a
  // denial). Runs on the evaluating thread.
  std::function<void(std::span<const std::string_view> request, bool allowed)> on_decision;
};

class Engine {
 public:
  // Builds an engine from `model` and the rules of `source`. Fails with the source's error, or
  // when the condition calls a function that `options` lacks ("unknown function %q").
  static errors::Result<std::shared_ptr<const Engine>> New(std::shared_ptr<const Model> model,
                                                           const PolicySource& source,
                                                           Options options);

  // Builds an engine that holds the rules of `base` followed by the rules of `source`, under
  // base's model and options: it answers exactly as an engine built by New from both sources
  // would. `base` must have been built by New. Fails with the source's error.
  static errors::Result<std::shared_ptr<const Engine>> Extend(std::shared_ptr<const Engine> base,
                                                              const PolicySource& source);

  // Whether the request is allowed: true or false by the model's effect over the rules whose
  // match condition holds. Fails when the request does not have the model's count of values
  // or a function fails on a rule the request reaches (then the request must count as denied).
  errors::Result<bool> Enforce(std::span<const std::string_view> request) const;

  // --- Roles (of the model's first role relation) ---------------------------------------------
  // The distinct roles (second values of the role rules), in order of first appearance.
  std::vector<std::string> GetAllRoles() const;
  // Every role rule as {member, role}, in order.
  std::vector<std::vector<std::string>> GetGroupingPolicy() const;
  // Whether some role rule has `member` as its member.
  bool HasRoleMember(std::string_view member) const;
  // The evaluated rules whose subject is `user` or a role `user` reaches, in rule order. The
  // subject is the rule value that the condition's first role term compares with a request
  // value (the first rule value when no role term does).
  std::vector<std::vector<std::string>> GetImplicitPermissionsForUser(std::string_view user) const;
  // Whether GetImplicitPermissionsForUser(user) is not empty; with a condition that starts with
  // the role term, found through the rule index instead of a walk over every rule.
  bool HasImplicitPermissionsForUser(std::string_view user) const;

  struct RoleGraph;

 private:
  Engine() = default;
  class Loader;

  // Rules of one layer (this engine or its base) to look at.
  struct RuleList {
    const Engine* layer = nullptr;
    const std::vector<int>* rules = nullptr;
  };

  errors::Status Prepare();
  void PrepareExtension();
  int SubjectRole() const;
  // g(a, b) of role relation `role`, over the base's rules and this engine's.
  bool Reaches(int role, std::string_view a, std::string_view b) const;
  // Every name `from` reaches through role relation `role` (itself included), across layers.
  std::vector<std::string> ReachAll(int role, std::string_view from) const;
  const std::vector<int>* OwnRulesOf(std::string_view subject) const;
  errors::Result<bool> Evaluate(std::span<const std::string_view> request) const;
  // Whether rule `rule` of this layer matches; role terms are answered by `top`.
  errors::Result<bool> Matches(const Engine& top, std::span<const std::string_view> request,
                               size_t rule, size_t first_term) const;

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NameIndex = std::unordered_map<std::string, std::vector<int>, StringHash, std::equal_to<>>;

  std::shared_ptr<const Model> model_;
  Options options_;
  // rules_[i]: the rules of model_->policies()[i].
  std::vector<std::vector<std::vector<std::string>>> rules_;
  std::vector<std::shared_ptr<RoleGraph>> roles_;
  // Per term of the condition: the function it calls (null for other terms) and, when bound,
  // the prepared predicate of each evaluated rule.
  std::vector<const Function*> functions_;
  std::vector<std::vector<const Predicate*>> bound_;
  std::vector<std::unique_ptr<Predicate>> predicates_;
  // Set when the condition starts with a role term g(r.x, p.y): the evaluated rules by their
  // y value.
  bool indexed_ = false;
  NameIndex rules_by_subject_;
  // The same lists by the id of the name in the role graph of the first term (null: none).
  std::vector<const std::vector<int>*> rules_by_role_id_;

  // Of an extension: the base, and for the subject relation: every rule list (of both layers)
  // of what each member of this engine's own role rules reaches; which base names are such
  // members; and this engine's rule lists of base names. The vectors are sorted by base id.
  std::shared_ptr<const Engine> base_;
  std::unordered_map<std::string, std::vector<RuleList>, StringHash, std::equal_to<>> reach_lists_;
  std::vector<std::pair<int, const std::vector<RuleList>*>> reach_lists_by_base_id_;
  std::vector<std::pair<int, const std::vector<int>*>> own_rules_by_base_id_;
  int subject_field_ = 0;
};

}  // namespace vuvedu::policy
