/*
 * Splits each entry at its single '=' and collects the halves in a map, stopping at the first
 * malformed entry.
 */
#include "util/text/label/label.h"

#include <algorithm>

namespace vuvedu::label {

errors::Result<std::optional<std::map<std::string, std::string>>> Parse(
    const std::optional<std::vector<std::string>>& labels) {
  if (!labels) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const std::string& entry : *labels) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || entry.find('=', eq + 1) != std::string::npos) {
      // The first {} takes the "=", so the message reads key=value.
      return errors::Fail("labels should have key{}value, but instead got: {}", "=", entry);
    }
    out.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

}  // namespace vuvedu::label
