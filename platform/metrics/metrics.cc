/*
 * Checks metric and label names and gives metric types their text names. Both name checks share
 * one scan that differs in whether a colon is allowed. A Desc runs them once, when it is built,
 * and keeps the first problem as a value instead of throwing.
 */
#include "platform/metrics/metrics.h"

#include <set>

namespace vuvedu::metrics {

namespace {

bool IsNameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  // Digits may not lead: "code2" passes, "2code" does not.
  return !first && c >= '0' && c <= '9';
}

bool ValidName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(name[i], i == 0, colon)) return false;
  }
  return true;
}

}  // namespace

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  // Also the answer for a value outside the enum.
  return "untyped";
}

bool ValidMetricName(std::string_view name) { return ValidName(name, true); }

bool ValidLabelName(std::string_view name) {
  return ValidName(name, false) && !name.starts_with("__");
}

Desc::Desc(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {
  if (!ValidMetricName(name_)) {
    err_ = errors::New("{:?} is not a valid metric name", name_);
    return;
  }
  // The views point into label_names_, not the moved-from parameter. An empty label list is valid
  // and leaves err_ unset.
  std::set<std::string_view> seen;
  for (const auto& label : label_names_) {
    if (!ValidLabelName(label)) {
      err_ = errors::New("{:?} is not a valid label name for metric {:?}", label, name_);
      return;
    }
    if (!seen.insert(label).second) {
      err_ = errors::New("duplicate label name {:?} in metric {:?}", label, name_);
      return;
    }
  }
}

}  // namespace vuvedu::metrics
