// Create (with its dry run), the update loop, Delete and Generate.
#include <sstream>

#include "applicationset/controllers/template/template.h"
#include "applicationset/generators/registry.h"
#include "applicationset/services/repo_service.h"
#include "applicationset/status/status.h"
#include "applicationset/utils/invalid_generators.h"
#include "applicationset/utils/render.h"
#include "platform/keylock/keylock.h"
#include "platform/kube/status.h"
#include "server/applicationset/internal.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/security/security.h"

namespace vuvedu::server::applicationset {

namespace {

// Writes ApplicationSets to the cluster and works out the Applications they yield. Create and
// Generate copy the set out of the request, run Validate, which hands back the project name, and
// pass that name to CheckCreatePermissions. A dry run and Generate then go through GenerateApps
// and write nothing. A real create writes under a read lock on the project and turns to
// UpdateAppSet when the set exists, differs and upsert is asked for. Delete reads the stored set
// first, since its permission check and its lock depend on it.
constexpr int kMaxUpdateAttempts = 10;
const kube::GroupVersionResource kProjectsResource{"dovivudu.re", "v1alpha1", "appprojects"};

errors::Error InvalidArgument(std::string message) {
  return errors::Error(errors::Code::kInvalidArgument, std::move(message));
}

// Written sets carry their kind, whatever the caller sent.
nlohmann::json ToObject(v1alpha1::ApplicationSet set) {
  // Fills in an empty field only; a value the caller did send goes through unchanged. The set is a
  // by-value copy, so the caller's object keeps its empty fields.
  if (set.api_version.empty()) set.api_version = "dovivudu.re/v1alpha1";
  if (set.kind.empty()) set.kind = "ApplicationSet";
  return codec::ToJSONValue(set);
}

// Compares what a user can ask for and leaves out status and server-set metadata such as the
// resource version, which would make a stored set differ from any request.
bool SameDesiredState(const v1alpha1::ApplicationSet& a, const v1alpha1::ApplicationSet& b) {
  return a.spec == b.spec && a.metadata.labels == b.metadata.labels &&
         a.metadata.annotations == b.metadata.annotations &&
         a.metadata.finalizers == b.metadata.finalizers;
}

const errors::Error& ErrNilAppSet() {
  static const errors::Error kErr(
      "error creating ApplicationSets: ApplicationSets is nil in request");
  return kErr;
}

}  // namespace

// --- Checks ------------------------------------------------------------------------------------

errors::Result<std::string> Server::Validate(const v1alpha1::ApplicationSet* appset) const {
  if (appset == nullptr) return errors::Fail("ApplicationSet cannot be validated for nil value");
  const std::string& project = appset->spec.template_.spec.project;
  // The project is used as a literal name for the lookup and the lock, so it must be known before
  // generation: "team-a" passes, "{{name}}" is refused.
  if (project.find("{{") != std::string::npos) {
    return errors::Fail(
        "the Vorn CD API does not currently support creating ApplicationSets with templated "
        "`project` fields");
  }
  if (auto st = ::vuvedu::applicationset::utils::CheckInvalidGenerators(*appset); !st)
    return errors::Fail(st.error());
  return project;
}

errors::Status Server::CheckCreatePermissions(const context::Context& ctx,
                                              const v1alpha1::ApplicationSet& appset,
                                              const std::string& project) const {
  // Permission comes before the lookup, so a caller without the create right gets the same error
  // whether or not the project exists.
  if (auto st =
          rbac_.EnforceErr(ctx, kResourceApplicationSets, kActionCreate, appset.RBACName(o_.ns));
      !st) {
    return st;
  }
  // Projects are read from the server's own namespace, not from the one the set is created in.
  auto found = o_.appclientset->Resource(kProjectsResource).Namespace(o_.ns).Get(ctx, project);
  if (!found) {
    // A missing project is the caller's mistake and becomes an invalid argument; other lookup
    // failures are wrapped with their cause.
    if (kube::IsNotFound(found.error())) {
      return errors::Fail(InvalidArgument(
          gofmt::Sprintf("ApplicationSet references project %s which does not exist", project)));
    }
    return errors::Fail(
        gofmt::Errorf("error getting ApplicationSet's project %q: %w", project, found.error()));
  }
  return {};
}

// --- Generation --------------------------------------------------------------------------------

errors::Result<std::vector<v1alpha1::Application>> Server::GenerateApps(
    const context::Context& ctx, const log::Entry& entry,
    const v1alpha1::ApplicationSet& appset) const {
  namespace gen = ::vuvedu::applicationset::generators;
  // Without a database there are no stored app credentials to look up, so a null pointer is passed
  // in their place.
  const gen::SCMConfig scm =
      gen::NewSCMConfig(o_.scm_root_ca_path, o_.allowed_scm_providers, o_.enable_scm_providers,
                        o_.enable_github_api_metrics,
                        o_.db != nullptr ? github_app::NewAuthCredentials(*o_.db) : nullptr,
                        /*token_ref_strict_mode=*/true);
  auto repos = ::vuvedu::applicationset::services::NewVuveDUService(
      o_.db, o_.git_submodule_enabled, o_.repo_clientset, o_.enable_new_git_file_globbing);
  const gen::Registry registry = gen::GetGenerators({.ctx = ctx,
                                                     .client = o_.client,
                                                     .kube_client = o_.k8s_client,
                                                     .namespace_ = o_.ns,
                                                     .repos = std::move(repos),
                                                     .dynamic_client = o_.dynamic_client,
                                                     .scm_config = scm,
                                                     .cluster_informer = o_.cluster_informer});
  // Built once, on the first call, and shared by later and concurrent calls, which is why it is
  // const.
  static const ::vuvedu::applicationset::utils::Render kRender;
  auto out = ::vuvedu::applicationset::template_::GenerateApplications(entry, appset, registry,
                                                                       kRender, o_.client.get());
  // The error member is a status that tests false when it holds a failure, so this branch is the
  // failing one. Applications produced before the failure are dropped with it.
  if (!out.error) {
    return errors::Fail(gofmt::Errorf("error generating applications: %w", out.error.error()));
  }
  // A member of a local is not moved implicitly on return; without the move the whole vector would
  // be copied.
  return std::move(out.applications);
}

// --- Create ------------------------------------------------------------------------------------

errors::Result<v1alpha1::ApplicationSet> Server::Create(
    const context::Context& ctx, const setsvc::ApplicationSetCreateRequest& req) {
  if (!req.applicationset) return errors::Fail(ErrNilAppSet());
  // A copy, because the namespace and, in a dry run, the status are changed below while the
  // request is const.
  v1alpha1::ApplicationSet appset = *req.applicationset;
  auto project = Validate(&appset);
  if (!project) {
    return errors::Fail(gofmt::Errorf("error validating ApplicationSets: %w", project.error()));
  }
  const std::string ns = NamespaceOrDefault(appset.metadata.namespace_);
  if (!IsNamespaceEnabled(ns)) return errors::Fail(security::NamespaceNotPermittedError(ns));
  if (auto st = CheckCreatePermissions(ctx, appset, *project); !st) {
    return errors::Fail(
        gofmt::Errorf("error checking create permissions for ApplicationSets %s : %w",
                      appset.metadata.name, st.error()));
  }

  // The set lives, and its applications are generated, in the namespace it is created in.
  appset.metadata.namespace_ = ns;
  // Returns before the lock and the write, but after validation and the permission checks, so a
  // dry run is refused for the same reasons there as a real create.
  if (req.dry_run) {
    auto apps = GenerateApps(ctx, log::WithField("applicationset", appset.metadata.name), appset);
    if (!apps) {
      return errors::Fail(
          gofmt::Errorf("unable to generate Applications of ApplicationSet: %w", apps.error()));
    }
    namespace status = ::vuvedu::applicationset::status;
    // Starts from the statuses the set already carries and brings in the generated applications.
    // The list is cleared before it is refilled, or entries already there would appear twice.
    auto statuses = status::BuildResourceStatus(status::GetResourceStatusMap(appset), *apps);
    appset.status.resources.clear();
    for (auto& [name, resource] : statuses) appset.status.resources.push_back(std::move(resource));
    return appset;
  }

  // Held until the function returns, so it also covers the update path below. Being a read lock,
  // it lets other readers of the same project proceed and keeps out a writer.
  auto guard = ProjectLock().RLock(*project);
  // The create is tried first and the existing set looked up only on a name clash. The cluster
  // thus decides who came first, which a read before the write could not.
  auto created = AppSets(ns).Create(ctx, ToObject(appset));
  if (created) {
    // The stored object, not the request, is logged, waited for and returned, since it carries
    // what the cluster filled in, such as the resource version.
    auto out = DecodeAppSet(*created);
    if (!out) return errors::Fail(out.error());
    LogAppSetEvent(ctx, *out, "ResourceCreated", "created ApplicationSet");
    WaitSync(*out);
    return out;
  }
  if (!kube::IsAlreadyExists(created.error())) {
    return errors::Fail(gofmt::Errorf("error creating ApplicationSet: %w", created.error()));
  }
  // If the set is deleted between the failed create and this read, the read fails and the caller
  // gets the internal error below.
  auto stored = AppSets(ns).Get(ctx, appset.metadata.name);
  errors::Result<v1alpha1::ApplicationSet> existing =
      stored ? DecodeAppSet(*stored)
             : errors::Result<v1alpha1::ApplicationSet>(errors::Fail(stored.error()));
  if (!existing) {
    return errors::Fail(errors::Error(
        errors::Code::kInternal,
        gofmt::Sprintf("unable to check existing ApplicationSet details: %v", existing.error())));
  }
  // Repeating an identical create succeeds without a write, with or without upsert, and returns
  // the stored set.
  if (SameDesiredState(*existing, appset)) return existing;
  if (!req.upsert) {
    return errors::Fail(InvalidArgument(
        "existing ApplicationSet spec is different, use upsert flag to force update"));
  }
  // The create right was checked above; overwriting an existing set needs the update right too.
  if (auto st =
          rbac_.EnforceErr(ctx, kResourceApplicationSets, kActionUpdate, appset.RBACName(o_.ns));
      !st) {
    return errors::Fail(st.error());
  }
  auto updated = UpdateAppSet(ctx, std::move(*existing), appset, /*merge=*/true);
  if (!updated) {
    return errors::Fail(gofmt::Errorf("error updating ApplicationSets: %w", updated.error()));
  }
  return updated;
}

// Lays the requested state over the current set and writes it, starting again from a fresh read on
// each conflict. Create calls it with the project's read lock held.
errors::Result<v1alpha1::ApplicationSet> Server::UpdateAppSet(
    const context::Context& ctx, v1alpha1::ApplicationSet current,
    const v1alpha1::ApplicationSet& requested, bool merge) const {
  // Moving a set from project "a" to "b" takes the create right on the requested set and the
  // update right on the current one.
  if (current.spec.template_.spec.project != requested.spec.template_.spec.project) {
    if (auto st = rbac_.EnforceErr(ctx, kResourceApplicationSets, kActionCreate,
                                   requested.RBACName(o_.ns));
        !st) {
      return errors::Fail(st.error());
    }
    if (auto st =
            rbac_.EnforceErr(ctx, kResourceApplicationSets, kActionUpdate, current.RBACName(o_.ns));
        !st) {
      return errors::Fail(st.error());
    }
  }
  const std::string ns = current.metadata.namespace_;
  for (int attempt = 0; attempt < kMaxUpdateAttempts; ++attempt) {
    current.spec = requested.spec;
    if (merge) {
      // Requested keys win and the others stay: stored {a:1, b:2} with requested {a:3, c:4} gives
      // {a:3, b:2, c:4}.
      for (const auto& [k, v] : requested.metadata.labels) current.metadata.labels[k] = v;
      for (const auto& [k, v] : requested.metadata.annotations) current.metadata.annotations[k] = v;
    } else {
      current.metadata.labels = requested.metadata.labels;
      current.metadata.annotations = requested.metadata.annotations;
    }
    // Finalizers are replaced even when merging, so a request without any clears the stored ones.
    current.metadata.finalizers = requested.metadata.finalizers;
    // The object still has the resource version it was read with, so the cluster answers with a
    // conflict if someone else wrote in between.
    auto written = AppSets(ns).Update(ctx, ToObject(current));
    if (written) {
      auto out = DecodeAppSet(*written);
      if (!out) return errors::Fail(out.error());
      LogAppSetEvent(ctx, *out, "ResourceUpdated", "updated ApplicationSets spec");
      WaitSync(*out);
      return out;
    }
    // Only a conflict can be cured by reading again; other errors end the loop at once.
    if (!kube::IsConflict(written.error())) return errors::Fail(written.error());
    auto reread = AppSets(ns).Get(ctx, requested.metadata.name);
    if (!reread)
      return errors::Fail(gofmt::Errorf("error getting ApplicationSets: %w", reread.error()));
    auto fresh = DecodeAppSet(*reread);
    if (!fresh) return errors::Fail(fresh.error());
    // The next round applies the request to this newer copy, so with merge a label added meanwhile
    // by someone else survives.
    current = std::move(*fresh);
  }
  return errors::Fail(errors::Error(errors::Code::kInternal,
                                    "Failed to update ApplicationSets. Too many conflicts"));
}

// --- Delete ------------------------------------------------------------------------------------

errors::Result<setsvc::ApplicationSetResponse> Server::Delete(
    const context::Context& ctx, const setsvc::ApplicationSetDeleteRequest& req) {
  const std::string ns = NamespaceOrDefault(req.appset_namespace);
  // The request has just a name and a namespace; the project for the lock comes from the stored
  // set.
  auto stored = AppSets(ns).Get(ctx, req.name);
  if (!stored)
    return errors::Fail(gofmt::Errorf("error getting ApplicationSets: %w", stored.error()));
  auto appset = DecodeAppSet(*stored);
  if (!appset)
    return errors::Fail(gofmt::Errorf("error getting ApplicationSets: %w", appset.error()));
  if (auto st =
          rbac_.EnforceErr(ctx, kResourceApplicationSets, kActionDelete, appset->RBACName(o_.ns));
      !st) {
    return errors::Fail(st.error());
  }
  auto guard = ProjectLock().RLock(appset->spec.template_.spec.project);
  if (auto st = AppSets(ns).Delete(ctx, req.name); !st) {
    return errors::Fail(gofmt::Errorf("error deleting ApplicationSets: %w", st.error()));
  }
  // Uses the copy read before the deletion, as the object can no longer be fetched.
  LogAppSetEvent(ctx, *appset, "ResourceDeleted", "deleted ApplicationSets");
  return setsvc::ApplicationSetResponse{};
}

// --- Generate ----------------------------------------------------------------------------------

errors::Result<setsvc::ApplicationSetGenerateResponse> Server::Generate(
    const context::Context& ctx, const setsvc::ApplicationSetGenerateRequest& req) const {
  if (!req.application_set) return errors::Fail(ErrNilAppSet());
  v1alpha1::ApplicationSet appset = *req.application_set;
  const std::string ns = NamespaceOrDefault(appset.metadata.namespace_);
  if (!IsNamespaceEnabled(ns)) return errors::Fail(security::NamespaceNotPermittedError(ns));
  appset.metadata.namespace_ = ns;
  auto project = Validate(&appset);
  if (!project) {
    return errors::Fail(gofmt::Errorf("error validating ApplicationSets: %w", project.error()));
  }
  if (auto st = CheckCreatePermissions(ctx, appset, *project); !st) {
    return errors::Fail(
        gofmt::Errorf("error checking create permissions for ApplicationSets %s : %w",
                      appset.metadata.name, st.error()));
  }
  // Generation's own log, for the caller, bounded: a set that fails for each of many parameter
  // sets logs a line for each, and the answer must still fit in a gRPC status.
  std::ostringstream captured;
  // A logger of its own keeps these lines apart from those of concurrent calls. It writes into the
  // stream declared before it, which therefore outlives it.
  log::Logger logger;
  logger.SetOutput(&captured);
  logger.SetOutputLimit(kGenerateLogLimit);
  auto apps = GenerateApps(ctx, logger.WithField("applicationset", appset.metadata.name), appset);
  // The captured log is returned only on failure; a successful call discards it.
  if (!apps) {
    std::string text = captured.str();
    // Tells the caller the log is cut short: with 3 lines dropped, the text ends in "... 3 more
    // log lines dropped" and the limit in bytes.
    if (const size_t dropped = logger.DroppedLines(); dropped != 0) {
      text += gofmt::Sprintf("... %d more log lines dropped (the log is kept up to %d bytes)\n",
                             dropped, kGenerateLogLimit);
    }
    return errors::Fail(gofmt::Errorf("unable to generate Applications of ApplicationSet: %w\n%s",
                                      apps.error(), text));
  }
  return setsvc::ApplicationSetGenerateResponse{.applications = std::move(*apps)};
}

}  // namespace vuvedu::server::applicationset
