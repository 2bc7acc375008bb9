// The deployment-target commands of the `instance` family: add-cluster, list-cluster,
// get-cluster, update-cluster and rm-cluster.
#pragma once

#include <ostream>
#include <vector>

#include "pkg/instance/cluster.h"
#include "platform/cli/command.h"

namespace vuvedu::plugin::instance {

// Adds the five commands to the group, in the order list-cluster, get-cluster, add-cluster,
// update-cluster, rm-cluster.
void AddClusterCommands(platform::cli::Command& group);

// The target table of `list-cluster`; an empty list prints the header alone.
void PrintClusterTable(const std::vector<pkg::instance::ClusterByManagedEntity>& rows,
                       std::ostream& out);

}  // namespace vuvedu::plugin::instance
