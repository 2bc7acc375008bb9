/*
 * Collects the paths and field managers to ignore for one resource, merging matching overrides
 * first and matching application rules after them. Lists keep first-seen order without duplicates.
 */
#include "util/vorn/diff/ignore_diff_config.h"

#include <algorithm>

#include "util/glob/glob.h"

namespace vuvedu::vorn::diff {
namespace {

void MergeList(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const auto& item : from) {
    if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(item);
  }
}

void Merge(IgnoreDifference& into, const std::vector<std::string>& jq,
           const std::vector<std::string>& pointers, const std::vector<std::string>& managers) {
  MergeList(into.jq_path_expressions, jq);
  MergeList(into.json_pointers, pointers);
  MergeList(into.managed_fields_managers, managers);
}

}  // namespace

std::pair<bool, std::optional<IgnoreDifference>> IgnoreDiffConfig::HasIgnoreDifference(
    const std::string& group, const std::string& kind, const std::string& name,
    const std::string& namespace_) const {
  IgnoreDifference result;
  bool found = false;
  // Group "apps" and kind "Deployment" give "apps/Deployment"; an empty group gives the kind
  // alone.
  const std::string key = group.empty() ? kind : group + "/" + kind;
  for (const std::string& k : {key, std::string("*/*")}) {
    auto it = overrides_.find(k);
    if (it == overrides_.end()) continue;
    const auto& o = it->second.ignore_differences;
    Merge(result, o.jq_path_expressions, o.json_pointers, o.managed_fields_managers);
    // Set even if the override's lists are empty, so "found" means matched, not that something is
    // ignored.
    found = true;
  }
  for (const auto& rule : ignores_) {
    // Group and kind are glob patterns; name and namespace are compared exactly, and empty ones
    // match anything.
    if (glob::Match(rule.group, group) && glob::Match(rule.kind, kind) &&
        (rule.name.empty() || rule.name == name) &&
        (rule.namespace_.empty() || rule.namespace_ == namespace_)) {
      Merge(result, rule.jq_path_expressions, rule.json_pointers, rule.managed_fields_managers);
      found = true;
    }
  }
  if (!found) return {false, std::nullopt};
  return {true, std::move(result)};
}

}  // namespace vuvedu::vorn::diff
