// Small text helpers of the sync engine.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vuvedu::text {

// The first of `texts` that is not empty, or the empty text when all are empty or none given.
inline std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

template <typename... Ts>
std::string FirstNonEmpty(const Ts&... texts) {
  return FirstNonEmpty({std::string_view(texts)...});
}

}  // namespace vuvedu::text
