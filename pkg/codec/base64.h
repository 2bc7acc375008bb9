// Standard base64 (RFC 4648, with padding), as byte fields use it in JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vuvedu::codec {

std::string Base64Encode(std::string_view data);
// Decodes padded standard base64; line breaks (\r, \n) are ignored. Nullopt on anything else.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vuvedu::codec
