// The label test of the services that filter by label themselves (Gitea, Azure DevOps).
#pragma once

#include <string>
#include <vector>

namespace vuvedu::applicationset::services::pull_request {

// Whether `have` holds every label of `want` (an empty `want` always holds).
bool ContainsLabels(const std::vector<std::string>& want, const std::vector<std::string>& have);

}  // namespace vuvedu::applicationset::services::pull_request
