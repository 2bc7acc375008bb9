#include "server/servicekit/rbac.h"

#include <nlohmann/json.hpp>

#include "util/rbac/enforcer.h"
#include "util/session/session.h"

namespace vuvedu::server::servicekit {

namespace {

constexpr char kPermissionDenied[] = "permission denied";

rbac::Value Subject(const nlohmann::json* claims) {
  return claims != nullptr ? rbac::Value::Claims(*claims) : rbac::Value();
}

}  // namespace

const errors::Error& ErrPermissionDenied() {
  static const errors::Error* err =
      new errors::Error(errors::Code::kPermissionDenied, kPermissionDenied);
  return *err;
}

bool IsErrPermissionDenied(const errors::Error& err) {
  return err.code() == errors::Code::kPermissionDenied && err.message() == kPermissionDenied;
}

std::string ProjectObject(std::string_view project, std::string_view name) {
  if (project.empty()) return std::string(name);
  std::string object;
  object.reserve(project.size() + 1 + name.size());
  object.append(project).append("/").append(name);
  return object;
}

bool RBAC::Caller::Enforce(std::string_view resource, std::string_view action,
                           std::string_view object) const {
  if (enf_ == nullptr) return true;
  return enf_->Enforce(Subject(claims_.get()), resource, action, object);
}

errors::Status RBAC::Caller::EnforceErr(std::string_view resource, std::string_view action,
                                        std::string_view object) const {
  if (enf_ == nullptr) return {};
  return enf_->EnforceErr(Subject(claims_.get()), resource, action, object);
}

RBAC::Caller RBAC::For(const context::Context& ctx) const {
  auto claims = ::vuvedu::session::ClaimsOf(ctx);
  if (!claims) return Caller(enf_, nullptr);
  return Caller(enf_, std::make_shared<const nlohmann::json>(std::move(*claims)));
}

bool RBAC::Enforce(const context::Context& ctx, std::string_view resource, std::string_view action,
                   std::string_view object) const {
  if (enf_ == nullptr) return true;
  auto claims = ::vuvedu::session::ClaimsOf(ctx);
  return enf_->Enforce(Subject(claims ? &*claims : nullptr), resource, action, object);
}

errors::Status RBAC::EnforceErr(const context::Context& ctx, std::string_view resource,
                                std::string_view action, std::string_view object) const {
  if (enf_ == nullptr) return {};
  auto claims = ::vuvedu::session::ClaimsOf(ctx);
  return enf_->EnforceErr(Subject(claims ? &*claims : nullptr), resource, action, object);
}

bool RBAC::EnforceClaims(const nlohmann::json* claims, std::string_view resource,
                         std::string_view action, std::string_view object) const {
  if (enf_ == nullptr) return true;
  return enf_->Enforce(Subject(claims), resource, action, object);
}

}  // namespace vuvedu::server::servicekit
