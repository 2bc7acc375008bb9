// Create, Update, UpdateSpec, Patch and Delete, with the validation every write passes, the
// update loop that survives write conflicts and the wait for the informer cache.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/jsonpatch/jsonpatch.h"
#include "platform/keylock/keylock.h"
#include "platform/kube/retry.h"
#include "platform/kube/status.h"
#include "server/application/internal.h"
#include "server/servicekit/writes.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/security/security.h"
#include "util/settings/settings.h"
#include "util/vorn/app.h"
#include "util/vorn/destination.h"
#include "util/vorn/validation.h"

namespace vuvedu::server::application {

namespace {

// Writers of one application that keep meeting each other spread out: the waits between the
// ten attempts grow from 10 ms by 1.6 each time, each lengthened by up to itself at random
// (1.1 to 2.3 s over all ten).
constexpr kube::Backoff kUpdateBackoff{std::chrono::milliseconds(10), 1.6, 1.0, 10};

errors::Error InvalidArgument(std::string message) {
  return errors::Error(errors::Code::kInvalidArgument, std::move(message));
}

errors::Error InvalidSpec(const v1alpha1::Application& app, const vorn::Conditions& conditions) {
  return InvalidArgument(gofmt::Sprintf("application spec for %s is invalid: %s", app.metadata.name,
                                        vorn::FormatAppConditions(conditions)));
}

// Written applications carry their kind, whatever the caller sent.
nlohmann::json ToObject(v1alpha1::Application app) {
  if (app.api_version.empty()) app.api_version = "dovivudu.re/v1alpha1";
  if (app.kind.empty()) app.kind = "Application";
  return codec::ToJSONValue(app);
}

}  // namespace

// Matches without regard to case: "Foreground" and "foreground" give the same finalizer, and an
// empty policy gives the general resources finalizer. For any other word, such as "orphan", the
// result is empty and the caller has to refuse the request.
std::optional<std::string> GetPropagationPolicyFinalizer(std::string_view policy) {
  std::string lower(policy);
  // The character goes through unsigned char because tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.empty()) return std::string(v1alpha1::kResourcesFinalizerName);
  if (lower == "background") return std::string(v1alpha1::kBackgroundPropagationPolicyFinalizer);
  if (lower == "foreground") return std::string(v1alpha1::kForegroundPropagationPolicyFinalizer);
  return std::nullopt;
}

// The checks shared by creation and update. On success the spec in app is normalized, and project
// may have been replaced by the one the application moves to, so callers must go on with both as
// they are afterwards. With validate false only the repository check is skipped; names, project
// moves, destination and project permissions are still checked.
errors::Status Server::ValidateAndNormalizeApp(const context::Context& ctx,
                                               v1alpha1::Application& app,
                                               v1alpha1::AppProject& project, bool validate) const {
  if (app.metadata.name.empty())
    return errors::Fail(InvalidArgument("resource name may not be empty"));
  if (app.spec.HasMultipleSources()) {
    std::set<std::string> names;
    for (const auto& source : app.spec.sources) {
      if (source.name.empty()) continue;
      // Unnamed sources may repeat, named ones may not: "a", "", "", "b" passes, while "a", "b",
      // "a" fails at the third.
      if (!names.insert(source.name).second) {
        return errors::Fail(InvalidArgument(gofmt::Sprintf(
            "application %s has duplicate source name: %s", app.metadata.name, source.name)));
      }
    }
  }
  auto stored =
      Applications(AppNamespaceOrDefault(app.metadata.namespace_)).Get(ctx, app.metadata.name);
  // Not found is the normal answer when an application is being created; any other failure stops
  // here, since a project move could then go unnoticed.
  if (!stored && !kube::IsNotFound(stored.error())) {
    return std::unexpected(
        errors::Error::Wrap("error getting application by name", stored.error()));
  }
  if (stored) {
    auto current = DecodeApplication(*stored);
    if (!current) return std::unexpected(current.error());
    if (current->spec.GetProject() != app.spec.GetProject()) {
      // Moving to another project: the caller must be allowed on both sides.
      if (auto st =
              rbac_.EnforceErr(ctx, kResourceApplications, kActionCreate, app.RBACName(o_.ns));
          !st) {
        return st;
      }
      if (auto st =
              rbac_.EnforceErr(ctx, kResourceApplications, kActionUpdate, current->RBACName(o_.ns));
          !st) {
        return st;
      }
      auto moved = GetAppProject(ctx, app, log::WithFields(deeplinks::GetAppLogFields(app)));
      if (!moved) return std::unexpected(moved.error());
      // The caller may have passed the project the application is leaving. The repository and
      // permission checks below must judge the spec by the one it enters.
      project = std::move(*moved);
    }
  }
  if (auto cluster = vorn::GetDestinationCluster(ctx, app.spec.destination, *o_.db); !cluster) {
    return errors::Fail(
        InvalidArgument(gofmt::Sprintf("application destination spec for %s is invalid: %s",
                                       app.metadata.name, cluster.error().message())));
  }
  if (validate) {
    if (!o_.repo_clientset || !o_.kubectl) {
      return errors::Fail(gofmt::Errorf("error validating the repo: %w",
                                        errors::Error("no repository server is configured")));
    }
    auto conditions = vorn::ValidateRepo(ctx, app, *o_.repo_clientset, *o_.db, *o_.kubectl, project,
                                         *o_.settings_mgr);
    if (!conditions) {
      return std::unexpected(errors::Error::Wrap("error validating the repo", conditions.error()));
    }
    // Two kinds of failure are kept apart: an error means the check could not be carried out,
    // while a non-empty list means it ran and found the spec invalid.
    if (!conditions->empty()) return errors::Fail(InvalidSpec(app, *conditions));
  }
  auto permitted = vorn::ValidatePermissions(ctx, app.spec, project, *o_.db);
  if (!permitted) {
    return std::unexpected(
        errors::Error::Wrap("error validating project permissions", permitted.error()));
  }
  if (!permitted->empty()) return errors::Fail(InvalidSpec(app, *permitted));
  if (auto managed = vorn::ValidateManagedByURL(app); !managed.empty()) {
    return errors::Fail(InvalidSpec(app, managed));
  }
  // Last, so that a refused application keeps the spec it came with. Create relies on this form
  // when it compares the spec with the stored one.
  app.spec = vorn::NormalizeApplicationSpec(app.spec);
  return {};
}

// Pass the application as the write returned it, because its resource version is the one waited
// for. There is no result to check: the write has already been made, and the wait cannot turn it
// into a failure.
void Server::WaitSync(const v1alpha1::Application& app) const {
  servicekit::WaitSync(*o_.app_lister, app.metadata.namespace_, app.metadata.name,
                       app.metadata.resource_version,
                       log::WithFields(deeplinks::GetAppLogFields(app)));
}

// Copies the spec, labels, annotations and finalizers of the wanted application onto the stored
// one and writes that, so status, operation and resource version stay those of the version read.
// The API server refuses a write with an outdated resource version as a conflict, and the next
// attempt starts from a fresh read. With a rebase the change is made anew on that read; without
// one the same wanted values are laid over it.
errors::Result<v1alpha1::Application> Server::UpdateApp(const context::Context& ctx,
                                                        v1alpha1::Application current,
                                                        const v1alpha1::Application& updated,
                                                        bool merge, const Rebase& rebase) const {
  const std::string ns = current.metadata.namespace_;
  std::optional<v1alpha1::Application> rebased;
  std::optional<v1alpha1::Application> written;
  // What ends the update as it is. A refusal of the change made anew may carry the conflict
  // code too (a patch whose test no longer holds): only a write that met a newer version is
  // tried again.
  std::optional<errors::Error> ended;
  bool after_conflict = false;  // every attempt but the first follows a conflict
  auto st = kube::RetryOnConflict(ctx, kUpdateBackoff, [&]() -> errors::Status {
    // Returns success to stop the retry loop, while the real error waits in ended.
    auto end = [&](errors::Error err) -> errors::Status {
      ended = std::move(err);
      return {};
    };
    if (after_conflict) {
      // The first attempt uses the version the caller has already read; only a conflict makes
      // another read necessary.
      auto reread = Applications(ns).Get(ctx, updated.metadata.name);
      if (!reread) return end(errors::Error::Wrap("error getting application", reread.error()));
      auto fresh = DecodeApplication(*reread);
      if (!fresh) return end(fresh.error());
      current = std::move(*fresh);
      // Done before the rebase, so that a change made anew sees resource health from the tree and
      // not just what is stored.
      InferResourcesStatusHealth(current);
      if (rebase) {
        auto next = rebase(current);
        if (!next) return end(next.error());
        rebased = std::move(*next);
      }
    }
    after_conflict = true;
    const v1alpha1::Application& target = rebased ? *rebased : updated;
    // The choice is made on each attempt: the rebased application once a conflict has produced
    // one, the caller's until then.
    current.spec = target.spec;
    if (merge) {
      // With stored labels a=1, b=2 and wanted b=3, merging writes a=1, b=3, while replacing
      // writes b=3 alone and so drops a.
      for (const auto& [k, v] : target.metadata.labels) current.metadata.labels[k] = v;
      for (const auto& [k, v] : target.metadata.annotations) current.metadata.annotations[k] = v;
    } else {
      current.metadata.labels = target.metadata.labels;
      current.metadata.annotations = target.metadata.annotations;
    }
    // Replaced in both modes: a finalizer missing from the wanted application is removed even when
    // labels are merged.
    current.metadata.finalizers = target.metadata.finalizers;
    auto object = Applications(ns).Update(ctx, ToObject(current));
    // The one error handed to the retry loop as it is, since a conflict can only be recognized
    // there by its own code.
    if (!object) return std::unexpected(object.error());
    auto app = DecodeApplication(*object);
    // The write has gone through by now, so an answer that does not decode must end the update and
    // not cause a second write.
    if (!app) return end(app.error());
    written = std::move(*app);
    return {};
  });
  // Has to come before the look at st, which is a success in this case while written is still
  // empty; the code below dereferences written without a check.
  if (ended) return std::unexpected(std::move(*ended));
  if (!st) {
    // A conflict that is left here has outlasted every attempt. It is reported as an internal
    // error, and other errors keep their own code.
    if (!kube::IsConflict(st.error())) return std::unexpected(st.error());
    return errors::Fail(
        errors::Error(errors::Code::kInternal, "Failed to update application. Too many conflicts"));
  }
  LogAppEvent(ctx, *written, kReasonResourceUpdated, "updated application spec");
  WaitSync(*written);
  return std::move(*written);
}

// Takes the project lock, reads the stored application with a permission check for the action,
// makes the change on it if there is a rebase, validates, and writes. The lock is shared, so two
// writers in one project can still meet; the conflict handling in UpdateApp settles that.
errors::Result<v1alpha1::Application> Server::ValidateAndUpdateApp(
    const context::Context& ctx, v1alpha1::Application updated, bool merge, bool validate,
    std::string_view action, const std::string& project, const Rebase& rebase) const {
  auto guard = ProjectLock().RLock(updated.spec.GetProject());
  auto got = GetApplicationEnforceRBACClient(ctx, action, project, updated.metadata.namespace_,
                                             updated.metadata.name, "");
  if (!got) return std::unexpected(got.error());
  // This is the project of the stored application. If the update moves it elsewhere, validation
  // replaces proj with the new one.
  auto& [current, proj] = *got;
  if (rebase) {
    // Made on the very version that is written: a change made on an earlier read would undo
    // what was written in between.
    auto made = rebase(current);
    if (!made) return std::unexpected(made.error());
    updated = std::move(*made);
  }
  if (auto st = ValidateAndNormalizeApp(ctx, updated, proj, validate); !st) {
    return std::unexpected(errors::Error::Wrap("error validating and normalizing app", st.error()));
  }
  // Left empty without a rebase, which tells UpdateApp to write the same application again after a
  // conflict. Otherwise it refers to ctx and rebase of this call, so it must not outlive it.
  Rebase again;
  if (rebase) {
    // The repository server has checked the change; what a conflict adds was written by others.
    again = [this, &ctx, &rebase, checked = proj](
                const v1alpha1::Application& latest) -> errors::Result<v1alpha1::Application> {
      auto made = rebase(latest);
      if (!made) return made;
      // A new copy for each attempt, because validation may replace the project it is given and
      // the next attempt must start from the checked one.
      v1alpha1::AppProject project = checked;
      if (auto st = ValidateAndNormalizeApp(ctx, *made, project, /*validate=*/false); !st) {
        return std::unexpected(
            errors::Error::Wrap("error validating and normalizing app", st.error()));
      }
      return made;
    };
  }
  auto result = UpdateApp(ctx, std::move(current), updated, merge, again);
  if (!result)
    return std::unexpected(errors::Error::Wrap("error updating application", result.error()));
  return result;
}

// Repeating a creation is harmless: if an equal application exists it is returned without a write
// or an event. A different one is overwritten only with the upsert flag and the update permission.
errors::Result<v1alpha1::Application> Server::Create(const context::Context& ctx,
                                                     const appsvc::ApplicationCreateRequest& req) {
  if (!req.application) {
    return errors::Fail(
        InvalidArgument("error creating application: application is nil in request"));
  }
  // A copy, since validation normalizes the spec and the namespace is filled in below, while the
  // request is constant.
  v1alpha1::Application app = *req.application;
  if (auto st = rbac_.EnforceErr(ctx, kResourceApplications, kActionCreate, app.RBACName(o_.ns));
      !st) {
    return std::unexpected(st.error());
  }
  auto guard = ProjectLock().RLock(app.spec.GetProject());
  log::Entry entry = log::WithFields(deeplinks::GetAppLogFields(app));
  auto proj = GetAppProject(ctx, app, entry);
  if (!proj) return std::unexpected(proj.error());
  if (auto st = ValidateAndNormalizeApp(ctx, app, *proj, req.validate.value_or(true)); !st) {
    return std::unexpected(
        errors::Error::Wrap("error while validating and normalizing app", st.error()));
  }
  const std::string ns = AppNamespaceOrDefault(app.metadata.namespace_);
  if (!IsNamespaceEnabled(ns)) return errors::Fail(security::NamespaceNotPermittedError(ns));
  app.metadata.namespace_ = ns;
  if (app.operation) {
    entry.WithField("security", 1)
        .Warn(
            "User attempted to set operation on application creation. This could have allowed "
            "them to bypass branch protection rules by setting manifests directly. Ignoring the "
            "set operation.");
    // The operation is dropped and the creation goes on; the caller gets no error for it.
    app.operation.reset();
  }
  auto created = Applications(ns).Create(ctx, ToObject(app));
  if (created) {
    auto out = DecodeApplication(*created);
    if (!out) return std::unexpected(out.error());
    LogAppEvent(ctx, *out, kReasonResourceCreated, "created application");
    WaitSync(*out);
    return out;
  }
  // Only a name that is already taken leads on to the comparison and the upsert; other failures
  // end the call.
  if (!kube::IsAlreadyExists(created.error())) {
    return std::unexpected(errors::Error::Wrap("error creating application", created.error()));
  }
  auto cached = o_.app_lister->Namespace(ns).Get(ctx, app.metadata.name);
  errors::Result<v1alpha1::Application> existing =
      cached ? DecodeApplication(**cached)
             : errors::Result<v1alpha1::Application>(std::unexpected(cached.error()));
  if (!existing) {
    return errors::Fail(
        errors::Error(errors::Code::kInternal,
                      gofmt::Sprintf("unable to check existing application details (%s): %v", ns,
                                     existing.error().message())));
  }
  // Status and operation are left out of the comparison: they change while an application runs and
  // say nothing about what the caller asked for.
  if (existing->spec == app.spec && existing->metadata.labels == app.metadata.labels &&
      existing->metadata.annotations == app.metadata.annotations &&
      existing->metadata.finalizers == app.metadata.finalizers) {
    return existing;
  }
  if (!req.upsert.value_or(false)) {
    return errors::Fail(
        InvalidArgument("existing application spec is different, use upsert flag to force update"));
  }
  // So far only the create permission has been checked, and from here on an existing application
  // would be changed.
  if (auto st = rbac_.EnforceErr(ctx, kResourceApplications, kActionUpdate, app.RBACName(o_.ns));
      !st) {
    return std::unexpected(st.error());
  }
  // Merging keeps labels and annotations that others put on the stored application. The spec and
  // the finalizers become those of the request.
  auto updated = UpdateApp(ctx, std::move(*existing), app, /*merge=*/true);
  if (!updated)
    return std::unexpected(errors::Error::Wrap("error updating application", updated.error()));
  return updated;
}

// The permission is checked on the application as the request describes it; ValidateAndUpdateApp
// then checks it again on the stored one, whose project may differ.
errors::Result<v1alpha1::Application> Server::Update(const context::Context& ctx,
                                                     const appsvc::ApplicationUpdateRequest& req) {
  if (!req.application) {
    return errors::Fail(
        InvalidArgument("error updating application: application is nil in request"));
  }
  if (auto st = rbac_.EnforceErr(ctx, kResourceApplications, kActionUpdate,
                                 req.application->RBACName(o_.ns));
      !st) {
    return std::unexpected(st.error());
  }
  return ValidateAndUpdateApp(ctx, *req.application, /*merge=*/false, req.validate.value_or(true),
                              kActionUpdate, req.project);
}

errors::Result<v1alpha1::ApplicationSpec> Server::UpdateSpec(
    const context::Context& ctx, const appsvc::ApplicationUpdateSpecRequest& req) {
  if (!req.spec) {
    return errors::Fail(InvalidArgument("error updating application spec: spec is nil in request"));
  }
  auto got = GetApplicationEnforceRBACClient(ctx, kActionUpdate, req.project, req.app_namespace,
                                             req.name, "");
  if (!got) return std::unexpected(got.error());
  v1alpha1::Application app = std::move(got->first);
  // Only the spec is exchanged. Labels, annotations and finalizers stay as read, which matters
  // because the update below replaces them instead of merging.
  app.spec = *req.spec;
  auto updated = ValidateAndUpdateApp(ctx, std::move(app), /*merge=*/false,
                                      req.validate.value_or(true), kActionUpdate, req.project);
  if (!updated) {
    return std::unexpected(
        errors::Error::Wrap("error validating and updating app", updated.error()));
  }
  return std::move(updated->spec);
}

// The caller needs both get and update, and both are checked before the patch text is looked at.
// The patch is tried once on the version read here, and ValidateAndUpdateApp then applies it again
// to the version it reads under the lock.
errors::Result<v1alpha1::Application> Server::Patch(const context::Context& ctx,
                                                    const appsvc::ApplicationPatchRequest& req) {
  auto got = GetApplicationEnforceRBACClient(ctx, kActionGet, req.project, req.app_namespace,
                                             req.name, "");
  if (!got) return std::unexpected(got.error());
  const v1alpha1::Application& app = got->first;
  if (auto st = rbac_.EnforceErr(ctx, kResourceApplications, kActionUpdate, app.RBACName(o_.ns));
      !st) {
    return std::unexpected(st.error());
  }
  // The patch text is parsed with the nesting bound of request bodies: applying a patch
  // recurses as deep as the patch goes. A patch that does not decode is the caller's mistake.
  auto invalid = [](const char* what, const errors::Error& cause) {
    return errors::Fail(gofmt::Errorf(what, cause).WithCode(errors::Code::kInvalidArgument));
  };
  // An empty type counts as a JSON patch, a list of operations; "merge" has to be named.
  const bool json_patch = req.patch_type == "json" || req.patch_type.empty();
  if (!json_patch && req.patch_type != "merge") {
    return errors::Fail(
        InvalidArgument(gofmt::Sprintf("Patch type '%s' is not supported", req.patch_type)));
  }
  auto patch = jsonread::Parse(req.patch);
  if (!patch) {
    return invalid(
        json_patch ? "error decoding json patch: %w" : "error calculating merge patch: %w",
        patch.error());
  }
  if (json_patch) {
    // Checking the form now makes a malformed patch an invalid argument, whereas one that is well
    // formed but does not fit the application fails later with the code of that failure.
    if (auto st = jsonpatch::Validate(*patch); !st) {
      return invalid("error decoding json patch: %w", st.error());
    }
  }
  // Keeps no state between calls, so it can be run on any number of versions. It holds references
  // to the locals of this call and is used only until the call returns.
  Rebase apply = [&](const v1alpha1::Application& base) -> errors::Result<v1alpha1::Application> {
    nlohmann::json doc = codec::ToJSONValue(base);
    if (json_patch) {
      // A failed `test` (Aborted): the caller made its change on a version that is no longer the
      // stored one, and may read again and make it anew. A path that is not there
      // (FailedPrecondition): the stored version lacks a part the caller counted on.
      // The code goes on the whole text: a status found deeper in the chain would answer with
      // its own words only.
      auto patched = jsonpatch::Apply(doc, *patch);
      if (!patched) {
        return errors::Fail(gofmt::Errorf("error applying patch: %w", patched.error())
                                .WithCode(errors::CodeOf(patched.error())));
      }
      doc = std::move(*patched);
    } else {
      // A merge patch removes what it sets to null and replaces arrays whole:
      // {"metadata":{"labels":{"v":null}}} deletes the label v and leaves the others.
      doc.merge_patch(*patch);
    }
    auto patched = DecodeApplication(doc);
    if (!patched) {
      return std::unexpected(
          errors::Error::Wrap("error unmarshaling patched app", patched.error()));
    }
    return patched;
  };
  // This first result shows where the patched application would be written and stops a patch that
  // does not apply before any lock is taken.
  auto patched = apply(app);
  if (!patched) return std::unexpected(patched.error());
  // A patch that moves the application to another name or namespace is written there as it
  // was made; otherwise it is made again on each version that is written.
  const bool same = patched->metadata.name == app.metadata.name &&
                    patched->metadata.namespace_ == app.metadata.namespace_;
  return ValidateAndUpdateApp(ctx, std::move(*patched), /*merge=*/false,
                              req.validate.value_or(true), kActionUpdate, req.project,
                              same ? apply : Rebase());
}

// Brings the finalizers in line with the wanted kind of deletion, then deletes. Cascading is the
// default and makes sure the finalizer of the chosen policy is present; without it the propagation
// finalizers are taken off.
errors::Result<appsvc::ApplicationResponse> Server::Delete(
    const context::Context& ctx, const appsvc::ApplicationDeleteRequest& req) {
  const std::string ns = AppNamespaceOrDefault(req.app_namespace);
  // Read before the lock, because the lock's key is the project named in the stored application.
  auto got = GetApplicationEnforceRBACClient(ctx, kActionGet, req.project, ns, req.name, "");
  if (!got) return std::unexpected(got.error());
  v1alpha1::Application& app = got->first;
  // The same key as every other change of the project's applications and of the project
  // itself: the effective project, "default" for an application that names none.
  auto guard = ProjectLock().RLock(app.spec.GetProject());
  if (auto st = rbac_.EnforceErr(ctx, kResourceApplications, kActionDelete, app.RBACName(o_.ns));
      !st) {
    return std::unexpected(st.error());
  }
  const bool cascade = req.cascade.value_or(true);
  if (!cascade && !req.propagation_policy.empty()) {
    return errors::Fail(
        InvalidArgument("cannot set propagation policy when cascading is disabled"));
  }
  bool write_finalizers = false;
  if (cascade) {
    auto finalizer = GetPropagationPolicyFinalizer(req.propagation_policy);
    if (!finalizer) {
      return errors::Fail(InvalidArgument(
          gofmt::Sprintf("invalid propagation policy: %s", req.propagation_policy)));
    }
    // Kubernetes refuses new finalizers on an object that is already being deleted, so a repeated
    // delete must not try to add one.
    if (!app.IsFinalizerPresent(*finalizer) && !app.metadata.deletion_timestamp) {
      app.metadata.finalizers.push_back(*finalizer);
      write_finalizers = true;
    }
  } else {
    const std::string propagation[] = {
        std::string(v1alpha1::kResourcesFinalizerName),
        std::string(v1alpha1::kBackgroundPropagationPolicyFinalizer),
        std::string(v1alpha1::kForegroundPropagationPolicyFinalizer)};
    auto& finalizers = app.metadata.finalizers;
    const auto before = finalizers.size();
    // Any of these left in place would still ask for the resources to be removed. Finalizers set
    // by others are kept.
    std::erase_if(finalizers, [&](const std::string& f) {
      return std::find(std::begin(propagation), std::end(propagation), f) != std::end(propagation);
    });
    write_finalizers = finalizers.size() != before;
  }
  if (write_finalizers) {
    // A merge patch replaces the array as a whole, so the full list is sent, not just the
    // difference; an empty list clears it.
    const std::string patch =
        nlohmann::json{{"metadata", {{"finalizers", app.metadata.finalizers}}}}.dump();
    auto patched = Applications(ns).Patch(ctx, req.name, kube::PatchType::kMerge, patch);
    if (!patched) {
      return std::unexpected(
          errors::Error::Wrap("error patching application with finalizers", patched.error()));
    }
  }
  // Must follow the patch: an object without finalizers is gone as soon as it is deleted, and
  // afterwards there would be nothing left to add the cascade to.
  if (auto st = Applications(ns).Delete(ctx, req.name); !st) {
    return std::unexpected(errors::Error::Wrap("error deleting application", st.error()));
  }
  // Uses the copy read at the start, as the stored application may no longer exist.
  LogAppEvent(ctx, app, kReasonResourceDeleted, "deleted application");
  return appsvc::ApplicationResponse{};
}

}  // namespace vuvedu::server::application
