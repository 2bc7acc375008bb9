/*
 * Turns a source name or a 1-based position into the position of one source and ends the process
 * on bad input. SelectSourcePosition runs the whole chain: conflict check, name lookup, then range
 * check.
 */
#include "cmd/vuvedu/commands/app_source.h"

#include "cmd/vuvedu/commands/app_details.h"
#include "util/cli/fatal.h"
#include "util/log/log.h"

namespace vuvedu::commands {

void CheckSourceSelectors(const std::string& source_name, int source_position) {
  if (!source_name.empty() && source_position != -1) {
    cli::Fatal(cli::kErrorGeneric, "Only one of source-position and source-name can be specified.");
  }
}

int ResolveSourcePosition(const application::v1alpha1::Application& app,
                          const std::string& source_name, int source_position) {
  CheckSourceSelectors(source_name, source_position);
  // Without a name the position is returned unchecked, so -1 can leave here and is judged later by
  // CheckSourcePosition.
  if (source_name.empty()) return source_position;
  auto positions = GetSourceNameToPositionMap(app);
  auto it = positions.find(source_name);
  // Ends the process, so the iterator is read only after a hit.
  if (it == positions.end()) log::Fatalf("Unknown source name '%s'", source_name);
  return it->second;
}

void CheckSourcePosition(const application::v1alpha1::Application& app, int source_position) {
  // A single-source application accepts any position, -1 included.
  if (!app.spec.HasMultipleSources()) return;
  if (source_position < 1) {
    cli::Fatal(cli::kErrorGeneric,
               "Source position should be specified and must be greater than 0 for "
               "applications with multiple sources");
  }
  // The last source is still valid: with three sources 3 passes and 4 ends the process.
  if (source_position > static_cast<int>(app.spec.sources.size())) {
    cli::Fatal(cli::kErrorGeneric,
               "Source position should be less than the number of sources in the application");
  }
}

int SelectSourcePosition(const application::v1alpha1::Application& app,
                         const std::string& source_name, int source_position) {
  int position = ResolveSourcePosition(app, source_name, source_position);
  CheckSourcePosition(app, position);
  return position;
}

}  // namespace vuvedu::commands
