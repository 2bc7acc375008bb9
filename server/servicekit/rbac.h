// The RBAC checks of the API services: the caller's claims read from the call's context, asked
// of the server's enforcer, in the two forms the services need, and the one answer they give a
// caller who must not learn whether an object exists.
//
//   servicekit::RBAC rbac(enforcer);                       // the server's enforcer (shared)
//
//   // The error form: the enforcer's PermissionDenied error, returned unchanged.
//   if (auto st = rbac.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionGet, name); !st)
//     return std::unexpected(st.error());
//
//   // The boolean form, for filters. A Caller reads the claims once for many checks.
//   auto caller = rbac.For(ctx);
//   for (auto& p : projects)
//     if (caller.Enforce(rbac::kResourceProjects, rbac::kActionGet, p.metadata.name)) ...
//
//   // Objects of project-scoped records: "<project>/<name>", or the name alone.
//   rbac.EnforceErr(ctx, rbac::kResourceClusters, rbac::kActionGet,
//                   servicekit::ProjectObject(cluster.project, cluster.server));
//
//   // A lookup whose failure would tell the caller something: the shared answer.
//   if (!found) return std::unexpected(servicekit::ErrPermissionDenied());
//
// Request values are, in order: the subject (the caller's claims, kept by request
// authentication in the call's context under "claims"; nothing when the call carries none), the
// resource, the action and the object (util/rbac/rbac.h names them). With authentication off
// (core mode) the enforcer grants everything, but every check still runs.
//
// An RBAC object is a plain value: copy it freely; it borrows the enforcer, which must outlive
// it. All members are safe to call from many threads at once.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::rbac {
class Enforcer;
}

namespace vuvedu::server::servicekit {

// The shared answer of the API services when a caller must not learn whether an object exists
// or why a lookup failed: PermissionDenied "permission denied". The same error value on every
// call (made once).
const errors::Error& ErrPermissionDenied();
// Whether `err` is that answer (code and text; a longer refusal of the enforcer is not).
bool IsErrPermissionDenied(const errors::Error& err);

// The RBAC object of a record that may belong to a project: "<project>/<name>" (name, server or
// URL), or `name` alone when `project` is empty.
std::string ProjectObject(std::string_view project, std::string_view name);

class RBAC {
 public:
  // The checks of one caller, with its claims read once (copied from the context).
  class Caller {
   public:
    // Whether the caller may do `action` on `object` of `resource`.
    bool Enforce(std::string_view resource, std::string_view action, std::string_view object) const;
    // The same as the enforcer's error: nothing when allowed, else PermissionDenied
    // "permission denied: <resource>, <action>, <object>" with the caller's "sub" and "iat".
    errors::Status EnforceErr(std::string_view resource, std::string_view action,
                              std::string_view object) const;
    // The claims (null when the call carries none).
    const nlohmann::json* claims() const { return claims_.get(); }

   private:
    friend class RBAC;
    Caller(const rbac::Enforcer* enf, std::shared_ptr<const nlohmann::json> claims)
        : enf_(enf), claims_(std::move(claims)) {}
    const rbac::Enforcer* enf_;
    std::shared_ptr<const nlohmann::json> claims_;
  };

  // `enf` must outlive this object and every Caller made from it. Null grants every check:
  // only for tests of parts that do not test RBAC.
  explicit RBAC(const rbac::Enforcer* enf = nullptr) : enf_(enf) {}

  // The caller of the call whose context is `ctx`.
  Caller For(const context::Context& ctx) const;

  // The two forms for one check of the call's caller (Caller::Enforce and EnforceErr).
  bool Enforce(const context::Context& ctx, std::string_view resource, std::string_view action,
               std::string_view object) const;
  errors::Status EnforceErr(const context::Context& ctx, std::string_view resource,
                            std::string_view action, std::string_view object) const;

  // The boolean form for claims kept apart from a call (null: none), such as those a watch
  // started with and filters its later events by.
  bool EnforceClaims(const nlohmann::json* claims, std::string_view resource,
                     std::string_view action, std::string_view object) const;

  const rbac::Enforcer* enforcer() const { return enf_; }

 private:
  const rbac::Enforcer* enf_;
};

}  // namespace vuvedu::server::servicekit
