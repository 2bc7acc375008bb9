// What `admin export` and `admin import` share beyond the routines of backup.h.
#pragma once

#include <string>
#include <vector>

#include "cmd/vuvedu/commands/admin/shared.h"
#include "util/context/context.h"

namespace vuvedu::platform::cli {
class FlagSet;
}

namespace vuvedu::commands::admin {

// The config map that names the additional namespaces, and its two keys.
inline constexpr char kCmdParamsConfigMapName[] = "vuvedu-cmd-params-cm";
inline constexpr char kApplicationNamespacesKey[] = "application.namespaces";
inline constexpr char kApplicationSetNamespacesKey[] = "applicationsetcontroller.namespaces";
// The two commands' flags of namespace globs.
inline constexpr char kApplicationNamespacesFlag[] = "application-namespaces";
inline constexpr char kApplicationSetNamespacesFlag[] = "applicationset-namespaces";

// Fills each list of namespace globs whose flag `flags` did not get from "vuvedu-cmd-params-cm"
// (a flag given on the command line wins, even empty: then no namespace is added; the config
// map is read only when a flag was left out, and a failure to read it ends the command with
// status 20), then makes the applications client, and likewise the application sets client,
// reach all namespaces where its list is not empty.
void useAdditionalNamespaces(const context::Context& ctx, vuveDUClientsets& clients,
                             const platform::cli::FlagSet& flags,
                             std::vector<std::string>& applicationNamespaces,
                             std::vector<std::string>& applicationsetNamespaces);

}  // namespace vuvedu::commands::admin
