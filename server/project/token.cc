// The tokens of project roles: signed for a role, recorded in the project, and forgotten again.
#include <nlohmann/json.hpp>

#include "platform/keylock/keylock.h"
#include "platform/kube/retry.h"
#include "server/project/project.h"
#include "util/gofmt/gofmt.h"
#include "util/jwt/jwt.h"
#include "util/rbac/claims.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"

namespace vuvedu::server::project {

namespace {

// Keeps the message and replaces the code. It is applied to failures that come before the write;
// errors of Write are passed on as they are, so that the retry can still recognise a conflict.
errors::Error InvalidArgument(const errors::Error& err) {
  return errors::Error(errors::Code::kInvalidArgument, err.message());
}

// A numeric claim as whole seconds; 0 when absent or not a number.
int64_t SecondsClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return 0;
  // JWT dates may carry a fraction; the cast cuts it off, so 12.9 becomes 12.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

errors::Error SharedIssueTime(const projectpkg::ProjectTokenDeleteRequest& req,
                              const std::vector<std::string>& ids) {
  std::string listed;
  // The first id opens the list and later ones add a comma, so a and b become 'a', 'b'.
  for (const auto& id : ids) listed += (listed.empty() ? "'" : ", '") + id + "'";
  return errors::Error(
      errors::Code::kInvalidArgument,
      fmt::format(
          "tokens {} of role '{}' in project '{}' were all issued at {}: the issue time "
          "does not tell which one to delete, so none was deleted; name the token by its id",
          listed, req.role, req.project, req.iat));
}

// Runs `attempt` inside the retry on conflict and answers its last result.
template <typename T, typename F>
errors::Result<T> WithRetry(const context::Context& ctx, const F& attempt) {
  // The retry helper deals in a bare status, so the value of a successful attempt leaves the
  // lambda through this variable.
  std::optional<T> out;
  auto st = kube::RetryOnConflict(ctx, kube::kDefaultBackoff, [&]() -> errors::Status {
    auto result = attempt();
    if (!result) return std::unexpected(std::move(result.error()));
    out = std::move(*result);
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  // The lambda reports success after filling the variable, so a good status means there is a value
  // to take.
  return std::move(*out);
}

}  // namespace

// What one attempt works on. The guard lives as long as this object, so the project's lock is held
// through the write and let go when the attempt returns, before a further attempt asks for it
// again.
struct Server::TokenTarget {
  v1alpha1::AppProject project;
  // Index of the role in the project, or -1 when the project has no such role.
  int role = -1;
  keylock::KeyLock::Guard lock;
};

// The caller is decided on before anything about the project is answered: one who may not
// change the role's tokens learns nothing of what exists.
errors::Result<Server::TokenTarget> Server::LockTokenTarget(const context::Context& ctx,
                                                            const std::string& name,
                                                            const std::string& role_name) const {
  // The decision is kept, not returned at once, because a member of the role may still go on, and
  // the role's groups are known only after the project is read.
  const auto allowed = enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionUpdate, name);
  auto project = Read(ctx, name);
  // A caller without the right gets the denial even when the read failed, so a missing project
  // looks the same as a forbidden one.
  if (!project) return std::unexpected(allowed ? project.error() : allowed.error());
  auto role = project->GetRoleByName(role_name);
  if (!allowed) {
    // A member of the role may manage the role's tokens without the right to update.
    auto claims = ::vuvedu::session::ClaimsOf(ctx);
    // Membership needs an existing role. A caller without the right to update is therefore denied
    // when the role is missing, and -1 is passed on only for callers who hold that right.
    const bool member = role && claims && policy_enf_ != nullptr &&
                        jwt::IsMember(*claims, role->role.groups, policy_enf_->GetScopes());
    if (!member) return std::unexpected(allowed.error());
  }
  if (auto st = ValidateProject(*project); !st) {
    return std::unexpected(gofmt::Errorf("error validating project: %w", st.error()));
  }
  return TokenTarget{.project = std::move(*project),
                     .role = role ? role->index : -1,
                     .lock = project_lock_->Lock(name)};
}

errors::Result<projectpkg::ProjectTokenResponse> Server::CreateToken(
    const context::Context& ctx, const projectpkg::ProjectTokenCreateRequest& req) const {
  // An attempt starts again from reading the project. When the request has no id, each attempt
  // makes a new id and signs a new token, and the caller gets the one whose record was written.
  return WithRetry<projectpkg::ProjectTokenResponse>(ctx,
                                                     [&] { return CreateTokenAttempt(ctx, req); });
}

errors::Result<projectpkg::EmptyResponse> Server::DeleteToken(
    const context::Context& ctx, const projectpkg::ProjectTokenDeleteRequest& req) const {
  return WithRetry<projectpkg::EmptyResponse>(ctx, [&] { return DeleteTokenAttempt(ctx, req); });
}

errors::Result<projectpkg::ProjectTokenResponse> Server::CreateTokenAttempt(
    const context::Context& ctx, const projectpkg::ProjectTokenCreateRequest& req) const {
  auto target = LockTokenTarget(ctx, req.project, req.role);
  if (!target) return std::unexpected(target.error());
  if (target->role < 0) {
    return std::unexpected(errors::Error(
        errors::Code::kNotFound,
        gofmt::Sprintf("project '%s' does not have role '%s'", req.project, req.role)));
  }
  v1alpha1::AppProject* project = &target->project;
  std::string id = req.id;
  // An id chosen by the caller is validated against the role first; a generated UUID skips that
  // step.
  if (!id.empty()) {
    if (auto st = project->ValidateJWTTokenID(req.role, id); !st) {
      return std::unexpected(InvalidArgument(st.error()));
    }
  } else {
    auto uuid = ::vuvedu::session::NewUUID();
    if (!uuid) return std::unexpected(InvalidArgument(uuid.error()));
    id = std::move(*uuid);
  }
  // The subject ties the token to its role: project team and role ci give proj:team:ci.
  auto token =
      session_mgr_->Create(gofmt::Sprintf("proj:%s:%s", req.project, req.role), req.expires_in, id);
  if (!token) return std::unexpected(InvalidArgument(token.error()));
  // Reading the claims back from the token just signed puts the very times and id it carries into
  // the record, instead of working them out a second time.
  auto claims = jwt::ParseUnverified(*token);
  if (!claims) return std::unexpected(InvalidArgument(claims.error()));

  // Brings the token lists of the roles and of the status into agreement before the new record
  // goes into the status list. That addition sets them apart again, hence the second pass before
  // the write.
  project->NormalizeJWTTokens();
  project->status.jwt_tokens_by_role[req.role].items.push_back(
      {.issued_at = SecondsClaim(*claims, "iat"),
       .expires_at = SecondsClaim(*claims, "exp"),
       .id = jwt::StringField(*claims, "jti")});
  project->NormalizeJWTTokens();
  auto written = Write(ctx, *project);
  if (!written) return std::unexpected(written.error());
  // Logged after the write, so an attempt that ends in a conflict leaves no event.
  LogEvent(ctx, *written, kReasonResourceCreated, "created token");
  // The project keeps the times and the id but not the token, so this answer is where the caller
  // gets it.
  return projectpkg::ProjectTokenResponse{.token = std::move(*token)};
}

errors::Result<projectpkg::EmptyResponse> Server::DeleteTokenAttempt(
    const context::Context& ctx, const projectpkg::ProjectTokenDeleteRequest& req) const {
  auto target = LockTokenTarget(ctx, req.project, req.role);
  if (!target) return std::unexpected(target.error());
  // A role that does not exist has no tokens, so the delete counts as done; creating a token for
  // it is an error instead.
  if (target->role < 0) return projectpkg::EmptyResponse{};
  v1alpha1::AppProject* project = &target->project;
  // Tokens issued in the same second share their issue time: removing whichever record comes
  // first would revoke a token the caller may not have meant and keep the one they did.
  if (auto ids = project->JWTTokenIDsSharingIssueTime(target->role, req.iat, req.id);
      ids.size() > 1) {
    return std::unexpected(SharedIssueTime(req, ids));
  }
  // A token that is not recorded also counts as deleted, with no write and no event, so repeating
  // a delete does no harm.
  if (!project->RemoveJWTToken(target->role, req.iat, req.id)) return projectpkg::EmptyResponse{};
  auto written = Write(ctx, *project);
  if (!written) return std::unexpected(written.error());
  LogEvent(ctx, *written, kReasonResourceDeleted, "deleted token");
  return projectpkg::EmptyResponse{};
}

}  // namespace vuvedu::server::project
