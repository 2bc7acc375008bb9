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
void AppendValueJSONText(const TypeInfo& type, const void* value, const JSONOptions& options,
                         std::string* out);
Status ValueFromJSONText(const TypeInfo& type, std::string_view text, void* value);
}  // namespace internal

template <typename T>
std::string ValueToJSON(const T& value, const JSONOptions& options = {}) {
  std::string out;
  internal::AppendValueJSONText(internal::TypeOf<T>(), &value, options, &out);
  return out;
}

// Appends the JSON text to `out`, e.g. a buffer reused for large values.
template <typename T>
void AppendValueJSON(const T& value, std::string* out, const JSONOptions& options = {}) {
  internal::AppendValueJSONText(internal::TypeOf<T>(), &value, options, out);
}

// Decodes over `value` (records merge, lists and maps are replaced, as in FromJSON).
template <typename T>
Status ValueFromJSON(std::string_view text, T& value) {
  return internal::ValueFromJSONText(internal::TypeOf<T>(), text, &value);
}

}  // namespace vuvedu::codec
