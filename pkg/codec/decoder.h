// Internal pieces shared by the codec's decoders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "pkg/codec/codec.h"

namespace vuvedu::codec::internal {

class Decoder {
 public:
  // Path segments from the failing value up to the record: added while a failure unwinds, so
  // that successful decoding pays nothing for them.
  std::vector<std::string> path;
  std::string error;

  bool Fail(std::string message) {
    error = std::move(message);
    return false;
  }
  bool AtKey(std::string_view key) {
    path.emplace_back(key);
    return false;
  }
  bool AtIndex(size_t i) {
    path.push_back(fmt::format("[{}]", i));
    return false;
  }
  bool AtMapKey(std::string_view key) {
    path.push_back(fmt::format("[{:?}]", key));
    return false;
  }

  std::string Path() const {
    std::string out;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (!out.empty() && (*it)[0] != '[') out.push_back('.');
      out += *it;
    }
    return out;
  }

  errors::Error ToError(std::string_view record, std::string_view form) const {
    std::string where = Path();
    if (where.empty()) return errors::New("cannot decode {} from {}: {}", record, form, error);
    return errors::New("cannot decode {} from {}: {}: {}", record, form, where, error);
  }
};

// Decodes a JSON value (already parsed) into a record.
bool ReadRecordFromValue(const TableBase& table, const nlohmann::json& j, void* rec, Decoder& d);
// RFC 3339 text (empty: unset) into a time.
bool ParseTimeText(std::string_view text, Time* out, Decoder& d);
// Decodes JSON text straight into a record, without building a JSON value first.
bool ReadRecordFromText(const TableBase& table, std::string_view text, void* rec, Decoder& d);
// The same for a value of any kind the codec knows.
bool ReadValueFromText(const TypeInfo& type, std::string_view text, void* value, Decoder& d);

}  // namespace vuvedu::codec::internal
