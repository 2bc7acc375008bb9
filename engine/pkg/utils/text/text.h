// Small text helpers shared across the program.
#pragma once

#include <cctype>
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

// `s` without leading and trailing ASCII white space.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// `s` with ASCII letters lower-cased; other bytes (UTF-8 included) unchanged.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vuvedu::text
