// Checks of an application's desired state against its project, destinations and repositories.
// Problems found in it are conditions of type "InvalidSpecError"; an error means a lookup failed.
//
//   auto conditions = vorn::ValidatePermissions(ctx, app.spec, project, db);
//   if (conditions && !conditions->empty()) reject(vorn::FormatAppConditions(*conditions));
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "reposerver/apiclient/clientset.h"
#include "util/context/context.h"
#include "util/db/db.h"
#include "util/errors/errors.h"

namespace vuvedu::engine::kubectl {
struct APIResourceInfo;
class Kubectl;
}  // namespace vuvedu::engine::kubectl
namespace vuvedu::settings {
class SettingsManager;
}

namespace vuvedu::vorn {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

using Conditions = std::vector<v1alpha1::ApplicationCondition>;

// A condition of type InvalidSpecError carrying `message`.
v1alpha1::ApplicationCondition InvalidSpecCondition(std::string message);

// "$" + ref of each ref source to its repository, target revision and chart.
using RefSourceMapping = std::map<std::string, v1alpha1::RefTarget>;
using RepositoryGetter = std::function<errors::Result<v1alpha1::Repository>(
    const context::Context& ctx, const std::string& url, const std::string& project)>;

// Whether the repositories of the application's sources are reachable and the repository server
// can generate manifests from each source, for the destination cluster's version and APIs.
// Settings, storage and cluster lookups that fail are errors; everything else is a condition.
errors::Result<Conditions> ValidateRepo(const context::Context& ctx,
                                        const v1alpha1::Application& app,
                                        reposerver::apiclient::Clientset& repo_clientset,
                                        db::VornDB& db, const engine::kubectl::Kubectl& kubectl,
                                        const v1alpha1::AppProject& project,
                                        settings::SettingsManager& settings);

// Required fields of the sources (or the source hydrator), the project's source patterns, and
// the destination against the project's destinations.
errors::Result<Conditions> ValidatePermissions(const context::Context& ctx,
                                               const v1alpha1::ApplicationSpec& spec,
                                               const v1alpha1::AppProject& project, db::VornDB& db);

// One condition when the "zuzure.redodire.re/managed-by-url" annotation is not an http(s) URL.
Conditions ValidateManagedByURL(const v1alpha1::Application& app);

// Asks the repository server whether `repo` is reachable, as a repository of the type the
// source implies (helm, oci or git).
errors::Status TestRepoWithKnownType(const context::Context& ctx,
                                     reposerver::apiclient::RepoServerServiceClient& client,
                                     const v1alpha1::Repository& repo, bool is_helm,
                                     bool is_helm_oci, bool is_oci);

// The ref sources of a multi-source application; `revisions[i]`, when set, replaces the target
// revision of source i. Refs must be unique and of letters, digits, "_" and "-".
errors::Result<RefSourceMapping> GetRefSources(
    const context::Context& ctx, const std::vector<v1alpha1::ApplicationSource>& sources,
    const std::string& project, const RepositoryGetter& get_repository,
    const std::vector<std::string>& revisions);
// `mapping` with the target revisions replaced by the synced ones.
RefSourceMapping GetSyncedRefSources(const RefSourceMapping& mapping,
                                     const std::vector<v1alpha1::ApplicationSource>& sources,
                                     const std::vector<std::string>& synced_revisions);

// The group/version of each resource ("v1" for the core group), with `include_kinds` also
// group/version/kind; sorted, without duplicates.
std::vector<std::string> APIResourcesToStrings(
    const std::vector<engine::kubectl::APIResourceInfo>& resources, bool include_kinds);

}  // namespace vuvedu::vorn
