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

errors::Error InvalidArgument(const errors::Error& err) {
  return errors::Error(errors::Code::kInvalidArgument, err.message());
}

// A numeric claim as whole seconds; 0 when absent or not a number.
int64_t SecondsClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

// Runs `attempt` inside the retry on conflict and answers its last result.
template <typename T, typename F>
errors::Result<T> WithRetry(const context::Context& ctx, const F& attempt) {
  std::optional<T> out;
  auto st = kube::RetryOnConflict(ctx, kube::kDefaultBackoff, [&]() -> errors::Status {
    auto result = attempt();
    if (!result) return std::unexpected(std::move(result.error()));
    out = std::move(*result);
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return std::move(*out);
}

}  // namespace

errors::Status Server::CheckTokenCaller(const context::Context& ctx, const errors::Status& allowed,
                                        const v1alpha1::ProjectRole* role) const {
  if (allowed) return {};
  if (role != nullptr && policy_enf_ != nullptr) {
    if (auto claims = ::vuvedu::session::ClaimsOf(ctx);
        claims && jwt::IsMember(*claims, role->groups, policy_enf_->GetScopes())) {
      return {};
    }
  }
  return allowed;
}

errors::Result<projectpkg::ProjectTokenResponse> Server::CreateToken(
    const context::Context& ctx, const projectpkg::ProjectTokenCreateRequest& req) const {
  return WithRetry<projectpkg::ProjectTokenResponse>(ctx,
                                                     [&] { return CreateTokenAttempt(ctx, req); });
}

errors::Result<projectpkg::EmptyResponse> Server::DeleteToken(
    const context::Context& ctx, const projectpkg::ProjectTokenDeleteRequest& req) const {
  return WithRetry<projectpkg::EmptyResponse>(ctx, [&] { return DeleteTokenAttempt(ctx, req); });
}

// Both attempts decide who the caller is before they answer anything about the project: a
// caller without the right to change the role's tokens learns nothing of what exists.
errors::Result<projectpkg::ProjectTokenResponse> Server::CreateTokenAttempt(
    const context::Context& ctx, const projectpkg::ProjectTokenCreateRequest& req) const {
  const auto allowed =
      enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionUpdate, req.project);
  auto project = Read(ctx, req.project);
  if (!project) return std::unexpected(allowed ? project.error() : allowed.error());
  auto role = project->GetRoleByName(req.role);
  if (auto st = CheckTokenCaller(ctx, allowed, role ? &role->role : nullptr); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = ValidateProject(*project); !st) {
    return std::unexpected(gofmt::Errorf("error validating project: %w", st.error()));
  }

  auto guard = project_lock_->Lock(req.project);
  if (!role) {
    return std::unexpected(errors::Error(
        errors::Code::kNotFound,
        gofmt::Sprintf("project '%s' does not have role '%s'", req.project, req.role)));
  }
  std::string id = req.id;
  if (!id.empty()) {
    if (auto st = project->ValidateJWTTokenID(req.role, id); !st) {
      return std::unexpected(InvalidArgument(st.error()));
    }
  } else {
    auto uuid = ::vuvedu::session::NewUUID();
    if (!uuid) return std::unexpected(InvalidArgument(uuid.error()));
    id = std::move(*uuid);
  }
  auto token =
      session_mgr_->Create(gofmt::Sprintf("proj:%s:%s", req.project, req.role), req.expires_in, id);
  if (!token) return std::unexpected(InvalidArgument(token.error()));
  auto claims = jwt::ParseUnverified(*token);
  if (!claims) return std::unexpected(InvalidArgument(claims.error()));

  project->NormalizeJWTTokens();
  project->status.jwt_tokens_by_role[req.role].items.push_back(
      {.issued_at = SecondsClaim(*claims, "iat"),
       .expires_at = SecondsClaim(*claims, "exp"),
       .id = jwt::StringField(*claims, "jti")});
  project->NormalizeJWTTokens();
  auto written = Write(ctx, *project);
  if (!written) return std::unexpected(written.error());
  LogEvent(ctx, *written, kReasonResourceCreated, "created token");
  return projectpkg::ProjectTokenResponse{.token = std::move(*token)};
}

errors::Result<projectpkg::EmptyResponse> Server::DeleteTokenAttempt(
    const context::Context& ctx, const projectpkg::ProjectTokenDeleteRequest& req) const {
  const auto allowed =
      enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionUpdate, req.project);
  auto project = Read(ctx, req.project);
  if (!project) return std::unexpected(allowed ? project.error() : allowed.error());
  auto role = project->GetRoleByName(req.role);
  if (auto st = CheckTokenCaller(ctx, allowed, role ? &role->role : nullptr); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = ValidateProject(*project); !st) {
    return std::unexpected(gofmt::Errorf("error validating project: %w", st.error()));
  }

  auto guard = project_lock_->Lock(req.project);
  if (!role) return projectpkg::EmptyResponse{};
  if (!project->RemoveJWTToken(role->index, req.iat, req.id)) return projectpkg::EmptyResponse{};
  auto written = Write(ctx, *project);
  if (!written) return std::unexpected(written.error());
  LogEvent(ctx, *written, kReasonResourceDeleted, "deleted token");
  return projectpkg::EmptyResponse{};
}

}  // namespace vuvedu::server::project
