// The automation project record of the platform's project API (project.hqz.tolvar.com/v1alpha2).
//
// The instance commands resolve a project name to the project's ID, which is its metadata.uid:
//
//   project::Project p;
//   ... read it through the Kubernetes client ...
//   std::string id = p.GetID();
#pragma once

#include <string>

#include "api/v1alpha1/meta.h"

namespace vuvedu::qmva::project {

inline constexpr const char* kGroup = "project.hqz.tolvar.com";
inline constexpr const char* kVersion = "v1alpha2";

struct ProjectSpec {
  std::string description;
};

class Project : public api::v1alpha1::Object {
 public:
  ProjectSpec spec;

  api::v1alpha1::GroupVersionKind GVK() const override { return {kGroup, kVersion, "Project"}; }
  std::string TypeName() const override { return "*v1alpha2.Project"; }
  nlohmann::ordered_json ToJSON() const override;

  // The project's ID: its metadata.uid.
  const std::string& GetID() const { return metadata.uid; }

 protected:
  void DecodeBody(const nlohmann::json& value) override;
};

inline constexpr char kProjectListKind[] = "ProjectList";
inline constexpr char kProjectListTypeName[] = "*v1alpha2.ProjectList";
using ProjectList = api::v1alpha1::TypedList<Project, kProjectListKind, kProjectListTypeName>;

// Registers Project and ProjectList under project.hqz.tolvar.com/v1alpha2 (cluster-wide).
void AddToScheme(api::v1alpha1::Scheme& scheme);

}  // namespace vuvedu::qmva::project
