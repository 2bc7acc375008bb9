// The policy loader of the enforcer: the RBAC config map, read at start and then watched.
#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "platform/kube/informer.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"

namespace vuvedu::rbac {
namespace {

// Keeps what the loader works with: data holds the settings and policy texts, and resource_version
// lets the update handler recognise a repeat.
ConfigMap ToConfigMap(const nlohmann::json& object) {
  ConfigMap cm;
  cm.name = kube::NameOf(object);
  cm.namespace_ = kube::NamespaceOf(object);
  cm.resource_version = kube::ResourceVersionOf(object);
  cm.data = jsonread::StringMap(object, {"data"});
  return cm;
}

bool IsConfigMap(const nlohmann::json& object) {
  return jsonread::StringView(object, "kind") == "ConfigMap";
}

}  // namespace

// Applies the role, the mode, the callback and then the policy, in that order. An error from the
// callback ends the run before the policy text is touched, with role and mode already set.
errors::Status Enforcer::ApplyConfigMap(const ConfigMap& cm, const UpdateCallback& callback) {
  // A missing key reads as empty, so removing one from the config map resets that setting instead
  // of keeping its old value.
  auto value = [&](const char* key) {
    auto it = cm.data.find(key);
    return it == cm.data.end() ? std::string() : it->second;
  };
  SetDefaultRole(value(kConfigMapPolicyDefaultKey));
  SetMatchMode(value(kConfigMapMatchModeKey));
  if (callback) {
    if (auto updated = callback(cm); !updated) return updated;
  }
  // A policy that does not load is stored all the same, and every check is denied until one
  // loads: keeping the previous policy would keep in force the rights the edit took away.
  return SetUserPolicy(PolicyCSV(cm.data));
}

// Reads the config map once, reports that through first_read_done, then watches until ctx ends. It
// blocks throughout, so it needs a thread of its own.
errors::Status Enforcer::RunPolicyLoader(const context::Context& ctx, UpdateCallback callback,
                                         const std::function<void()>& first_read_done) {
  if (!clientset_) return errors::Fail("no Kubernetes client to read the RBAC config map with");
  auto configmaps = clientset_->Resource(kube::kConfigMaps).Namespace(namespace_);
  auto existing = configmaps.Get(ctx, configmap_);
  if (existing) {
    if (auto applied = ApplyConfigMap(ToConfigMap(*existing), callback); !applied) return applied;
  } else if (!kube::IsNotFound(existing.error())) {
    return std::unexpected(existing.error());
  }
  if (first_read_done) first_read_done();

  std::chrono::nanoseconds resync;
  {
    // Only the copy is made under the lock. Holding it further would block the setters that the
    // handlers call while Run is active.
    std::lock_guard lock(lock_);
    resync = resync_;
  }
  // The field selector limits the watch to the one named config map, so the handlers need not
  // compare names.
  kube::SharedIndexInformer informer(
      kube::NewListWatch(configmaps,
                         [name = configmap_](kube::ListOptions& options) {
                           options.field_selector = "metadata.name=" + name;
                         }),
      resync, {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  // Registered before Run, so the initial listing arrives as an add and applies the map again
  // after the direct read. Errors are logged and not returned, because a later edit may load.
  informer.AddEventHandler({
      .on_add =
          [&](const kube::Object& object, bool) {
            if (!IsConfigMap(*object)) return;
            ConfigMap cm = ToConfigMap(*object);
            if (auto applied = ApplyConfigMap(cm, callback); !applied) {
              log::Errorf("%v", applied.error());
              return;
            }
            log::Infof("RBAC ConfigMap '%s' added", cm.name);
          },
      .on_update =
          [&](const kube::Object& old_object, const kube::Object& new_object) {
            if (!IsConfigMap(*old_object) || !IsConfigMap(*new_object)) return;
            ConfigMap cm = ToConfigMap(*new_object);
            // A resync reports an unchanged object as an update. Applying it would empty the
            // instance cache for nothing.
            if (ToConfigMap(*old_object).resource_version == cm.resource_version) return;
            if (auto applied = ApplyConfigMap(cm, callback); !applied) {
              log::Errorf("%v", applied.error());
              return;
            }
            log::Infof("RBAC ConfigMap '%s' updated", cm.name);
          },
  });
  log::Info("Starting rbac config informer");
  informer.Run(ctx);
  log::Info("rbac configmap informer cancelled");
  return {};
}

}  // namespace vuvedu::rbac
