/*
 * Decides requests against rules loaded from a policy source, held in one layer by New or in two
 * by Extend, where the new engine points to its base. Loading fills the rules and role pairs;
 * Prepare then builds role closures, bound predicates and an index of rules by subject, and
 * PrepareExtension joins the layers last, as it needs all of these. Enforce passes a request to
 * Evaluate, which picks candidate rules and lets Matches check their terms. Role ids belong to one
 * layer's graph, so layers are joined by name.
 */
#include "platform/policy/engine.h"

#include <algorithm>
#include <deque>
#include <set>

namespace vuvedu::policy {

// One role definition's memberships within one layer. Names become dense ids, so that `names`,
// `edges` and `reach` share one index; `rules` keeps the pairs as loaded, duplicates included, for
// the listing methods.
struct Engine::RoleGraph {
  std::vector<std::pair<std::string, std::string>> rules;
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> ids;
  std::vector<std::string> names;
  // edges[id]: the roles `id` is a member of, by the rules directly.
  std::vector<std::vector<int>> edges;
  // reach[id]: the ids `id` reaches, itself included, ascending.
  std::vector<std::vector<int>> reach;

  int Id(std::string_view name) const {
    auto it = ids.find(name);
    return it == ids.end() ? -1 : it->second;
  }

  // The next id is the current size of `names`, so names[id] gives the name back. A known name
  // keeps its id.
  int Intern(const std::string& name) {
    auto [it, inserted] = ids.try_emplace(name, static_cast<int>(names.size()));
    if (inserted) names.push_back(name);
    return it->second;
  }

  // Turns the loaded pairs into edges, then runs a breadth-first search from each name. With the
  // rules (alice, dev) and (dev, staff) the ids are 0, 1 and 2, and reach[0] becomes {0, 1, 2}.
  void Build() {
    for (const auto& [from, to] : rules) {
      int a = Intern(from);
      int b = Intern(to);
      // Intern may just have added names, so `edges` must grow before it is indexed.
      edges.resize(names.size());
      edges[a].push_back(b);
    }
    edges.resize(names.size());
    reach.resize(names.size());
    std::vector<char> seen(names.size(), 0);
    for (size_t start = 0; start < names.size(); ++start) {
      std::fill(seen.begin(), seen.end(), 0);
      std::deque<int> queue = {static_cast<int>(start)};
      seen[start] = 1;
      auto& out = reach[start];
      while (!queue.empty()) {
        int id = queue.front();
        queue.pop_front();
        out.push_back(id);
        for (int next : edges[id]) {
          // Marking ids when they are queued keeps duplicates out and ends the search on circular
          // memberships.
          if (!seen[next]) {
            seen[next] = 1;
            queue.push_back(next);
          }
        }
      }
      // Reaches looks ids up with a binary search, which needs this order.
      std::sort(out.begin(), out.end());
    }
  }

  // Only a name on the left of some pair is a member: with the single pair (alice, dev), alice is
  // and dev is not.
  bool IsMember(std::string_view name) const {
    int id = Id(name);
    return id >= 0 && !edges[id].empty();
  }
};

namespace {

// Binary search over pairs sorted by id; null when the id has no entry.
template <typename T>
const T* FindById(const std::vector<std::pair<int, const T*>>& sorted, int id) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), id,
                             [](const auto& entry, int key) { return entry.first < key; });
  return it != sorted.end() && it->first == id ? it->second : nullptr;
}

}  // namespace

// Receives the rules while a source loads and files each under its type's index in the engine. It
// holds a plain reference, so it must not outlive the engine.
class Engine::Loader : public RuleSink {
 public:
  explicit Loader(Engine& engine) : engine_(engine) {}

  errors::Status AddRule(std::string_view type, std::vector<std::string> values) override {
    auto target = engine_.model_->FindRuleTarget(type);
    if (!target) return errors::Fail("no rule type {:?} in the model", std::string(type));
    const Assertion& assertion = target->policy ? engine_.model_->policies()[target->index]
                                                : engine_.model_->roles()[target->index];
    // Later code indexes a rule's values by the model's field numbers without a check, so a rule
    // of another length must not get in.
    if (values.size() != assertion.fields.size()) {
      return errors::Fail("rule of type {:?} takes {} values, not {}", std::string(type),
                          assertion.fields.size(), values.size());
    }
    if (target->policy) {
      engine_.rules_[target->index].push_back(std::move(values));
    } else {
      engine_.roles_[target->index]->rules.emplace_back(std::move(values[0]), std::move(values[1]));
    }
    return {};
  }

 private:
  Engine& engine_;
};

errors::Result<std::shared_ptr<const Engine>> Engine::New(std::shared_ptr<const Model> model,
                                                          const PolicySource& source,
                                                          Options options) {
  std::shared_ptr<Engine> engine(new Engine());
  engine->model_ = std::move(model);
  engine->options_ = std::move(options);
  // AddRule indexes `rules_` and `roles_` by the model's positions, so both get their full size
  // before loading.
  engine->rules_.resize(engine->model_->policies().size());
  for (size_t i = 0; i < engine->model_->roles().size(); ++i) {
    engine->roles_.push_back(std::make_shared<RoleGraph>());
  }
  Loader loader(*engine);
  if (auto loaded = source.LoadPolicy(loader); !loaded) return std::unexpected(loaded.error());
  if (auto prepared = engine->Prepare(); !prepared) return std::unexpected(prepared.error());
  return std::shared_ptr<const Engine>(std::move(engine));
}

errors::Result<std::shared_ptr<const Engine>> Engine::Extend(std::shared_ptr<const Engine> base,
                                                             const PolicySource& source) {
  // Lookups know just two layers, this engine and its base, so an extension cannot serve as a base
  // itself.
  if (!base || base->base_) return errors::Fail("only an engine built by New can be extended");
  std::shared_ptr<Engine> engine(new Engine());
  engine->model_ = base->model_;
  engine->options_ = base->options_;
  engine->rules_.resize(engine->model_->policies().size());
  for (size_t i = 0; i < engine->model_->roles().size(); ++i) {
    engine->roles_.push_back(std::make_shared<RoleGraph>());
  }
  // The model and options are copied above because this move leaves `base` empty.
  engine->base_ = std::move(base);
  Loader loader(*engine);
  if (auto loaded = source.LoadPolicy(loader); !loaded) return std::unexpected(loaded.error());
  if (auto prepared = engine->Prepare(); !prepared) return std::unexpected(prepared.error());
  engine->PrepareExtension();
  return std::shared_ptr<const Engine>(std::move(engine));
}

// The role definition of the first term that tests a request value against a rule value, or -1
// without such a term.
int Engine::SubjectRole() const {
  for (const Term& term : model_->terms()) {
    if (term.kind == Term::Kind::kRole && term.left.of_request && !term.right.of_request) {
      return term.role;
    }
  }
  return -1;
}

// Readies this layer alone; nothing here looks at the base. The role graphs come first because the
// index below uses their names.
errors::Status Engine::Prepare() {
  for (auto& graph : roles_) graph->Build();
  const auto& terms = model_->terms();
  const auto& rules = rules_[model_->evaluated_policy()];
  functions_.assign(terms.size(), nullptr);
  bound_.assign(terms.size(), {});
  std::map<std::pair<std::string, std::string>, const Predicate*> prepared;
  for (size_t t = 0; t < terms.size(); ++t) {
    const Term& term = terms[t];
    if (term.kind != Term::Kind::kFunction) continue;
    auto it = options_.functions.find(term.name);
    // A missing function fails the build of the engine here instead of a later request.
    if (it == options_.functions.end() || !it->second.call) {
      return errors::Fail("unknown function {:?}", term.name);
    }
    functions_[t] = &it->second;
    // Binding needs the pattern from the rule and the tested value from the request. Other terms
    // keep an empty `bound_` entry, and Matches then uses `call`.
    if (!it->second.bind || !term.left.of_request || term.right.of_request) continue;
    auto& bound = bound_[t];
    bound.reserve(rules.size());
    for (const auto& rule : rules) {
      const std::string& pattern = rule[term.right.field];
      // Rules with the same function and pattern share one predicate: three rules with the same
      // pattern bind it once. The predicates are held by unique_ptr, so these pointers stay good
      // while the vector grows.
      auto& slot = prepared[{term.name, pattern}];
      if (!slot) {
        predicates_.push_back(std::make_unique<Predicate>(it->second.bind(pattern)));
        slot = predicates_.back().get();
      }
      bound.push_back(slot);
    }
  }
  if (int role = SubjectRole(); role >= 0) {
    for (const Term& term : terms) {
      if (term.kind == Term::Kind::kRole && term.role == role) {
        subject_field_ = term.right.field;
        break;
      }
    }
  }
  // Rules can be found by subject only when the first term is such a role test. Evaluate then
  // skips that term, since finding a rule through the index already proves it.
  if (!terms.empty() && terms[0].kind == Term::Kind::kRole && terms[0].left.of_request &&
      !terms[0].right.of_request) {
    indexed_ = true;
    for (size_t i = 0; i < rules.size(); ++i) {
      rules_by_subject_[rules[i][subject_field_]].push_back(static_cast<int>(i));
    }
    const RoleGraph& graph = *roles_[terms[0].role];
    // Walking the names in id order makes the position in `rules_by_role_id_` equal to the role
    // id; a name without rules gets null.
    for (const auto& name : graph.names) {
      rules_by_role_id_.push_back(OwnRulesOf(name));
    }
  }
  return {};
}

// Looks in this layer only and follows no roles; null means no rule names the subject.
const std::vector<int>* Engine::OwnRulesOf(std::string_view subject) const {
  auto it = rules_by_subject_.find(subject);
  return it == rules_by_subject_.end() ? nullptr : &it->second;
}

// Finds what this layer's memberships add to the base's closures. Say the base has (alice, dev)
// and the extension (dev, ops): the list of dev then holds the rules of dev and ops from both
// layers. A request by alice reaches dev in the base's graph and picks up ops through that list.
void Engine::PrepareExtension() {
  if (!indexed_) return;
  const int role = model_->terms()[0].role;
  const RoleGraph& own = *roles_[role];
  const RoleGraph& base = *base_->roles_[role];
  for (const auto& name : own.names) {
    // A name without an outgoing edge in this layer opens no new path, so it needs no list.
    if (!own.IsMember(name)) continue;
    auto& lists = reach_lists_[name];
    for (const auto& reached : ReachAll(role, name)) {
      if (auto* rules = base_->OwnRulesOf(reached)) lists.push_back({base_.get(), rules});
      if (auto* rules = OwnRulesOf(reached)) lists.push_back({this, rules});
    }
  }
  // Names the base's graph also knows are keyed by its ids, so Evaluate can walk the base's
  // closure without comparing texts. The map is complete by now, as pointers to its values are
  // kept.
  for (const auto& [name, lists] : reach_lists_) {
    if (int id = base.Id(name); id >= 0) reach_lists_by_base_id_.emplace_back(id, &lists);
  }
  for (const auto& [name, rules] : rules_by_subject_) {
    if (int id = base.Id(name); id >= 0) own_rules_by_base_id_.emplace_back(id, &rules);
  }
  std::sort(reach_lists_by_base_id_.begin(), reach_lists_by_base_id_.end());
  std::sort(own_rules_by_base_id_.begin(), own_rules_by_base_id_.end());
}

// Breadth-first search by name over both layers' edges, with `reached` serving as result and
// queue. The start is included even when no graph knows it.
std::vector<std::string> Engine::ReachAll(int role, std::string_view from) const {
  std::vector<std::string> reached = {std::string(from)};
  std::set<std::string, std::less<>> seen = {std::string(from)};
  for (size_t i = 0; i < reached.size(); ++i) {
    // A copy, since push_back in `add` may move the elements of `reached`.
    const std::string name = reached[i];
    auto add = [&](const std::string& next) {
      if (seen.insert(next).second) reached.push_back(next);
    };
    for (const Engine* layer : {base_.get(), this}) {
      if (layer == nullptr) continue;
      const RoleGraph& graph = *layer->roles_[role];
      if (int id = graph.Id(name); id >= 0) {
        for (int next : graph.edges[id]) add(graph.names[next]);
      }
    }
  }
  return reached;
}

// Equal names reach each other even when no role rule mentions them. A single layer answers from
// its closure; with a base the paths may cross layers, so they are searched anew on each call.
bool Engine::Reaches(int role, std::string_view a, std::string_view b) const {
  if (a == b) return true;
  if (!base_) {
    const RoleGraph& graph = *roles_[role];
    int from = graph.Id(a);
    if (from < 0) return false;
    int to = graph.Id(b);
    if (to < 0) return false;
    return std::binary_search(graph.reach[from].begin(), graph.reach[from].end(), to);
  }
  auto reached = ReachAll(role, a);
  return std::find(reached.begin(), reached.end(), b) != reached.end();
}

// Checks one rule of this layer, whose terms must all hold; the first that fails ends the check.
// `top` is the engine being asked, so that a base rule's role tests also see the extension's
// memberships.
errors::Result<bool> Engine::Matches(const Engine& top, std::span<const std::string_view> request,
                                     size_t rule, size_t first_term) const {
  const auto& terms = model_->terms();
  const auto& values = rules_[model_->evaluated_policy()][rule];
  auto value = [&](const Operand& operand) -> std::string_view {
    return operand.of_request ? request[operand.field] : std::string_view(values[operand.field]);
  };
  for (size_t t = first_term; t < terms.size(); ++t) {
    const Term& term = terms[t];
    bool holds = false;
    switch (term.kind) {
      case Term::Kind::kEqual:
        holds = value(term.left) == value(term.right);
        break;
      case Term::Kind::kRole:
        holds = top.Reaches(term.role, value(term.left), value(term.right));
        break;
      case Term::Kind::kFunction: {
        // `bound_[t]` runs parallel to this layer's rules, so `rule` picks the predicate made from
        // its own pattern.
        auto result = bound_[t].empty() ? functions_[t]->call(value(term.left), value(term.right))
                                        : (*bound_[t][rule])(request[term.left.field]);
        if (!result) return std::unexpected(result.error());
        holds = *result;
        break;
      }
    }
    if (!holds) return false;
  }
  return true;
}

// Visits the candidate rules and combines their effects, starting from a refusal. If an allow rule
// and then a deny rule match, allow-unless-denied goes on after the first and ends refused;
// otherwise the first allow settles it. An error in a rule visited before the decision is final
// becomes the result.
errors::Result<bool> Engine::Evaluate(std::span<const std::string_view> request) const {
  const int effect_field = model_->effect_field();
  const bool unless_denied = model_->effect() == Effect::kAllowUnlessDenied;
  const size_t first_term = indexed_ ? 1 : 0;
  bool allowed = false;
  // Returns true when the decision is final. A rule seen twice (through two layers' lists of one
  // name) changes nothing.
  auto visit = [&](const Engine& layer, size_t rule) -> errors::Result<bool> {
    auto matched = layer.Matches(*this, request, rule, first_term);
    if (!matched) return std::unexpected(matched.error());
    if (!*matched) return false;
    const auto& values = layer.rules_[model_->evaluated_policy()][rule];
    // In a model without an effect field, each matching rule counts as an allow.
    std::string_view effect =
        effect_field < 0 ? std::string_view("allow") : std::string_view(values[effect_field]);
    if (effect == "deny" && unless_denied) {
      allowed = false;
      return true;
    }
    if (effect == "allow") {
      allowed = true;
      return !unless_denied;
    }
    return false;
  };
  auto visit_list = [&](const Engine& layer,
                        const std::vector<int>* rules) -> errors::Result<bool> {
    if (rules == nullptr) return false;
    for (int rule : *rules) {
      auto done = visit(layer, rule);
      if (!done || *done) return done;
    }
    return false;
  };
// Returns from Evaluate itself on an error or a final decision, which a lambda could not do.
#define VUVEDU_POLICY_VISIT(call)                    \
  do {                                               \
    auto done = (call);                              \
    if (!done) return std::unexpected(done.error()); \
    if (*done) return allowed;                       \
  } while (false)

  if (!indexed_) {
    for (const Engine* layer : {base_.get(), this}) {
      if (layer == nullptr) continue;
      for (size_t i = 0; i < layer->rules_[model_->evaluated_policy()].size(); ++i) {
        VUVEDU_POLICY_VISIT(visit(*layer, i));
      }
    }
    return allowed;
  }

  const int role = model_->terms()[0].role;
  std::string_view subject = request[model_->terms()[0].left.field];
  // The walk uses the base's graph when there is one; the extension's rules join through the
  // tables PrepareExtension keyed by the base's ids.
  const Engine& root = base_ ? *base_ : *this;
  const RoleGraph& graph = *root.roles_[role];
  int id = graph.Id(subject);
  // The base's graph does not know this subject, so there it reaches only itself. Its memberships
  // in the extension come from `reach_lists_`, looked up by name.
  if (id < 0) {
    VUVEDU_POLICY_VISIT(visit_list(root, root.OwnRulesOf(subject)));
    if (base_) {
      VUVEDU_POLICY_VISIT(visit_list(*this, OwnRulesOf(subject)));
      if (auto it = reach_lists_.find(subject); it != reach_lists_.end()) {
        for (const RuleList& list : it->second)
          VUVEDU_POLICY_VISIT(visit_list(*list.layer, list.rules));
      }
    }
    return allowed;
  }
  // For each name the subject reaches in the root graph: the root's rules, then the extension's
  // rules, then all that the extension's memberships of that name lead to.
  for (int reached : graph.reach[id]) {
    VUVEDU_POLICY_VISIT(visit_list(root, root.rules_by_role_id_[reached]));
    if (base_) {
      VUVEDU_POLICY_VISIT(visit_list(*this, FindById(own_rules_by_base_id_, reached)));
      if (const auto* lists = FindById(reach_lists_by_base_id_, reached)) {
        for (const RuleList& list : *lists)
          VUVEDU_POLICY_VISIT(visit_list(*list.layer, list.rules));
      }
    }
  }
#undef VUVEDU_POLICY_VISIT
  return allowed;
}

errors::Result<bool> Engine::Enforce(std::span<const std::string_view> request) const {
  errors::Result<bool> result = true;
  // A disabled engine allows without looking at the rules or the number of values.
  if (!options_.enabled) {
    result = true;
  } else if (request.size() != model_->request().fields.size()) {
    result = errors::Fail("request has {} values; the model takes {}", request.size(),
                          model_->request().fields.size());
  } else {
    result = Evaluate(request);
  }
  // The callback, when set, hears of every outcome, and a failed evaluation is reported to it as a
  // refusal.
  if (options_.on_decision) options_.on_decision(request, result.value_or(false));
  return result;
}

// Lists each role of the first role definition once, base first, in load order. With (alice,
// admin), (bob, admin) and (carol, viewer) the result is admin, viewer.
std::vector<std::string> Engine::GetAllRoles() const {
  std::vector<std::string> out;
  if (roles_.empty()) return out;
  std::set<std::string_view> seen;
  for (const Engine* layer : {base_.get(), this}) {
    if (layer == nullptr) continue;
    for (const auto& rule : layer->roles_[0]->rules) {
      if (seen.insert(rule.second).second) out.push_back(rule.second);
    }
  }
  return out;
}

std::vector<std::vector<std::string>> Engine::GetGroupingPolicy() const {
  std::vector<std::vector<std::string>> out;
  if (roles_.empty()) return out;
  for (const Engine* layer : {base_.get(), this}) {
    if (layer == nullptr) continue;
    for (const auto& rule : layer->roles_[0]->rules) out.push_back({rule.first, rule.second});
  }
  return out;
}

// A member in either layer counts, directly and in the first role definition only.
bool Engine::HasRoleMember(std::string_view member) const {
  if (roles_.empty()) return false;
  return roles_[0]->IsMember(member) || (base_ && base_->roles_[0]->IsMember(member));
}

// Compares only the subject field with the names the user reaches, so deny rules are listed too.
// The base's rules come first, and each rule appears once per time it was loaded.
std::vector<std::vector<std::string>> Engine::GetImplicitPermissionsForUser(
    std::string_view user) const {
  const int role = SubjectRole();
  std::set<std::string, std::less<>> reached;
  if (role >= 0) {
    for (auto& name : ReachAll(role, user)) reached.insert(std::move(name));
  } else {
    reached.insert(std::string(user));
  }
  std::vector<std::vector<std::string>> out;
  for (const Engine* layer : {base_.get(), this}) {
    if (layer == nullptr) continue;
    for (const auto& rule : layer->rules_[model_->evaluated_policy()]) {
      if (reached.contains(rule[subject_field_])) out.push_back(rule);
    }
  }
  return out;
}

bool Engine::HasImplicitPermissionsForUser(std::string_view user) const {
  // Without an index in each layer there are no lists by subject, so the full listing decides.
  if (!indexed_ || (base_ && !base_->indexed_)) return !GetImplicitPermissionsForUser(user).empty();
  const int role = SubjectRole();
  std::vector<std::string> reached =
      role >= 0 ? ReachAll(role, user) : std::vector<std::string>{std::string(user)};
  for (const auto& name : reached) {
    for (const Engine* layer : {base_.get(), this}) {
      // A subject enters the index only together with a rule, so a list that exists is not empty
      // and the search can stop.
      if (layer != nullptr && layer->OwnRulesOf(name) != nullptr) return true;
    }
  }
  return false;
}

}  // namespace vuvedu::policy
