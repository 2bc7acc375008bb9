// Label selectors over flat parameter sets: the `selector` of a generator entry.
//
// A generator keeps the parameter sets whose flat form (keys joined with ".", every value a
// text) a selector admits. The rules are Kubernetes' label-selector rules (keys are qualified
// names, the same operators) with one difference: values are not checked as label values,
// since they are compared with any parameter text, URLs and paths among them.
//
//   auto selector = utils::LabelSelectorAsSelector(entry.selector ? &*entry.selector : nullptr);
//   if (!selector) return errors::Wrap(selector.error(), "error parsing label selector");
//   if ((*selector)->Matches(flat_params)) keep(params);
//
// Absent selector: nothing matches; an empty one (no labels, no expressions): everything.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/meta/v1/types.h"
#include "platform/kube/labels.h"
#include "util/errors/errors.h"

namespace vuvedu::applicationset::utils {

// A flat parameter set: what a selector tests.
using Labels = kube::Labels;

// One condition on one key. Made by NewRequirement, which checks it.
class Requirement {
 public:
  const std::string& key() const { return match_.key; }
  // "=", "in", "notin", "exists" or "!" (does not exist).
  const std::string& op() const { return operator_; }
  // The values as given.
  const std::vector<std::string>& str_values() const { return str_values_; }

  // "=" and "in": the key is there with one of the values; "notin": the key is missing or
  // holds none of them; "exists": the key is there; "!": it is not.
  bool Matches(const Labels& labels) const { return match_.Matches(labels); }

 private:
  friend errors::Result<Requirement> NewRequirement(std::string key, std::string_view op,
                                                    std::vector<std::string> values);
  std::string operator_;
  std::vector<std::string> str_values_;
  kube::Requirement match_;  // the values sorted, for matching
};

// Orders requirements by key, byte-wise (equal keys keep no fixed order).
bool ByKey(const Requirement& a, const Requirement& b);

// Checks a requirement: the key (ValidateLabelKey) and the number of values for the operator
// ("in" and "notin" need one at least, "exists" and "!" none). Each problem is a field error:
//   key: Invalid value: "a/b/c": <the key's problems joined with "; ">
//   values: Invalid value: [x]: values set must be empty for exists and does not exist
//   values: Invalid value: []: for 'in', 'notin' operators, values set can't be empty
// one error keeps its text, several are joined with ", " inside "[" and "]". An operator
// other than the five: "operator: Unsupported value: %q".
errors::Result<Requirement> NewRequirement(std::string key, std::string_view op,
                                           std::vector<std::string> values);

// The problems of a label key: an optional DNS-subdomain prefix of at most 253 characters and
// "/", then a name of 1 to 63 letters, digits, "-", "_" and ".", beginning and ending with a
// letter or digit. Empty when the key is valid.
std::vector<std::string> ValidateLabelKey(std::string_view key);

class Selector {
 public:
  virtual ~Selector() = default;
  // A new selector with the requirements of this one and `requirements`, sorted by key. The
  // selector that matches nothing gives itself.
  virtual std::shared_ptr<const Selector> Add(std::vector<Requirement> requirements) const = 0;
  // Whether every requirement holds, tested in key order. No requirements: true.
  virtual bool Matches(const Labels& labels) const = 0;
};

// The selector of a Kubernetes label selector. Absent (null): the selector that matches
// nothing. Match labels become "=" requirements; match expressions map In, NotIn, Exists and
// DoesNotExist to "in", "notin", "exists" and "!"; any other operator fails with
// "%q is not a valid pod selector operator". The first invalid requirement fails with its
// errors (NewRequirement).
errors::Result<std::shared_ptr<const Selector>> LabelSelectorAsSelector(
    const metav1::LabelSelector* selector);

}  // namespace vuvedu::applicationset::utils
