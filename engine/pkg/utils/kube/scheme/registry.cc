#include "engine/pkg/utils/kube/scheme/registry.h"

#include <nlohmann/json.hpp>

namespace vuvedu::engine::scheme {

bool IsKnownKind(const vuvedu::kube::GroupVersionKind&) { return false; }

std::optional<strategicpatch::PatchMeta> PatchMetaFor(const vuvedu::kube::GroupVersionKind&) {
  return std::nullopt;
}

errors::Result<nlohmann::json> DecodeStrict(const nlohmann::json& object) {
  return errors::Fail("no kind {} is registered",
                      vuvedu::kube::GroupVersionKindOf(object).String());
}

errors::Result<nlohmann::json> Decode(const nlohmann::json& object) { return DecodeStrict(object); }

void SetDefaults(nlohmann::json&) {}

errors::Result<nlohmann::json> ConvertToVersion(const nlohmann::json&, const std::string&) {
  return errors::Fail("not built yet");
}

}  // namespace vuvedu::engine::scheme
