#include "platform/policy/engine.h"

#include <algorithm>
#include <deque>
#include <set>

namespace vuvedu::policy {

struct Engine::RoleGraph {
  std::vector<std::pair<std::string, std::string>> rules;
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> ids;
  std::vector<std::string> names;
  // reach[id]: the ids `id` reaches, itself included, ascending.
  std::vector<std::vector<int>> reach;
  // member[id]: whether some rule has the name as its member.
  std::vector<char> member;

  int Id(std::string_view name) const {
    auto it = ids.find(name);
    return it == ids.end() ? -1 : it->second;
  }

  int Intern(const std::string& name) {
    auto [it, inserted] = ids.try_emplace(name, static_cast<int>(names.size()));
    if (inserted) names.push_back(name);
    return it->second;
  }

  void Build() {
    std::vector<std::vector<int>> edges;
    for (const auto& [from, to] : rules) {
      int a = Intern(from);
      int b = Intern(to);
      edges.resize(names.size());
      edges[a].push_back(b);
    }
    edges.resize(names.size());
    member.assign(names.size(), 0);
    for (const auto& rule : rules) member[ids.find(rule.first)->second] = 1;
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
          if (!seen[next]) {
            seen[next] = 1;
            queue.push_back(next);
          }
        }
      }
      std::sort(out.begin(), out.end());
    }
  }

  // g(a, b): a equals b or reaches it through the rules.
  bool Reaches(std::string_view a, std::string_view b) const {
    if (a == b) return true;
    int from = Id(a);
    if (from < 0) return false;
    int to = Id(b);
    if (to < 0) return false;
    return std::binary_search(reach[from].begin(), reach[from].end(), to);
  }
};

class Engine::Loader : public RuleSink {
 public:
  explicit Loader(Engine& engine) : engine_(engine) {}

  errors::Status AddRule(std::string_view type, std::vector<std::string> values) override {
    auto target = engine_.model_->FindRuleTarget(type);
    if (!target) return errors::Fail("no rule type {:?} in the model", std::string(type));
    const Assertion& assertion = target->policy ? engine_.model_->policies()[target->index]
                                                : engine_.model_->roles()[target->index];
    if (values.size() != assertion.fields.size()) {
      return errors::Fail("rule of type {:?} takes {} values, not {}", std::string(type),
                          assertion.fields.size(), values.size());
    }
    if (target->policy) {
      engine_.rules_[target->index].push_back(std::move(values));
    } else {
      engine_.roles_[target->index]->rules.emplace_back(std::move(values[0]),
                                                         std::move(values[1]));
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
  engine->rules_.resize(engine->model_->policies().size());
  for (size_t i = 0; i < engine->model_->roles().size(); ++i) {
    engine->roles_.push_back(std::make_shared<RoleGraph>());
  }
  Loader loader(*engine);
  if (auto loaded = source.LoadPolicy(loader); !loaded) return std::unexpected(loaded.error());
  if (auto prepared = engine->Prepare(); !prepared) return std::unexpected(prepared.error());
  return std::shared_ptr<const Engine>(std::move(engine));
}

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
    if (it == options_.functions.end() || !it->second.call) {
      return errors::Fail("unknown function {:?}", term.name);
    }
    functions_[t] = &it->second;
    if (!it->second.bind || !term.left.of_request || term.right.of_request) continue;
    auto& bound = bound_[t];
    bound.reserve(rules.size());
    for (const auto& rule : rules) {
      const std::string& pattern = rule[term.right.field];
      auto& slot = prepared[{term.name, pattern}];
      if (!slot) {
        predicates_.push_back(std::make_unique<Predicate>(it->second.bind(pattern)));
        slot = predicates_.back().get();
      }
      bound.push_back(slot);
    }
  }
  for (const Term& term : terms) {
    if (term.kind == Term::Kind::kRole && term.left.of_request && !term.right.of_request) {
      subject_field_ = term.right.field;
      break;
    }
  }
  if (!terms.empty() && terms[0].kind == Term::Kind::kRole && terms[0].left.of_request &&
      !terms[0].right.of_request) {
    indexed_ = true;
    for (size_t i = 0; i < rules.size(); ++i) {
      rules_by_subject_[rules[i][subject_field_]].push_back(static_cast<int>(i));
    }
  }
  return {};
}

const Engine::RoleGraph* Engine::SubjectGraph() const {
  for (const Term& term : model_->terms()) {
    if (term.kind == Term::Kind::kRole && term.left.of_request && !term.right.of_request) {
      return roles_[term.role].get();
    }
  }
  return nullptr;
}

errors::Result<bool> Engine::Matches(std::span<const std::string_view> request, size_t rule,
                                     size_t first_term) const {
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
        holds = roles_[term.role]->Reaches(value(term.left), value(term.right));
        break;
      case Term::Kind::kFunction: {
        auto result = bound_[t].empty()
                          ? functions_[t]->call(value(term.left), value(term.right))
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

errors::Result<bool> Engine::Evaluate(std::span<const std::string_view> request) const {
  const auto& rules = rules_[model_->evaluated_policy()];
  const int effect_field = model_->effect_field();
  const bool unless_denied = model_->effect() == Effect::kAllowUnlessDenied;
  bool allowed = false;
  // Returns true when the decision is final.
  auto visit = [&](size_t rule, size_t first_term) -> errors::Result<bool> {
    auto matched = Matches(request, rule, first_term);
    if (!matched) return std::unexpected(matched.error());
    if (!*matched) return false;
    std::string_view effect =
        effect_field < 0 ? std::string_view("allow") : std::string_view(rules[rule][effect_field]);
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
  if (!indexed_) {
    for (size_t i = 0; i < rules.size(); ++i) {
      auto done = visit(i, 0);
      if (!done) return std::unexpected(done.error());
      if (*done) return allowed;
    }
    return allowed;
  }
  const Term& first = model_->terms()[0];
  const RoleGraph& graph = *roles_[first.role];
  std::string_view subject = request[first.left.field];
  auto visit_subject = [&](std::string_view name) -> errors::Result<bool> {
    auto it = rules_by_subject_.find(name);
    if (it == rules_by_subject_.end()) return false;
    for (int rule : it->second) {
      auto done = visit(rule, 1);
      if (!done || *done) return done;
    }
    return false;
  };
  int id = graph.Id(subject);
  if (id < 0) {
    auto done = visit_subject(subject);
    if (!done) return std::unexpected(done.error());
    return allowed;
  }
  for (int reached : graph.reach[id]) {
    auto done = visit_subject(graph.names[reached]);
    if (!done) return std::unexpected(done.error());
    if (*done) return allowed;
  }
  return allowed;
}

errors::Result<bool> Engine::Enforce(std::span<const std::string_view> request) const {
  errors::Result<bool> result = true;
  if (!options_.enabled) {
    result = true;
  } else if (request.size() != model_->request().fields.size()) {
    result = errors::Fail("request has {} values; the model takes {}", request.size(),
                          model_->request().fields.size());
  } else {
    result = Evaluate(request);
  }
  if (options_.on_decision) options_.on_decision(request, result.value_or(false));
  return result;
}

std::vector<std::string> Engine::GetAllRoles() const {
  std::vector<std::string> out;
  if (roles_.empty()) return out;
  std::set<std::string_view> seen;
  for (const auto& rule : roles_[0]->rules) {
    if (seen.insert(rule.second).second) out.push_back(rule.second);
  }
  return out;
}

std::vector<std::vector<std::string>> Engine::GetGroupingPolicy() const {
  std::vector<std::vector<std::string>> out;
  if (roles_.empty()) return out;
  for (const auto& rule : roles_[0]->rules) out.push_back({rule.first, rule.second});
  return out;
}

bool Engine::HasRoleMember(std::string_view member) const {
  if (roles_.empty()) return false;
  int id = roles_[0]->Id(member);
  return id >= 0 && roles_[0]->member[id];
}

std::vector<std::vector<std::string>> Engine::GetImplicitPermissionsForUser(
    std::string_view user) const {
  const RoleGraph* graph = SubjectGraph();
  std::vector<std::vector<std::string>> out;
  for (const auto& rule : rules_[model_->evaluated_policy()]) {
    const std::string& subject = rule[subject_field_];
    if (graph ? graph->Reaches(user, subject) : subject == user) out.push_back(rule);
  }
  return out;
}

}  // namespace vuvedu::policy
