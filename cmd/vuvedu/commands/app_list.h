// The application table of `app list`, also used by the application set `generate` command.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/types.h"

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// NAME, CLUSTER, NAMESPACE, PROJECT, STATUS, HEALTH, SYNCPOLICY, CONDITIONS and, when `output`
// is exactly "wide", REPO, PATH, TARGET; aligned and flushed on `out`.
void PrintApplicationTable(const std::vector<v1alpha1::Application>& apps,
                           std::string_view output, std::ostream& out);
// One qualified name per line.
void PrintApplicationNames(const std::vector<v1alpha1::Application>& apps, std::ostream& out);
// "Manual", "Auto" or "Auto-Prune".
std::string FormatSyncPolicy(const v1alpha1::Application& app);
// Condition types with their counts ("ComparisonError(2),SharedResourceWarning"), or "<none>".
std::string FormatConditionsSummary(const v1alpha1::Application& app);

}  // namespace vuvedu::commands
