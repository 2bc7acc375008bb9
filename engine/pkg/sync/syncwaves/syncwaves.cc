/*
 * Derives an object's sync wave from its annotations, with the Helm weight as the fallback.
 */
#include "engine/pkg/sync/syncwaves/syncwaves.h"

#include "engine/pkg/sync/common/common.h"
#include "engine/pkg/sync/hook/helm/helm.h"
#include "engine/pkg/sync/resource/resource.h"

namespace vuvedu::engine::sync::syncwaves {

int Wave(const nlohmann::json& object) {
  if (resource::HasAnnotation(object, common::kAnnotationSyncWave)) {
    if (auto wave = helm::ParseInt(resource::GetAnnotation(object, common::kAnnotationSyncWave))) {
      return *wave;
    }
  }
  // Also reached when the annotation is present but isn't a number.
  return helm::Weight(object);
}

}  // namespace vuvedu::engine::sync::syncwaves
