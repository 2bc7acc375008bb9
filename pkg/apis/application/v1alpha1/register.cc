/*
 * Describes the group's three resource kinds in one table and registers them in a scheme.
 * AddToScheme walks that table, so a kind added there is registered together with its list kind.
 */
#include "pkg/apis/application/v1alpha1/register.h"

#include <algorithm>

namespace vuvedu::application::v1alpha1 {

const std::vector<KindInfo>& Kinds() {
  static const std::vector<KindInfo> kinds = {
      {"Application", "ApplicationList", "applications", {"app", "apps"}, false},
      {"AppProject", "AppProjectList", "appprojects", {"appproj", "appprojs"}, false},
      {"ApplicationSet", "ApplicationSetList", "applicationsets", {"appset", "appsets"}, true},
  };
  return kinds;
}

GroupResource Resource(std::string_view resource) {
  return {std::string(kGroup), std::string(resource)};
}

void Scheme::AddKnownType(const metav1::GroupVersionKind& gvk) {
  // Keeps entries unique, so running AddToScheme twice on one scheme changes nothing the second
  // time.
  if (!Recognizes(gvk)) known_.push_back(gvk);
}

bool Scheme::Recognizes(const metav1::GroupVersionKind& gvk) const {
  return std::find(known_.begin(), known_.end(), gvk) != known_.end();
}

void AddToScheme(Scheme& scheme) {
  auto add = [&](std::string_view kind) {
    scheme.AddKnownType({std::string(kGroup), std::string(kVersion), std::string(kind)});
  };
  for (const auto& k : Kinds()) {
    add(k.kind);
    add(k.list_kind);
  }
  // These aren't in Kinds() because they are shared request and response types, not resources.
  for (std::string_view meta : {"ListOptions", "GetOptions", "CreateOptions", "UpdateOptions",
                                "PatchOptions", "DeleteOptions", "WatchEvent", "Status"}) {
    add(meta);
  }
}

}  // namespace vuvedu::application::v1alpha1
