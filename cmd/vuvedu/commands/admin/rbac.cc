/*
 * Answers questions about an RBAC policy from the command line: whether a subject may do
 * something, and whether the policy is well formed. Both commands get an rbacPolicy from
 * getPolicy, which reads a local file or the cluster's config map. `can` then hands it with one
 * request to checkPolicy, which loads a fresh enforcer and asks it, while `validate` checks the
 * CSV alone. Failures end the process inside the helpers through cli::Fatal, so code after a
 * helper call can rely on its result.
 */
#include "cmd/vuvedu/commands/admin/rbac.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/admin/admin.h"
#include "platform/kube/dynamic.h"
#include "util/cli/fatal.h"
#include "util/cli/kubectl_flags.h"
#include "util/cli/print.h"
#include "util/io/io.h"
#include "util/process/exit.h"
#include "util/rbac/builtin.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands::admin {

using nlohmann::json;

namespace {

// Serves twice: as the name of the config map fetched from the cluster and as the name handed to
// the enforcer.
constexpr char kRBACConfigMap[] = "vuvedu-rbac-cm";

// The data of a YAML document when it is a config map (a map whose `data`, if any, maps texts
// to texts); nullopt otherwise.
std::optional<std::map<std::string, std::string>> ConfigMapData(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  std::map<std::string, std::string> data;
  auto it = doc.find("data");
  // A map without "data", or with a null one, is still a config map, just an empty one. So a YAML
  // file such as "a: 1" gives an empty policy and is not taken for CSV.
  if (it == doc.end() || it->is_null()) return data;
  if (!it->is_object()) return std::nullopt;
  for (const auto& [key, value] : it->items()) {
    // A key written with nothing after it, as in "policy.csv:", parses as null and counts as an
    // empty text.
    if (value.is_null()) {
      data[key] = "";
    } else if (value.is_string()) {
      data[key] = value.get<std::string>();
    } else {
      // One number, list or map among the values rejects the whole document; no partial policy is
      // returned.
      return std::nullopt;
    }
  }
  return data;
}

// Whether a text may be the YAML of a map: its first line that is neither blank nor a comment
// opens a flow map, holds a key (": " or a final ":"), or is a directive, document start, tag
// or complex key. Policy CSV lines do none of these, and reading a large policy as YAML only to
// find one long text costs more than the rest of the command.
bool MayHoldAMap(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    // Moved on before the line is looked at, so the `continue` below cannot loop forever. A last
    // line without a newline sets it to the text's size, which ends the loop.
    start = end == std::string_view::npos ? text.size() : end + 1;
    // std::isspace is undefined for negative values, which a plain char may hold for non-ASCII
    // bytes, hence the cast.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    // Also drops the "\r" of Windows line ends, without which "data:\r" would not be seen to end
    // in ":".
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    return line.find(": ") != std::string_view::npos || line.back() == ':' ||
           std::string_view("{%-!?&*\"'").find(line.front()) != std::string_view::npos;
  }
  return true;  // blank or comments only: an empty document
}

// A given file wins, and `client` and `ns` are then not used. There is no error return: an
// unreadable file, a failed fetch or data that is not all texts ends the process with status 1.
rbacPolicy getPolicy(const context::Context& ctx, const std::string& policy_file,
                     const std::shared_ptr<kube::DynamicClient>& client, const std::string& ns) {
  if (!policy_file.empty()) {
    auto policy = getPolicyFromFile(policy_file);
    if (!policy) cli::Fatal(1, "error opening policy file: ", policy.error().message());
    return *policy;
  }
  auto cm = client->Resource(kube::kConfigMaps).Namespace(ns).Get(ctx, kRBACConfigMap);
  if (!cm) cli::Fatal(1, "could not get configmap: ", cm.error().message());
  auto data = ConfigMapData(*cm);
  if (!data) cli::Fatal(1, "could not get configmap: its data is not a map of texts");
  return getPolicyFromConfigMap(*data);
}

// Prints the command's help and ends with status 1 and `message` as the fatal line.
[[noreturn]] void HelpAndFail(pcli::Command& c, std::string_view message) {
  c.Help();
  cli::Fatal(1, message);
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& rbacResourceAliases() {
  // Created on the first call and never deleted, so the returned reference stays valid until the
  // process ends, even during static destruction. std::less<> lets a string_view be looked up
  // without building a string.
  static const auto* aliases = new std::map<std::string, std::string, std::less<>>{
      {"account", "accounts"},
      {"app", "applications"},
      {"apps", "applications"},
      {"application", "applications"},
      {"applicationsets", "applicationsets"},
      {"cert", "certificates"},
      {"certs", "certificates"},
      {"certificate", "certificates"},
      {"cluster", "clusters"},
      {"extension", "extensions"},
      {"gpgkey", "gpgkeys"},
      {"key", "gpgkeys"},
      {"log", "logs"},
      {"logs", "logs"},
      {"exec", "exec"},
      {"proj", "projects"},
      {"projs", "projects"},
      {"project", "projects"},
      {"repo", "repositories"},
      {"repos", "repositories"},
      {"repository", "repositories"},
  };
  return *aliases;
}

const std::map<std::string, actionTraitMap, std::less<>>& rbacResourceActions() {
  // `path` marks actions that may carry a sub-path: for applications
  // "action/apps/Deployment/restart" is accepted, "sync/x" is not. Both values are copied into the
  // map on the first call.
  const rbacTrait plain{}, path{.allowPath = true};
  static const auto* actions = new std::map<std::string, actionTraitMap, std::less<>>{
      {"accounts", {{"create", plain}, {"update", plain}}},
      {"applications",
       {{"create", plain},
        {"get", plain},
        {"update", path},
        {"delete", path},
        {"action", path},
        {"override", plain},
        {"sync", plain}}},
      {"applicationsets",
       {{"create", plain}, {"get", plain}, {"update", plain}, {"delete", plain}}},
      {"certificates", {{"create", plain}, {"get", plain}, {"delete", plain}}},
      {"clusters", {{"create", plain}, {"get", plain}, {"update", plain}, {"delete", plain}}},
      {"extensions", {{"invoke", plain}}},
      {"gpgkeys", {{"create", plain}, {"get", plain}, {"delete", plain}}},
      {"logs", {{"get", plain}}},
      {"exec", {{"create", plain}}},
      {"projects", {{"create", plain}, {"get", plain}, {"update", plain}, {"delete", plain}}},
      {"repositories", {{"create", plain}, {"get", plain}, {"update", plain}, {"delete", plain}}},
  };
  return *actions;
}

// Never fails: "app" becomes "applications", while "clusters", which is not an alias, comes back
// as it is, and so does an unknown name. Rejecting unknown names is left to
// validateRBACResourceAction.
std::string resolveRBACResourceName(std::string_view name) {
  auto it = rbacResourceAliases().find(name);
  return std::string(it == rbacResourceAliases().end() ? name : std::string_view(it->second));
}

// Expects a resolved resource name: "app" would be refused here because the table is keyed by
// "applications".
errors::Status validateRBACResourceAction(std::string_view resource, std::string_view action) {
  auto traits = rbacResourceActions().find(resource);
  if (traits == rbacResourceActions().end()) {
    return errors::Fail("'{}' is not a valid resource name", resource);
  }
  auto slash = action.find('/');
  // Without a slash, `slash` is npos and the whole action is the head. For applications "get/x"
  // has the known head "get" but fails because that action takes no path; "delete" passes with or
  // without one. The message quotes the full action, path included.
  std::string_view head = action.substr(0, slash);
  auto trait = traits->second.find(head);
  if (trait == traits->second.end() ||
      (slash != std::string_view::npos && !trait->second.allowPath)) {
    return errors::Fail("'{}' is not a valid action for {}", action, resource);
  }
  return {};
}

rbacPolicy getPolicyFromConfigMap(const std::map<std::string, std::string>& data) {
  // A missing key reads as an empty text, so a config map without a default role or match mode is
  // not an error.
  auto value = [&](const char* key) {
    auto it = data.find(key);
    return it == data.end() ? std::string() : it->second;
  };
  return {.userPolicy = rbac::PolicyCSV(data),
          .defaultRole = value(rbac::kConfigMapPolicyDefaultKey),
          .matchMode = value(rbac::kConfigMapMatchModeKey)};
}

// Tries the config map's form first and treats everything else as CSV. YAML that does not parse is
// therefore no error here, and a malformed config map surfaces later as an invalid user policy. An
// unreadable file is the one failure returned.
errors::Result<rbacPolicy> getPolicyFromFile(const std::string& path) {
  auto text = io::ReadFile(path);
  if (!text) return errors::Fail(text.error());
  // CSV text rarely reads as YAML at all, and then as one long text: only a map is the config
  // map's form.
  if (!MayHoldAMap(*text)) return rbacPolicy{.userPolicy = std::move(*text)};
  if (auto doc = yaml::ParseYAML(*text)) {
    // Text of blanks and comments parses to null; without this case the comments themselves would
    // become the user policy and would no longer count as empty.
    if (doc->is_null()) return rbacPolicy{};
    if (auto data = ConfigMapData(*doc)) return getPolicyFromConfigMap(*data);
  }
  // Reached when the text is not YAML, is YAML but no map, or is a map whose "data" holds
  // something other than texts.
  return rbacPolicy{.userPolicy = std::move(*text)};
}

bool checkPolicy(const std::string& subject, const std::string& action, const std::string& resource,
                 const std::string& sub_resource, bool strict, const std::string& builtin_policy,
                 const rbacPolicy& policy) {
  // The first argument is null and the policies are set by hand below, so the answer depends on
  // this function's arguments alone. A new enforcer per call means nothing carries over from an
  // earlier check.
  rbac::Enforcer enforcer(nullptr, "vuvedu", kRBACConfigMap);
  enforcer.SetDefaultRole(policy.defaultRole);
  enforcer.SetMatchMode(policy.matchMode);
  // An empty text means no built-in policy, which is what `can` passes for
  // --use-builtin-policy=false.
  if (!builtin_policy.empty()) {
    if (auto st = enforcer.SetBuiltinPolicy(builtin_policy); !st) {
      cli::Fatal(1, "could not set built-in policy: ", st.error().message());
    }
  }
  if (!policy.userPolicy.empty()) {
    // Checked before loading, so a malformed CSV is reported as an invalid user policy and not as
    // a failure to set it.
    if (auto st = rbac::ValidatePolicy(policy.userPolicy); !st) {
      cli::Fatal(1, "invalid user policy: ", st.error().message());
    }
    if (auto st = enforcer.SetUserPolicy(policy.userPolicy); !st) {
      cli::Fatal(1, "could not set user policy: ", st.error().message());
    }
  }
  // Resolved before the strict check and the enforcer, as both need the policy's own name: the
  // request "get proj" is checked as "get projects".
  std::string real_resource = resolveRBACResourceName(resource);
  // When not strict, unknown resources and actions go on to the enforcer, and a mistyped name is
  // answered like a real request.
  if (strict) {
    if (auto st = validateRBACResourceAction(real_resource, action); !st) {
      cli::Fatal(1, "error in RBAC request: ", st.error().message());
    }
  }
  std::string object = sub_resource;
  if (rbac::ProjectScopedResources().contains(real_resource) && (object.empty() || object == "*")) {
    object = "*/*";
  }
  return enforcer.Enforce(subject, real_resource, action, object);
}

namespace {

// Filled in by flag parsing and read when the command runs. The flags hold plain pointers into it,
// so it has to live as long as the command.
struct CanOptions {
  std::shared_ptr<cli::DeferredClientConfig> client_config;
  std::string policy_file;
  std::string default_role;
  bool use_builtin_policy = true;
  bool strict = true;
  bool quiet = false;
};

std::unique_ptr<pcli::Command> NewRBACCanCommand() {
  auto opts = std::make_shared<CanOptions>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "can ROLE/SUBJECT ACTION RESOURCE [SUB-RESOURCE]";
  cmd->short_description = "Check RBAC permissions for a role or subject";
  cmd->example = cli::Examples(R"(
# May the role "role:readonly" sync the application "guestbook" of project "default", under
# the policy of a local CSV file?
vuvedu admin settings rbac can role:readonly sync applications default/guestbook --policy-file policy.csv

# The same under a local file holding the YAML of the RBAC config map
vuvedu admin settings rbac can role:readonly sync applications default/guestbook --policy-file vorncd-rbac-cm.yaml

# The same under the RBAC config map of the namespace "vorncd" of the current cluster
vuvedu admin settings rbac can role:readonly sync applications default/guestbook --namespace vorncd

# May the user "alice" get projects when every user has the role "role:readonly"?
vuvedu admin settings rbac can alice get projects --default-role role:readonly --policy-file policy.csv)");
  opts->client_config = cli::AddKubectlFlagsToCmd(*cmd);
  auto& f = cmd->Flags();
  f.StringVar(&opts->policy_file, "policy-file", "", "path to the policy file to use");
  f.StringVar(&opts->default_role, "default-role", "", "name of the default role to use");
  f.BoolVar(&opts->use_builtin_policy, "use-builtin-policy", true,
            "whether to also use builtin-policy");
  f.BoolVar(&opts->strict, "strict", true,
            "whether to perform strict check on action and resource names");
  f.BoolVarP(&opts->quiet, "quiet", "q", false, "quiet mode - do not print results to stdout");
  // Capturing the shared pointer keeps the options alive after this function returns. No path
  // returns a Status: the lambda ends through process::Exit or cli::Fatal, since the exit status
  // is the answer.
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.size() != 3 && args.size() != 4) {
      c.Help();
      process::Exit(1);
    }
    auto ns = opts->client_config->Namespace();
    if (!ns) cli::Fatal(1, "could not create k8s client: ", ns.error().message());
    // Only the flag counts: a namespace that comes from the kubeconfig context does not.
    bool namespace_given = c.Flags().Changed("namespace");
    // True when both are given or neither is, the two cases to refuse. With --namespace alone it
    // compares true with false, with --policy-file alone false with true, and the command goes on.
    if (namespace_given == !opts->policy_file.empty()) {
      HelpAndFail(c, "please provide exactly one of --policy-file or --namespace");
    }
    // Done for --policy-file as well, so a client configuration that cannot be loaded ends the
    // command in either mode.
    auto config = opts->client_config->ClientConfig();
    if (!config) cli::Fatal(1, "could not create k8s client: ", config.error().message());
    auto client = kube::DynamicClient::New(*config);
    if (!client) cli::Fatal(1, "could not create k8s client: ", client.error().message());
    rbacPolicy policy = getPolicy(c.Context(), opts->policy_file, *client, *ns);
    std::string builtin = opts->use_builtin_policy ? std::string(rbac::BuiltinPolicyCSV()) : "";
    // The flag replaces the default role found in the config map or file; left empty, it keeps
    // that role.
    if (!opts->default_role.empty()) policy.defaultRole = opts->default_role;
    bool allowed = checkPolicy(args[0], args[1], args[2], args.size() == 4 ? args[3] : "",
                               opts->strict, builtin, policy);
    // --quiet drops the text alone; the exit status still carries the answer.
    if (!opts->quiet) std::cout << (allowed ? "Yes" : "No") << "\n";
    // Flushed by hand so that the answer is written out before the process ends.
    std::cout << std::flush;
    process::Exit(allowed ? 0 : 1);
  };
  return cmd;
}

// Unlike CanOptions it holds the namespace itself, because `validate` defines its own flag for it
// and does not ask the client configuration.
struct ValidateOptions {
  std::shared_ptr<cli::DeferredClientConfig> client_config;
  std::string policy_file;
  std::string namespace_;
};

std::unique_ptr<pcli::Command> NewRBACValidateCommand() {
  auto opts = std::make_shared<ValidateOptions>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "validate [--policy-file POLICYFILE] [--namespace NAMESPACE]";
  cmd->short_description = "Validate RBAC policy";
  cmd->long_description =
      "Validates an RBAC policy, read from a local file or from the RBAC config map of the\n"
      "given Kubernetes namespace. A file holds the policy either as CSV or in the form of the\n"
      "config map (its YAML).";
  cmd->example = cli::Examples(R"(
# Check the policy of a local CSV file
vuvedu admin settings rbac validate --policy-file policy.csv

# Check the policy of a local file holding the YAML of the RBAC config map
vuvedu admin settings rbac validate --policy-file vorncd-rbac-cm.yaml

# Check the policy of the RBAC config map of the namespace "vorncd"
vuvedu admin settings rbac validate --namespace vorncd)");
  opts->client_config = cli::AddKubectlFlagsToCmd(*cmd);
  // This command's own flag, in place of the connection flag of the same name.
  cmd->Flags().StringVar(&opts->namespace_, "namespace", "",
                         "namespace to get vorn rbac configmap from");
  cmd->Flags().StringVar(&opts->policy_file, "policy-file", "", "path to the policy file to use");
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (!args.empty()) HelpAndFail(c, "too many arguments");
    // Looks at the values and not at whether the flags were typed, so an empty --namespace counts
    // as not given. Equal means both set or both empty, and either is refused.
    if (opts->policy_file.empty() == opts->namespace_.empty()) {
      HelpAndFail(c, "please provide exactly one of --policy-file or --namespace");
    }
    auto config = opts->client_config->ClientConfig();
    if (!config) {
      cli::Fatal(1, "could not get config to create k8s client: ", config.error().message());
    }
    auto client = kube::DynamicClient::New(*config);
    if (!client) cli::Fatal(1, "could not create k8s client: ", client.error().message());
    rbacPolicy policy = getPolicy(c.Context(), opts->policy_file, *client, opts->namespace_);
    // Comes before validation so that an empty policy, such as that of a config map without policy
    // CSV, is an error and not reported as valid.
    if (policy.userPolicy.empty()) cli::Fatal(1, "Policy is empty or could not be loaded.");
    // Covers the CSV alone; the default role and the match mode are not examined by this command.
    if (auto st = rbac::ValidatePolicy(policy.userPolicy); !st) {
      // A malformed policy is this command's answer rather than a breakdown, so it goes to
      // standard output and not to the fatal log; the status is 1 all the same.
      std::cout << "Policy is invalid: " << st.error().message() << "\n" << std::flush;
      process::Exit(1);
    }
    std::cout << "Policy is valid.\n" << std::flush;
    process::Exit(0);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<pcli::Command> NewRBACCommand() {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "rbac";
  cmd->short_description = "Validate and test RBAC configuration";
  // `rbac` does no work of its own; RunGroup handles the call without a subcommand.
  cmd->run = RunGroup;
  cmd->AddCommand(NewRBACCanCommand());
  cmd->AddCommand(NewRBACValidateCommand());
  return cmd;
}

}  // namespace vuvedu::commands::admin
