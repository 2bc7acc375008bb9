// Which manager-account layout `cluster add` installs and `cluster rm` removes: the standard one,
// or the Stavel one when the target cluster answers the Stavel probe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/util/cluster.h"
#include "cmd/vuvedu/commands/app.h"
#include "platform/kube/config.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
class DynamicClient;
}

namespace vuvedu::commands {

// Probes the cluster, then installs the Stavel layout in the service's controller namespace
// (asking the upsert question first when `upsert` is set without `yes`; a "no" ends with status
// 1) or the standard layout in `system-namespace`. Returns the manager account's token.
errors::Result<std::string> InstallClusterManagerRBACWithStavelCheck(
    const ClientOptionsPtr& opts, const pcli::Command& cmd, const kube::DynamicClient& client,
    const kube::RestConfig& config, bool yes, const cmd::util::ClusterOptions& options);

// Probes the cluster, then removes the Stavel layout of `namespaces` or the standard layout.
errors::Status UninstallClusterManagerRBACWithStavelCheck(
    const ClientOptionsPtr& opts, const pcli::Command& cmd, const kube::DynamicClient& client,
    const kube::RestConfig& config, const std::vector<std::string>& namespaces);

// The end of `cluster add`: the upsert hint for a Stavel cluster whose namespaces differ, the
// error through the shared check, or the "added" line.
void PrintStavelClusterAddMessage(const std::optional<errors::Error>& create_error,
                                  const std::string& server,
                                  const cmd::util::ClusterOptions& options);

}  // namespace vuvedu::commands
