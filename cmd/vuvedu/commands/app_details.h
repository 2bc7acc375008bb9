// The printers and small routines of application details, shared by `app get`, `app wait` and
// the other application commands: the summary block, sources, conditions, Helm parameters,
// the last operation, and the application's web address.
//
//   std::string url = GetAppURL(ctx, *client, app.metadata.name);
//   PrintAppSummaryTable(app, url, windows);
//   PrintOperationResult(app.status.operation_state);
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "pkg/apiclient/apiclient.h"
#include "pkg/apis/application/v1alpha1/sync_window.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "util/context/context.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// "hard" when hard refresh is asked, else "normal" when refresh is asked, else no value.
std::optional<std::string> GetRefreshType(bool refresh, bool hard_refresh);

// Source name to 1-based position over `spec.sources` (unnamed sources skipped; a later name
// replaces an earlier one).
std::map<std::string, int> GetSourceNameToPositionMap(const v1alpha1::Application& app);

// The destination's server address, else its cluster name.
std::string GetServer(const v1alpha1::Application& app);

// "<url setting>/applications/<name>" when the server has a URL setting, else AppURLDefault.
// Reading the settings fails through the shared error check (status 20).
std::string GetAppURL(const context::Context& ctx, const apiclient::Client& client,
                      std::string_view app_name);
// "http://<server>/applications/<name>" in plain text, else https with ":443" dropped.
std::string AppURLDefault(const apiclient::Client& client, std::string_view app_name);

// "Sync Allowed", "Sync Denied" or "Manual Allowed" for the windows that match the application.
std::string SyncWindowStatus(const v1alpha1::SyncWindows& windows);

// The summary block ("%-20s%s" rows: name, project, server, namespace, URL, sources, sync
// window, sync policy, sync and health status) on `out`.
void PrintAppSummaryTable(const v1alpha1::Application& app, std::string_view app_url,
                          const v1alpha1::SyncWindows& windows, std::ostream& out);
void PrintAppSourceDetails(const v1alpha1::ApplicationSource& source, std::ostream& out);
// The condition table; the caller flushes the writer.
void PrintAppConditions(tabwriter::Writer& w, const v1alpha1::Application& app);
// The Helm parameters of the source at `position` (several sources) or of the only source.
void PrintParams(v1alpha1::Application& app, int position, std::ostream& out);
void PrintHelmParams(const std::optional<v1alpha1::ApplicationSourceHelm>& helm,
                     std::ostream& out);
// `text` cut to `max` code points, the last three replaced by "..." when it is longer.
std::string TruncateString(std::string_view text, size_t max);

// The last operation: kind and revision, phase, start, finish, duration and message. Nothing
// without an operation state.
void PrintOperationResult(const std::optional<v1alpha1::OperationState>& state,
                          std::ostream& out);

}  // namespace vuvedu::commands
