/*
 * Makes the callback that decides whether a namespace object is synced and rewrites its metadata
 * in place. The managed metadata is copied out of the policy when the callback is made, so the
 * policy need not outlive it.
 */
#include "controller/managed_namespace.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "engine/pkg/sync/common/common.h"
#include "platform/kube/object.h"

namespace vuvedu::controller {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

std::map<std::string, std::string> appendSSAAnnotation(
    const std::map<std::string, std::string>& annotations) {
  std::map<std::string, std::string> out = annotations;
  out[std::string(engine::sync::common::kAnnotationSyncOptions)] = "ServerSideApply=true";
  return out;
}

engine::sync::NamespaceModifier syncNamespace(const v1alpha1::SyncPolicy* policy) {
  std::optional<v1alpha1::ManagedNamespaceMetadata> metadata;
  if (policy != nullptr) metadata = policy->managed_namespace_metadata;
  return [metadata = std::move(metadata)](nlohmann::json& managed,
                                          const nlohmann::json* live) -> errors::Result<bool> {
    if (managed.is_null()) return false;
    if (!metadata && live != nullptr && !live->is_null()) return false;
    if (metadata) {
      nlohmann::json& md = ::vuvedu::kube::MutableMetadata(managed);
      // The erase is needed: labels already on the object would otherwise survive an empty
      // configured set.
      if (metadata->labels.empty()) {
        md.erase("labels");
      } else {
        md["labels"] = metadata->labels;
      }
      // Assignment replaces the whole map, so annotations already on the object are dropped, not
      // merged.
      md["annotations"] = appendSSAAnnotation(metadata->annotations);
    }
    return true;
  };
}

}  // namespace vuvedu::controller
