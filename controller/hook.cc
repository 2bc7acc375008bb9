/*
 * Recognises delete hooks by their annotations and keeps them out of the objects a sync works on.
 * partitionTargetObjsForSync runs each object through the pre-delete and then the post-delete
 * test, notes which types it met, and keeps a delete hook if it also names a sync phase. Delete
 * marks are matched here as text, while sync phases come from the engine's hook types.
 */
#include "controller/hook.h"

#include <nlohmann/json.hpp>

#include "engine/pkg/sync/common/common.h"
#include "engine/pkg/sync/hook/hook.h"

namespace vuvedu::controller {

namespace {

namespace hookcommon = engine::sync::common;

struct DeleteHookMark {
  std::string_view annotation;
  std::string_view value;
};

// The annotations that mark each delete hook type.
std::vector<DeleteHookMark> MarksOf(std::string_view type) {
  if (type == kHookTypePreDelete) {
    return {{hookcommon::kAnnotationKeyHook, "PreDelete"},
            {hookcommon::kAnnotationKeyHelmHook, "pre-delete"}};
  }
  if (type == kHookTypePostDelete) {
    return {{hookcommon::kAnnotationKeyHook, "PostDelete"},
            {hookcommon::kAnnotationKeyHelmHook, "post-delete"}};
  }
  // An unknown type has no marks, so isHookOfType answers false for it.
  return {};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool isHookOfType(const nlohmann::json* object, std::string_view type) {
  if (object == nullptr || !object->is_object()) return false;
  auto md = object->find("metadata");
  if (md == object->end() || !md->is_object()) return false;
  auto annotations = md->find("annotations");
  if (annotations == md->end() || !annotations->is_object()) return false;
  for (const auto& mark : MarksOf(type)) {
    auto value = annotations->find(mark.annotation);
    if (value == annotations->end() || !value->is_string()) continue;
    // A view into the annotation's own string, valid as long as the object is unchanged; the loop
    // shortens the view, not the value.
    std::string_view text = value->get_ref<const std::string&>();
    while (true) {
      size_t comma = text.find(',');
      // Without a comma the length is npos and substr takes the whole rest, so the last item is
      // tested before the loop ends. " PostDelete " matches after trimming; "predelete" does not,
      // as case counts.
      if (Trim(text.substr(0, comma)) == mark.value) return true;
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool isPreDeleteHook(const nlohmann::json* object) {
  return isHookOfType(object, kHookTypePreDelete);
}
bool isPostDeleteHook(const nlohmann::json* object) {
  return isHookOfType(object, kHookTypePostDelete);
}

bool isHook(const nlohmann::json& object) {
  return engine::sync::hook::IsHook(object) || isPreDeleteHook(&object) ||
         isPostDeleteHook(&object);
}

bool hasSyncPhaseHook(const nlohmann::json& object) {
  for (const auto& type : engine::sync::hook::Types(object)) {
    if (type == hookcommon::kHookTypePreSync || type == hookcommon::kHookTypeSync ||
        type == hookcommon::kHookTypePostSync || type == hookcommon::kHookTypeSyncFail) {
      return true;
    }
  }
  return false;
}

PartitionedTargets partitionTargetObjsForSync(std::vector<nlohmann::json> objects) {
  PartitionedTargets out;
  out.objects.reserve(objects.size());
  for (auto& obj : objects) {
    if (isPreDeleteHook(&obj)) {
      out.has_pre_delete_hooks = true;
      // "PreDelete,PreSync" stays because the sync still has to run it. Leaving here also skips
      // the post-delete test, so an object marked with both delete types sets this flag alone.
      if (!hasSyncPhaseHook(obj)) continue;
    }
    if (isPostDeleteHook(&obj)) {
      out.has_post_delete_hooks = true;
      if (!hasSyncPhaseHook(obj)) continue;
    }
    // Kept objects are moved in their incoming order.
    out.objects.push_back(std::move(obj));
  }
  return out;
}

}  // namespace vuvedu::controller
