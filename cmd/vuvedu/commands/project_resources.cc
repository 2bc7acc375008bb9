// The commands that allow or deny one cluster-scoped or namespaced resource kind in a project.
#include <algorithm>
#include <optional>

#include "cmd/vuvedu/commands/project.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::commands {
namespace {

using ProjectOpener = std::function<apiclient::ServiceClient(pcli::Command&)>;

// Adds or removes (group, kind); the message when the list changed.
std::optional<std::string> ModifyNamespacedResourcesList(std::vector<metav1::GroupKind>& list,
                                                         bool add, std::string_view description,
                                                         const std::string& group,
                                                         const std::string& kind) {
  // Entries match on exact group and kind, so a core resource with an empty group differs from the
  // same kind in a named group.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const auto& gk) { return gk.group == group && gk.kind == kind; });
  if (add) {
    // A null result means the list already had the wanted state. The caller then skips the update,
    // so repeating a command sends no write.
    if (it != list.end()) return std::nullopt;
    list.push_back({.group = group, .kind = kind});
    return gofmt::Sprintf("Group '%s' and kind '%s' is added to %s namespaced resources", group,
                          kind, description);
  }
  // Removing an absent entry counts as no change, just as adding a present one does.
  if (it == list.end()) return std::nullopt;
  list.erase(it);
  return gofmt::Sprintf("Group '%s' and kind '%s' is removed from %s namespaced resources", group,
                        kind, description);
}

// Works like ModifyNamespacedResourcesList, but the name is part of the identity. Group '', kind
// 'Namespace' with name 'team1-*' and the same pair with an empty name are two separate entries,
// and removing one leaves the other. A pattern is compared here as plain text and is not expanded.
std::optional<std::string> ModifyClusterResourcesList(
    std::vector<v1alpha1::ClusterResourceRestrictionItem>& list, bool add,
    std::string_view description, const std::string& group, const std::string& kind,
    const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) {
    return r.group == group && r.kind == kind && r.name == name;
  });
  if (add) {
    if (it != list.end()) return std::nullopt;
    list.push_back({.group = group, .kind = kind, .name = name});
    return gofmt::Sprintf("Group '%s', kind '%s', and name '%s' is added to %s cluster resources",
                          group, kind, name, description);
  }
  if (it == list.end()) return std::nullopt;
  list.erase(it);
  return gofmt::Sprintf("Group '%s', kind '%s', and name '%s' is removed from %s cluster resources",
                        group, kind, name, description);
}

// Builds one of the four allow or deny commands. The allow argument is what the command does to a
// resource, while the --list flag picks which list is edited to get there. One run edits a single
// list and writes the project back only when that list changed.
std::unique_ptr<pcli::Command> ModifyResourceListCmd(ProjectOpener open, std::string use,
                                                     std::string short_description,
                                                     std::string example, bool allow,
                                                     bool namespaced) {
  // The flag parser keeps a raw pointer to this string, so the run closure shares ownership to
  // keep it alive as long as the command can run.
  auto list_type = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = std::move(use);
  cmd->short_description = std::move(short_description);
  cmd->example = cli::Examples(example);
  cmd->run = [open, list_type, allow, namespaced](pcli::Command& c,
                                                  const pcli::Args& args) -> errors::Status {
    // The optional fourth argument, a name, exists only for cluster resources. The reads of args
    // below rely on HelpUnless not returning when the count is wrong.
    HelpUnless(c, namespaced ? args.size() == 3 : (args.size() == 3 || args.size() == 4));
    const std::string& group = args[1];
    const std::string& kind = args[2];
    // Without a fourth argument the name is empty, and the empty name is then the value compared
    // and stored.
    const std::string name = args.size() == 4 ? args[3] : "";
    auto ctx = c.Context();
    auto projects = open(c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    // Both 'allow' and 'white' select the allow list.
    const bool allow_list = *list_type == "allow" || *list_type == "white";
    // Allowing means adding to the allow list or removing from the deny list, and denying is the
    // reverse. For example, allow-namespace-resource with its default deny list has allow true and
    // allow_list false, so add is false and the entry is erased from the deny list.
    const bool add = allow_list ? allow : !allow;
    const std::string_view description = allow_list ? "allowed" : "denied";
    std::optional<std::string> message;
    auto& spec = proj.spec;
    if (namespaced) {
      if (allow_list) {
        auto& whitelist = spec.namespace_resource_whitelist;
        // This whitelist is optional, unlike the other three lists, so the edit works on a copy
        // that starts empty when the field is unset.
        std::vector<metav1::GroupKind> list = whitelist.value_or(std::vector<metav1::GroupKind>{});
        message = ModifyNamespacedResourcesList(list, add, description, group, kind);
        // Assigning only on a change keeps an unset whitelist unset instead of turning it into an
        // empty list.
        if (message) whitelist = std::move(list);
      } else {
        message = ModifyNamespacedResourcesList(spec.namespace_resource_blacklist, add, description,
                                                group, kind);
      }
    } else {
      message = ModifyClusterResourcesList(
          allow_list ? spec.cluster_resource_whitelist : spec.cluster_resource_blacklist, add,
          description, group, kind, name);
    }
    // No message means nothing changed, so the command succeeds without output and without an
    // update request.
    if (!message) return {};
    c.ErrOrStderr() << *message << "\n";
    UpdateProjectOrDie(ctx, projects, proj);
    return {};
  };
  // The default depends on the scope: namespaced commands edit the deny list and cluster commands
  // the allow list, unless --list says otherwise.
  cmd->Flags().StringVarP(list_type.get(), "list", "l", namespaced ? "deny" : "allow",
                          "Use deny list or allow list. This can only be 'allow' or 'deny'");
  return cmd;
}

}  // namespace

// Returns the four commands for the caller to attach. They differ only in their texts and in the
// last two arguments, which are allow and namespaced in that order, so swapping them would still
// compile.
std::vector<std::unique_ptr<pcli::Command>> NewProjectResourceCommands(ClientOptionsPtr opts) {
  // The opener captures the shared options, and a client is opened only when a command runs, after
  // its arguments have been checked.
  ProjectOpener open = [opts](pcli::Command& c) { return OpenProjectClient(opts, c); };
  std::vector<std::unique_ptr<pcli::Command>> out;
  out.push_back(ModifyResourceListCmd(
      open, "allow-cluster-resource PROJECT GROUP KIND [NAME]",
      "Adds a cluster-scoped API resource to the allow list and removes it from deny list", R"(
  # Adds a cluster-scoped API resource with specified GROUP and KIND to the allow list and removes it from deny list for project PROJECT
  vuvedu proj allow-cluster-resource PROJECT GROUP KIND

  # Adds a cluster-scoped API resource with specified GROUP, KIND and NAME pattern to the allow list and removes it from deny list for project PROJECT
  vuvedu proj allow-cluster-resource PROJECT GROUP KIND NAME)",
      true, false));
  out.push_back(ModifyResourceListCmd(
      open, "deny-cluster-resource PROJECT GROUP KIND",
      "Removes a cluster-scoped API resource from the allow list and adds it to deny list", R"(
  # Removes a cluster-scoped API resource with specified GROUP and KIND from the allow list and adds it to deny list for project PROJECT
  vuvedu proj deny-cluster-resource PROJECT GROUP KIND)",
      false, false));
  out.push_back(ModifyResourceListCmd(
      open, "allow-namespace-resource PROJECT GROUP KIND",
      "Removes a namespaced API resource from the deny list or add a namespaced API resource to "
      "the allow list",
      R"(
  # Removes a namespaced API resource with specified GROUP and KIND from the deny list or add a namespaced API resource to the allow list for project PROJECT
  vuvedu proj allow-namespace-resource PROJECT GROUP KIND)",
      true, true));
  out.push_back(ModifyResourceListCmd(
      open, "deny-namespace-resource PROJECT GROUP KIND",
      "Adds a namespaced API resource to the deny list or removes a namespaced API resource from "
      "the allow list",
      R"(
  # Adds a namespaced API resource with specified GROUP and KIND from the deny list or removes a namespaced API resource from the allow list for project PROJECT
  vuvedu proj deny-namespace-resource PROJECT GROUP KIND)",
      false, true));
  return out;
}

}  // namespace vuvedu::commands
