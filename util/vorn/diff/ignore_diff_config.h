// The ignore-difference rules that apply to one resource, merged from the installation's
// resource overrides (its own key, then "*/*") and the application's rules.
//
//   diff::IgnoreDiffConfig config(app.spec.ignore_differences, settings.resource_overrides);
//   auto [found, merged] = config.HasIgnoreDifference("apps", "Deployment", "web", "shop");
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/apis/application/v1alpha1/destination.h"
#include "pkg/apis/application/v1alpha1/resource_override.h"

namespace vuvedu::vorn::diff {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Merged rules for one resource; each list without duplicates, in first-seen order.
struct IgnoreDifference {
  std::vector<std::string> json_pointers;
  std::vector<std::string> jq_path_expressions;
  std::vector<std::string> managed_fields_managers;
  bool operator==(const IgnoreDifference&) const = default;
};

class IgnoreDiffConfig {
 public:
  // Keeps references: both must outlive the configuration.
  IgnoreDiffConfig(const std::vector<v1alpha1::ResourceIgnoreDifferences>& ignores,
                   const std::map<std::string, v1alpha1::ResourceOverride>& overrides)
      : ignores_(ignores), overrides_(overrides) {}
  // Temporaries would not outlive the configuration.
  IgnoreDiffConfig(std::vector<v1alpha1::ResourceIgnoreDifferences>&&,
                   const std::map<std::string, v1alpha1::ResourceOverride>&) = delete;
  IgnoreDiffConfig(const std::vector<v1alpha1::ResourceIgnoreDifferences>&,
                   std::map<std::string, v1alpha1::ResourceOverride>&&) = delete;

  // Whether any override or rule applies (an applying override counts even with empty lists),
  // and the merged rules: the override of the resource's key ("group/kind", or the kind for the
  // core group), then "*/*", then each application rule whose group and kind globs match and
  // whose name and namespace are empty or equal.
  std::pair<bool, std::optional<IgnoreDifference>> HasIgnoreDifference(
      const std::string& group, const std::string& kind, const std::string& name,
      const std::string& namespace_) const;

 private:
  const std::vector<v1alpha1::ResourceIgnoreDifferences>& ignores_;
  const std::map<std::string, v1alpha1::ResourceOverride>& overrides_;
};

}  // namespace vuvedu::vorn::diff
