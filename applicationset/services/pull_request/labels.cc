/*
 * Decides by linear search whether one list of label names covers another; names must match
 * exactly, while order and duplicates do not matter.
 */
#include "applicationset/services/pull_request/labels.h"

#include <algorithm>

namespace vuvedu::applicationset::services::pull_request {

bool ContainsLabels(const std::vector<std::string>& want, const std::vector<std::string>& have) {
  return std::ranges::all_of(
      want, [&](const std::string& label) { return std::ranges::find(have, label) != have.end(); });
}

}  // namespace vuvedu::applicationset::services::pull_request
