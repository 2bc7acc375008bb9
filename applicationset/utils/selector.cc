/*
 * Turns a Kubernetes label selector into an immutable object that tests flat parameter sets.
 * LabelSelectorAsSelector translates each label and expression into a call of NewRequirement,
 * which validates it, and hands the collected requirements to Add. InternalSelector then admits a
 * set when all its requirements hold, while NothingSelector stands for an absent selector.
 * Selectors are shared as pointers to const, so adding requirements builds a new one and leaves
 * existing holders unaffected.
 */
#include "applicationset/utils/selector.h"

#include <algorithm>

#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::utils {

namespace {

// The requirements, kept sorted by key.
class InternalSelector final : public Selector {
 public:
  explicit InternalSelector(std::vector<Requirement> requirements)
      : requirements_(std::move(requirements)) {
    // Sorting here covers both ways of making a selector, so Add can simply append. The sort is
    // stable: requirements on the same key stay in the order given.
    std::stable_sort(requirements_.begin(), requirements_.end(), ByKey);
  }

  std::shared_ptr<const Selector> Add(std::vector<Requirement> requirements) const override {
    // Works on a copy because this selector may be shared and must not change.
    std::vector<Requirement> all = requirements_;
    all.insert(all.end(), std::make_move_iterator(requirements.begin()),
               std::make_move_iterator(requirements.end()));
    return std::make_shared<InternalSelector>(std::move(all));
  }

  bool Matches(const Labels& labels) const override {
    // Stops at the first requirement that fails. With no requirements all_of is true, which is
    // what makes an empty selector match everything.
    return std::all_of(requirements_.begin(), requirements_.end(),
                       [&](const Requirement& r) { return r.Matches(labels); });
  }

 private:
  std::vector<Requirement> requirements_;
};

class NothingSelector final : public Selector {
 public:
  // Extra requirements are dropped: they could only narrow a selector that already admits nothing.
  std::shared_ptr<const Selector> Add(std::vector<Requirement>) const override { return Nothing(); }
  bool Matches(const Labels&) const override { return false; }

  static std::shared_ptr<const Selector> Nothing() {
    static const auto kNothing = std::make_shared<const NothingSelector>();
    return kNothing;
  }
};

// Inserts `value` as it stands, so the caller chooses its form: a key arrives quoted, a list of
// values in brackets.
std::string FieldError(std::string_view path, std::string_view value, std::string_view detail) {
  return fmt::format("{}: Invalid value: {}: {}", path, value, detail);
}

// One value "x" gives "[x]" and an empty list gives "[]".
std::string ValuesText(const std::vector<std::string>& values) {
  return gofmt::Sprintf("%v", values);
}

}  // namespace

bool ByKey(const Requirement& a, const Requirement& b) { return a.key() < b.key(); }

std::vector<std::string> ValidateLabelKey(std::string_view key) {
  // The platform's rule gives the first problem of a key.
  if (auto st = kube::ValidateLabelKey(key); !st) return {st.error().message()};
  return {};
}

errors::Result<Requirement> NewRequirement(std::string key, std::string_view op,
                                           std::vector<std::string> values) {
  // Problems are collected rather than returned one at a time, so a bad key and a wrong number of
  // values are reported together.
  std::vector<std::string> problems;
  if (auto key_problems = ValidateLabelKey(key); !key_problems.empty()) {
    problems.push_back(
        FieldError("key", gofmt::Quote(key), fmt::format("{}", fmt::join(key_problems, "; "))));
  }
  Requirement r;
  if (op == "=" || op == "in" || op == "notin") {
    r.match_.op = op == "="    ? kube::Operator::kEquals
                  : op == "in" ? kube::Operator::kIn
                               : kube::Operator::kNotIn;
    if ((op == "in" || op == "notin") && values.empty()) {
      problems.push_back(FieldError("values", ValuesText(values),
                                    "for 'in', 'notin' operators, values set can't be empty"));
    }
  } else if (op == "exists" || op == "!") {
    r.match_.op = op == "exists" ? kube::Operator::kExists : kube::Operator::kDoesNotExist;
    if (!values.empty()) {
      problems.push_back(FieldError("values", ValuesText(values),
                                    "values set must be empty for exists and does not exist"));
    }
  } else {
    problems.push_back(gofmt::Sprintf("operator: Unsupported value: %q", op));
  }
  if (problems.size() == 1) return errors::Fail(errors::Error(problems[0]));
  // For example, key "-bad" with operator "!" and value "x" has two problems, which come out as
  // "[key: ..., values: ...]".
  if (problems.size() > 1) return errors::Fail("[{}]", fmt::join(problems, ", "));
  r.operator_ = std::string(op);
  r.match_.key = std::move(key);
  // This must be a copy, since `values` is moved from below. Given {"2", "1"}, match_ ends up with
  // {"1", "2"} while str_values_ keeps {"2", "1"}.
  r.match_.values = values;
  std::sort(r.match_.values.begin(), r.match_.values.end());
  r.str_values_ = std::move(values);
  return r;
}

errors::Result<std::shared_ptr<const Selector>> LabelSelectorAsSelector(
    const metav1::LabelSelector* selector) {
  if (!selector) return NothingSelector::Nothing();
  std::vector<Requirement> requirements;
  requirements.reserve(selector->match_labels.size() + selector->match_expressions.size());
  // Labels are converted before expressions, so when both hold a mistake the label's error is the
  // one returned.
  for (const auto& [key, value] : selector->match_labels) {
    auto r = NewRequirement(key, "=", {value});
    if (!r) return errors::Fail(r.error());
    requirements.push_back(std::move(*r));
  }
  for (const auto& expr : selector->match_expressions) {
    // The comparison is exact, so "in" in lower case is refused here although NewRequirement would
    // accept it.
    std::string_view op;
    if (expr.operator_ == "In")
      op = "in";
    else if (expr.operator_ == "NotIn")
      op = "notin";
    else if (expr.operator_ == "Exists")
      op = "exists";
    else if (expr.operator_ == "DoesNotExist")
      op = "!";
    else
      return errors::Fail(
          errors::Error(gofmt::Sprintf("%q is not a valid pod selector operator", expr.operator_)));
    auto r = NewRequirement(expr.key, op, expr.values);
    if (!r) return errors::Fail(r.error());
    requirements.push_back(std::move(*r));
  }
  std::shared_ptr<const Selector> everything =
      std::make_shared<InternalSelector>(std::vector<Requirement>{});
  // A selector that is present but has no conditions admits every set, in contrast to the null one
  // above.
  if (requirements.empty()) return everything;
  return everything->Add(std::move(requirements));
}

}  // namespace vuvedu::applicationset::utils
