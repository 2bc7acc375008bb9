#include "engine/pkg/diff/last_applied.h"

#include <nlohmann/json.hpp>
#include <string>

#include "engine/pkg/utils/kube/resource_key.h"

namespace vuvedu::engine::diff {

errors::Result<std::optional<nlohmann::json>> GetLastAppliedConfigAnnotation(
    const std::optional<nlohmann::json>& live) {
  if (!live || !live->is_object()) return std::nullopt;
  const nlohmann::json* text = nullptr;
  if (auto md = live->find("metadata"); md != live->end() && md->is_object()) {
    if (auto ann = md->find("annotations"); ann != md->end() && ann->is_object()) {
      if (auto it = ann->find(kLastAppliedConfigAnnotation); it != ann->end() && it->is_string()) {
        text = &*it;
      }
    }
  }
  if (text == nullptr) return std::nullopt;
  std::string cause;
  try {
    nlohmann::json parsed = nlohmann::json::parse(text->get_ref<const std::string&>());
    if (parsed.is_object()) return parsed;
    cause = "not a JSON object";
  } catch (const nlohmann::json::parse_error& e) {
    cause = e.what();
  }
  return errors::Fail("failed to unmarshal {} in {}: {}", kLastAppliedConfigAnnotation,
                      kube::GetResourceKey(*live).name, cause);
}

}  // namespace vuvedu::engine::diff
