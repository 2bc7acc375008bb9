// Standard base64 (with padding), as kubeconfig data fields and basic auth use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vuvedu::kube {

std::string Base64Encode(std::string_view data);
// Accepts padded or unpadded input and ignores white space; nullopt on other bad characters.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vuvedu::kube
