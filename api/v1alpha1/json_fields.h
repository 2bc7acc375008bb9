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
// FieldError with the field's path ("metadata.labels: expected object, got array"), which the
// record decoders turn into an error value.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/jsonread/jsonread.h"

namespace vuvedu::api::v1alpha1::fields {

// A value of the wrong shape at `path` (dotted keys, "[i]" for list items).
class FieldError : public std::exception {
 public:
  FieldError(std::string path, std::string reason)
      : path_(std::move(path)), reason_(std::move(reason)), text_(path_ + ": " + reason_) {}
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // The same error one level further out: `outer` ("spec", "[3]") joined before the path.
  FieldError Within(const std::string& outer) const {
    return FieldError(path_.starts_with("[") ? outer + path_ : outer + "." + path_, reason_);
  }

 private:
  std::string path_;
  std::string reason_;
  std::string text_;
};

// nlohmann's "[json.exception.type_error.302] type must be string, but is number" in the
// system's words: "expected string, got number".
inline std::string TypeErrorReason(const nlohmann::json::exception& e) {
  return jsonread::LibraryMessage(e.what());
}

// Runs `read` for the value under `key`, giving a shape error the key's path.
template <typename Read>
void AtKey(const char* key, Read&& read) {
  try {
    read();
  } catch (const FieldError& e) {
    throw e.Within(key);
  } catch (const nlohmann::json::exception& e) {
    throw FieldError(key, TypeErrorReason(e));
  }
}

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
  if (it != j.end() && !it->is_null()) AtKey(key, [&] { it->get_to(out); });
}
template <typename T>
void Get(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) AtKey(key, [&] { out = it->get<T>(); });
}
inline void Get(const nlohmann::json& j, const char* key, nlohmann::json& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = *it;
}

}  // namespace vuvedu::api::v1alpha1::fields
