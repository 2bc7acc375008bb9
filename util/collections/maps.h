// Map helpers.
//
//   auto labels = collections::Merge(defaults, app_labels, overrides);
#pragma once

#include <map>

namespace vuvedu::collections {

// A new map holding every entry of `maps`, copied in order: for a key that several maps hold,
// the value of the last of them wins.
template <typename K, typename V, typename... Maps>
std::map<K, V> Merge(const std::map<K, V>& first, const Maps&... rest) {
  std::map<K, V> out = first;
  [[maybe_unused]] auto add = [&out](const std::map<K, V>& m) {
    for (const auto& [k, v] : m) out.insert_or_assign(k, v);
  };
  (add(rest), ...);
  return out;
}

}  // namespace vuvedu::collections
