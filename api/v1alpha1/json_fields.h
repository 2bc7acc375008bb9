// Helpers for the hand-written JSON forms of the API records.
//
// Each record's to_json (templated on the JSON type, so that records come out in declaration
// order as ordered_json and sorted as json) and from_json lists its fields once with these helpers,
// which carry the omission rules of Kubernetes API types:
//   Put      always written
//   PutOmit  left out when empty ("" / empty list / empty map / false / 0)
//   PutOpt   written when set (an optional holding false or "" is still written)
//   PutZero  a nested record left out when its JSON form is an empty object ("omitzero")
// The Get* helpers read a key when present and not null; a value of the wrong shape raises
// nlohmann's type_error, which the record decoders turn into an error value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vuvedu::api::v1alpha1::fields {

template <typename J, typename T>
void Put(J& j, const char* key, const T& value) {
  j[key] = value;
}

template <typename T>
bool IsEmptyValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (nlohmann::detail::is_basic_json<T>::value) {
    return value.is_null() || (value.is_structured() && value.empty());
  } else {
    return value.empty();
  }
}

template <typename J, typename T>
void PutOmit(J& j, const char* key, const T& value) {
  if (!IsEmptyValue(value)) j[key] = value;
}

template <typename J, typename T>
void PutOpt(J& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

template <typename J, typename T>
void PutZero(J& j, const char* key, const T& value) {
  J encoded = value;
  if (!(encoded.is_object() && encoded.empty())) j[key] = std::move(encoded);
}
template <typename J, typename T>
void PutZero(J& j, const char* key, const std::optional<T>& value) {
  if (value) PutZero(j, key, *value);
}

template <typename T>
void Get(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
template <typename T>
void Get(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}
inline void Get(const nlohmann::json& j, const char* key, nlohmann::json& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = *it;
}

}  // namespace vuvedu::api::v1alpha1::fields
