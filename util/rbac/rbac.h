// Names of the RBAC model shared by the policy enforcer, the services that ask it and the
// project policy rules: the resources and actions of requests, the keys of the RBAC config map
// and the match modes.
#pragma once

#include <array>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace vuvedu::rbac {

// The name of the RBAC config map in the server's namespace.
inline constexpr char kConfigMapName[] = "vuvedu-rbac-cm";

// Keys of the RBAC config map.
inline constexpr char kConfigMapPolicyCSVKey[] = "policy.csv";
inline constexpr char kConfigMapPolicyDefaultKey[] = "policy.default";
inline constexpr char kConfigMapMatchModeKey[] = "policy.matchMode";
inline constexpr char kConfigMapScopesKey[] = "scopes";

// Values of "policy.matchMode"; anything but exactly "regex" means glob.
inline constexpr char kGlobMatchMode[] = "glob";
inline constexpr char kRegexMatchMode[] = "regex";

// Resources of requests.
inline constexpr char kResourceClusters[] = "clusters";
inline constexpr char kResourceProjects[] = "projects";
inline constexpr char kResourceApplications[] = "applications";
inline constexpr char kResourceApplicationSets[] = "applicationsets";
inline constexpr char kResourceRepositories[] = "repositories";
inline constexpr char kResourceWriteRepositories[] = "write-repositories";
inline constexpr char kResourceCertificates[] = "certificates";
inline constexpr char kResourceAccounts[] = "accounts";
inline constexpr char kResourceGPGKeys[] = "gpgkeys";
inline constexpr char kResourceLogs[] = "logs";
inline constexpr char kResourceExec[] = "exec";
inline constexpr char kResourceExtensions[] = "extensions";

// Actions of requests. "action", "update" and "delete" may carry a detail after a slash
// ("action/apps/Deployment/restart"), which rules match with patterns such as "action/*".
inline constexpr char kActionGet[] = "get";
inline constexpr char kActionCreate[] = "create";
inline constexpr char kActionUpdate[] = "update";
inline constexpr char kActionDelete[] = "delete";
inline constexpr char kActionSync[] = "sync";
inline constexpr char kActionOverride[] = "override";
inline constexpr char kAction[] = "action";
inline constexpr char kActionInvoke[] = "invoke";

// Every resource and every action, in the order above.
inline constexpr std::array<std::string_view, 12> kResources = {
    kResourceClusters,     kResourceProjects,
    kResourceApplications, kResourceApplicationSets,
    kResourceRepositories, kResourceWriteRepositories,
    kResourceCertificates, kResourceAccounts,
    kResourceGPGKeys,      kResourceLogs,
    kResourceExec,         kResourceExtensions};
inline constexpr std::array<std::string_view, 8> kActions = {
    kActionGet,  kActionCreate,   kActionUpdate, kActionDelete,
    kActionSync, kActionOverride, kAction,       kActionInvoke};

// The resources a project role's policy may name: "applications", "applicationsets", "logs",
// "exec", "clusters" and "repositories". Their objects name a project first
// ("<project>/<name>").
inline const std::set<std::string, std::less<>>& ProjectScopedResources() {
  static const std::set<std::string, std::less<>> resources = {
      kResourceApplications, kResourceApplicationSets, kResourceLogs,
      kResourceExec,         kResourceClusters,        kResourceRepositories};
  return resources;
}

}  // namespace vuvedu::rbac
