// `proj generate-allow-list`: a project allowing the namespaced kinds a ClusterRole may create.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/admin/project.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/codec/codec.h"
#include "platform/kube/discovery.h"
#include "platform/kube/rest.h"
#include "util/cli/fatal.h"
#include "util/cli/kubectl_flags.h"
#include "util/cli/print.h"
#include "util/config/reader.h"
#include "util/io/io.h"
#include "util/process/exit.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands::admin {

using nlohmann::json;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

namespace {

// What a ClusterRole's rules say, as far as the allow list reads them.
struct PolicyRule {
  // Compared with "create" in any letter case.
  std::vector<std::string> verbs;
  // The first entry alone decides which discovered resources are looked at.
  std::vector<std::string> api_groups;
  // Compared exactly with the discovered resource names.
  std::vector<std::string> resources;
};

// A list of texts, absent or null as empty; anything else is a conversion error.
errors::Result<std::vector<std::string>> Texts(const json& rule, const char* key, size_t index) {
  // The index and key go into the error texts, so a bad entry can be found in the file: a number
  // among the verbs of the second rule is reported under "rules[1].verbs".
  std::vector<std::string> out;
  auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) return out;
  if (!it->is_array()) {
    return errors::Fail("rules[{}].{}: expected a list of texts, got {}", index, key,
                        it->type_name());
  }
  for (const auto& value : *it) {
    if (!value.is_string()) {
      return errors::Fail("rules[{}].{}: expected a text, got {}", index, key, value.type_name());
    }
    out.push_back(value.get<std::string>());
  }
  return out;
}

// Checks the shape by hand and stops at the first mismatch. A role without rules is valid and
// gives an empty list, while a document that is not an object, null included, is an error.
errors::Result<std::vector<PolicyRule>> ClusterRoleRules(const json& role) {
  std::vector<PolicyRule> out;
  if (!role.is_object()) return errors::Fail("expected an object, got {}", role.type_name());
  auto rules = role.find("rules");
  if (rules == role.end() || rules->is_null()) return out;
  if (!rules->is_array()) return errors::Fail("rules: expected a list, got {}", rules->type_name());
  for (size_t i = 0; i < rules->size(); ++i) {
    const json& rule = (*rules)[i];
    if (!rule.is_object()) {
      return errors::Fail("rules[{}]: expected an object, got {}", i, rule.type_name());
    }
    PolicyRule r;
    // Pairs each key with the member it fills, so the three lists share one conversion. The order
    // also decides which error is reported when several lists are bad: verbs come first.
    for (auto [key, field] : {std::pair{"verbs", &r.verbs}, std::pair{"apiGroups", &r.api_groups},
                              std::pair{"resources", &r.resources}}) {
      auto texts = Texts(rule, key, i);
      if (!texts) return std::unexpected(texts.error());
      *field = std::move(*texts);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Texts of different lengths are unequal. The parameters are unsigned char because std::tolower is
// undefined for negative values other than EOF, which a plain char may hold.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// The group of a group/version text: "" for the core "v1" and for a text that is not one.
std::string GroupOf(std::string_view group_version) {
  // "apps/v1" gives "apps". "v1" has no slash and gives "", which is also how a rule's apiGroups
  // names the core group, so the two compare equal. "a/b/c" has a second slash and gives "" too.
  size_t slash = group_version.find('/');
  if (slash == std::string_view::npos) return "";
  if (group_version.find('/', slash + 1) != std::string_view::npos) return "";
  return std::string(group_version.substr(0, slash));
}

}  // namespace

errors::Result<v1alpha1::AppProject> generateProjectAllowList(
    const std::vector<kube::APIResourceList>& resources, const std::string& path,
    const std::string& name) {
  auto text = io::ReadFile(path);
  if (!text) return errors::Fail(errors::Wrap(text.error(), "error reading cluster role file"));
  auto object = yaml::ParseYAML(*text);
  if (!object) {
    return errors::Fail(errors::Wrap(object.error(), "error unmarshalling cluster role file yaml"));
  }
  // Reading, parsing and converting are separate steps with their own error prefix, so the message
  // tells whether the file, its YAML or its structure was at fault.
  auto rules = ClusterRoleRules(*object);
  if (!rules) {
    return errors::Fail(
        errors::Wrap(rules.error(), "error converting cluster role yaml into ClusterRole struct"));
  }
  std::vector<metav1::GroupKind> allowed;
  for (const auto& rule : *rules) {
    // Guards the front() below, which is undefined on an empty vector.
    if (rule.api_groups.empty()) continue;
    // The verb has to be spelled out: "Create" passes, but a rule whose only verb is "*" is
    // skipped.
    if (std::ranges::none_of(rule.verbs, [](const std::string& v) { return EqualFoldASCII(v, "create"); })) {
      continue;
    }
    // For apiGroups ["apps", "batch"] the kinds of "apps" are looked up and "batch" is not
    // consulted.
    const std::string& group = rule.api_groups.front();
    for (const auto& resource : rule.resources) {
      for (const auto& list : resources) {
        // The version is ignored here, so if both "apps/v1" and "apps/v1beta1" are listed, a
        // resource found in both adds its kind twice.
        if (GroupOf(list.group_version) != group) continue;
        for (const auto& api_resource : list.resources) {
          // A rule names resources, while the project lists kinds: "deployments" in group "apps"
          // becomes the pair "apps" and "Deployment". A name that discovery does not know adds
          // nothing.
          if (api_resource.name == resource) {
            allowed.push_back(metav1::GroupKind{.group = group, .kind = api_resource.kind});
          }
        }
      }
    }
  }
  v1alpha1::AppProject project;
  project.api_version = "dovivudu.re/v1alpha1";
  project.kind = "AppProject";
  project.metadata.name = name;
  project.spec.namespace_resource_whitelist = std::move(allowed);
  return project;
}

std::unique_ptr<pcli::Command> NewProjectAllowListGenCommand() {
  struct Flags {
    std::string out;
    // Set at the end of the function, after the run closure has been made. This works because the
    // closure holds the whole Flags object and reads the field when the command runs.
    std::shared_ptr<::vuvedu::cli::DeferredClientConfig> client_config;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "generate-allow-list CLUSTERROLE_PATH PROJ_NAME";
  cmd->short_description = "Generates project allow list from the specified clusterRole file";
  cmd->example = cli::Examples(R"(
  # Generate project allow list from the specified clusterRole file
  vuvedu admin proj generate-allow-list /path/to/clusterrole.yaml my-project)");
  cmd->run = [f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // Both arguments are indexed further down, so a wrong count ends the process with status 1
    // before the cluster is contacted.
    if (args.size() != 2) {
      c.Help();
      process::Exit(1);
    }
    // The cluster is asked before the role file is read, so this command needs a working
    // connection even though its main input is local.
    auto rest_config = f->client_config->ClientConfig();
    if (!rest_config) {
      cli::CheckError(errors::Wrap(rest_config.error(), "error while creating client config"));
    }
    auto rest = kube::RestClient::New(*rest_config);
    if (!rest) cli::CheckError(errors::Wrap(rest.error(), "error while creating discovery client"));
    kube::Discovery discovery(*rest);
    auto resources = discovery.ServerPreferredResources(c.Context());
    if (!resources) {
      cli::CheckError(errors::Wrap(resources.error(), "error while getting server resources"));
    }
    auto project = generateProjectAllowList(*resources, args[0], args[1]);
    // The project is dereferenced on the next line without a test, so this call must not return on
    // an error.
    cli::CheckError(project);
    const std::string text = yaml::ToYAML(codec::ToJSONValue(*project));
    // The file is written only once everything succeeded, and replaced whole: a failure leaves
    // what it held before.
    if (f->out == "-") {
      std::cout << text << std::flush;
    } else {
      // The mode is octal: the owner may read and write, others may read.
      cli::CheckError(config::WriteFileAtomically(f->out, text, 0644));
    }
    return {};
  };
  cmd->Flags().StringVarP(&f->out, "out", "o", "-", "Output to the specified file instead of stdout");
  f->client_config = ::vuvedu::cli::AddKubectlFlagsToCmd(*cmd);
  return cmd;
}

}  // namespace vuvedu::commands::admin
