// Label and field selectors.
//
// A label selector is the query language Kubernetes uses to pick objects by their labels:
//
//   auto sel = kube::ParseSelector("app=web,tier in (front,back),!legacy");
//   if (!sel) return sel.error();
//   if (sel->Matches(labels)) ...
//
// Requirements are joined by ","; each is one of `key`, `!key`, `key=value`, `key==value`,
// `key!=value`, `key in (v1,v2)`, `key notin (v1,v2)`, `key>N` and `key<N`. The empty selector
// matches everything. A field selector is the smaller language of `path=value`,
// `path==value` and `path!=value` terms over an object's fields ("metadata.name=x").
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::kube {

using Labels = std::map<std::string, std::string>;

enum class Operator {
  kEquals,
  kNotEquals,
  kIn,
  kNotIn,
  kExists,
  kDoesNotExist,
  kGreaterThan,
  kLessThan
};

// One term of a label selector.
struct Requirement {
  std::string key;
  Operator op = Operator::kExists;
  std::vector<std::string> values;  // sorted; one value for =, !=, > and <

  bool Matches(const Labels& labels) const;
  // The term in selector syntax ("tier in (back,front)").
  std::string String() const;
};

class Selector {
 public:
  // The selector that matches everything.
  Selector() = default;
  explicit Selector(std::vector<Requirement> requirements);

  bool Matches(const Labels& labels) const;
  // Reads the labels of an object's `metadata.labels` (absent labels count as none).
  bool MatchesObject(const nlohmann::json& object) const;
  bool Empty() const { return requirements_.empty(); }
  const std::vector<Requirement>& requirements() const { return requirements_; }
  // Selector syntax, terms sorted by key; "" for the empty selector.
  std::string String() const;

 private:
  std::vector<Requirement> requirements_;
};

// Parses selector syntax. Fails with "unable to parse requirement: ..." style messages naming the
// offending text when a key or value is not a valid label key or value or the syntax is broken.
errors::Result<Selector> ParseSelector(std::string_view text);

// The selector that requires every label of `set` (key=value for each entry).
Selector SelectorFromSet(const Labels& set);

// Converts a `metav1.LabelSelector` JSON value ({"matchLabels": {...}, "matchExpressions":
// [{"key", "operator", "values"}]}). A null value selects nothing; an empty object everything.
// `nothing` is set when the selector can never match.
errors::Result<Selector> SelectorFromLabelSelector(const nlohmann::json& label_selector,
                                                   bool* nothing = nullptr);

// Reads `metadata.labels` of an object as a label set; non-string values are skipped.
Labels LabelsOf(const nlohmann::json& object);

// Checks a label key (optional DNS prefix "/" name of at most 63 characters) and value (at most
// 63 characters of [A-Za-z0-9._-], starting and ending alphanumeric, or empty).
errors::Status ValidateLabelKey(std::string_view key);
errors::Status ValidateLabelValue(std::string_view value);

// A field selector: a conjunction of equality and inequality terms over dotted field paths.
class FieldSelector {
 public:
  struct Term {
    std::string field;
    std::string value;
    bool negate = false;
  };

  FieldSelector() = default;
  explicit FieldSelector(std::vector<Term> terms) : terms_(std::move(terms)) {}

  // Looks each path up in the object ("metadata.name", "status.phase"); a missing field reads
  // as "". Numbers and booleans compare in their JSON text.
  bool MatchesObject(const nlohmann::json& object) const;
  bool Empty() const { return terms_.empty(); }
  const std::vector<Term>& terms() const { return terms_; }
  // The value the selector requires for `field` with "=", if any.
  const std::string* RequiredValue(std::string_view field) const;
  std::string String() const;

 private:
  std::vector<Term> terms_;
};

// Parses "a=b,c!=d"; "\," "\=" and "\\" escape those characters in values.
errors::Result<FieldSelector> ParseFieldSelector(std::string_view text);

}  // namespace vuvedu::kube
