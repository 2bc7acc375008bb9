/*
 * Builds the resource-overrides command group and does the work of its subcommands in process.
 * Load reads the resource and the settings, looks up the entry for the resource's kind and hands
 * resource, entry and the whole override map to a handler. The handlers pass the whole map on to
 * the normaliser, the Lua VM or the health check. Failures end the process in cli::CheckError on
 * the spot, which is why results are dereferenced right after it. Flag values live in shared
 * pointers held by the run closures, because parsing fills them only after the command tree is
 * built.
 */
#include "cmd/vuvedu/commands/admin/resource_overrides.h"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/admin/admin.h"
#include "engine/pkg/health/health.h"
#include "pkg/apiclient/application/application.h"
#include "platform/kube/object.h"
#include "util/cli/edit.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"
#include "util/lua/lua.h"
#include "util/process/exit.h"
#include "util/settings/settings.h"
#include "util/tabwriter/tabwriter.h"
#include "util/vorn/normalizers/ignore.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands::admin {

using nlohmann::json;

namespace {

using Overrides = std::map<std::string, v1alpha1::ResourceOverride>;

// The core group is empty, so a v1 Service appears in messages as '/Service' and a Deployment as
// 'apps/Deployment'.
std::string GroupOf(const json& resource) { return kube::GroupVersionKindOf(resource).group; }
std::string KindOf(const json& resource) { return kube::GroupVersionKindOf(resource).kind; }

// "No ... configured for '<group>/<kind>'"-style lines.
void Say(std::string_view format, const json& resource) {
  // The format needs exactly two %s, filled with the group and then the kind.
  std::cout << gofmt::Sprintf(format, GroupOf(resource), KindOf(resource)) << "\n";
}

std::string NameOf(const json& resource) {
  // value() throws on anything but an object, so metadata is checked first; without it the name is
  // empty.
  auto md = resource.find("metadata");
  return md != resource.end() && md->is_object() ? md->value("name", "") : "";
}

json ReadResource(const std::string& path) {
  auto text = io::ReadFile(path);
  // Has to come before the dereference below, since it ends the process when the file could not be
  // read.
  cli::CheckError(text);
  auto doc = yaml::ParseYAML(*text);
  if (!doc) cli::CheckError(errors::Wrap(doc.error(), "failed to parse {}", path));
  // A bare string or a list is valid YAML too, so parsing alone does not prove that there is an
  // object to look fields up in.
  if (!doc->is_object()) {
    cli::CheckError(errors::Error(gofmt::Sprintf("%s does not hold a Kubernetes object", path)));
  }
  // The dereferenced result is not a local variable, so without the move the whole document would
  // be copied.
  return std::move(*doc);
}

// The rules as three lists in braces: {[/spec/replicas] [] []}.
std::string FormatRules(const v1alpha1::OverrideIgnoreDiff& rules) {
  // Joins with single spaces inside brackets: /a and /b give [/a /b], and an empty list gives [].
  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    return "[" + out + "]";
  };
  return "{" + list(rules.json_pointers) + " " + list(rules.jq_path_expressions) + " " +
         list(rules.managed_fields_managers) + "}";
}

// Shows the difference between the resource and what became of it with the external diff.
void ShowDiff(const json& resource, const json& target) {
  // The diff program writes to the same standard output by itself, so a heading still in our
  // buffer would otherwise come out after the diff.
  std::cout << std::flush;
  // The diff program's status says whether it found differences: not an error here.
  (void)cli::PrintDiff(NameOf(resource), &resource, &target);
}

// What the ignore rules remove from the resource, shown as a difference.
void RenderIgnored(const json& resource, const v1alpha1::OverrideIgnoreDiff& rules,
                   const Overrides& overrides, std::chrono::nanoseconds jq_timeout,
                   std::string_view not_configured, std::string_view setting) {
  // Managers do not count as configured: an entry holding only managedFieldsManagers ends here,
  // although FormatRules would list them.
  if (rules.json_pointers.empty() && rules.jq_path_expressions.empty()) {
    Say(not_configured, resource);
    return;
  }
  // The normaliser works from the whole map, not from `rules`, which serve only the check above
  // and the message below. It can therefore remove fields that `rules` do not name.
  auto normalizer =
      vorn::normalizers::NewIgnoreNormalizer({}, overrides, {.jq_execution_timeout = jq_timeout});
  cli::CheckError(normalizer);
  // Normalize edits its argument in place, so it gets a copy; the original is needed for the
  // comparison and as the live side of the diff.
  json normalized = resource;
  errors::Status st;
  // collectLogs returns the captured log text, so the status has to leave the closure through
  // `st`.
  std::string logs = collectLogs([&] { st = (*normalizer)->Normalize(normalized); });
  cli::CheckError(st);
  if (!logs.empty()) std::cout << logs << "\n";
  // Compares by content, so equality means that nothing was removed. With the pointer /spec/paused
  // and a resource without that field, the rules are printed as {[/spec/paused] [] []}.
  if (normalized == resource) {
    std::cout << "No fields are ignored by " << setting << " settings: \n"
              << FormatRules(rules) << "\n";
    return;
  }
  std::cout << "Following fields are ignored:\n\n";
  ShowDiff(resource, normalized);
}

// The common path of both execute functions. `resource_updates` decides which overrides are loaded
// and also what happens when the resource has no entry. args[0] must exist, which Subcommand
// ensures by its argument count.
void Load(const context::Context& ctx, commandContext& cmd_ctx, const pcli::Args& args,
          bool resource_updates, const ResourceOverrideHandler& handler) {
  json resource = ReadResource(args[0]);
  auto manager = cmd_ctx.createSettingsManager(ctx);
  cli::CheckError(manager);
  auto overrides = resource_updates ? (*manager)->GetIgnoreResourceUpdatesOverrides()
                                    : (*manager)->GetResourceOverrides();
  cli::CheckError(overrides);
  auto gvk = kube::GroupVersionKindOf(resource);
  // The key has to be built as the settings build theirs. Only an entry under exactly this key
  // becomes the handler's override, but the other entries still reach it through the map.
  auto it = overrides->find(lua::GetConfigMapKey(gvk.group, gvk.version, gvk.kind));
  if (it == overrides->end()) {
    if (resource_updates) {
      Say("No overrides configured for '%s/%s'", resource);
      return;
    }
    // An empty override is passed instead of stopping, because the health handler can answer
    // without an entry. The other handlers find their part of it empty and print their own
    // message.
    handler(resource, v1alpha1::ResourceOverride{}, *overrides);
    return;
  }
  handler(resource, it->second, *overrides);
}

// A subcommand that needs `min_args` arguments and hands them to `run`.
std::unique_ptr<pcli::Command> Subcommand(
    std::string use, std::string short_description, std::string long_description,
    std::string example, size_t min_args,
    std::function<void(pcli::Command&, const pcli::Args&)> run) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = std::move(use);
  cmd->short_description = std::move(short_description);
  cmd->long_description = std::move(long_description);
  cmd->example = cli::Examples(example);
  // The closure owns its copies because it runs long after this function and its parameters are
  // gone.
  cmd->run = [min_args, run = std::move(run)](pcli::Command& c,
                                              const pcli::Args& args) -> errors::Status {
    // Guarantees that `run` may index up to args[min_args - 1]. For run-action the minimum is 2,
    // so a file without an action name prints the help and ends with status 1; surplus arguments
    // pass.
    if (args.size() < min_args) {
      c.Help();
      process::Exit(1);
    }
    run(c, args);
    // `run` returns nothing and ends the process on failure, so getting here means success.
    return {};
  };
  return cmd;
}

}  // namespace

void executeResourceOverrideCommand(const context::Context& ctx, commandContext& cmd_ctx,
                                    const pcli::Args& args,
                                    const ResourceOverrideHandler& handler) {
  Load(ctx, cmd_ctx, args, false, handler);
}

// Passing true both selects the resource-update overrides and lets Load stop before the handler
// when there is no entry.
void executeIgnoreResourceUpdatesOverrideCommand(const context::Context& ctx,
                                                 commandContext& cmd_ctx, const pcli::Args& args,
                                                 const ResourceOverrideHandler& handler) {
  Load(ctx, cmd_ctx, args, true, handler);
}

// Each run closure holds its own reference to `cmd_ctx`, so the context lives as long as the
// commands. Settings are not loaded while the tree is built, only when a subcommand runs.
std::unique_ptr<pcli::Command> NewResourceOverridesCommand(
    std::shared_ptr<commandContext> cmd_ctx) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "resource-overrides";
  cmd->short_description = "Troubleshoot resource overrides";
  cmd->run = RunGroup;

  cmd->AddCommand(
      Subcommand("ignore-differences RESOURCE_YAML_PATH", "Renders fields excluded from diffing",
                 "Renders ignored fields using the 'ignoreDifferences' setting specified in the "
                 "'resource.customizations' field of 'vorncd-cm' ConfigMap",
                 R"(
vuvedu admin settings resource-overrides ignore-differences ./deploy.yaml --vorncd-cm-path ./vorncd-cm.yaml)",
                 1, [cmd_ctx](pcli::Command& c, const pcli::Args& args) {
                   // This subcommand has no timeout flag and uses the normaliser's default; only
                   // ignore-resource-updates lets the user change it.
                   executeResourceOverrideCommand(
                       c.Context(), *cmd_ctx, args,
                       [](const json& resource, const v1alpha1::ResourceOverride& override_,
                          const Overrides& overrides) {
                         RenderIgnored(resource, override_.ignore_differences, overrides,
                                       vorn::normalizers::kDefaultJQExecutionTimeout,
                                       "Ignore differences are not configured for '%s/%s'",
                                       "ignoreDifferences");
                       });
                 }));

  // Shared by the flag, which writes it during parsing, and the closure, which reads it when the
  // command runs. Capturing the plain value here would fix it at the default.
  auto jq_timeout = std::make_shared<pcli::Duration>(vorn::normalizers::kDefaultJQExecutionTimeout);
  auto updates = Subcommand(
      "ignore-resource-updates RESOURCE_YAML_PATH", "Renders fields excluded from resource updates",
      "Renders ignored fields using the 'ignoreResourceUpdates' setting specified in the "
      "'resource.customizations' field of 'vorncd-cm' ConfigMap",
      R"(
vuvedu admin settings resource-overrides ignore-resource-updates ./deploy.yaml --vorncd-cm-path ./vorncd-cm.yaml)",
      1, [cmd_ctx, jq_timeout](pcli::Command& c, const pcli::Args& args) {
        executeIgnoreResourceUpdatesOverrideCommand(
            c.Context(), *cmd_ctx, args,
            [jq_timeout](const json& resource, const v1alpha1::ResourceOverride& override_,
                         const Overrides& overrides) {
              // Delivered for resource updates, the entry's ignore-differences lists hold its
              // ignore-resource-updates rules.
              RenderIgnored(resource, override_.ignore_differences, overrides, *jq_timeout,
                            "Ignore resource updates are not configured for '%s/%s'",
                            "ignoreResourceUpdates");
            });
      });
  // The flag keeps only a raw pointer; the run closure stored in the same command holds the shared
  // pointer that keeps it valid.
  updates->Flags().DurationVar(jq_timeout.get(), "ignore-normalizer-jq-execution-timeout",
                               vorn::normalizers::kDefaultJQExecutionTimeout,
                               "Set ignore normalizer JQ execution timeout");
  // The move leaves `updates` null, so its flags have to be registered before it.
  cmd->AddCommand(std::move(updates));

  cmd->AddCommand(Subcommand(
      "list-actions RESOURCE_YAML_PATH", "List available resource actions",
      "List actions available for given resource action using the lua scripts configured in the "
      "'resource.customizations' field of 'vorncd-cm' ConfigMap and outputs updated fields",
      R"(
vuvedu admin settings resource-overrides list-actions ./deploy.yaml --vorncd-cm-path ./vorncd-cm.yaml)",
      1, [cmd_ctx](pcli::Command& c, const pcli::Args& args) {
        executeResourceOverrideCommand(
            c.Context(), *cmd_ctx, args,
            [](const json& resource, const v1alpha1::ResourceOverride& override_,
               const Overrides& overrides) {
              // Looks at the configured entry alone, so a kind that has nothing but built-in
              // actions is reported as not configured.
              if (override_.actions.empty()) {
                Say("Actions are not configured for '%s/%s'", resource);
                return;
              }
              // The VM gets all overrides and finds the resource's scripts itself; `override_` is
              // used just for the check above.
              lua::VM vm{.resource_overrides = overrides, .use_open_libs = false};
              auto scripts = vm.GetResourceActionDiscovery(resource);
              cli::CheckError(scripts);
              auto actions = vm.ExecuteResourceActionDiscovery(resource, *scripts);
              cli::CheckError(actions);
              // A Lua table has no defined order of keys, so sorting by name keeps the output the
              // same from run to run.
              std::sort(actions->begin(), actions->end(),
                        [](const auto& a, const auto& b) { return a.name < b.name; });
              // Columns are padded by two spaces: with `setlabel`, 8 characters, as the longest
              // name, the second column starts after 10.
              tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
              w.Write("NAME\tDISABLED\n");
              for (const auto& action : *actions) {
                w.Printf("%s\t%s\n", action.name, action.disabled ? "true" : "false");
              }
              // Column widths depend on rows still to come, so the table is complete only after
              // the flush.
              w.Flush();
            });
      }));

  // Shared between the flag and the closure for the same reason as `jq_timeout`.
  auto params = std::make_shared<std::vector<std::string>>();
  auto run_action = Subcommand(
      "run-action RESOURCE_YAML_PATH ACTION", "Executes resource action",
      "Executes resource action using the lua script configured in the "
      "'resource.customizations' field of 'vorncd-cm' ConfigMap and outputs updated fields",
      R"(
vuvedu admin settings resource-overrides run-action ./deploy.yaml restart --vorncd-cm-path ./vorncd-cm.yaml)",
      2, [cmd_ctx, params](pcli::Command& c, const pcli::Args& args) {
        // Parsed before the resource or the settings are read, so a malformed parameter ends the
        // command with status 1 and nothing printed.
        std::vector<apiclient::application::ResourceActionParameters> parsed;
        for (const auto& param : *params) {
          // The first "=" separates name and value: a=b=c becomes the name a with the value b=c,
          // and a= gives an empty value.
          auto eq = param.find('=');
          if (eq == std::string::npos) cli::Fatal(1, "Invalid parameter format: ", param);
          parsed.push_back({.name = param.substr(0, eq), .value = param.substr(eq + 1)});
        }
        const std::string action_name = args[1];
        // The handler runs before this call returns, so it can capture the locals `parsed` and
        // `action_name` by reference.
        executeResourceOverrideCommand(
            c.Context(), *cmd_ctx, args,
            [&](const json& resource, const v1alpha1::ResourceOverride& override_,
                const Overrides& overrides) {
              if (override_.actions.empty()) {
                Say("Actions are not configured for '%s/%s'", resource);
                return;
              }
              lua::VM vm{.resource_overrides = overrides, .use_open_libs = false};
              // An action name that the entry does not define fails here and ends through the
              // error check.
              auto action = vm.GetResourceAction(resource, action_name);
              cli::CheckError(action);
              auto impacted = vm.ExecuteResourceAction(resource, action->action_lua, parsed);
              cli::CheckError(impacted);
              // A script may hand back several objects, each with its operation. They are only
              // printed here, not applied to a cluster.
              for (const auto& item : *impacted) {
                const json& object = *item.unstructured_obj;
                if (item.operation == lua::K8SOperation::kPatch) {
                  if (object == resource) {
                    std::cout << "No fields had been changed by action: \n" << action->name << "\n";
                    return;
                  }
                  std::cout << "Following fields have been changed:\n\n";
                  ShowDiff(resource, object);
                } else if (item.operation == lua::K8SOperation::kCreate) {
                  // A new object has no earlier state to compare with, so it is printed whole. The
                  // YAML text already ends in a newline, so the one added here leaves an empty
                  // line.
                  std::cout << "Following resource was created:\n" << yaml::ToYAML(object) << "\n";
                }
              }
            });
      });
  run_action->aliases = {"action"};
  // Each --param adds one string to the list, so the flag can be repeated.
  run_action->Flags().StringArrayVar(params.get(), "param", {},
                                     "Action parameters (e.g. --param key1=value1)");
  cmd->AddCommand(std::move(run_action));

  cmd->AddCommand(Subcommand(
      "health RESOURCE_YAML_PATH", "Assess resource health",
      "Assess resource health using the lua script configured in the 'resource.customizations' "
      "field of 'vorncd-cm' ConfigMap",
      R"(
vuvedu admin settings resource-overrides health ./deploy.yaml --vorncd-cm-path ./vorncd-cm.yaml)",
      1, [cmd_ctx](pcli::Command& c, const pcli::Args& args) {
        executeResourceOverrideCommand(
            c.Context(), *cmd_ctx, args,
            [](const json& resource, const v1alpha1::ResourceOverride&,
               const Overrides& overrides) {
              // The entry is left unnamed and unchecked, unlike in the action handlers, because a
              // built-in check may answer for a kind without a script: a Deployment gets a status
              // this way.
              lua::ResourceHealthOverrides health_overrides(overrides);
              auto result = engine::health::GetResourceHealth(resource, &health_overrides);
              if (result.error) cli::CheckError(*result.error);
              // No error and no health means that neither a script nor a built-in check covers the
              // kind, as for a Secret.
              if (!result.health) {
                Say("Health script is not configured for '%s/%s'", resource);
                return;
              }
              std::cout << "STATUS: " << result.health->status << "\n"
                        << "MESSAGE: " << result.health->message << "\n";
            });
      }));
  return cmd;
}

}  // namespace vuvedu::commands::admin
