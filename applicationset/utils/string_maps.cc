/*
 * Reduces parameter values to texts and merges two sets of them. ParamText renders one value, and
 * both map functions pass their values through it, so values are compared and stored by their text
 * and not by their JSON type.
 */
#include "applicationset/utils/string_maps.h"

#include <nlohmann/json.hpp>

#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::utils {

// A string is returned as it stands, since it needs no formatting; other kinds go through Sprint.
std::string ParamText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return gofmt::Sprint(value);
}

std::map<std::string, std::string> ConvertToMapStringString(const nlohmann::json& params) {
  std::map<std::string, std::string> out;
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) out.emplace(it.key(), ParamText(*it));
  return out;
}

errors::Result<nlohmann::json> CombineStringMaps(const nlohmann::json& a, const nlohmann::json& b) {
  nlohmann::json out = nlohmann::json::object();
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) out[it.key()] = ParamText(*it);
  }
  if (b.is_object()) {
    for (auto it = b.begin(); it != b.end(); ++it) {
      std::string text = ParamText(*it);
      auto present = out.find(it.key());
      // A key of both sets is accepted when the texts agree: {"a":1} and {"a":"1"} give {"a":"1"},
      // while {"a":1} and {"a":2} fail.
      if (present == out.end()) {
        out.emplace(it.key(), std::move(text));
      } else if (present->get_ref<const std::string&>() != text) {
        return errors::Fail(
            gofmt::Errorf("found duplicate key %s with different value, a: %s ,b: %s", it.key(),
                          present->get_ref<const std::string&>(), text));
      }
    }
  }
  return out;
}

}  // namespace vuvedu::applicationset::utils
