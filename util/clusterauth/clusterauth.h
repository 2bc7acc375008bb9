// The manager account on a target cluster: the service account whose bearer token the service
// stores to reach a registered cluster, its rights, its long-lived token, the renewal of that
// token, and the Stavel layout (the account in the service's own namespace, bound to the
// cluster role "edit" in each managed namespace after the user's own rights were checked).
//
//   auto client = kube::DynamicClient::New(rest_config);
//   auto token = clusterauth::InstallClusterManagerRBAC(**client, "kube-system", {}, 30s);
//   ...
//   clusterauth::UninstallClusterManagerRBAC(**client);
//
// Everything works through a Kubernetes client for the target cluster that the caller built.
// Nothing here ends the program: failures come back as errors, and objects written before a
// failure stay on the cluster. Progress is logged at info level on the service logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
class DynamicClient;
}

namespace vuvedu::clusterauth {

using Client = ::vuvedu::kube::DynamicClient;
using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kManagerServiceAccount = "vuvedu-manager";
inline constexpr std::string_view kManagerRole = "vuvedu-manager-role";
inline constexpr std::string_view kManagerRoleBinding = "vuvedu-manager-role-binding";
// The namespace the standard removal works in.
inline constexpr std::string_view kDefaultSystemNamespace = "kube-system";
inline constexpr std::string_view kTokenSecretSuffix = "-long-lived-token";
inline constexpr std::string_view kServiceAccountTokenType = "kubernetes.io/service-account-token";
inline constexpr std::string_view kServiceAccountNameAnnotation =
    "kubernetes.io/service-account.name";

// Whether the target cluster of the running command is a Stavel cluster. Process-wide, false at
// start; only the command's own task reads and writes it. Role bindings written while it is set
// refer to a cluster role.
bool StavelMode();
void SetStavelMode(bool on);

// The claims of a service-account token.
struct ServiceAccountClaims {
  std::string namespace_;             // "kubernetes.io/serviceaccount/namespace"
  std::string secret_name;            // "kubernetes.io/serviceaccount/secret.name"
  std::string service_account_name;   // "kubernetes.io/serviceaccount/service-account.name"
  std::string service_account_uid;    // "kubernetes.io/serviceaccount/service-account.uid"
  std::string issuer;                 // iss
  std::string subject;                // sub
  std::vector<std::string> audience;  // aud (a text or a list)
  std::optional<int64_t> expires_at;  // exp
  std::optional<int64_t> not_before;  // nbf
  std::optional<int64_t> issued_at;   // iat
  std::string id;                     // jti
};

// Creates the account; an existing one is left as it is. Error:
// "failed to create service account %q in namespace %q: %w".
errors::Status CreateServiceAccount(const Client& client, std::string_view name,
                                    std::string_view ns);

// Creates the manager account in `ns` and gives it full rights: a role and role binding in
// each of `namespaces`, or a cluster role and cluster role binding when there are none. Then
// waits up to `wait` for the account's long-lived token and returns it. Roles and bindings that
// exist already are overwritten with the fixed content.
errors::Result<std::string> InstallClusterManagerRBAC(const Client& client, std::string_view ns,
                                                      const std::vector<std::string>& namespaces,
                                                      Duration wait);

// Creates (or reuses) the token secret "<account>-long-lived-token" in `ns` and waits up to
// `wait`, checking every 500 ms, for the cluster to fill in its "token". Errors: "failed to
// create secret %q for serviceaccount %q: %w", "failed to get token for serviceaccount %q: %w".
errors::Result<std::string> GetServiceAccountBearerToken(const Client& client, std::string_view ns,
                                                         std::string_view account, Duration wait);

// UninstallRBAC of the manager's cluster role binding, cluster role and account in
// "kube-system", wherever the account was installed. The roles and role bindings of a namespaced
// installation stay: they are the only rights granted in those namespaces, and the namespaces
// stored on a cluster record need not be the ones it was installed with. Objects already gone
// are logged, not errors.
errors::Status UninstallClusterManagerRBAC(const Client& client);

// Deletes the cluster role binding, the cluster role and the account in `ns`, in that order.
errors::Status UninstallRBAC(const Client& client, std::string_view ns, std::string_view binding,
                             std::string_view role, std::string_view account);

// Reads the claims of a service-account token without checking its signature or times. Error:
// "failed to parse service account token: %w".
errors::Result<ServiceAccountClaims> ParseServiceAccountToken(std::string_view token);

// Creates a new token secret for the account of `claims` (generated name: the old secret's name
// without its last dash-separated part, then "-"), and waits up to 30 s for the cluster to fill
// it, no longer than `ctx` lasts (the request's: a cancelled rotation stops at once). Returns
// the filled secret. Error: "timed out waiting for secret to generate new token: %w" (with the
// context's error when it ended first); the unfilled secret is deleted then.
errors::Result<nlohmann::json> GenerateNewClusterManagerSecret(const context::Context& ctx,
                                                               const Client& client,
                                                               const ServiceAccountClaims& claims);

// Points the account of `claims` at `new_secret` instead of its old secret, then deletes the
// old secret (already gone counts as done). The requests run under `ctx`.
errors::Status RotateServiceAccountSecrets(const context::Context& ctx, const Client& client,
                                           const ServiceAccountClaims& claims,
                                           const nlohmann::json& new_secret);

// Whether `server` answers GET <server>/qzw/loginbanner with a status from 200 to 206, sent
// with the client's credentials. Any failure counts as no.
bool IsStavelCluster(const Client& client, std::string_view server);

// Prints "Start permission checking for managing namespace of Stavel Cluster" and checks with
// self-subject access reviews that the caller may create service accounts in `manager_ns` and
// create and update roles and create role bindings in each managed namespace. Errors:
// "failed to perform access review: %v", "This user does not have \"Can edit\" role for
// namespace %q, Please check."
errors::Status PreCheckForStavelAuthResources(const Client& client, std::string_view manager_ns,
                                              const std::vector<std::string>& namespaces);

// The Stavel installation: the pre-check, the account in `manager_ns`, and in each managed
// namespace a role binding "<manager_ns>-vuvedu-manager-role-binding" to the cluster role
// "edit"; then the token as GetServiceAccountBearerToken. Sets StavelMode. Error without
// namespaces: "namespaces is required when it is a stavel cluster".
errors::Result<std::string> InstallStavelClusterManagerRBAC(
    const Client& client, std::string_view manager_ns, const std::vector<std::string>& namespaces,
    Duration wait);

// Removes the Stavel role bindings of `namespaces` and the account in `manager_ns`.
errors::Status UninstallStavelClusterManagerRBAC(const Client& client, std::string_view manager_ns,
                                                 const std::vector<std::string>& namespaces);

}  // namespace vuvedu::clusterauth
