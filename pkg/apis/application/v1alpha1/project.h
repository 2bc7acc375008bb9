// The project resource (AppProject) and its permission rules.
//
// A project bounds what its applications may do: which repositories they may take manifests
// from, which clusters and namespaces they may deploy into, which kinds of resources they may
// create, in which namespaces the application resources themselves may live, who may act on
// them (roles with tokens and policies) and when they may sync (sync windows).
//
//   if (!project.IsSourcePermitted(app.spec.GetSource())) ...
//   auto ok = project.IsDestinationPermitted(&cluster, "prod", lookup);
//   if (auto st = project.ValidateProject(); !st) return st;   // gRPC status errors
//
// Patterns are globs in which a leading "!" makes a deny pattern. The checks are pure
// functions of the record; the only outside call is the cluster lookup that the caller passes
// to the destination checks. Operations that change the record must not run while another
// task reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/apis/application/v1alpha1/cluster.h"
#include "pkg/apis/application/v1alpha1/destination.h"
#include "pkg/apis/application/v1alpha1/source.h"
#include "pkg/apis/application/v1alpha1/sync_window.h"
#include "pkg/apis/meta/v1/object_meta.h"
#include "pkg/apis/meta/v1/types.h"
#include "pkg/codec/codec.h"
#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1 {

// The finalizer that makes project deletion wait for its applications.
inline constexpr std::string_view kProjectFinalizer = common::kResourcesFinalizerName;

// A token issued for a project role.
struct JWTToken {
  int64_t issued_at = 0;   // "iat", seconds since the epoch
  int64_t expires_at = 0;  // "exp", 0 when the token does not expire
  std::string id;

  bool operator==(const JWTToken&) const = default;
  static const codec::Table<JWTToken>& CodecTable();
};

struct JWTTokens {
  std::vector<JWTToken> items;

  bool operator==(const JWTTokens&) const = default;
  static const codec::Table<JWTTokens>& CodecTable();
};

// A named role of a project: RBAC policy lines, bound SSO groups and issued tokens.
struct ProjectRole {
  std::string name;
  std::string description;
  std::vector<std::string> policies;  // "p, proj:<project>:<role>, <res>, <act>, <obj>, <eft>"
  std::vector<JWTToken> jwt_tokens;
  std::vector<std::string> groups;

  bool operator==(const ProjectRole&) const = default;
  static const codec::Table<ProjectRole>& CodecTable();
};

// A cluster-scoped kind, by file-name patterns on group and kind (and name, when set).
struct ClusterResourceRestrictionItem {
  std::string group;
  std::string kind;
  std::string name;

  bool operator==(const ClusterResourceRestrictionItem&) const = default;
  static const codec::Table<ClusterResourceRestrictionItem>& CodecTable();
};

struct SignatureKey {
  std::string key_id;  // hexadecimal GnuPG key id

  bool operator==(const SignatureKey&) const = default;
  static const codec::Table<SignatureKey>& CodecTable();
};

// The service account impersonated during sync for destinations matching the patterns.
struct ApplicationDestinationServiceAccount {
  std::string server;                   // glob pattern of the cluster URL
  std::string namespace_;               // glob pattern of the namespace
  std::string default_service_account;  // account used for impersonation

  bool operator==(const ApplicationDestinationServiceAccount&) const = default;
  static const codec::Table<ApplicationDestinationServiceAccount>& CodecTable();
};

struct OrphanedResourceKey {
  std::string group;
  std::string kind;
  std::string name;

  bool operator==(const OrphanedResourceKey&) const = default;
  static const codec::Table<OrphanedResourceKey>& CodecTable();
};

struct OrphanedResourcesMonitorSettings {
  std::optional<bool> warn;
  std::vector<OrphanedResourceKey> ignore;

  // True only when `warn` is present and true.
  bool IsWarn() const { return warn.value_or(false); }

  bool operator==(const OrphanedResourcesMonitorSettings&) const = default;
  static const codec::Table<OrphanedResourcesMonitorSettings>& CodecTable();
};

struct AppProjectSpec {
  std::vector<std::string> source_repos;  // repository URL patterns; "!" denies, "*" allows all
  std::vector<ApplicationDestination> destinations;
  std::string description;
  std::vector<ProjectRole> roles;
  std::vector<ClusterResourceRestrictionItem> cluster_resource_whitelist;  // empty: none
  std::vector<metav1::GroupKind> namespace_resource_blacklist;
  std::optional<OrphanedResourcesMonitorSettings> orphaned_resources;
  SyncWindows sync_windows;
  // Absent: every namespaced kind is permitted. Present and empty: none is. Both survive a
  // JSON round trip (an empty list is written as []).
  std::optional<std::vector<metav1::GroupKind>> namespace_resource_whitelist;
  std::vector<SignatureKey> signature_keys;
  std::vector<ClusterResourceRestrictionItem> cluster_resource_blacklist;
  std::vector<std::string> source_namespaces;  // globs, or regular expressions between slashes
  bool permit_only_project_scoped_clusters = false;
  std::vector<ApplicationDestinationServiceAccount> destination_service_accounts;

  // The `server` of every destination, in order, empty ones included.
  std::vector<std::string> DestinationClusters() const;

  // Adds a validated window. Errors: "cannot create window: require kind, schedule, duration
  // and one or more of applications, namespaces and clusters" when kind, schedule or duration
  // is empty or the window names no application, namespace or cluster, or the window's
  // validation error (nothing is added).
  errors::Status AddWindow(const std::string& kind, const std::string& schedule,
                           const std::string& duration,
                           const std::vector<std::string>& applications,
                           const std::vector<std::string>& namespaces,
                           const std::vector<std::string>& clusters, bool manual_sync,
                           const std::string& time_zone, bool use_and_operator,
                           const std::string& description);
  // Removes the window at `index`, keeping the others' order. Error: "window with id '<i>' not
  // found".
  errors::Status DeleteWindow(int index);

  bool operator==(const AppProjectSpec&) const = default;
  static const codec::Table<AppProjectSpec>& CodecTable();
};

struct AppProjectStatus {
  std::map<std::string, JWTTokens> jwt_tokens_by_role;

  bool operator==(const AppProjectStatus&) const = default;
  static const codec::Table<AppProjectStatus>& CodecTable();
};

// Returns the clusters scoped to the named project.
using ClusterLookup = std::function<errors::Result<std::vector<Cluster>>(const std::string&)>;

struct AppProject {
  std::string api_version;  // "dovivudu.re/v1alpha1"
  std::string kind;         // "AppProject"
  metav1::ObjectMeta metadata;
  AppProjectSpec spec;
  AppProjectStatus status;

  // --- Permission checks ---------------------------------------------------------------------

  // Whether applications may take manifests from the source's repository URL. URLs and
  // patterns are compared in normalised Git form; a matching deny pattern forbids wherever it
  // stands; an empty list permits nothing.
  bool IsSourcePermitted(const ApplicationSource& source) const;

  // Whether the cluster (absent: never) and namespace are a permitted destination. With
  // `permitOnlyProjectScopedClusters`, `lookup` is asked (at most once) for the project's
  // clusters; its failure gives false and "could not retrieve project clusters: <cause>".
  errors::Result<bool> IsDestinationPermitted(const Cluster* cluster, const std::string& namespace_,
                                              const ClusterLookup& lookup) const;

  // Whether a resource kind may be deployed (white-listed and not black-listed).
  bool IsGroupKindNamePermitted(const std::string& group, const std::string& kind,
                                const std::string& name, bool namespaced) const;

  // The kind check, then (for namespaced resources) the destination check.
  errors::Result<bool> IsResourcePermitted(const std::string& group, const std::string& kind,
                                           const std::string& name, const std::string& namespace_,
                                           const Cluster* cluster,
                                           const ClusterLookup& lookup) const;
  // The same for a live (unstructured) object.
  errors::Result<bool> IsLiveResourcePermitted(const nlohmann::json& live, const Cluster* cluster,
                                               const ClusterLookup& lookup) const;

  // Whether the application may live in its namespace: always in `control_plane_namespace` or
  // with no namespace; otherwise when a `sourceNamespaces` entry matches.
  bool IsAppNamespacePermitted(const Application& app,
                               const std::string& control_plane_namespace) const;

  // Checks the project before it is stored and returns the first failure as a gRPC status
  // error (InvalidArgument, AlreadyExists, OutOfRange or Internal). Fills in "UTC" as the time
  // zone of windows without a valid one.
  errors::Status ValidateProject();

  bool HasFinalizer() const;
  void RemoveFinalizer();

  // --- Roles, tokens and policies ------------------------------------------------------------

  struct RoleRef {
    ProjectRole role;  // a copy: write changes back at `index`
    int index = -1;
  };
  struct TokenRef {
    JWTToken token;
    int index = -1;
  };

  // The first role named `name`. Error: "role '<r>' does not exist in project '<p>'".
  errors::Result<RoleRef> GetRoleByName(std::string_view name) const;
  // A token of the role's spec list, by id when given (non-empty) and found, else by issue
  // time when given (not -1). Error: "JWT token for role '<r>' issued at '<iat>' does not exist
  // in project '<p>'" (or the role lookup's error).
  errors::Result<TokenRef> GetJWTTokenFromSpec(std::string_view role, int64_t issued_at,
                                               std::string_view id) const;
  // The same search over the status copy (no role lookup).
  errors::Result<TokenRef> GetJWTToken(std::string_view role, int64_t issued_at,
                                       std::string_view id) const;
  // The status record that vouches for a token the server is shown. A token that carries an id
  // (its `jti`) is known by that id alone: deleting its record revokes it, even when another
  // record of the role has the same issue time (tokens issued in one second share it). A token
  // without id, from before tokens had ids, is known by its issue time among the records
  // without an id of their own (NormalizeJWTTokens gives those their issue time as id). Error:
  // the text of GetJWTToken's.
  errors::Result<TokenRef> GetIssuedJWTToken(std::string_view role, int64_t issued_at,
                                             std::string_view id) const;
  // The ids among which a removal by issue time would pick, for the role at `role_index`: none
  // when `id` names one of its records; otherwise the ids of its records (both copies, each id
  // once, sorted; a record without id counts under its issue time) issued at `issued_at`. More
  // than one means the issue time alone does not say which token is meant.
  std::vector<std::string> JWTTokenIDsSharingIssueTime(int role_index, int64_t issued_at,
                                                       std::string_view id) const;
  // Removes the token from both copies of the role at `role_index`: its own spec list and the
  // status list of its name. Succeeds when it was found in either; otherwise the status
  // lookup's error. An index outside the role list fails with "role index <i> is out of range
  // in project '<p>'".
  errors::Status RemoveJWTToken(int role_index, int64_t issued_at, std::string_view id);
  // Fails with InvalidArgument "Token id '<id>' has been used. " when a token listed in the role itself
  // has the id.
  errors::Status ValidateJWTTokenID(std::string_view role, std::string_view id) const;

  errors::Result<bool> AddGroupToRole(std::string_view role, std::string_view group);
  errors::Result<bool> RemoveGroupFromRole(std::string_view role, std::string_view group);

  // Rewrites every policy line with exactly one space after each comma.
  void NormalizePolicies();
  // The roles as policy text for the enforcer: an implicit "get" of the project per role, the
  // role's lines, and a "g" line per group; lines joined by "\n".
  std::string ProjectPoliciesString() const;
  // Gives tokens without id their issue time as id and brings the project spec and status copies in
  // step (newest first, spec winning per id); drops status entries of vanished roles. Returns
  // whether anything changed.
  bool NormalizeJWTTokens();

  bool operator==(const AppProject&) const = default;
  static const codec::Table<AppProject>& CodecTable();
};

struct AppProjectList {
  std::string api_version;
  std::string kind;
  metav1::ListMeta metadata;
  std::vector<AppProject> items;

  bool operator==(const AppProjectList&) const = default;
  static const codec::Table<AppProjectList>& CodecTable();
};

// Whether `role` has at least one group.
inline bool RoleGroupExists(const ProjectRole& role) { return !role.groups.empty(); }

// The rules a policy line, a role name and a group name must obey; InvalidArgument errors.
errors::Status ValidatePolicy(std::string_view project, std::string_view role,
                              std::string_view policy);
errors::Status ValidateRoleName(std::string_view name);
errors::Status ValidateGroupName(std::string_view group);

}  // namespace vuvedu::application::v1alpha1
