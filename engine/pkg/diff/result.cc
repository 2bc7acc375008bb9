/*
 * Holds the steps the diffs share: writing JSON text, naming value types for messages, and
 * building the result from two texts or from a pair with one side absent.
 */
#include "engine/pkg/diff/result.h"

#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"

namespace vuvedu::engine::diff {

using nlohmann::json;

std::string WriteJSON(const json& value) { return codec::WriteJSONText(value); }

std::string_view GoTypeName(const json& v) {
  if (v.is_array()) return "[]interface {}";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  // Must precede is_number, which is also true for integers.
  if (v.is_number_integer()) return "int64";
  if (v.is_number()) return "float64";
  if (v.is_null()) return "<nil>";
  return "map[string]interface {}";
}

DiffResult BuildDiffResult(std::string predicted, std::string live) {
  // Compared before the strings are moved; the result lists live ahead of predicted, opposite to
  // the parameters.
  bool modified = predicted != live;
  return {modified, std::move(live), std::move(predicted)};
}

errors::Result<DiffResult> HandleResourceCreateOrDeleteDiff(const std::optional<json>& config,
                                                            const std::optional<json>& live) {
  // Once this is ruled out, each check below means that exactly one side is present.
  if (config && live) {
    return errors::Fail(
        "unnexpected state: expected live or config to be null: not create or delete operation");
  }
  if (live) return DiffResult{false, WriteJSON(*live), "null"};
  if (config) return DiffResult{true, "null", WriteJSON(*config)};
  return errors::Fail("both live and config are null objects");
}

}  // namespace vuvedu::engine::diff
