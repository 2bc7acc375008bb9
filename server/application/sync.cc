// Sync, Rollback and TerminateOperation: operations recorded on the application resource for
// the cluster's controller, which carries them out.
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/apis/application/v1alpha1/sync_window.h"
#include "platform/kube/status.h"
#include "server/application/internal.h"
#include "util/db/db.h"
#include "util/git/url.h"
#include "util/gofmt/gofmt.h"
#include "util/session/session.h"
#include "util/settings/settings.h"
#include "util/vorn/app.h"

namespace vuvedu::server::application {

namespace repoapi = ::vuvedu::reposerver::apiclient;

namespace {

// Together with the pause this bounds the waiting: ten conflicts at 100 ms each are about one
// second of sleep, plus the time of the requests.
constexpr int kMaxTerminateAttempts = 10;
constexpr auto kTerminateConflictPause = std::chrono::milliseconds(100);

errors::Error FailedPrecondition(std::string message) {
  return errors::Error(errors::Code::kFailedPrecondition, std::move(message));
}

// A revision as the operation records it, and as the audit message shows it.
struct ResolvedRevision {
  // Both fields stay empty for a sync from local manifests, which has no revision to resolve.
  std::string revision;
  std::string display;
};

// An application without a sync policy counts as not automated.
bool AutomatedSyncEnabled(const v1alpha1::Application& app) {
  return app.spec.sync_policy && app.spec.sync_policy->IsAutomatedSyncEnabled();
}

// An empty target revision means HEAD. Spelling it out lets a request for "HEAD" match such a
// source and not be taken for a change of revision.
std::string TargetOrHead(const v1alpha1::ApplicationSource& source) {
  return source.target_revision.empty() ? "HEAD" : source.target_revision;
}

// The comma goes in front of every item but the first, so a and b give "a,b" and an empty list
// gives an empty string.
std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + items[i];
  return out;
}

}  // namespace

namespace {

// Resolves the revisions of one sync request for one application.
class RevisionResolver {
 public:
  // Keeps references alone, so the resolver must not outlive the request and application it was
  // made for.
  RevisionResolver(const Server& server, const context::Context& ctx,
                   const appsvc::ApplicationSyncRequest& req, const v1alpha1::Application& app,
                   const v1alpha1::AppProject& project)
      : server_(server), ctx_(ctx), req_(req), app_(app), project_(project) {}

  // `source_index` is -1 for an application with one source.
  errors::Result<ResolvedRevision> Resolve(int source_index) const {
    // Local manifests bring their own content, so neither the repository nor the repository server
    // is contacted.
    if (!req_.manifests.empty()) return ResolvedRevision{};
    v1alpha1::ApplicationSpec spec = app_.spec;
    v1alpha1::ApplicationSource source;
    std::string ambiguous;
    if (source_index >= 0) {
      source = spec.sources[source_index];
      // Positions count from 1 and indexes from 0. With positions {2} and revisions {"abc"},
      // source_index 1 gets "abc" and source_index 0 falls back to its own target. If a position
      // is repeated, the last non-empty write stands unless a later empty one clears it.
      for (size_t i = 0; i < req_.source_positions.size() && i < req_.revisions.size(); ++i) {
        if (req_.source_positions[i] == source_index + 1) ambiguous = req_.revisions[i];
      }
      if (ambiguous.empty()) ambiguous = source.target_revision;
    } else {
      source = spec.GetSource();
      ambiguous = req_.revision.empty() ? source.target_revision : req_.revision;
    }
    const auto& o = server_.options();
    // The lookup is made for this project, so the project's name takes part in which repository
    // entry is found.
    auto repo = o.db->GetRepository(ctx_, source.repo_url, project_.metadata.name);
    if (!repo)
      return errors::Fail(gofmt::Errorf("error getting repository by URL: %w", repo.error()));
    if (!o.repo_clientset) {
      return errors::Fail(gofmt::Errorf("error getting repo server client: %w",
                                        errors::Error("no repository server is configured")));
    }
    auto opened = o.repo_clientset->NewRepoServerClient();
    if (!opened) {
      return errors::Fail(gofmt::Errorf("error getting repo server client: %w", opened.error()));
    }
    auto& [closer, client] = *opened;
    // Closes the client on each return from here on, including the early one for a commit SHA. It
    // is declared after opened, so it runs while the closer still exists.
    struct CloseOnReturn {
      io::Closer& closer;
      ~CloseOnReturn() { io::Close(closer); }
    } close_on_return{*closer};
    // The single-source marker -1 is not a valid index, so it is mapped to 0 here.
    auto at_index = spec.GetSourcePtrByIndex(source_index < 0 ? 0 : source_index);
    const bool helm = at_index && at_index->IsHelm();
    // A commit SHA is already fixed, so it is used as it stands and shown unchanged. For a Helm
    // source the text goes to the repository server even if it looks like a SHA.
    if (!helm && git::IsCommitSHA(ambiguous)) return ResolvedRevision{ambiguous, ambiguous};
    auto resolved = client.Call(ctx_, repoapi::kResolveRevision,
                                repoapi::ResolveRevisionRequest{.repo = std::move(*repo),
                                                                .app = app_,
                                                                .ambiguous_revision = ambiguous,
                                                                .source_index = source_index});
    if (!resolved) {
      return errors::Fail(gofmt::Errorf("error resolving repo revision: %w", resolved.error()));
    }
    return ResolvedRevision{std::move(resolved->revision), std::move(resolved->ambiguous_revision)};
  }

 private:
  const Server& server_;
  const context::Context& ctx_;
  const appsvc::ApplicationSyncRequest& req_;
  const v1alpha1::Application& app_;
  const v1alpha1::AppProject& project_;
};

}  // namespace

errors::Result<v1alpha1::Application> Server::Sync(
    const context::Context& ctx, const appsvc::ApplicationSyncRequest& req) const {
  const std::string ns = AppNamespaceOrDefault(req.app_namespace);
  // Asks for the get permission alone. The sync permission is enforced separately below, on the
  // application's RBAC name.
  auto got = GetApplicationEnforceRBACClient(ctx, kActionGet, req.project, ns, req.name, "");
  if (!got) return errors::Fail(got.error());
  const auto& [app, project] = *got;
  const std::string rbac_name = app.RBACName(o_.ns);

  auto can_sync = v1alpha1::CanSync(v1alpha1::Matches(project.spec.sync_windows, app), true);
  // Windows that cannot be evaluated refuse the sync, just as a blocking window does.
  if (!can_sync) {
    return errors::Fail(errors::Error(
        errors::Code::kPermissionDenied,
        gofmt::Sprintf("cannot sync: invalid sync window: %v", can_sync.error().message())));
  }
  if (!*can_sync) {
    return errors::Fail(
        errors::Error(errors::Code::kPermissionDenied, "cannot sync: blocked by sync window"));
  }
  if (auto st = rbac_.EnforceErr(ctx, kResourceApplications, kActionSync, rbac_name); !st)
    return errors::Fail(st.error());
  const bool local = !req.manifests.empty();
  // Local manifests replace what the application's source declares, so they need the override
  // permission on top of sync. With automated sync on they are accepted as a dry run alone.
  if (local) {
    if (auto st = rbac_.EnforceErr(ctx, kResourceApplications, kActionOverride, rbac_name); !st) {
      return errors::Fail(st.error());
    }
    if (AutomatedSyncEnabled(app) && !req.dry_run) {
      return errors::Fail(FailedPrecondition(
          "cannot use local sync when Automatic Sync Policy is enabled unless for dry run"));
    }
  }
  if (app.metadata.deletion_timestamp) {
    return errors::Fail(FailedPrecondition("application is deleting"));
  }

  // The revisions.
  auto require_override = o_.settings_mgr->RequireOverridePrivilegeForRevisionSync();
  if (!require_override) {
    return errors::Fail(gofmt::Errorf(
        "error getting setting 'RequireOverridePrivilegeForRevisionSync' from configmap: : %w",
        require_override.error()));
  }
  // Applies only when the setting asks for it; otherwise the sync permission already checked is
  // enough. It is called just for requests that name a revision other than the configured one.
  auto check_override = [&]() -> errors::Status {
    if (!*require_override) return {};
    return rbac_.EnforceErr(ctx, kResourceApplications, kActionOverride, rbac_name);
  };
  const RevisionResolver resolver(*this, ctx, req, app, project);
  std::string revision;
  std::string display_revision;
  std::vector<std::string> revisions;
  std::vector<std::string> display_revisions;
  if (!app.spec.HasMultipleSources()) {
    const v1alpha1::ApplicationSource source = app.spec.GetSource();
    // With an empty target revision, a request for "HEAD" or for nothing skips this block, while
    // "v2" has to pass the override check and, unless it is a dry run, finds automated sync off.
    if (!req.revision.empty() && req.revision != TargetOrHead(source)) {
      if (auto st = check_override(); !st) return errors::Fail(st.error());
      if (AutomatedSyncEnabled(app) && !req.dry_run) {
        return errors::Fail(
            FailedPrecondition(gofmt::Sprintf("Cannot sync to %s: auto-sync currently set to %s",
                                              req.revision, source.target_revision)));
      }
    }
    // The error is rebuilt from its message as a failed precondition, so the code of the
    // underlying failure does not reach the caller.
    auto resolved = resolver.Resolve(-1);
    if (!resolved) return errors::Fail(FailedPrecondition(resolved.error().message()));
    revision = std::move(resolved->revision);
    display_revision = std::move(resolved->display);
  } else {
    const auto& sources = app.spec.sources;
    const int64_t n = static_cast<int64_t>(sources.size());
    // Guards the read of req.revisions[i] in the loop below. Surplus revisions without a position
    // are ignored.
    if (req.revisions.size() < req.source_positions.size()) {
      return errors::Fail(InvalidArgumentError(
          "invalid request: every source position needs a revision at the same index"));
    }
    // One slot per source of the application. A slot left empty means the request names no
    // revision for that source.
    std::vector<std::string> desired(sources.size());
    for (size_t i = 0; i < req.source_positions.size(); ++i) {
      const int64_t position = req.source_positions[i];
      // Must come before the subtraction: position 0 would index before the start, and n + 1 past
      // the end.
      if (position < 1 || position > n) return errors::Fail("source position is out of range");
      // A repeated position overwrites the earlier value, as it does in the resolver, so the
      // revision checked below is the one that gets resolved.
      desired[position - 1] = req.revisions[i];
    }
    // Checks all the sources before the first is resolved, so a refused request makes no calls to
    // the repository server.
    for (size_t i = 0; i < sources.size(); ++i) {
      if (desired[i].empty() || desired[i] == TargetOrHead(sources[i])) continue;
      if (auto st = check_override(); !st) return errors::Fail(st.error());
      if (AutomatedSyncEnabled(app) && !req.dry_run) {
        return errors::Fail(FailedPrecondition(
            gofmt::Sprintf("Cannot sync source %s to %s: auto-sync currently set to %s",
                           sources[i].repo_url, desired[i], sources[i].target_revision)));
      }
    }
    // Goes through the sources in order, since entry i of the revisions has to belong to source i.
    for (size_t i = 0; i < sources.size(); ++i) {
      auto resolved = resolver.Resolve(static_cast<int>(i));
      if (!resolved) return errors::Fail(FailedPrecondition(resolved.error().message()));
      revisions.push_back(std::move(resolved->revision));
      display_revisions.push_back(std::move(resolved->display));
    }
  }

  v1alpha1::RetryStrategy retry;
  // The request's strategy replaces the policy's as a whole; fields are not merged. With neither
  // present the default-constructed strategy is used.
  if (req.retry_strategy) {
    retry = *req.retry_strategy;
  } else if (app.spec.sync_policy && app.spec.sync_policy->retry) {
    retry = *app.spec.sync_policy->retry;
  }
  v1alpha1::SyncOptions sync_options;
  // Presence decides, not content: a request that carries an empty list of options drops the ones
  // in the application's policy.
  if (req.sync_options) {
    sync_options =
        v1alpha1::SyncOptions(req.sync_options->items.begin(), req.sync_options->items.end());
  } else if (app.spec.sync_policy) {
    sync_options = app.spec.sync_policy->sync_options;
  }
  // Tested after the options were chosen, so a replace set in the application's policy is refused
  // as well as one in the request.
  if (sync_options.HasOption("Replace=true") && !o_.sync_with_replace_allowed) {
    return errors::Fail(FailedPrecondition(
        "sync with replace was disabled on the API Server level via the server configuration"));
  }
  // Signature keys concern signed revisions in a repository, and local manifests come without one.
  if (local && !project.spec.signature_keys.empty()) {
    return errors::Fail(
        FailedPrecondition("Cannot use local sync when signature keys are required."));
  }

  // From here on the request is only recorded. Nothing is applied to the destination by this
  // method.
  v1alpha1::Operation op;
  op.sync.emplace();
  v1alpha1::SyncOperation& sync = *op.sync;
  // An application has either one revision with its source or a list of revisions matched by index
  // to the sources; the other form stays empty.
  if (app.spec.HasMultipleSources()) {
    sync.revisions = revisions;
  } else {
    sync.revision = revision;
    sync.source = app.spec.GetSource();
  }
  sync.sources = app.spec.sources;
  sync.prune = req.prune;
  sync.dry_run = req.dry_run;
  sync.sync_strategy = req.strategy;
  sync.resources = req.resources;
  sync.manifests = req.manifests;
  sync.sync_options = std::move(sync_options);
  // The user comes from the authenticated session in the context, not from a field of the request.
  op.initiated_by.username = ::vuvedu::session::Username(ctx);
  op.info = req.infos;
  op.retry = {.limit = retry.limit, .backoff = retry.backoff, .refresh = retry.refresh};

  auto written = vorn::SetAppOperation(ctx, Applications(ns), req.name, op);
  if (!written)
    return errors::Fail(gofmt::Errorf("error setting app operation: %w", written.error()));
  // The trailing space belongs to the word, so the message reads "initiated partial sync to ..."
  // or, for a full sync, has no gap.
  const std::string partial = req.resources.empty() ? "" : "partial ";
  std::string message;
  if (local) {
    message = gofmt::Sprintf("initiated %ssync locally", partial);
  } else {
    // Shows the display form of the revisions, while the operation itself carries the resolved
    // ones.
    message = gofmt::Sprintf(
        "initiated %ssync to %s", partial,
        written->spec.HasMultipleSources() ? JoinComma(display_revisions) : display_revision);
  }
  // Logged after the write has succeeded, so a failed attempt leaves no event saying an operation
  // started.
  LogAppEvent(ctx, *written, kReasonOperationStarted, message);
  return std::move(*written);
}

errors::Result<v1alpha1::Application> Server::Rollback(
    const context::Context& ctx, const appsvc::ApplicationRollbackRequest& req) const {
  const std::string ns = AppNamespaceOrDefault(req.app_namespace);
  // Here the lookup itself enforces the sync permission, so there is no second check as in Sync.
  auto got = GetApplicationEnforceRBACClient(ctx, kActionSync, req.project, ns, req.name, "");
  if (!got) return errors::Fail(got.error());
  const v1alpha1::Application& app = got->first;
  if (app.metadata.deletion_timestamp) {
    return errors::Fail(FailedPrecondition("application is deleting"));
  }
  // Automated sync would move the application back to its configured revision. Unlike in Sync, a
  // dry run is no exception.
  if (AutomatedSyncEnabled(app)) {
    return errors::Fail(
        FailedPrecondition("rollback cannot be initiated when auto-sync is enabled"));
  }
  const auto& history = app.status.history;
  // The id comes from the caller and may match nothing; the history is searched from its beginning
  // and the first match is used.
  auto entry = std::find_if(history.begin(), history.end(),
                            [&](const v1alpha1::RevisionHistory& h) { return h.id == req.id; });
  if (entry == history.end()) {
    return errors::Fail(InvalidArgumentError(gofmt::Sprintf(
        "application %s does not have deployment with id %v", app.QualifiedName(), req.id)));
  }
  // An entry that recorded no source at all cannot be replayed, because the operation below is
  // built from what the entry holds.
  if (entry->source.IsZero() && entry->sources.empty()) {
    return errors::Fail(FailedPrecondition(
        "cannot rollback to revision deployed with Vorn CD v0.11 or lower. sync to revision "
        "instead."));
  }
  v1alpha1::Operation op;
  op.sync.emplace();
  v1alpha1::SyncOperation& sync = *op.sync;
  // Revisions and sources both come from the history entry, not from the current spec, so the old
  // revision is deployed with the source it was recorded with. Single and multiple forms are
  // copied alike, and the one the entry did not use stays empty.
  sync.revision = entry->revision;
  sync.revisions = entry->revisions;
  sync.source = entry->source;
  sync.sources = entry->sources;
  sync.prune = req.prune;
  sync.dry_run = req.dry_run;
  // The strategy is fixed to an apply without force.
  sync.sync_strategy = v1alpha1::SyncStrategy{.apply = v1alpha1::SyncStrategyApply{.force = false}};
  // The options are those of the present policy, as they are not taken from the history entry.
  if (app.spec.sync_policy) sync.sync_options = app.spec.sync_policy->sync_options;
  op.initiated_by.username = ::vuvedu::session::Username(ctx);

  auto written = vorn::SetAppOperation(ctx, Applications(ns), req.name, op);
  if (!written)
    return errors::Fail(gofmt::Errorf("error setting app operation: %w", written.error()));
  LogAppEvent(ctx, *written, kReasonOperationStarted,
              gofmt::Sprintf("initiated rollback to %d", req.id));
  return std::move(*written);
}

errors::Result<appsvc::OperationTerminateResponse> Server::TerminateOperation(
    const context::Context& ctx, const appsvc::OperationTerminateRequest& req) const {
  const std::string ns = AppNamespaceOrDefault(req.app_namespace);
  auto got = GetApplicationEnforceRBACClient(ctx, kActionSync, req.project, ns, req.name, "");
  if (!got) return errors::Fail(got.error());
  // A copy of its own, which the loop edits and replaces with a newer one after a conflict.
  v1alpha1::Application app = std::move(got->first);
  for (int attempt = 0; attempt < kMaxTerminateAttempts; ++attempt) {
    // Tested again on every round, since the operation may have ended during the pause. The test
    // also guards the access to operation_state below.
    if (!app.operation || !app.status.operation_state) {
      return errors::Fail(
          InvalidArgumentError("Unable to terminate operation. No operation is in progress"));
    }
    // Termination is a request: the phase is set here, and the controller that runs the operation
    // has to act on it.
    app.status.operation_state->phase = std::string(v1alpha1::kOperationTerminating);
    // The update sends the complete object, and Kubernetes expects apiVersion and kind in it, so
    // blanks are filled in.
    if (app.api_version.empty()) app.api_version = "dovivudu.re/v1alpha1";
    if (app.kind.empty()) app.kind = "Application";
    // Kubernetes refuses an update that carries an outdated resource version. That conflict is
    // what keeps this write from undoing a change made since the read.
    auto updated = Applications(ns).Update(ctx, codec::ToJSONValue(app));
    if (updated) {
      auto written = DecodeApplication(*updated);
      if (!written) return errors::Fail(written.error());
      WaitSync(*written);
      LogAppEvent(ctx, *written, kReasonResourceUpdated, "terminated running operation");
      return appsvc::OperationTerminateResponse{};
    }
    // Another attempt can help only against a conflict, so other errors end the call at once.
    if (!kube::IsConflict(updated.error())) {
      return errors::Fail(gofmt::Errorf("error updating application: %w", updated.error()));
    }
    log::Warnf("failed to set operation for app %q due to update conflict. retrying again...",
               req.name);
    std::this_thread::sleep_for(kTerminateConflictPause);
    // Sending the same copy again would conflict again. The newer one brings the current resource
    // version and the controller's latest status.
    auto fresh = Applications(ns).Get(ctx, req.name);
    if (!fresh)
      return errors::Fail(gofmt::Errorf("error getting application by name: %w", fresh.error()));
    auto decoded = DecodeApplication(*fresh);
    if (!decoded) return errors::Fail(decoded.error());
    app = std::move(*decoded);
  }
  // Reached when all ten attempts ended in a conflict. The pause and the new read also follow the
  // tenth one, so the call returns after the last sleep.
  return errors::Fail(
      errors::Error(errors::Code::kInternal, "Failed to terminate app. Too many conflicts"));
}

// The three handlers keep a pointer to this server, so it must outlive the registry's use of them.
// Each passes on the context of its call, from which the user and permissions are read.
void Server::RegisterSync(grpc::Registry& registry) {
  registry.Unary(appsvc::kSync,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationSyncRequest& r) {
                   return Sync(call.context(), r);
                 });
  registry.Unary(appsvc::kRollback,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationRollbackRequest& r) {
                   return Rollback(call.context(), r);
                 });
  registry.Unary(appsvc::kTerminateOperation,
                 [this](grpc::ServerCall& call, const appsvc::OperationTerminateRequest& r) {
                   return TerminateOperation(call.context(), r);
                 });
}

}  // namespace vuvedu::server::application
