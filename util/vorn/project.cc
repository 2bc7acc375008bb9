/*
 * Builds the effective project for an application. A stored project is decoded from the indexer,
 * the repositories and clusters that the database ties to it are added as source repositories and
 * destinations, and then the matching global projects are appended. Scoped additions come before
 * the global merge, and the namespace check runs on the finished result. Additions go into copies,
 * so the stored objects stay as they were. Lookup and database failures are returned to the
 * caller, while trouble with global projects or event labels only leaves a smaller result.
 */
#include "util/vorn/project.h"

#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"
#include "platform/kube/indexer.h"
#include "platform/kube/labels.h"
#include "util/glob/glob.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::vorn {
namespace {

// One kind shared by the function that makes the error and the one that checks for it, so
// recognition does not depend on the message text.
const errors::Error& NotAllowedKind() {
  static const errors::Error kind =
      errors::Error::Sentinel("application is not allowed to use project");
  return kind;
}

// Decodes the indexer's JSON objects on each call, so callers get values of their own that they
// may move from or extend.
class IndexerProjectLister : public ProjectLister {
 public:
  explicit IndexerProjectLister(const kube::Lister& lister) : lister_(lister) {}

  errors::Result<v1alpha1::AppProject> Get(const std::string& namespace_,
                                           const std::string& name) const override {
    auto object = lister_.Namespace(namespace_).Get(name);
    if (!object) return std::unexpected(object.error());
    return codec::FromJSONValue<v1alpha1::AppProject>(**object);
  }

  errors::Result<std::vector<v1alpha1::AppProject>> List(
      const std::string& namespace_, const kube::Selector& selector) const override {
    std::vector<v1alpha1::AppProject> out;
    for (const auto& object : lister_.Namespace(namespace_).List(selector)) {
      auto project = codec::FromJSONValue<v1alpha1::AppProject>(*object);
      // One object that does not decode fails the whole list, which in GetGlobalProjects ends the
      // search.
      if (!project) return std::unexpected(project.error());
      out.push_back(std::move(*project));
    }
    return out;
  }

 private:
  // Held by value, so the lister passed to the constructor may be a temporary.
  kube::Lister lister_;
};

template <typename T>
void Append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Appends only the lists named here and does not remove duplicates. Name, labels and all other
// fields stay those of project, so a global project's labels do not reach GetAppEventLabels.
void MergeVirtualProject(v1alpha1::AppProject& project, const v1alpha1::AppProject& global) {
  auto& spec = project.spec;
  const auto& g = global.spec;
  Append(spec.cluster_resource_whitelist, g.cluster_resource_whitelist);
  Append(spec.cluster_resource_blacklist, g.cluster_resource_blacklist);
  // This whitelist is optional, and unset is kept apart from empty: it is created only when the
  // global project has one, so merging a project without one leaves an unset list unset.
  if (g.namespace_resource_whitelist) {
    if (!spec.namespace_resource_whitelist) spec.namespace_resource_whitelist.emplace();
    Append(*spec.namespace_resource_whitelist, *g.namespace_resource_whitelist);
  }
  Append(spec.namespace_resource_blacklist, g.namespace_resource_blacklist);
  Append(spec.sync_windows, g.sync_windows);
  Append(spec.source_repos, g.source_repos);
  Append(spec.destinations, g.destinations);
}

// Wraps the lister's error with %w, so callers can still recognise the cause, for example with
// kube::IsNotFound.
errors::Result<v1alpha1::AppProject> GetStored(const ProjectLister& projects, const std::string& ns,
                                               const std::string& name) {
  auto project = projects.Get(ns, name);
  if (!project) {
    return errors::Fail(gofmt::Errorf("error getting app project %q: %w", name, project.error()));
  }
  return project;
}

}  // namespace

std::unique_ptr<ProjectLister> NewProjectLister(const kube::Lister& lister) {
  return std::make_unique<IndexerProjectLister>(lister);
}

errors::Error NewErrApplicationNotAllowedToUseProject(const std::string& application,
                                                      const std::string& namespace_,
                                                      const std::string& project) {
  return errors::Error(
             gofmt::Sprintf("application '%s' in namespace '%s' is not allowed to use project %s",
                            application, namespace_, project))
      .AsKind(NotAllowedKind());
}

bool IsErrApplicationNotAllowedToUseProject(const errors::Error& err) {
  return errors::Is(err, NotAllowedKind());
}

std::vector<v1alpha1::AppProject> GetGlobalProjects(const v1alpha1::AppProject& project,
                                                    const ProjectLister& projects,
                                                    settings::SettingsManager& settings) {
  std::vector<v1alpha1::AppProject> out;
  auto globals = settings.GetGlobalProjectsSettings();
  if (!globals) {
    log::Warnf("Failed to get global project settings: %v", globals.error());
    return out;
  }
  const auto& ns = project.metadata.namespace_;
  for (const auto& global : *globals) {
    // A project is not merged into itself, which would double its lists.
    if (global.project_name == project.metadata.name) continue;
    // Parsing without exceptions yields a discarded value for malformed text, tested below; an
    // empty selector text is passed on as JSON null.
    nlohmann::json selector_json =
        global.label_selector_json.empty()
            ? nlohmann::json()
            : nlohmann::json::parse(global.label_selector_json, nullptr, false);
    if (selector_json.is_discarded()) break;
    auto selector = kube::SelectorFromLabelSelector(selector_json);
    if (!selector) break;
    auto matching = projects.List(ns, *selector);
    if (!matching) break;
    // The selector runs over the stored projects of the namespace, and the project is then looked
    // up among them by name. Its stored labels therefore decide, not those of the copy passed in.
    bool applies = std::any_of(matching->begin(), matching->end(), [&](const auto& p) {
      return p.metadata.name == project.metadata.name;
    });
    // A selector that misses the project skips only this entry, unlike the failures around it,
    // which end the loop.
    if (!applies) continue;
    auto found = projects.Get(ns, global.project_name);
    if (!found) break;
    out.push_back(std::move(*found));
  }
  return out;
}

v1alpha1::AppProject GetAppVirtualProject(const v1alpha1::AppProject& project,
                                          const ProjectLister& projects,
                                          settings::SettingsManager& settings) {
  v1alpha1::AppProject out = project;
  for (const auto& global : GetGlobalProjects(project, projects, settings)) {
    MergeVirtualProject(out, global);
  }
  return out;
}

errors::Result<v1alpha1::AppProject> GetAppProjectByName(const context::Context& ctx,
                                                         const std::string& name,
                                                         const ProjectLister& projects,
                                                         const std::string& control_plane_namespace,
                                                         settings::SettingsManager& settings,
                                                         db::VornDB& db) {
  auto project = GetStored(projects, control_plane_namespace, name);
  if (!project) return project;
  auto repos = db.GetProjectRepositories(name);
  if (!repos) {
    return errors::Fail(gofmt::Errorf("error getting project repositories: %w", repos.error()));
  }
  for (const auto& repo : *repos) project->spec.source_repos.push_back(repo.repo);
  auto clusters = db.GetProjectClusters(ctx, name);
  if (!clusters) {
    return errors::Fail(gofmt::Errorf("error getting project clusters: %w", clusters.error()));
  }
  for (const auto& cluster : *clusters) {
    // A cluster without a namespace list is open in all its namespaces: it adds one destination
    // with namespace *, while a cluster listing x and y adds two destinations, one for each.
    if (cluster.namespaces.empty()) {
      project->spec.destinations.push_back({.server = cluster.server, .namespace_ = "*"});
    }
    for (const auto& ns : cluster.namespaces) {
      project->spec.destinations.push_back({.server = cluster.server, .namespace_ = ns});
    }
  }
  return GetAppVirtualProject(*project, projects, settings);
}

errors::Result<v1alpha1::AppProject> GetAppProject(const context::Context& ctx,
                                                   const v1alpha1::Application& app,
                                                   const ProjectLister& projects,
                                                   const std::string& control_plane_namespace,
                                                   settings::SettingsManager& settings,
                                                   db::VornDB& db) {
  auto project = GetAppProjectByName(ctx, app.spec.GetProject(), projects, control_plane_namespace,
                                     settings, db);
  if (!project) return project;
  // The message takes the name from the loaded project, so for an application that names none it
  // still says default.
  if (!project->IsAppNamespacePermitted(app, control_plane_namespace)) {
    return errors::Fail(NewErrApplicationNotAllowedToUseProject(
        app.metadata.name, app.metadata.namespace_, project->metadata.name));
  }
  return project;
}

errors::Result<ProjectWithScopedResources> GetAppProjectWithScopedResources(
    const context::Context& ctx, const std::string& name, const ProjectLister& projects,
    const std::string& control_plane_namespace, settings::SettingsManager& settings,
    db::VornDB& db) {
  auto project = GetStored(projects, control_plane_namespace, name);
  if (!project) return std::unexpected(project.error());
  ProjectWithScopedResources out;
  // The scoped repositories and clusters are returned beside the project and not added to its
  // source repositories and destinations, unlike in GetAppProjectByName.
  out.project = GetAppVirtualProject(*project, projects, settings);
  auto clusters = db.GetProjectClusters(ctx, project->metadata.name);
  if (!clusters) {
    return errors::Fail(gofmt::Errorf("error getting project clusters: %w", clusters.error()));
  }
  auto repos = db.GetProjectRepositories(name);
  if (!repos) {
    return errors::Fail(gofmt::Errorf("error getting project repos: %w", repos.error()));
  }
  out.clusters = std::move(*clusters);
  out.repositories = std::move(*repos);
  return out;
}

std::map<std::string, std::string> GetAppEventLabels(const context::Context& ctx,
                                                     const v1alpha1::Application& app,
                                                     const ProjectLister& projects,
                                                     const std::string& control_plane_namespace,
                                                     settings::SettingsManager& settings,
                                                     db::VornDB& db) {
  std::map<std::string, std::string> labels = app.metadata.labels;
  auto project = GetAppProject(ctx, app, projects, control_plane_namespace, settings, db);
  if (!project) {
    // A project that cannot be loaded or refuses the application costs only its own labels; those
    // of the application are still filtered and returned.
    log::WithError(project.error()).Warn("Unable to get app project for event labels");
  } else {
    // emplace keeps an existing key, so the application's label wins: team=app on the application
    // and team=from-project on the project leave team=app.
    for (const auto& [k, v] : project->metadata.labels) labels.emplace(k, v);
  }
  auto include = settings.GetIncludeEventLabelKeys();
  auto exclude = settings.GetExcludeEventLabelKeys();
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : labels) {
    // Exclude can only remove what include let through: with owner* included and owner-id
    // excluded, owner-id is dropped and owner-team stays.
    if (!glob::MatchStringInList(include, k, glob::kGlob)) continue;
    if (glob::MatchStringInList(exclude, k, glob::kGlob)) continue;
    out.emplace(k, v);
  }
  return out;
}

}  // namespace vuvedu::vorn
