// `admin repo generate-spec`: the repository secret the service would store for a repository
// URL and the repository flags, printed for `kubectl apply` and never written to a cluster.
//
//   vuvedu admin repo generate-spec https://git.example.com/repos/repo --username git
//       --password secret -o yaml   (one line)
//
// The secret is made by the real storage (util/db) over an in-memory Kubernetes API holding
// only the settings config map, so it is laid out exactly as the service lays it out; it
// prints with its data as text under `stringData` (resource_print.h).
#pragma once

#include <memory>

#include "platform/cli/command.h"

namespace vuvedu::commands::admin {

namespace pcli = ::vuvedu::platform::cli;

// The namespace of the in-memory API of the offline manifest generators.
inline constexpr char kOfflineNamespace[] = "vuvedu";

// `repo` with its one subcommand `generate-spec`; alone it prints its help (status 0).
std::unique_ptr<pcli::Command> NewRepoCommand();

// `generate-spec REPOURL` with `--output`/`-o` ("yaml") and the repository flags of `repo add`.
std::unique_ptr<pcli::Command> NewGenRepoSpecCommand();

}  // namespace vuvedu::commands::admin
