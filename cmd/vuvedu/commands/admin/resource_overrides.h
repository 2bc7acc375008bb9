// `admin settings resource-overrides`: what the resource customisations of the settings do to
// one resource held in a local YAML file, worked out in process and printed.
//
//   vuvedu admin settings resource-overrides ignore-differences ./deploy.yaml
//       --vorncd-cm-path ./vorncd-cm.yaml
//
// The subcommands, in order: `ignore-differences`, `ignore-resource-updates`, `list-actions`,
// `run-action` (also `action`) and `health`. Each takes the resource file first; with fewer
// arguments than it needs it prints its help and ends with status 1. The settings come from
// the `commandContext` of `settings` (settings.h). Answers that something is not configured
// end with status 0; unreadable files, settings that cannot be loaded and failures of the
// normaliser, the Lua scripts or the health checks end through the shared error check
// (status 20). Differences are shown with the external diff (KUBECTL_EXTERNAL_DIFF, default
// "diff"), the resource as the live file; its exit status is not the command's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "cmd/vuvedu/commands/admin/settings.h"
#include "pkg/apis/application/v1alpha1/resource_override.h"

namespace vuvedu::commands::admin {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// What a handler gets: the resource, its override (empty when it has none) and all overrides.
using ResourceOverrideHandler =
    std::function<void(const nlohmann::json& resource, const v1alpha1::ResourceOverride& override_,
                       const std::map<std::string, v1alpha1::ResourceOverride>& overrides)>;

// Reads the resource file (args[0]) and the resource overrides, and calls the handler.
void executeResourceOverrideCommand(const context::Context& ctx, commandContext& cmd_ctx,
                                    const pcli::Args& args, const ResourceOverrideHandler& handler);
// The same over the overrides for resource updates; a resource without an entry of its own
// prints "No overrides configured for '<group>/<kind>'" instead of calling the handler.
void executeIgnoreResourceUpdatesOverrideCommand(const context::Context& ctx,
                                                 commandContext& cmd_ctx, const pcli::Args& args,
                                                 const ResourceOverrideHandler& handler);

// `resource-overrides` and its five subcommands.
std::unique_ptr<pcli::Command> NewResourceOverridesCommand(std::shared_ptr<commandContext> cmd_ctx);

}  // namespace vuvedu::commands::admin
