// The API group of the system's resources ("dovivudu.re/v1alpha1") and its registration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/meta/v1/types.h"

namespace vuvedu::application::v1alpha1 {

inline constexpr std::string_view kGroup = "dovivudu.re";
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kAPIVersion = "dovivudu.re/v1alpha1";

inline constexpr std::string_view kApplicationKind = "Application";
inline constexpr std::string_view kAppProjectKind = "AppProject";
inline constexpr std::string_view kApplicationSetKind = "ApplicationSet";

// One resource kind of the group.
struct KindInfo {
  std::string kind;
  std::string list_kind;
  std::string resource;  // plural resource name
  std::vector<std::string> short_names;
  bool status_subresource = false;
};

// Application, AppProject and ApplicationSet.
const std::vector<KindInfo>& Kinds();

// A group and resource name, as "not found" errors name them.
struct GroupResource {
  std::string group;
  std::string resource;
  // "resource.group".
  std::string String() const { return group.empty() ? resource : resource + "." + group; }
  bool operator==(const GroupResource&) const = default;
};
GroupResource Resource(std::string_view resource);

// A registry of known kinds by group, version and kind.
class Scheme {
 public:
  void AddKnownType(const metav1::GroupVersionKind& gvk);
  bool Recognizes(const metav1::GroupVersionKind& gvk) const;
  const std::vector<metav1::GroupVersionKind>& KnownTypes() const { return known_; }

 private:
  std::vector<metav1::GroupVersionKind> known_;
};

// Registers the six kinds (each kind and its list) and the standard meta kinds (list, get,
// create, update, patch and delete options, watch events, status) under the group version.
// Never fails.
void AddToScheme(Scheme& scheme);

}  // namespace vuvedu::application::v1alpha1
