// `admin export` and `admin import`: the backup stream of a Vorn CD installation.
//
// `export` writes the settings config maps, the service's secrets, the projects, and the
// applications and application sets of the enabled namespaces as one YAML stream: each object
// with its keys sorted and its metadata reduced to name, namespace (only outside the
// control-plane namespace), labels, annotations and finalizers, followed by a "---" line.
// `import SOURCE` reads such a stream and makes the cluster match it, one request per object:
//
//   vuvedu admin export -o backup.yaml                  # 0600, replaced only when complete
//   vuvedu admin import backup.yaml --dry-run           # what would change
//   vuvedu admin import - --prune < backup.yaml         # create, update, delete the rest
//
// The routines below are the steps both commands are made of; the commands themselves are
// NewExportCommand and NewImportCommand.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.h"

namespace vuvedu::commands::admin {

namespace pcli = ::vuvedu::platform::cli;

// `admin export [--out FILE]`. Standard output is written as the objects are read; a file is
// written (owner-only) only once the whole export has been read, replacing any earlier file of
// that name in one step, so a failed export leaves an earlier backup as it was.
std::unique_ptr<pcli::Command> NewExportCommand();

// `admin import SOURCE`: SOURCE is a file or "-" for standard input.
std::unique_ptr<pcli::Command> NewImportCommand();

// Writes `object` to `out` in the stream's form: `metadata` reduced as described above (the
// namespace dropped when it is `ns`), every other top-level member as read, the YAML followed by
// "---\n". A failed write ends the command through the shared error check (status 20). (The
// name carries an underscore because `export` is a keyword.)
void export_(std::ostream& out, const nlohmann::json& object, std::string_view ns);

// The object an import sends to update `live` from `backup`: a copy of `live` with the
// backup's annotations, labels and finalizers (absent ones removed) and, by the live object's
// kind, the backup's `data` (secrets and config maps; null when the backup has none), `spec`
// (projects and application sets) or `spec` and, when the backup has one, `status`
// (applications; with `stop_operation` also `operation` set to null).
nlohmann::json updateLive(const nlohmann::json& backup, const nlohmann::json& live,
                          bool stop_operation);

// Keeps the cluster's tracking: where both objects carry the annotation
// "zuzure.redodire.re/tracking-id", the backup takes the live value; likewise, on its own, for
// the label "app.kubernetes.io/instance". Keys only one side carries are left alone.
void updateTracking(nlohmann::json& backup, const nlohmann::json& live);

// Whether `object` carries the label that `selector` ("key=value") names, value exactly equal.
// An empty selector, one without "=", or one with an empty key or value never matches.
bool isSkipLabelMatches(const nlohmann::json& object, std::string_view selector);

// False only for a live application with an operation under way while `stop_operation` is on:
// such an application must be written (to stop the operation) even when it is unchanged.
bool appNeedsNoOperationStop(const nlohmann::json& live, bool stop_operation);

}  // namespace vuvedu::commands::admin
