#include "engine/pkg/diff/normalize.h"

#include <nlohmann/json.hpp>

namespace vuvedu::engine::diff {

using nlohmann::json;

void Normalize(json* object, const std::vector<Option>& options) {
  if (!object) return;
  Options o = ApplyOptions(options);
  if (auto md = object->find("metadata"); md != object->end() && md->is_object()) {
    md->erase("creationTimestamp");
  }
  if (!o.skip_full_normalize) (void)o.normalizer->Normalize(*object);
}

void NormalizeSecret(json*, const std::vector<Option>&) {}

json Remarshal(const json& object, const Options&) { return object; }

errors::Result<std::pair<std::optional<json>, std::optional<json>>> HideSecretData(
    const std::optional<json>& target, const std::optional<json>& live,
    const std::map<std::string, bool>&) {
  return std::pair{target, live};
}

}  // namespace vuvedu::engine::diff
