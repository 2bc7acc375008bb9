// ASCII case folding for metadata keys and URL schemes, which are ASCII by definition.
#pragma once

#include <string>
#include <string_view>

namespace vuvedu::grpc {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vuvedu::grpc
