// The virtual project of an application: the stored project widened by the repositories and
// clusters scoped to it and by the global projects whose label selector picks it.
//
//   auto project = vorn::GetAppProject(ctx, app, lister, "vorn", settings, db);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "util/context/context.h"
#include "util/db/db.h"
#include "util/errors/errors.h"
#include "util/settings/settings.h"

namespace vuvedu::kube {
class Lister;
class Selector;
}  // namespace vuvedu::kube

namespace vuvedu::vorn {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// A read-only view of the stored projects, per namespace. Get fails with the Kubernetes
// not-found error for a missing project.
class ProjectLister {
 public:
  virtual ~ProjectLister() = default;
  virtual errors::Result<v1alpha1::AppProject> Get(const std::string& namespace_,
                                                   const std::string& name) const = 0;
  virtual errors::Result<std::vector<v1alpha1::AppProject>> List(
      const std::string& namespace_, const kube::Selector& selector) const = 0;
};

// A ProjectLister over an informer's lister of the projects resource.
std::unique_ptr<ProjectLister> NewProjectLister(const kube::Lister& lister);

// "application '<app>' in namespace '<ns>' is not allowed to use project <project>"; recognise
// it with IsErrApplicationNotAllowedToUseProject.
errors::Error NewErrApplicationNotAllowedToUseProject(const std::string& application,
                                                      const std::string& namespace_,
                                                      const std::string& project);
bool IsErrApplicationNotAllowedToUseProject(const errors::Error& err);

// The virtual project of the application's project ("default" when unset); fails with the
// not-allowed error when the project does not admit the application's namespace.
errors::Result<v1alpha1::AppProject> GetAppProject(const context::Context& ctx,
                                                   const v1alpha1::Application& app,
                                                   const ProjectLister& projects,
                                                   const std::string& control_plane_namespace,
                                                   settings::SettingsManager& settings,
                                                   db::VornDB& db);
// The stored project with its scoped repositories (as source patterns) and clusters (as
// destinations) added, then the global projects merged in.
errors::Result<v1alpha1::AppProject> GetAppProjectByName(const context::Context& ctx,
                                                         const std::string& name,
                                                         const ProjectLister& projects,
                                                         const std::string& control_plane_namespace,
                                                         settings::SettingsManager& settings,
                                                         db::VornDB& db);
// The project with the global projects merged in, and beside it its scoped repositories and
// clusters.
struct ProjectWithScopedResources {
  v1alpha1::AppProject project;
  std::vector<v1alpha1::Repository> repositories;
  std::vector<v1alpha1::Cluster> clusters;
};
errors::Result<ProjectWithScopedResources> GetAppProjectWithScopedResources(
    const context::Context& ctx, const std::string& name, const ProjectLister& projects,
    const std::string& control_plane_namespace, settings::SettingsManager& settings,
    db::VornDB& db);

// A copy of `project` with every applicable global project merged in.
v1alpha1::AppProject GetAppVirtualProject(const v1alpha1::AppProject& project,
                                          const ProjectLister& projects,
                                          settings::SettingsManager& settings);
// The global projects whose selector picks `project`, in the order of the settings. Problems
// end the search with what was found; a settings failure gives none.
std::vector<v1alpha1::AppProject> GetGlobalProjects(const v1alpha1::AppProject& project,
                                                    const ProjectLister& projects,
                                                    settings::SettingsManager& settings);

// The application's labels and its project's, kept by the include patterns and dropped by the
// exclude patterns of the settings (glob); empty without include patterns.
std::map<std::string, std::string> GetAppEventLabels(const context::Context& ctx,
                                                     const v1alpha1::Application& app,
                                                     const ProjectLister& projects,
                                                     const std::string& control_plane_namespace,
                                                     settings::SettingsManager& settings,
                                                     db::VornDB& db);

}  // namespace vuvedu::vorn
