// Changing projects: create (with the compare and upsert of an existing one), update with the
// checks a change of destinations, sources and resource lists needs, delete, and the start-up
// normalisation of token lists.
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "pkg/codec/codec.h"
#include "platform/keylock/keylock.h"
#include "platform/kube/status.h"
#include "server/project/applications.h"
#include "server/project/project.h"
#include "server/servicekit/create.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/rbac/rbac.h"
#include "util/vorn/destination.h"
#include "util/vorn/record_diff.h"

namespace vuvedu::server::project {

namespace {

// Delete refuses this name before it looks at the caller's rights, so even a caller who may delete
// projects gets the refusal.
constexpr char kDefaultProject[] = "default";
// CheckUpdate recognises a destination with neither server nor name by comparing the error message
// with this text. The comparison is exact, so a reworded message would silently stop such
// applications from being counted.
constexpr char kDestinationServerMissing[] = "Destination server missing from app spec";
// Upper bound on writes per project in NormalizeProjs: the third conflict in a row ends the whole
// run with an error.
constexpr int kNormalizeAttempts = 3;

// Create and Update test for this before anything else, because the project name they check rights
// on comes from the payload.
errors::Error MissingPayload() {
  return errors::Error(errors::Code::kInvalidArgument, "missing payload 'project' in request");
}

// A project's desired state as the comparisons see it: the protobuf form cannot tell an empty namespaced-resource
// whitelist from an absent one, so a client may send either for the same project.
v1alpha1::AppProjectSpec Comparable(v1alpha1::AppProjectSpec spec) {
  // Works on its own copy, so an empty list is dropped for the comparison only; the spec that gets
  // stored keeps what the client sent.
  if (spec.namespace_resource_whitelist && spec.namespace_resource_whitelist->empty()) {
    spec.namespace_resource_whitelist.reset();
  }
  return spec;
}

// Decides whether creating an existing project is a no-op: an empty namespaced whitelist against
// an absent one still counts as the same spec.
bool SameSpec(const v1alpha1::AppProjectSpec& a, const v1alpha1::AppProjectSpec& b) {
  return Comparable(a) == Comparable(b);
}

// Compares the normalised forms, so going from an absent namespaced whitelist to an empty one is
// no change and asks for no cluster rights. The other three lists are compared exactly as given.
bool ResourceListsDiffer(const v1alpha1::AppProjectSpec& a, const v1alpha1::AppProjectSpec& b) {
  const auto ca = Comparable(a);
  const auto cb = Comparable(b);
  return ca.cluster_resource_whitelist != cb.cluster_resource_whitelist ||
         ca.cluster_resource_blacklist != cb.cluster_resource_blacklist ||
         ca.namespace_resource_blacklist != cb.namespace_resource_blacklist ||
         ca.namespace_resource_whitelist != cb.namespace_resource_whitelist;
}

// What tells destinations apart: the server when one is written, else the cluster name. (The
// server alone would make every destination given by name look the same.)
std::pair<bool, std::string> DestinationKey(const v1alpha1::ApplicationDestination& d) {
  // The flag keeps a server and a cluster name with the same text apart: server "prod" gives
  // {false, "prod"}, name "prod" gives {true, "prod"}. The namespace takes no part in the key.
  if (!d.server.empty()) return {false, d.server};
  return {true, d.name};
}

}  // namespace

// The stored clusters as one update asks for them: many applications share a destination, so
// each lookup is made once per update.
class Server::ClusterCache final : public ::vuvedu::db::ClusterGetter {
 public:
  // Keeps only a reference, so the database must outlive the cache. CheckUpdate makes one per
  // call, which means nothing remembered here can go stale between updates.
  explicit ClusterCache(::vuvedu::db::VornDB& db) : db_(db) {}

  errors::Result<v1alpha1::Cluster> GetCluster(const context::Context& ctx,
                                               const std::string& server) override {
    auto it = by_server_.find(server);
    // The whole result is stored, errors included: a server that could not be found is not asked
    // for again during this update.
    if (it == by_server_.end()) it = by_server_.emplace(server, db_.GetCluster(ctx, server)).first;
    return it->second;
  }
  errors::Result<std::vector<std::string>> GetClusterServersByName(
      const context::Context& ctx, const std::string& name) override {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) {
      it = by_name_.emplace(name, db_.GetClusterServersByName(ctx, name)).first;
    }
    return it->second;
  }
  // The resolved destination of an application.
  const errors::Result<v1alpha1::Cluster>& Destination(const context::Context& ctx,
                                                       const v1alpha1::ApplicationDestination& d) {
    // Applications that differ only in their destination namespace share one entry, since the key
    // is just server and name.
    auto key = std::make_pair(d.server, d.name);
    auto it = destinations_.find(key);
    if (it == destinations_.end()) {
      // The cache passes itself as the getter, so lookups made while resolving a destination go
      // through the methods above and are remembered too.
      it = destinations_.emplace(key, vorn::GetDestinationCluster(ctx, d, *this)).first;
    }
    // Returning a reference is sound because std::map never moves its elements: it stays valid
    // while later lookups add entries, for as long as the cache lives.
    return it->second;
  }
  errors::Result<std::vector<v1alpha1::Cluster>> ProjectClusters(const context::Context& ctx,
                                                                 const std::string& project) {
    // Reached through the lookup callback of CheckUpdate, where the stored and the requested
    // project can both ask for the same project's clusters.
    auto it = project_clusters_.find(project);
    if (it == project_clusters_.end()) {
      it = project_clusters_.emplace(project, db_.GetProjectClusters(ctx, project)).first;
    }
    return it->second;
  }

 private:
  ::vuvedu::db::VornDB& db_;
  // The maps only grow; an entry, once made, is neither refreshed nor removed.
  std::map<std::string, errors::Result<v1alpha1::Cluster>> by_server_;
  std::map<std::string, errors::Result<std::vector<std::string>>> by_name_;
  std::map<std::pair<std::string, std::string>, errors::Result<v1alpha1::Cluster>> destinations_;
  std::map<std::string, errors::Result<std::vector<v1alpha1::Cluster>>> project_clusters_;
};

errors::Result<std::vector<v1alpha1::ApplicationSpec>> Server::ProjectApplications(
    const context::Context& ctx, const std::string& name) const {
  return ListProjectApplications(ctx, *appclientset_, ns_, name);
}

// Judges a change without writing anything. Callers first check the right to update the project
// itself, then hold its lock and pass the project as read under that lock; otherwise the
// comparison could be with a state that is no longer the one being replaced. Rights are settled
// before the applications are listed.
errors::Status Server::CheckUpdate(const context::Context& ctx,
                                   const v1alpha1::AppProject& requested,
                                   const v1alpha1::AppProject& stored) const {
  const auto may_update = [&](const char* resource, const std::string& object) {
    return enf_.EnforceErr(ctx, resource, rbac::kActionUpdate, object);
  };
  const auto& name = requested.metadata.name;

  // Destinations added or removed, each checked once.
  {
    // Only the difference between the two lists needs rights. With A and B requested and B and C
    // stored, A (added) and C (removed) are checked and B is not.
    std::set<std::pair<bool, std::string>> requested_keys, stored_keys, checked;
    for (const auto& d : requested.spec.destinations) requested_keys.insert(DestinationKey(d));
    for (const auto& d : stored.spec.destinations) stored_keys.insert(DestinationKey(d));
    const auto check_missing = [&](const std::vector<v1alpha1::ApplicationDestination>& from,
                                   const auto& other) -> errors::Status {
      for (const auto& d : from) {
        auto key = DestinationKey(d);
        // A key goes into the checked set only if the other list lacks it, so a server listed
        // twice with different namespaces is asked about once.
        if (other.contains(key) || !checked.insert(key).second) continue;
        if (auto st = may_update(rbac::kResourceClusters, d.server); !st) return st;
      }
      return {};
    };
    if (auto st = check_missing(requested.spec.destinations, stored_keys); !st) return st;
    // The same walk with the sides swapped finds the removed destinations; taking one away needs
    // the same right as adding it.
    if (auto st = check_missing(stored.spec.destinations, requested_keys); !st) return st;
  }

  // Sources added or removed, each checked once.
  {
    // Repositories are compared as plain text, so rewriting a URL in another form counts as one
    // source removed and one added, and both are checked.
    const std::set<std::string> requested_repos(requested.spec.source_repos.begin(),
                                                requested.spec.source_repos.end());
    const std::set<std::string> stored_repos(stored.spec.source_repos.begin(),
                                             stored.spec.source_repos.end());
    std::set<std::string> checked;
    const auto check_missing = [&](const std::vector<std::string>& from,
                                   const std::set<std::string>& other) -> errors::Status {
      for (const auto& url : from) {
        if (other.contains(url) || !checked.insert(url).second) continue;
        if (auto st = may_update(rbac::kResourceRepositories, url); !st) return st;
      }
      return {};
    };
    if (auto st = check_missing(requested.spec.source_repos, stored_repos); !st) return st;
    if (auto st = check_missing(stored.spec.source_repos, requested_repos); !st) return st;
  }

  // A changed resource list concerns every destination.
  if (ResourceListsDiffer(requested.spec, stored.spec)) {
    // Walks all requested destinations, changed or not, with a fresh set: a server already checked
    // above as newly added is asked about again here.
    std::set<std::string> checked;
    for (const auto& d : requested.spec.destinations) {
      if (!checked.insert(d.server).second) continue;
      if (auto st = may_update(rbac::kResourceClusters, d.server); !st) return st;
    }
  }

  // The applications of the project must keep what the stored project permits them.
  auto apps = ProjectApplications(ctx, name);
  // If the applications cannot be listed the update is refused, since its effect on them cannot be
  // judged.
  if (!apps) return std::unexpected(apps.error());
  ClusterCache clusters(*db_);
  // Captures the cache and the context by reference, so it must not be kept beyond this call.
  const v1alpha1::ClusterLookup lookup = [&](const std::string& project) {
    return clusters.ProjectClusters(ctx, project);
  };
  // Counted over all applications instead of stopping at the first, so the error can give totals.
  // One application can add to both counts.
  int invalid_sources = 0;
  int invalid_destinations = 0;
  for (const auto& spec : *apps) {
    const auto source = spec.GetSource();
    // Only a permission that is lost counts. An application whose source the stored project
    // already refuses does not block the update, whatever the requested project says.
    if (stored.IsSourcePermitted(source) && !requested.IsSourcePermitted(source)) {
      ++invalid_sources;
    }
    const auto& cluster = clusters.Destination(ctx, spec.destination);
    if (!cluster) {
      // Without a cluster the stored project permits nothing; a missing server and name is
      // counted all the same, a cluster that cannot be found is left out.
      if (cluster.error().message() == kDestinationServerMissing) ++invalid_destinations;
      continue;
    }
    // The pointer refers to the entry inside the cache, which outlives both checks. An error from
    // either check ends the update instead of being counted as a refusal.
    auto was = stored.IsDestinationPermitted(&*cluster, spec.destination.namespace_, lookup);
    if (!was) return std::unexpected(was.error());
    // What was not permitted before cannot be lost, so the requested project need not be asked.
    if (!*was) continue;
    auto is = requested.IsDestinationPermitted(&*cluster, spec.destination.namespace_, lookup);
    if (!is) return std::unexpected(is.error());
    if (!*is) ++invalid_destinations;
  }
  if (invalid_sources > 0 || invalid_destinations > 0) {
    std::vector<std::string> parts;
    if (invalid_sources > 0) {
      parts.push_back(gofmt::Sprintf("%d applications source became invalid", invalid_sources));
    }
    if (invalid_destinations > 0) {
      parts.push_back(
          gofmt::Sprintf("%d applications destination became invalid", invalid_destinations));
    }
    // At least one part exists here. Two lost sources and one lost destination read "2
    // applications source became invalid and 1 applications destination became invalid" after the
    // prefix.
    std::string joined = parts[0];
    if (parts.size() > 1) joined += " and " + parts[1];
    return std::unexpected(
        errors::Error(errors::Code::kInvalidArgument,
                      gofmt::Sprintf("as a result of project update %s", joined)));
  }
  return {};
}

// The callbacks handed to CreateOrCompare capture local variables by reference, which works
// because its result is taken before this method returns.
errors::Result<v1alpha1::AppProject> Server::Create(
    const context::Context& ctx, const projectpkg::ProjectCreateRequest& req) const {
  if (!req.project) return std::unexpected(MissingPayload());
  v1alpha1::AppProject requested = *req.project;
  const std::string name = requested.metadata.name;
  // Rights come before validation, so a caller who may not create projects is not told what is
  // wrong with the payload.
  if (auto st = enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionCreate, name); !st) {
    return std::unexpected(st.error());
  }
  requested.NormalizePolicies();
  if (auto st = ValidateProject(requested); !st) {
    // Wrapping with %w keeps the cause, so the client still receives the status of the validation
    // error.
    return std::unexpected(gofmt::Errorf("error validating project: %w", st.error()));
  }
  // Filled in only when the client left them out; a value it did send is passed on unchanged.
  if (requested.api_version.empty()) requested.api_version = "dovivudu.re/v1alpha1";
  if (requested.kind.empty()) requested.kind = "AppProject";

  auto created = servicekit::CreateOrCompare<v1alpha1::AppProject>({
      .kind = "project",
      .upsert = req.upsert,
      .create = [&]() -> errors::Result<v1alpha1::AppProject> {
        auto object = Projects().Create(ctx, codec::ToJSONValue(requested));
        if (!object) return std::unexpected(object.error());
        return codec::FromJSONValue<v1alpha1::AppProject>(*object);
      },
      .get_existing = [&] { return Read(ctx, name); },
      .equal =
          [&](const v1alpha1::AppProject& stored) { return SameSpec(stored.spec, requested.spec); },
      .difference =
          [&](const v1alpha1::AppProject& stored) {
            return vorn::GenerateSpecIsDifferentErrorMessage("project", Comparable(stored.spec),
                                                             Comparable(requested.spec));
          },
      // An upsert is an update: it needs the right to update and passes Update's checks, under
      // the lock, against the project as stored now.
      .update = [&](v1alpha1::AppProject) -> errors::Result<v1alpha1::AppProject> {
        if (auto st = enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionUpdate, name);
            !st) {
          return std::unexpected(st.error());
        }
        // The project passed to this callback is ignored because it was read outside the lock. It
        // is read again here so that the check and the write concern the same state.
        auto guard = project_lock_->Lock(name);
        auto stored = Read(ctx, name);
        if (!stored) return stored;
        if (auto st = CheckUpdate(ctx, requested, *stored); !st) return std::unexpected(st.error());
        // Only the spec is taken over: metadata and status stay as stored, unlike Update, which
        // hands the requested project to Write whole.
        stored->spec = requested.spec;
        return Write(ctx, *stored);
      },
  });
  if (!created) return std::unexpected(created.error());
  // Creating a project that already exists with the same spec succeeds without recording an event.
  if (created->outcome != servicekit::CreateOutcome::kUnchanged) {
    LogEvent(ctx, created->object, kReasonResourceCreated, "created project");
  }
  return std::move(created->object);
}

errors::Result<v1alpha1::AppProject> Server::Update(
    const context::Context& ctx, const projectpkg::ProjectUpdateRequest& req) const {
  if (!req.project) return std::unexpected(MissingPayload());
  v1alpha1::AppProject requested = *req.project;
  const std::string name = requested.metadata.name;
  if (auto st = enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionUpdate, name); !st) {
    return std::unexpected(st.error());
  }
  // Both normalisations run before validation, the comparison and the write, so all three see the
  // same form of the project.
  requested.NormalizePolicies();
  requested.NormalizeJWTTokens();
  if (auto st = ValidateProject(requested); !st) return std::unexpected(st.error());

  // Taken only after rights and validation, so a refused request never waits for the lock. It is
  // held until return, covering the read, the check and the write.
  auto guard = project_lock_->Lock(name);
  auto stored = Read(ctx, name);
  if (!stored) return stored;
  if (auto st = CheckUpdate(ctx, requested, *stored); !st) return std::unexpected(st.error());
  auto updated = Write(ctx, requested);
  if (!updated) return updated;
  LogEvent(ctx, *updated, kReasonResourceUpdated, "updated project");
  return updated;
}

errors::Result<projectpkg::EmptyResponse> Server::Delete(
    const context::Context& ctx, const projectpkg::ProjectQuery& query) const {
  if (query.name == kDefaultProject) {
    return std::unexpected(
        errors::Error(errors::Code::kInvalidArgument,
                      gofmt::Sprintf("name '%s' is reserved and cannot be deleted", query.name)));
  }
  if (auto st = enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionDelete, query.name);
      !st) {
    return std::unexpected(st.error());
  }
  // Application changes hold the read side of this lock, so none can start using the project
  // between counting its applications and deleting it.
  auto guard = project_lock_->Lock(query.name);
  // Read before the deletion for two reasons: a missing project is reported here, and the event
  // below still needs the object once it is gone.
  auto stored = Read(ctx, query.name);
  if (!stored) return std::unexpected(stored.error());
  auto apps = ProjectApplications(ctx, query.name);
  if (!apps) return std::unexpected(apps.error());
  if (!apps->empty()) {
    return std::unexpected(
        errors::Error(errors::Code::kInvalidArgument,
                      gofmt::Sprintf("project is referenced by %d applications", apps->size())));
  }
  if (auto st = Projects().Delete(ctx, query.name); !st) return std::unexpected(st.error());
  LogEvent(ctx, *stored, kReasonResourceDeleted, "deleted project");
  return projectpkg::EmptyResponse{};
}

// Runs with a background context and no caller, so no rights are checked. It takes no project lock
// either: a competing write shows up as a conflict and is handled by reading again.
errors::Status Server::NormalizeProjs() const {
  const context::Context ctx = context::Background();
  auto listed = Projects().List(ctx);
  if (!listed) {
    return std::unexpected(errors::Error(
        errors::Code::kInternal,
        gofmt::Sprintf("Error retrieving project list: %s", listed.error().message())));
  }
  auto list = codec::FromJSONValue<v1alpha1::AppProjectList>(*listed);
  if (!list) {
    return std::unexpected(
        errors::Error(errors::Code::kInternal,
                      gofmt::Sprintf("Error retrieving project list: %s", list.error().message())));
  }
  for (auto& project : list->items) {
    for (int attempt = 1;; ++attempt) {
      // False means there was nothing to change, so projects already in order cost no write. After
      // a conflict this can also end the loop, when the other writer's version needs no change.
      if (!project.NormalizeJWTTokens()) break;
      auto written = Write(ctx, project);
      if (written) {
        log::Info(gofmt::Sprintf("Successfully normalized project %s.", project.metadata.name));
        break;
      }
      // Any other write failure is logged and skips just this project, so one that cannot be
      // written does not keep the rest from being normalised.
      if (!kube::IsConflict(written.error())) {
        log::Warn(gofmt::Sprintf("Failed normalize project %s", project.metadata.name));
        break;
      }
      // Comes before the attempt check, so if this read fails after the last conflict, the read
      // error is the one reported.
      auto fresh = Read(ctx, project.metadata.name);
      if (!fresh) {
        return std::unexpected(
            errors::Error(errors::Code::kInternal,
                          gofmt::Sprintf("Error retrieving project: %s", fresh.error().message())));
      }
      // Attempts 1 and 2 may conflict and go on with the fresh copy; a conflict on attempt 3
      // returns, leaving the projects after this one untouched.
      if (attempt >= kNormalizeAttempts) {
        return std::unexpected(
            errors::Error(errors::Code::kInternal,
                          gofmt::Sprintf("Failed normalize project %s", project.metadata.name)));
      }
      // Replaces the list entry, so the next round normalises and writes the current version;
      // retrying with the old one would conflict again.
      project = std::move(*fresh);
    }
  }
  return {};
}

}  // namespace vuvedu::server::project
