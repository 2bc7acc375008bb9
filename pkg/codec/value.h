// JSON of any value the codec knows, not only records: a list or map of records, a text, a
// number, free-form JSON.
//
//   std::vector<ResourceDiff> diffs = ...;
//   std::string text = codec::ValueToJSON(diffs);            // [{"group":"apps",...},...]
//   auto st = codec::ValueFromJSON(text, diffs);
//   // errors name the type Go-style: "cannot decode []ResourceDiff from JSON: [3].kind: ..."
//
// Kept apart from codec.h so that the many users of records do not compile it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/codec/codec.h"

namespace vuvedu::codec {

namespace internal {
std::string ValueToJSONText(const TypeInfo& type, const void* value, const JSONOptions& options);
Status ValueFromJSONText(const TypeInfo& type, std::string_view text, void* value);
}  // namespace internal

template <typename T>
std::string ValueToJSON(const T& value, const JSONOptions& options = {}) {
  return internal::ValueToJSONText(internal::TypeOf<T>(), &value, options);
}

// Decodes over `value` (records merge, lists and maps are replaced, as in FromJSON).
template <typename T>
Status ValueFromJSON(std::string_view text, T& value) {
  return internal::ValueFromJSONText(internal::TypeOf<T>(), text, &value);
}

}  // namespace vuvedu::codec
