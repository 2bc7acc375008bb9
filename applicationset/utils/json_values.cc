/*
 * Reads JSON and YAML text into JSON values whose numbers are all doubles, and turns YAML text
 * into JSON text. Both decoders parse first and then pass the tree through NumbersToDoubles, while
 * ConvertYAMLToJSON keeps the numbers as the YAML reader gave them.
 */
#include "applicationset/utils/json_values.h"

#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"
#include "util/jsonread/jsonread.h"
#include "util/yaml/yaml.h"

namespace vuvedu::applicationset::utils {

using nlohmann::json;

bool IsJSONStr(std::string_view text) {
  std::size_t at = text.find_first_not_of(" \t\r\n\v\f");
  return at != std::string_view::npos && text[at] == '{';
}

errors::Result<std::string> ConvertYAMLToJSON(std::string_view text) {
  // The first character alone decides, without parsing: "{a: 1}" comes back as it is, and a syntax
  // error in such text shows up when the caller decodes it.
  if (IsJSONStr(text)) return std::string(text);
  auto value = yaml::ParseYAML(text);
  if (!value) return errors::Fail(value.error());
  return codec::WriteJSONText(*value);
}

void NumbersToDoubles(json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      // Doubles hold integers exactly up to 2^53; beyond that they round, so 9007199254740993
      // becomes 9007199254740992.
      value = static_cast<double>(value.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      value = static_cast<double>(value.get<std::uint64_t>());
      break;
    case json::value_t::object:
    case json::value_t::array:
      // Iterating an object yields its values, so keys stay as they are.
      for (auto& item : value) NumbersToDoubles(item);
      break;
    default:
      break;
  }
}

errors::Result<json> DecodeJSON(std::string_view text) {
  auto value = jsonread::Parse(text);
  if (!value) return errors::Fail(value.error());
  NumbersToDoubles(*value);
  return std::move(*value);
}

errors::Result<json> DecodeYAML(std::string_view text) {
  auto value = yaml::ParseYAML(text);
  if (!value) return errors::Fail(value.error());
  NumbersToDoubles(*value);
  return std::move(*value);
}

}  // namespace vuvedu::applicationset::utils
