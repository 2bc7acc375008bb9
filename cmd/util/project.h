// The project flags shared by `proj create` and `proj set`, the parsers that turn their values
// into parts of a project spec, and the building of a whole project from a file, a URL,
// standard input or a name.
//
//   ProjectOpts opts;
//   AddProjFlags(cmd, opts);                                  // while building the command
//   ...
//   int visited = SetProjSpecOptions(cmd.Flags(), project.spec, opts);   // when it runs
//
// Only flags given on the command line act, in the order of their names; each replaces its
// whole spec field. Malformed destinations, destination service accounts and signature keys
// end the process with status 1 through the plain process logger.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/project.h"
#include "platform/cli/command.h"
#include "util/errors/errors.h"

namespace vuvedu::cmd::util {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace pcli = ::vuvedu::platform::cli;

// The values of the project flags, one field per flag.
struct ProjectOpts {
  std::string description;
  std::vector<std::string> destinations;
  std::vector<std::string> destination_service_accounts;
  std::vector<std::string> sources;
  std::vector<std::string> signature_keys;
  std::vector<std::string> source_namespaces;
  bool orphaned_resources_enabled = false;
  bool orphaned_resources_warn = false;
  std::vector<std::string> allowed_cluster_resources;
  std::vector<std::string> denied_cluster_resources;
  std::vector<std::string> allowed_namespaced_resources;
  std::vector<std::string> denied_namespaced_resources;

  // "server,namespace" values; another number of parts ends the process (status 1).
  std::vector<v1alpha1::ApplicationDestination> GetDestinations() const;
  // "server,namespace,account" values; another number of parts ends the process (status 1).
  std::vector<v1alpha1::ApplicationDestinationServiceAccount> GetDestinationServiceAccounts() const;
  // Short or long GnuPG key IDs, stored in their 16-digit form; others end the process.
  std::vector<v1alpha1::SignatureKey> GetSignatureKeys() const;
  std::vector<std::string> GetSourceNamespaces() const { return source_namespaces; }
  std::vector<v1alpha1::ClusterResourceRestrictionItem> GetAllowedClusterResources() const;
  std::vector<v1alpha1::ClusterResourceRestrictionItem> GetDeniedClusterResources() const;
  std::vector<metav1::GroupKind> GetAllowedNamespacedResources() const;
  std::vector<metav1::GroupKind> GetDeniedNamespacedResources() const;
};

// "[group/]kind[/name]" values; a value of more than three parts is dropped.
std::vector<v1alpha1::ClusterResourceRestrictionItem> GetClusterResourceRestrictionItemList(
    const std::vector<std::string>& values);
// "[group/]kind" values; a value of more than two parts is dropped.
std::vector<metav1::GroupKind> GetGroupKindList(const std::vector<std::string>& values);

// Registers the project flags on the command's own flag set, bound to `opts`.
void AddProjFlags(pcli::Command& cmd, ProjectOpts& opts);

// The orphaned-resources settings the flags ask for: none when monitoring is off and
// --orphaned-resources-warn was not given; else settings with an empty ignore list whose `warn`
// is set only when --orphaned-resources-warn was given.
std::optional<v1alpha1::OrphanedResourcesMonitorSettings> GetOrphanedResourcesSettings(
    const pcli::FlagSet& flags, const ProjectOpts& opts);

// Applies the changed project flags to `spec` and returns how many of them were given (the
// orphaned-resources pair counting once): 0 means the command line named nothing to change.
// Other flags of the set, the inherited global ones among them, change nothing and do not
// count.
int SetProjSpecOptions(const pcli::FlagSet& flags, v1alpha1::AppProjectSpec& spec,
                       const ProjectOpts& opts);

// The project to create: read from standard input ("-"), from a file or http(s) URL (checked
// against a single argument: "project name '%s' does not match project spec metadata.name
// '%s'"), or named by the first argument; then the changed flags applied. With neither a file
// nor an argument it prints the command's help and ends the process with status 1.
errors::Result<v1alpha1::AppProject> ConstructAppProj(const std::string& file_url,
                                                      const std::vector<std::string>& args,
                                                      pcli::Command& cmd, ProjectOpts opts);

// Writes "<local date and time> <message>" to standard error and ends the process with status 1.
[[noreturn]] void ProcessFatal(std::string_view message);

}  // namespace vuvedu::cmd::util
