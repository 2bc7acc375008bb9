/*
 * Checks an application's sources, destination and managed-by URL, has the repo server test a
 * repository, and resolves the repositories that sources share by `ref`. ValidatePermissions keeps
 * two outcomes apart: problems with the spec, an unresolved destination included, become
 * conditions, while a failed destination-permission check is returned as an error. GetRefSources
 * maps "$" plus the ref name to a repository and wanted revision, and GetSyncedRefSources derives
 * the same mapping for synced revisions, so both must form keys alike.
 */
#include "util/vorn/validation.h"

#include <algorithm>
#include <regex>
#include <set>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "pkg/codec/codec.h"
#include "util/gofmt/gofmt.h"
#include "util/settings/record.h"
#include "util/vorn/destination.h"

namespace vuvedu::vorn {
namespace {

// An unset section still fills its place in the text, so the fields after it keep their positions.
template <typename T>
std::string Section(const std::optional<T>& section) {
  return section ? codec::ToJSON(*section) : "<nil>";
}

// The source's field values in declaration order, between braces.
std::string SourceText(const v1alpha1::ApplicationSource& s) {
  return "{" + s.repo_url + " " + s.path + " " + s.target_revision + " " + Section(s.helm) + " " +
         Section(s.kustomize) + " " + Section(s.directory) + " " + Section(s.plugin) + " " +
         s.chart + " " + s.ref + " " + s.name + "}";
}

// Returns the first problem only. In a list of sources, a repository with just a `ref` is enough;
// a lone source needs a path or a chart.
std::optional<v1alpha1::ApplicationCondition> ValidateSourcePermissions(
    const v1alpha1::ApplicationSource& source, bool multiple) {
  if (multiple) {
    if (source.repo_url.empty() ||
        (source.path.empty() && source.chart.empty() && source.ref.empty())) {
      return InvalidSpecCondition(gofmt::Sprintf(
          "spec.source.repoURL and either source.path, source.chart, or source.ref are required "
          "for source %s",
          SourceText(source)));
    }
  } else if (source.repo_url.empty() || (source.path.empty() && source.chart.empty())) {
    return InvalidSpecCondition(
        "spec.source.repoURL and either spec.source.path or spec.source.chart are required");
  }
  // A source with only a path may leave the revision empty, but a chart may not.
  if (!source.chart.empty() && source.target_revision.empty()) {
    return InvalidSpecCondition(
        "spec.source.targetRevision is required if the manifest source is a helm chart");
  }
  return std::nullopt;
}

// Collects its problems instead of stopping at the first, so a hydrator with neither repository
// nor target branch gives two conditions. `hydrate_to` is optional, but once set it needs a
// branch.
Conditions ValidateSourceHydrator(const v1alpha1::SourceHydrator& hydrator) {
  Conditions out;
  if (hydrator.dry_source.repo_url.empty()) {
    out.push_back(InvalidSpecCondition("spec.sourceHydrator.drySource.repoURL is required"));
  }
  if (hydrator.sync_source.target_branch.empty()) {
    out.push_back(InvalidSpecCondition("spec.sourceHydrator.syncSource.targetBranch is required"));
  }
  if (hydrator.hydrate_to && hydrator.hydrate_to->target_branch.empty()) {
    out.push_back(InvalidSpecCondition(
        "when spec.sourceHydrator.hydrateTo is set, spec.sourceHydrator.hydrateTo.targetBranch is "
        "required"));
  }
  return out;
}

v1alpha1::ApplicationCondition NotPermitted(const std::string& repo_url,
                                            const v1alpha1::AppProject& project) {
  return InvalidSpecCondition(gofmt::Sprintf("application repo %s is not permitted in project '%s'",
                                             repo_url, project.metadata.name));
}

}  // namespace

v1alpha1::ApplicationCondition InvalidSpecCondition(std::string message) {
  return {.type = std::string(v1alpha1::kApplicationConditionInvalidSpecError),
          .message = std::move(message)};
}

errors::Result<Conditions> ValidatePermissions(const context::Context& ctx,
                                               const v1alpha1::ApplicationSpec& spec,
                                               const v1alpha1::AppProject& project,
                                               db::VornDB& db) {
  Conditions conditions;
  if (spec.source_hydrator) {
    auto problems = ValidateSourceHydrator(*spec.source_hydrator);
    // Stops before the project checks, which would otherwise run on an incomplete spec, for
    // example with an empty repository URL.
    if (!problems.empty()) return problems;
    v1alpha1::ApplicationSource dry{.repo_url = spec.source_hydrator->dry_source.repo_url};
    if (!project.IsSourcePermitted(dry)) conditions.push_back(NotPermitted(dry.repo_url, project));
  } else if (spec.HasMultipleSources()) {
    for (const auto& source : spec.sources) {
      // An incomplete source ends the whole check, the destination included, but keeps the
      // conditions from earlier sources. A source the project forbids does not end it, so two
      // forbidden repositories give two conditions.
      if (auto problem = ValidateSourcePermissions(source, true)) {
        conditions.push_back(*problem);
        return conditions;
      }
      if (!project.IsSourcePermitted(source)) {
        conditions.push_back(NotPermitted(source.repo_url, project));
      }
    }
  } else {
    auto source = spec.GetSource();
    if (auto problem = ValidateSourcePermissions(source, false)) return Conditions{*problem};
    if (!project.IsSourcePermitted(source)) {
      conditions.push_back(NotPermitted(source.repo_url, project));
    }
  }

  // Without a resolved cluster there is nothing to hold against the project's destinations, so the
  // failure joins the conditions collected so far and the check ends.
  auto cluster = GetDestinationCluster(ctx, spec.destination, db);
  if (!cluster) {
    conditions.push_back(InvalidSpecCondition(cluster.error().message()));
    return conditions;
  }
  auto permitted = project.IsDestinationPermitted(
      &*cluster, spec.destination.namespace_,
      [&](const std::string& name) { return db.GetProjectClusters(ctx, name); });
  // Here the check itself failed, so there is no verdict on the destination; the error replaces
  // the conditions collected so far.
  if (!permitted) return std::unexpected(permitted.error());
  if (!*permitted) {
    // The message names the destination as the spec does: by cluster name when
    // `spec.destination.name` is set, by server otherwise.
    conditions.push_back(InvalidSpecCondition(gofmt::Sprintf(
        "application destination server '%s' and namespace '%s' do not match any of the allowed "
        "destinations in project '%s'",
        spec.destination.name.empty() ? cluster->server : cluster->name,
        spec.destination.namespace_, project.metadata.name)));
  }
  return conditions;
}

Conditions ValidateManagedByURL(const v1alpha1::Application& app) {
  auto it = app.metadata.annotations.find(std::string(v1alpha1::kAnnotationKeyManagedByURL));
  if (it == app.metadata.annotations.end() || it->second.empty()) return {};
  auto valid = settings::ValidateExternalURL(it->second);
  if (!valid)
    return {InvalidSpecCondition(gofmt::Sprintf("invalid managed-by URL: %v", valid.error()))};
  return {};
}

errors::Status TestRepoWithKnownType(const context::Context& ctx,
                                     reposerver::apiclient::RepoServerServiceClient& client,
                                     const v1alpha1::Repository& repo, bool is_helm,
                                     bool is_helm_oci, bool is_oci) {
  v1alpha1::Repository copy = repo;
  // Helm takes precedence over OCI. With neither flag set, a type of "oci" is kept and anything
  // else, an empty type included, becomes "git".
  if (is_helm) {
    copy.type = "helm";
  } else if (is_oci) {
    copy.type = "oci";
  } else if (copy.type != "oci") {
    copy.type = "git";
  }
  // The flag can only switch OCI on; a repository that already enables it keeps it when
  // `is_helm_oci` is false.
  copy.enable_oci = copy.enable_oci || is_helm_oci;
  auto tested = client.Call(ctx, reposerver::apiclient::kTestRepository,
                            reposerver::apiclient::TestRepositoryRequest{.repo = std::move(copy)});
  if (!tested) {
    return errors::Fail(
        gofmt::Errorf("repo client error while testing repository: %w", tested.error()));
  }
  return {};
}

errors::Result<RefSourceMapping> GetRefSources(
    const context::Context& ctx, const std::vector<v1alpha1::ApplicationSource>& sources,
    const std::string& project, const RepositoryGetter& get_repository,
    const std::vector<std::string>& revisions) {
  RefSourceMapping out;
  // A lone source has no others to refer to it, so its `ref` is not even validated.
  if (sources.size() <= 1) return out;
  static const std::regex kRef("^[a-zA-Z0-9_-]+$");
  std::set<std::string> seen;
  // All names are checked before the second loop fetches a repository, so a malformed or repeated
  // `ref` fails without a call to `get_repository`.
  for (const auto& source : sources) {
    if (source.ref.empty()) continue;
    if (!std::regex_match(source.ref, kRef)) {
      return errors::Fail(gofmt::Errorf(
          "sources.ref %s cannot contain any special characters except '_' and '-'", source.ref));
    }
    if (!seen.insert("$" + source.ref).second) {
      return errors::Fail(
          errors::Error("invalid sources: multiple sources had the same `ref` key"));
    }
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& source = sources[i];
    if (source.ref.empty()) continue;
    auto repo = get_repository(ctx, source.repo_url, project);
    if (!repo) {
      return errors::Fail(
          gofmt::Errorf("failed to get repository %s: %w", source.repo_url, repo.error()));
    }
    // `revisions` runs parallel to `sources`, counting those without a `ref`. With revisions {"",
    // "v2"} the first source keeps its own target revision and the second gets "v2"; a list that
    // is too short also leaves the source's own.
    std::string revision = source.target_revision;
    if (i < revisions.size() && !revisions[i].empty()) revision = revisions[i];
    out["$" + source.ref] = {
        .repo = std::move(*repo), .target_revision = revision, .chart = source.chart};
  }
  return out;
}

RefSourceMapping GetSyncedRefSources(const RefSourceMapping& mapping,
                                     const std::vector<v1alpha1::ApplicationSource>& sources,
                                     const std::vector<std::string>& synced_revisions) {
  RefSourceMapping out;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].ref.empty()) continue;
    std::string key = "$" + sources[i].ref;
    v1alpha1::RefTarget target;
    // A `ref` that is not in the mapping still gets an entry, with a default repository and chart.
    if (auto it = mapping.find(key); it != mapping.end()) {
      target.repo = it->second.repo;
      target.chart = it->second.chart;
    }
    // The mapping's own target revision is not carried over, so a source beyond the end of
    // `synced_revisions` is left with the default one.
    if (i < synced_revisions.size()) target.target_revision = synced_revisions[i];
    out[key] = std::move(target);
  }
  return out;
}

std::vector<std::string> APIResourcesToStrings(
    const std::vector<engine::kubectl::APIResourceInfo>& resources, bool include_kinds) {
  // The set sorts the strings and drops duplicates: two kinds in apps/v1 add "apps/v1" once, and
  // with `include_kinds` also one entry each, such as "apps/v1/Deployment". An empty group leaves
  // just the version, as in "v1".
  std::set<std::string> out;
  for (const auto& r : resources) {
    const auto& gvr = r.group_version_resource;
    std::string gv = gvr.group.empty() ? gvr.version : gvr.group + "/" + gvr.version;
    out.insert(gv);
    if (include_kinds) out.insert(gv + "/" + r.group_kind.kind);
  }
  return {out.begin(), out.end()};
}

}  // namespace vuvedu::vorn
