// Vector helpers.
//
//   bool removed = collections::EraseFirst(params, [&](const auto& p) { return p.name == name; });
#pragma once

#include <algorithm>
#include <vector>

namespace vuvedu::collections {

// Removes the first element for which `pred` holds; reports whether one was removed.
template <typename T, typename Pred>
bool EraseFirst(std::vector<T>& items, Pred pred) {
  auto it = std::find_if(items.begin(), items.end(), pred);
  if (it == items.end()) return false;
  items.erase(it);
  return true;
}

}  // namespace vuvedu::collections
