// Permission checks and the role binding of new instances.
//
// Two jobs rest on the platform's own account model:
//   - the deployment-target commands check, before they change anything, that the user may
//     edit resources in the projects concerned (CheckClusterEditPermission);
//   - after `instance create`/`apply` made a new instance, AutoBindRoleAfterCreation waits for
//     the platform to make the instance's service account and gives it the role
//     "VuveDU Instance", or returns ErrUnauthorizedToBind when the user may not do that.
//
// The service-account update sends back the platform's record as it was read, with only the
// role list changed, so fields this program does not model are kept.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/v1alpha1/vuvedu_types.h"
#include "pkg/kubeclient/client.h"
#include "util/errors/errors.h"

namespace vuvedu::pkg::instance {

inline constexpr const char* kInstanceRoleName = "VuveDU Instance";
inline constexpr const char* kCloudAPIVersion = "9.1.0";
inline constexpr std::chrono::seconds kServiceAccountWaitInterval{3};
inline constexpr std::chrono::seconds kServiceAccountWaitTimeout{300};

struct AuthContextProject {
  std::string project_id;
  std::string project_name;
  std::vector<std::string> user_roles;
  std::vector<std::string> user_permissions;
  bool shared_resources = false;
};

struct AuthContextResp {
  std::vector<std::string> user_roles;
  std::vector<std::string> user_permissions;
  std::vector<AuthContextProject> projects;
  std::string id;
  std::string name;
};

struct NameID {
  std::string name;
  std::string id;
};

struct QMVASessionResp {
  std::string id;
  NameID site, user, org, operating_org;
  std::string location;
  std::vector<std::string> roles;
  std::vector<NameID> role_refs;
  int session_idle_timeout_minutes = 0;
};

struct QMVARoleRef {
  std::string id;
  std::string name;
};

// The platform's service-account record: the fields read here, and the whole record as read.
struct QMVAServiceAccount {
  std::string id;
  std::string name;
  std::vector<QMVARoleRef> roles;
  nlohmann::json raw;  // the record as the platform sent it
};

// The user may not bind the role; tells whom to ask.
struct ErrUnauthorizedToBind {
  std::string role_name;
  std::string sa_name;
  std::string portal_link;

  // "unauthorized: please contact your Organization Administrator to bind the %q role to the
  // QMV-A Service Account %q." and, with a link, " Portal link: <link>".
  std::string Message() const;
};

// The outcome of the role binding: an ordinary error or the unauthorised case.
using BindResult = std::expected<void, std::variant<errors::Error, ErrUnauthorizedToBind>>;

errors::Result<AuthContextResp> GetAuthContextResp(kubeclient::Client& client);
errors::Result<QMVASessionResp> GetQMVASessionResp(kubeclient::Client& client);
errors::Result<QMVAServiceAccount> GetQMVAServiceAccount(kubeclient::Client& client,
                                                         const std::string& id);
// The role's (id, name) from the first page of the role query.
errors::Result<QMVARoleRef> GetQMVARoleRefByName(kubeclient::Client& client,
                                                 const std::string& name);

bool HasProjectEditPermissionFromOrgPermissions(const AuthContextResp& auth);
errors::Result<bool> HasProjectEditPermissionFromProjectRole(const std::string& project,
                                                             const AuthContextResp& auth);
errors::Status CheckProjectEditPermission(const std::vector<std::string>& projects,
                                          const AuthContextResp& auth);
errors::Status CheckClusterEditPermission(const std::vector<std::string>& projects,
                                          const AuthContextResp& auth);
errors::Status CheckInstanceSAEditPermission(const QMVASessionResp& session);

// Reads the instance every 3 s for up to 300 s until its "QMVAServiceAccountReady" condition is
// "True", printing progress on standard output.
errors::Result<api::v1alpha1::VuveDU> WaitForQMVAServiceAccountReady(kubeclient::Client& client,
                                                                     const std::string& name,
                                                                     const std::string& ns);
errors::Result<api::v1alpha1::PlatformServiceAccountStatus> GetStatusPlatformServiceAccount(
    const api::v1alpha1::VuveDU& instance);
errors::Status BindRoleToServiceAccount(kubeclient::Client& client, const std::string& sa_id,
                                        const std::string& role_name);
BindResult AutoBindRoleAfterCreation(kubeclient::Client& client, const std::string& name,
                                     const std::string& ns);

// Sets the cloud API's versioned Accept header unless one is set.
kubeclient::RequestOptions CloudAPIOpts(kubeclient::RequestOptions options = {});

}  // namespace vuvedu::pkg::instance
