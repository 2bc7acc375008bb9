// Small routines of the instance API's records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vuvedu::pkg::util {

// The optional text's value, or "" when unset.
inline std::string StringValue(const std::optional<std::string>& value) {
  return value.value_or(std::string());
}

// True only when the optional switch is set and true.
inline bool BoolPtrIsTrue(const std::optional<bool>& value) { return value.value_or(false); }

// True when `text` is standard-alphabet base64 (with its "=" fill) whose bytes are valid UTF-8.
bool IsBase64DecodeUTF8(std::string_view text);

// True when the two texts are equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// True when `bytes` is valid UTF-8.
bool IsValidUTF8(std::string_view bytes);

}  // namespace vuvedu::pkg::util
