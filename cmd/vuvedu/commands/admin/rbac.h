// `admin settings rbac`: an RBAC policy tried offline, answering through the exit status.
//
//   vuvedu admin settings rbac can role:readonly get applications default/guestbook
//       --policy-file ./policy.csv                       # "Yes", status 0; "No", status 1
//   vuvedu admin settings rbac validate --namespace vorncd   # "Policy is valid."
//
// The policy is a local file (plain CSV, or the YAML of the RBAC config map) or the config map
// "vuvedu-rbac-cm" of a namespace of the current cluster. The enforcer (util/rbac) runs in
// process with the policies handed to it; nothing is watched. Both commands end with 0 only for
// "allowed" or "valid", and with 1 for every other answer and every error (a fatal log line).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cli/command.h"
#include "util/errors/errors.h"

namespace vuvedu::commands::admin {

namespace pcli = ::vuvedu::platform::cli;

// Whether an action may be followed by "/" and a sub-path.
struct rbacTrait {
  bool allowPath = false;
};
using actionTraitMap = std::map<std::string, rbacTrait, std::less<>>;

// The resource names a user may type, and the policy's names they stand for (21 entries).
const std::map<std::string, std::string, std::less<>>& rbacResourceAliases();
// The valid actions of each policy resource under strict checking (11 entries).
const std::map<std::string, actionTraitMap, std::less<>>& rbacResourceActions();

// The policy's name of a resource: its alias entry, or the name itself.
std::string resolveRBACResourceName(std::string_view name);

// Strict checking: "'<resource>' is not a valid resource name", or "'<action>' is not a valid
// action for <resource>" when the action (before any "/") is not the resource's, or is
// followed by a path where the action takes none.
errors::Status validateRBACResourceAction(std::string_view resource, std::string_view action);

// A policy as these commands read it.
struct rbacPolicy {
  std::string userPolicy;  // CSV
  std::string defaultRole;
  std::string matchMode;
};

// The policy of config map data: the joined policy CSV keys, "policy.default" and
// "policy.matchMode".
rbacPolicy getPolicyFromConfigMap(const std::map<std::string, std::string>& data);

// The policy of a local file: the RBAC config map when the file holds its YAML, else the whole
// text as the user policy. A file that holds an empty YAML document is the empty policy.
errors::Result<rbacPolicy> getPolicyFromFile(const std::string& path);

// Whether the request is allowed under the built-in and user policies (see the file comment
// of util/rbac/enforcer.h for the order of the checks). Invalid policies and, with `strict`,
// resource and action names outside rbacResourceActions end the command (status 1).
bool checkPolicy(const std::string& subject, const std::string& action, const std::string& resource,
                 const std::string& sub_resource, bool strict, const std::string& builtin_policy,
                 const rbacPolicy& policy);

// `rbac` with `can` and `validate`.
std::unique_ptr<pcli::Command> NewRBACCommand();

}  // namespace vuvedu::commands::admin
