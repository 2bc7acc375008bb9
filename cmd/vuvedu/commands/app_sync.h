// `app sync`: asks the server to sync applications, optionally previews the differences first,
// waits for each operation and turns a failed or incomplete sync into status 1.
//
//   group->AddCommand(NewApplicationSyncCommand(opts));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/app_diff.h"
#include "pkg/apiclient/apiclient.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "platform/cli/flag.h"
#include "util/context/context.h"

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The flag values of `app sync` that shape the request.
struct SyncRequestFlags {
  std::string revision;
  bool dry_run = false;
  bool prune = false;
  std::string strategy;
  bool force = false;
  bool replace = false;
  bool server_side = false;
  bool apply_out_of_sync_only = false;
  int64_t retry_limit = 0;
  bool retry_refresh = false;
  pcli::Duration retry_backoff_duration{};
  pcli::Duration retry_backoff_max_duration{};
  int64_t retry_backoff_factor = 2;
  std::vector<std::string> revisions;
};

// The sync request for the qualified name ("ns/name" or "name"). An unknown strategy fails
// with "Unknown sync strategy: '<value>'".
errors::Result<apiclient::application::ApplicationSyncRequest> BuildSyncRequest(
    const std::string& qualified_name, const SyncRequestFlags& f,
    std::vector<v1alpha1::SyncOperationResource> resources, std::vector<v1alpha1::Info> infos,
    std::vector<int64_t> source_positions);

// Selector texts group:kind:name of the objects among `manifests` whose labels hold a given
// pair (same key, equal value). Empty and "null" manifests are passed over; undecodable ones
// fail.
errors::Result<std::vector<std::string>> SelectorsFromLabels(
    const std::vector<std::string>& manifests, const std::map<std::string, std::string>& labels);

struct SyncPreviewOptions {
  bool assume_yes = false;  // go on without asking
  int concurrency = -1;     // of server-side diffs
  int max_batch_kb = 250;
  pcli::Duration jq_timeout{};
};

// Prints the differences between the live state of `app` (named `qualified`) and its desired
// state (the server's, or the one rendered from the local folder of `local`) and asks whether
// to go on with its sync. False when there is no difference (nothing to sync); ends the
// program when the user declines. `settings_client` is opened on first use.
bool PreviewSync(const context::Context& ctx, pcli::Command& c,
                 const apiclient::ClientOptions& opts, const apiclient::Client& client,
                 const apiclient::ServiceClient& apps,
                 std::optional<apiclient::ServiceClient>& settings_client,
                 const v1alpha1::Application& app, const std::string& qualified,
                 const DiffTargetOpts& local, const SyncPreviewOptions& options);

std::unique_ptr<pcli::Command> NewApplicationSyncCommand(ClientOptionsPtr opts);

}  // namespace vuvedu::commands
