/*
 * Turns a JSON condition list into records and finds one by type; a misshapen entry is noted in
 * the caller's reader, whose error must be tested before the list is used.
 */
#include "engine/pkg/health/conditions.h"

namespace vuvedu::engine::health {

std::vector<Condition> ReadConditions(TypedReader& r, const Json& from,
                                      std::initializer_list<std::string_view> path) {
  std::vector<Condition> out;
  const Json* list = r.List(from, path);
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) {
      r.Object(item, {});  // records the mismatch
      out.emplace_back();
      continue;
    }
    out.push_back(Condition{r.Str(item, {"type"}), r.Str(item, {"status"}), r.Str(item, {"reason"}),
                            r.Str(item, {"message"})});
  }
  return out;
}

const Condition* FindCondition(const std::vector<Condition>& conditions, std::string_view type) {
  for (const auto& c : conditions) {
    // Points into the caller's vector, so it holds only while that vector lives unchanged.
    if (c.type == type) return &c;
  }
  return nullptr;
}

}  // namespace vuvedu::engine::health
