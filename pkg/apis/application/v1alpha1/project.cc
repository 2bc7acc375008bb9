/*
 * Decides what a project allows its applications to do, checks a project before it is stored,
 * edits its sync windows and describes its records to the codec. A check on a live object runs as
 * a chain: group, kind, name and namespace are read from the JSON, the kind lists are consulted,
 * and only a namespaced resource goes on to the destination rules and perhaps the cluster lookup.
 * Refusals come back as false; an error result from a permission check stems from that lookup. The
 * checks leave the project unchanged, while validation may alter its sync windows. State shared
 * between calls is limited to the codec tables and a mutex-guarded cache of normalised repository
 * patterns.
 */
#include "pkg/apis/application/v1alpha1/project.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/apis/application/v1alpha1/cluster.h"
#include "pkg/apis/application/v1alpha1/project_internal.h"
#include "pkg/apis/application/v1alpha1/project_patterns.h"
#include "util/git/url.h"
#include "util/glob/glob.h"

namespace vuvedu::application::v1alpha1 {

using errors::Code;
using errors::Error;
using errors::Fail;
using errors::Result;
using errors::Status;

// --- Tables
// ------------------------------------------------------------------------------------

const codec::Table<JWTToken>& JWTToken::CodecTable() {
  // The function-local static is built on the first call, and C++ lets only one thread initialise
  // it, so callers need no lock and may keep the returned reference. The other CodecTable
  // functions below follow the same scheme.
  static const codec::Table<JWTToken> table(
      "JWTToken", {
                      codec::Field("iat", 1, &JWTToken::issued_at).Always(),
                      codec::Field("exp", 2, &JWTToken::expires_at),
                      codec::Field("id", 3, &JWTToken::id),
                  });
  return table;
}

const codec::Table<JWTTokens>& JWTTokens::CodecTable() {
  static const codec::Table<JWTTokens> table("JWTTokens",
                                             {codec::Field("items", 1, &JWTTokens::items)});
  return table;
}

const codec::Table<ProjectRole>& ProjectRole::CodecTable() {
  static const codec::Table<ProjectRole> table(
      "ProjectRole", {
                         codec::Field("name", 1, &ProjectRole::name).Always(),
                         codec::Field("description", 2, &ProjectRole::description),
                         codec::Field("policies", 3, &ProjectRole::policies),
                         codec::Field("jwtTokens", 4, &ProjectRole::jwt_tokens),
                         codec::Field("groups", 5, &ProjectRole::groups),
                     });
  return table;
}

const codec::Table<ClusterResourceRestrictionItem>& ClusterResourceRestrictionItem::CodecTable() {
  static const codec::Table<ClusterResourceRestrictionItem> table(
      "ClusterResourceRestrictionItem",
      {
          codec::Field("group", 1, &ClusterResourceRestrictionItem::group).Always(),
          codec::Field("kind", 2, &ClusterResourceRestrictionItem::kind).Always(),
          codec::Field("name", 3, &ClusterResourceRestrictionItem::name),
      });
  return table;
}

const codec::Table<SignatureKey>& SignatureKey::CodecTable() {
  static const codec::Table<SignatureKey> table(
      "SignatureKey", {codec::Field("keyID", 1, &SignatureKey::key_id).Always()});
  return table;
}

const codec::Table<ApplicationDestinationServiceAccount>&
ApplicationDestinationServiceAccount::CodecTable() {
  using T = ApplicationDestinationServiceAccount;
  // The member is spelled `namespace_` because `namespace` is a C++ keyword; the codec name stays
  // "namespace".
  static const codec::Table<T> table(
      "ApplicationDestinationServiceAccount",
      {
          codec::Field("server", 1, &T::server).Always(),
          codec::Field("namespace", 2, &T::namespace_),
          codec::Field("defaultServiceAccount", 3, &T::default_service_account).Always(),
      });
  return table;
}

const codec::Table<OrphanedResourceKey>& OrphanedResourceKey::CodecTable() {
  static const codec::Table<OrphanedResourceKey> table(
      "OrphanedResourceKey", {
                                 codec::Field("group", 1, &OrphanedResourceKey::group),
                                 codec::Field("kind", 2, &OrphanedResourceKey::kind),
                                 codec::Field("name", 3, &OrphanedResourceKey::name),
                             });
  return table;
}

const codec::Table<OrphanedResourcesMonitorSettings>&
OrphanedResourcesMonitorSettings::CodecTable() {
  using T = OrphanedResourcesMonitorSettings;
  static const codec::Table<T> table("OrphanedResourcesMonitorSettings",
                                     {
                                         codec::Field("warn", 1, &T::warn),
                                         codec::Field("ignore", 2, &T::ignore),
                                     });
  return table;
}

const codec::Table<AppProjectSpec>& AppProjectSpec::CodecTable() {
  using T = AppProjectSpec;
  // The numbers run from 1 to 14 in the order in which the struct declares its members. Sync
  // windows are held by value, so the list has no way to represent a null entry; SkipNullItems
  // goes with that, and the window loop in ValidateProject needs no null test.
  static const codec::Table<T> table(
      "AppProjectSpec",
      {
          codec::Field("sourceRepos", 1, &T::source_repos),
          codec::Field("destinations", 2, &T::destinations),
          codec::Field("description", 3, &T::description),
          codec::Field("roles", 4, &T::roles),
          codec::Field("clusterResourceWhitelist", 5, &T::cluster_resource_whitelist),
          codec::Field("namespaceResourceBlacklist", 6, &T::namespace_resource_blacklist),
          codec::Field("orphanedResources", 7, &T::orphaned_resources),
          codec::Field("syncWindows", 8, &T::sync_windows).SkipNullItems(),
          codec::Field("namespaceResourceWhitelist", 9, &T::namespace_resource_whitelist),
          codec::Field("signatureKeys", 10, &T::signature_keys),
          codec::Field("clusterResourceBlacklist", 11, &T::cluster_resource_blacklist),
          codec::Field("sourceNamespaces", 12, &T::source_namespaces),
          codec::Field("permitOnlyProjectScopedClusters", 13,
                       &T::permit_only_project_scoped_clusters),
          codec::Field("destinationServiceAccounts", 14, &T::destination_service_accounts),
      });
  return table;
}

const codec::Table<AppProjectStatus>& AppProjectStatus::CodecTable() {
  static const codec::Table<AppProjectStatus> table(
      "AppProjectStatus",
      {codec::Field("jwtTokensByRole", 1, &AppProjectStatus::jwt_tokens_by_role)});
  return table;
}

const codec::Table<AppProject>& AppProject::CodecTable() {
  // `kind` and `apiVersion` both carry the number 0, so within this table a field is told apart by
  // its name, not by its number alone. AppProjectList does the same.
  static const codec::Table<AppProject> table(
      "AppProject", {
                        codec::Field("kind", 0, &AppProject::kind),
                        codec::Field("apiVersion", 0, &AppProject::api_version),
                        codec::Field("metadata", 1, &AppProject::metadata).Always(),
                        codec::Field("spec", 2, &AppProject::spec).Always(),
                        codec::Field("status", 3, &AppProject::status).OmitEmpty(),
                    });
  return table;
}

const codec::Table<AppProjectList>& AppProjectList::CodecTable() {
  static const codec::Table<AppProjectList> table(
      "AppProjectList", {
                            codec::Field("kind", 0, &AppProjectList::kind),
                            codec::Field("apiVersion", 0, &AppProjectList::api_version),
                            codec::Field("metadata", 1, &AppProjectList::metadata).Always(),
                            codec::Field("items", 2, &AppProjectList::items).Always(),
                        });
  return table;
}

// --- Permission checks
// -------------------------------------------------------------------------

namespace {

// The pattern from the list goes first and the actual value second; swapped, the value would be
// read as a pattern. Kind and group must match within one item, so a kind from one entry never
// combines with the group of another. An empty list yields false.
bool IsResourceInList(const std::string& group, const std::string& kind,
                      const std::vector<metav1::GroupKind>& list) {
  for (const auto& item : list) {
    if (FileNameMatch(item.kind, kind) && FileNameMatch(item.group, group)) return true;
  }
  return false;
}

// Works like IsResourceInList with a name condition added. An item without a name covers the whole
// kind: with kind "Namespace" and name "team-*", "team-a" is in the list and "prod" is not, while
// the same item with an empty name takes in both.
bool IsNamedResourceInList(const std::string& group, const std::string& kind,
                           const std::string& name,
                           const std::vector<ClusterResourceRestrictionItem>& list) {
  for (const auto& item : list) {
    if (FileNameMatch(item.kind, kind) && FileNameMatch(item.group, group) &&
        (item.name.empty() || FileNameMatch(item.name, name))) {
      return true;
    }
  }
  return false;
}

// An entry matches when its namespace matches together with its server or its name. A match is
// only remembered, because a later deny entry can still overrule it; a refusal ends the scan at
// once. Suppose the server patterns match and the namespaces are "*" and then "!kube-system": for
// "kube-system" the first entry sets `matched` and the second returns false, while for "web" both
// match and the result is true. No entries means false.
bool IsDestinationMatched(const std::vector<ApplicationDestination>& destinations,
                          const std::string& server, const std::string& namespace_,
                          const std::string& name) {
  bool matched = false;
  for (const auto& dst : destinations) {
    // An empty name or server is never tried against a pattern, since "*" would otherwise accept a
    // value the cluster does not have. A cluster known only by its URL is thus matched through
    // `server` alone.
    bool name_matched = !name.empty() && GlobMatch(dst.name, name, true);
    bool server_matched = !server.empty() && GlobMatch(dst.server, server, true);
    bool namespace_matched = GlobMatch(dst.namespace_, namespace_, true);
    if ((server_matched || name_matched) && namespace_matched) {
      matched = true;
      continue;
    }
    // A deny field that did not match names the denied value.
    if ((!name_matched && IsDenyPattern(dst.name)) ||
        (!server_matched && IsDenyPattern(dst.server) && namespace_matched) ||
        (!namespace_matched && IsDenyPattern(dst.namespace_) && server_matched)) {
      return false;
    }
  }
  return matched;
}

// The normalised form of a `sourceRepos` entry. Projects hold few patterns and check them
// over and over, so the forms are remembered (up to a bound) instead of recomputed per check.
std::string NormalizeSourcePattern(const std::string& pattern) {
  // Reaching this many entries empties the whole cache, which bounds memory without tracking how
  // recently an entry was used. Dropped forms are simply computed again.
  constexpr size_t kLimit = 4096;
  // One cache serves all projects and threads, keyed by the raw pattern text including any "!".
  // Lookups share the lock; only an insertion takes it exclusively.
  static std::shared_mutex mu;
  static std::unordered_map<std::string, std::string> normalized;
  {
    // The scope ends before the exclusive lock is requested: std::shared_mutex cannot be upgraded,
    // and asking for it while still holding the shared lock could deadlock. The hit is returned as
    // a copy, as a reference could dangle after another thread clears the map.
    std::shared_lock lock(mu);
    auto it = normalized.find(pattern);
    if (it != normalized.end()) return it->second;
  }
  // The "!" is taken off before normalising and put back afterwards, so that the URL rules see a
  // plain URL and the result is still recognised as a deny pattern. This runs outside both locks,
  // so a slow normalisation does not hold up other readers.
  std::string form = IsDenyPattern(pattern) ? "!" + git::NormalizeGitURL(pattern.substr(1))
                                            : git::NormalizeGitURL(pattern);
  std::unique_lock lock(mu);
  if (normalized.size() >= kLimit) normalized.clear();
  // Two threads may miss on the same pattern and both arrive here. `emplace` keeps the entry
  // already present, and both return their own equal `form`.
  normalized.emplace(pattern, form);
  return form;
}

}  // namespace

// The URL is normalised once and each pattern through the cache, so different spellings of one
// repository compare alike. All entries are visited even after a match, since a deny entry further
// down must still be able to forbid the source.
bool AppProject::IsSourcePermitted(const ApplicationSource& source) const {
  const std::string url = git::NormalizeGitURL(source.repo_url);
  bool matched = false;
  for (const auto& repo : spec.source_repos) {
    if (GlobMatch(NormalizeSourcePattern(repo), url, true, "/")) {
      matched = true;
    } else if (IsDenyPattern(repo)) {
      // Reached when a deny pattern did not match, which means that the URL is the one it denies.
      // Returning here discards any earlier match, so the order of the entries does not change the
      // outcome.
      return false;
    }
  }
  return matched;
}

Result<bool> AppProject::IsDestinationPermitted(const Cluster* cluster,
                                                const std::string& namespace_,
                                                const ClusterLookup& lookup) const {
  // A missing cluster is a plain refusal, not an error, so callers cannot tell it from a
  // destination that no rule allows.
  if (cluster == nullptr) return false;
  bool matched =
      IsDestinationMatched(spec.destinations, cluster->server, namespace_, cluster->name);
  // The lookup is reserved for destinations that already passed the patterns in a project that
  // restricts its clusters. In that case `lookup` must hold a callable, because calling an empty
  // std::function throws std::bad_function_call.
  if (!matched || !spec.permit_only_project_scoped_clusters) return matched;
  auto clusters = lookup(metadata.name);
  if (!clusters) return Fail(errors::Wrap(clusters.error(), "could not retrieve project clusters"));
  // The cluster counts as the project's own when either its name or its server equals that of a
  // scoped cluster. A project without scoped clusters therefore gets false here, however broad its
  // destination patterns are.
  return std::any_of(clusters->begin(), clusters->end(), [&](const Cluster& c) {
    return c.name == cluster->name || c.server == cluster->server;
  });
}

// The blacklist wins over the whitelist in both branches. `name` matters only for cluster-scoped
// kinds, as the namespaced lists hold just group and kind.
bool AppProject::IsGroupKindNamePermitted(const std::string& group, const std::string& kind,
                                          const std::string& name, bool namespaced) const {
  bool white_listed;
  bool black_listed;
  if (namespaced) {
    const auto& white = spec.namespace_resource_whitelist;
    // The optional must be tested before its content: an absent list permits every kind, an empty
    // one permits none. With no whitelist and a blacklist naming kind "Secret" in the same group,
    // "ConfigMap" passes and "Secret" is refused.
    white_listed = !white.has_value() || (!white->empty() && IsResourceInList(group, kind, *white));
    black_listed = !spec.namespace_resource_blacklist.empty() &&
                   IsResourceInList(group, kind, spec.namespace_resource_blacklist);
  } else {
    // Here an empty whitelist permits nothing, the reverse of an absent namespaced whitelist.
    // Cluster-scoped kinds have to be listed explicitly.
    white_listed = !spec.cluster_resource_whitelist.empty() &&
                   IsNamedResourceInList(group, kind, name, spec.cluster_resource_whitelist);
    black_listed = !spec.cluster_resource_blacklist.empty() &&
                   IsNamedResourceInList(group, kind, name, spec.cluster_resource_blacklist);
  }
  return white_listed && !black_listed;
}

Result<bool> AppProject::IsResourcePermitted(const std::string& group, const std::string& kind,
                                             const std::string& name, const std::string& namespace_,
                                             const Cluster* cluster,
                                             const ClusterLookup& lookup) const {
  // An empty namespace is what marks a resource as cluster-scoped; it selects which pair of lists
  // applies.
  if (!IsGroupKindNamePermitted(group, kind, name, !namespace_.empty())) return false;
  // Cluster-scoped resources stop here, so `cluster` may be null and `lookup` empty for them;
  // neither is used.
  if (namespace_.empty()) return true;
  return IsDestinationPermitted(cluster, namespace_, lookup);
}

Result<bool> AppProject::IsLiveResourcePermitted(const nlohmann::json& live, const Cluster* cluster,
                                                 const ClusterLookup& lookup) const {
  // Missing keys and values of another type both read as "". The type test is needed because
  // nlohmann's `get<std::string>` throws on a value that is not a string.
  auto text = [&](const nlohmann::json& obj, const char* key) -> std::string {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  };
  std::string api_version = text(live, "apiVersion");
  size_t slash = api_version.find('/');
  // The group is the part before the slash: "apps/v1" gives "apps". Core resources have no slash,
  // so "v1" gives the empty group.
  std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  // A named null value, so that both arms of the conditional below are lvalues and `meta` can
  // refer to the metadata without copying it. It has to outlive `meta`.
  const nlohmann::json empty;
  const nlohmann::json& meta =
      live.is_object() && live.contains("metadata") ? live.at("metadata") : empty;
  return IsResourcePermitted(group, text(live, "kind"), text(meta, "name"), text(meta, "namespace"),
                             cluster, lookup);
}

bool AppProject::IsAppNamespacePermitted(const Application& app,
                                         const std::string& control_plane_namespace) const {
  const std::string& ns = app.metadata.namespace_;
  // These two cases pass before `sourceNamespaces` is consulted, so a project need not list the
  // control plane's own namespace.
  if (ns.empty() || ns == control_plane_namespace) return true;
  return glob::MatchStringInList(spec.source_namespaces, ns, glob::kRegexp);
}

// --- Validation
// --------------------------------------------------------------------------------

namespace {

bool ContainsAnyOf(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

// Sections are checked in a fixed order and the first failure ends the run, so one call reports
// one problem. A failure does not undo changes already made to windows handled earlier.
Status AppProject::ValidateProject() {
  std::set<std::string> seen_destinations;
  for (const auto& dst : spec.destinations) {
    // Only the bare "!*", which would deny everything, is rejected here; narrower deny patterns
    // such as "!prod-*" get past this test.
    if (dst.name == "!*")
      return Fail(project_internal::Invalid("name has an invalid format, '!*'"));
    if (dst.server == "!*")
      return Fail(project_internal::Invalid("server has an invalid format, '!*'"));
    if (dst.namespace_ == "!*")
      return Fail(project_internal::Invalid("namespace has an invalid format, '!*'"));
    // A destination is identified by its server and namespace, and by its name only when it has no
    // server. Name "prod" with namespace "web" and no server gives "prod/web". Two entries with
    // the same server and namespace are duplicates even if their names differ.
    std::string key = dst.server.empty() && !dst.name.empty() ? dst.name + "/" + dst.namespace_
                                                              : dst.server + "/" + dst.namespace_;
    if (!seen_destinations.insert(key).second) {
      return Fail(project_internal::Invalid(fmt::format("destination '{}' already added", key)));
    }
  }

  std::set<std::string> seen_namespaces;
  for (const auto& ns : spec.source_namespaces) {
    if (!seen_namespaces.insert(ns).second) {
      return Fail(
          project_internal::Invalid(fmt::format("source namespace '{}' already added", ns)));
    }
  }

  std::set<std::string> seen_repos;
  for (const auto& repo : spec.source_repos) {
    if (repo == "!*")
      return Fail(project_internal::Invalid("source repository has an invalid format, '!*'"));
    // Repositories are compared as written, not in the normalised form that IsSourcePermitted
    // uses, so two spellings of one URL are not reported as duplicates.
    if (!seen_repos.insert(repo).second) {
      return Fail(
          project_internal::Invalid(fmt::format("source repository '{}' already added", repo)));
    }
  }

  std::set<std::string> seen_roles;
  for (const auto& role : spec.roles) {
    if (!seen_roles.insert(role.name).second) {
      return Fail(Error(Code::kAlreadyExists, fmt::format("role '{}' already exists", role.name)));
    }
    if (auto st = ValidateRoleName(role.name); !st) return st;
    // The policy and group sets start afresh for each role, so two roles may share a group, but
    // one role may not list it twice.
    std::set<std::string> seen_policies;
    for (const auto& policy : role.policies) {
      if (!seen_policies.insert(policy).second) {
        return Fail(
            Error(Code::kAlreadyExists,
                  fmt::format("policy '{}' already exists for role '{}'", policy, role.name)));
      }
      // The project and role names are passed along so that the line can be checked against the
      // role that contains it.
      if (auto st = ValidatePolicy(metadata.name, role.name, policy); !st) return st;
    }
    std::set<std::string> seen_groups;
    for (const auto& group : role.groups) {
      if (!seen_groups.insert(group).second) {
        return Fail(
            Error(Code::kAlreadyExists,
                  fmt::format("group '{}' already exists for role '{}'", group, role.name)));
      }
      if (auto st = ValidateGroupName(group); !st) return st;
    }
  }

  std::set<uint64_t> seen_windows;
  // The loop takes a mutable reference because validating a window may fill in its time zone, and
  // that has to reach the stored project.
  for (auto& window : spec.sync_windows) {
    // Duplicates are detected by this hash alone, with no comparison of fields afterwards. It is
    // taken before Validate runs, from the window as it stands at that point.
    auto hash = HashIdentity(window);
    if (!hash) {
      return Fail(Error(
          Code::kInternal,
          fmt::format("failed to generate hash for sync window with kind '{}', "
                      "schedule '{}', and duration '{}': {}",
                      window.kind, window.schedule, window.duration, hash.error().message())));
    }
    if (seen_windows.contains(*hash)) {
      return Fail(Error(Code::kAlreadyExists,
                        fmt::format("sync window with kind '{}', schedule '{}', and duration '{}' "
                                    "already exists (hash={}, duplicate detected)",
                                    window.kind, window.schedule, window.duration, *hash)));
    }
    // Only the message of the window's error is kept; the code is set to InvalidArgument so that
    // callers see a status of the documented kind.
    if (auto st = Validate(window); !st)
      return Fail(project_internal::Invalid(st.error().message()));
    // A window that selects nothing gets OutOfRange rather than InvalidArgument. AddWindow turns
    // such a window away as well, but a project can also arrive with its windows already in place.
    if (window.applications.empty() && window.namespaces.empty() && window.clusters.empty()) {
      return Fail(Error(Code::kOutOfRange,
                        fmt::format("window '{}':'{}':'{}' requires one of application, cluster or "
                                    "namespace",
                                    window.kind, window.schedule, window.duration)));
    }
    seen_windows.insert(*hash);
  }

  std::set<std::string> seen_accounts;
  for (const auto& account : spec.destination_service_accounts) {
    // Deny patterns have no place in this list, so a "!" is refused at any position, not just at
    // the front.
    if (account.server.find('!') != std::string::npos) {
      return Fail(project_internal::Invalid(
          fmt::format("server has an invalid format, '{}'", account.server)));
    }
    if (account.namespace_.find('!') != std::string::npos) {
      return Fail(project_internal::Invalid(
          fmt::format("namespace has an invalid format, '{}'", account.namespace_)));
    }
    // The account must be a literal name, so glob characters and slashes are refused:
    // "team/deployer" fails and "team:deployer" passes. Trimming serves only to detect a blank
    // value; the stored text is not altered.
    if (project_internal::TrimWhiteSpace(account.default_service_account).empty() ||
        ContainsAnyOf(account.default_service_account, "!*[]{}\\/")) {
      return Fail(project_internal::Invalid(fmt::format(
          "defaultServiceAccount has an invalid format, '{}'", account.default_service_account)));
    }
    // The compiled glob is thrown away; compiling is just a test that the pattern is well formed,
    // so that a malformed one is reported now instead of during a sync.
    if (!glob::Glob::Compile(account.server)) {
      return Fail(project_internal::Invalid(
          fmt::format("server has an invalid format, '{}'", account.server)));
    }
    if (!glob::Glob::Compile(account.namespace_)) {
      return Fail(project_internal::Invalid(
          fmt::format("namespace has an invalid format, '{}'", account.namespace_)));
    }
    // The account is left out of the key, so one pair of server and namespace patterns cannot name
    // two different accounts.
    std::string key = account.server + "/" + account.namespace_;
    if (!seen_accounts.insert(key).second) {
      return Fail(project_internal::Invalid(
          fmt::format("destinationServiceAccount '{}' already added", key)));
    }
  }
  return {};
}

// --- Small operations
// --------------------------------------------------------------------------

bool AppProject::HasFinalizer() const {
  const auto& finalizers = metadata.finalizers;
  return std::find(finalizers.begin(), finalizers.end(), kProjectFinalizer) != finalizers.end();
}

void AppProject::RemoveFinalizer() {
  SetFinalizer(metadata, std::string(kProjectFinalizer), false);
}

// Repeated servers are kept, so element i of the result belongs to `destinations[i]`.
std::vector<std::string> AppProjectSpec::DestinationClusters() const {
  std::vector<std::string> servers;
  servers.reserve(destinations.size());
  for (const auto& dst : destinations) servers.push_back(dst.server);
  return servers;
}

Status AppProjectSpec::AddWindow(const std::string& kind, const std::string& schedule,
                                 const std::string& duration,
                                 const std::vector<std::string>& applications,
                                 const std::vector<std::string>& namespaces,
                                 const std::vector<std::string>& clusters, bool manual_sync,
                                 const std::string& time_zone, bool use_and_operator,
                                 const std::string& description) {
  // Kind, schedule and duration are all required, but one non-empty selector list out of the three
  // is enough.
  if (kind.empty() || schedule.empty() || duration.empty() ||
      (applications.empty() && namespaces.empty() && clusters.empty())) {
    return Fail(
        "cannot create window: require kind, schedule, duration and "
        "one or more of applications, "
        "namespaces and clusters");
  }
  SyncWindow window;
  window.kind = kind;
  window.schedule = schedule;
  window.duration = duration;
  window.applications = applications;
  window.namespaces = namespaces;
  window.clusters = clusters;
  window.manual_sync = manual_sync;
  window.time_zone = time_zone;
  window.use_and_operator = use_and_operator;
  window.description = description;
  // Validation works on the local window, which joins the list only on success, so a failed call
  // leaves the spec as it was. Equal windows are not looked for here; ValidateProject reports
  // them.
  if (auto st = Validate(window); !st) return st;
  sync_windows.push_back(std::move(window));
  return {};
}

Status AppProjectSpec::DeleteWindow(int index) {
  // The size is cast to int so that the comparison stays signed. With three windows, indexes 0 to
  // 2 are accepted, and -1 and 3 fail.
  if (index < 0 || index >= static_cast<int>(sync_windows.size())) {
    return Fail("window with id '{}' not found", index);
  }
  // Later windows move down by one: after removing index 1 of three, the former index 2 is 1.
  // Callers deleting several should go from the highest index to the lowest.
  sync_windows.erase(sync_windows.begin() + index);
  return {};
}

namespace project_internal {

Error Invalid(std::string message) { return Error(Code::kInvalidArgument, std::move(message)); }

// The result is a view into the caller's text, so it must not outlive that text. Blank input gives
// an empty view.
std::string_view TrimWhiteSpace(std::string_view s) {
  // The range from tab to carriage return also covers newline, vertical tab and form feed. Testing
  // the characters directly keeps the result independent of the locale.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace project_internal

}  // namespace vuvedu::application::v1alpha1
