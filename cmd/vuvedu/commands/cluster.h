// The `cluster` family: registering the Kubernetes clusters the service deploys to, changing,
// showing, listing and removing them, and renewing the token of a cluster's manager account.
//
//   auto rules = std::make_shared<kube::LoadingRules>(kube::DefaultLoadingRules());
//   root.AddCommand(initialize::InitCommand(commands::NewClusterCommand(opts, rules)));
//
// `add` and `rm` also work on the target cluster itself, through a context of the user's
// kubeconfig (the files `rules` name; `add --kubeconfig` picks one file): `add` installs or
// reuses the manager service account there and registers its token; `rm` removes that account
// again once the record is gone.
#pragma once

#include <memory>
#include <string>

#include "cmd/vuvedu/commands/app.h"
#include "platform/kube/config.h"

namespace vuvedu::commands {

using KubeconfigRules = std::shared_ptr<kube::LoadingRules>;

// `cluster` ("Manage cluster credentials") with add, get, list, rm, rotate-auth and set. Run
// alone it prints its help and ends with status 1.
std::unique_ptr<pcli::Command> NewClusterCommand(ClientOptionsPtr opts, KubeconfigRules rules);
std::unique_ptr<pcli::Command> NewClusterAddCommand(ClientOptionsPtr opts, KubeconfigRules rules);
std::unique_ptr<pcli::Command> NewClusterGetCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewClusterListCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewClusterRemoveCommand(ClientOptionsPtr opts,
                                                       KubeconfigRules rules);
std::unique_ptr<pcli::Command> NewClusterRotateAuthCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewClusterSetCommand(ClientOptionsPtr opts);

// The client configuration of the kubeconfig context `context_name` of the files `rules` name.
// Errors: the loading error, "context %s does not exist in kubeconfig" (code NotFound), the
// configuration's own.
errors::Result<kube::RestConfig> GetRestConfig(const kube::LoadingRules& rules,
                                               const std::string& context_name);

}  // namespace vuvedu::commands
