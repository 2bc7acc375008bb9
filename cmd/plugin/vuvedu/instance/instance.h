// The `instance` command family: Vorn CD instances and their deployment targets on the QMV
// platform.
//
// The family works in the host tool's current HQZ context: it never talks to a Vorn CD API
// server, but to the platform's Kubernetes API and automation REST service at the context's
// server. The entry attaches it to the plugin root:
//
//   root->AddCommand(instance::NewInstanceCommand());
#pragma once

#include <memory>

#include "platform/cli/command.h"

namespace vuvedu::plugin::instance {

// The group command with its subcommands create, list, get, apply, upgrade, delete, versions,
// list-cluster, get-cluster, add-cluster, update-cluster and rm-cluster.
std::unique_ptr<platform::cli::Command> NewInstanceCommand();

}  // namespace vuvedu::plugin::instance
