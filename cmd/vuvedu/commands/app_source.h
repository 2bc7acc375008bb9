// Choosing one source of an application for `app get`, `app set` and `app unset`: by 1-based
// position or by name.
#pragma once

#include <string>

#include "pkg/apis/application/v1alpha1/types.h"

namespace vuvedu::commands {

// Ends the process through the shared error check (status 20) when both a source name and a
// position other than -1 are given: "Only one of source-position and source-name can be
// specified."
void CheckSourceSelectors(const std::string& source_name, int source_position);

// The position the selectors name, after CheckSourceSelectors: the named source's position when
// a name is given (an unknown name logs "Unknown source name '%s'" at fatal level, status 1),
// else `source_position`.
int ResolveSourcePosition(const application::v1alpha1::Application& app,
                          const std::string& source_name, int source_position);

// For an application with several sources, ends the process through the shared error check
// (status 20) unless `source_position` lies in 1..count.
void CheckSourcePosition(const application::v1alpha1::Application& app, int source_position);

// The position to change: ResolveSourcePosition, checked by CheckSourcePosition.
int SelectSourcePosition(const application::v1alpha1::Application& app,
                         const std::string& source_name, int source_position);

}  // namespace vuvedu::commands
