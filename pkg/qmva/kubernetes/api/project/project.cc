/*
 * Converts the project record to and from JSON, with the description as its one spec field, and
 * registers its kind with a scheme.
 */
#include "pkg/qmva/kubernetes/api/project/project.h"

namespace vuvedu::qmva::project {

nlohmann::ordered_json Project::ToJSON() const {
  nlohmann::ordered_json j = HeaderJSON();
  j["spec"] = nlohmann::ordered_json{{"description", spec.description}};
  return j;
}

void Project::DecodeBody(const nlohmann::json& value) {
  // Reset first, so an object decoded twice keeps no old description when the new value lacks one
  // or has null.
  spec = ProjectSpec{};
  if (auto it = value.find("spec"); it != value.end() && it->is_object()) {
    if (auto d = it->find("description"); d != it->end() && !d->is_null()) {
      spec.description = d->get<std::string>();
    }
  }
}

void AddToScheme(api::v1alpha1::Scheme& scheme) {
  scheme.AddKnownType({kGroup, kVersion, "Project"}, "projects", false);
}

}  // namespace vuvedu::qmva::project
