/*
 * Digs the last-applied text out of a live object one level at a time and parses it. A level that
 * is missing or has the wrong type ends as "no annotation", not as an error.
 */
#include "engine/pkg/diff/last_applied.h"

#include <nlohmann/json.hpp>
#include <string>

#include "engine/pkg/utils/kube/resource_key.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::diff {

errors::Result<std::optional<nlohmann::json>> GetLastAppliedConfigAnnotation(
    const std::optional<nlohmann::json>& live) {
  if (!live || !live->is_object()) return std::nullopt;
  // Points into `live`, so the text is parsed without being copied first.
  const nlohmann::json* text = nullptr;
  if (auto md = live->find("metadata"); md != live->end() && md->is_object()) {
    if (auto ann = md->find("annotations"); ann != md->end() && ann->is_object()) {
      if (auto it = ann->find(kLastAppliedConfigAnnotation); it != ann->end() && it->is_string()) {
        text = &*it;
      }
    }
  }
  if (text == nullptr) return std::nullopt;
  auto parsed = jsonread::Parse(text->get_ref<const std::string&>());
  // Text such as `[1]` parses but still fails below, with its own cause.
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return errors::Fail("failed to unmarshal {} in {}: {}", kLastAppliedConfigAnnotation,
                      kube::GetResourceKey(*live).name,
                      parsed ? std::string("not a JSON object") : parsed.error().message());
}

}  // namespace vuvedu::engine::diff
