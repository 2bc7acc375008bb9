// Which tool renders a source that names none: a Helm chart or a Kustomize file in the
// application folder decides, otherwise the folder holds plain manifests. The settings may
// switch source types off.
//
//   if (discovery::IsManifestGenerationEnabled("Helm", settings.enabled_source_types)) ...
//   auto type = discovery::AppType(app_path, enabled);   // "Helm", "Kustomize" or "Directory"
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::app::discovery {

// Source types by name; an absent entry counts as enabled.
using EnabledSourceTypes = std::map<std::string, bool>;

// The map's entry for `source_type`, or true when it has none.
bool IsManifestGenerationEnabled(std::string_view source_type, const EnabledSourceTypes& enabled);

// True for the names a Kustomize file may have: "kustomization.yaml", "kustomization.yml",
// "Kustomization" (case matters).
bool IsKustomization(std::string_view name);

// The type of the application folder from the entries it holds itself (subfolders do not
// count): "Kustomize" when one of them that is not a folder has a Kustomize file name,
// else "Helm" when one has a name ending in "Chart.yaml", else "Directory". A type that is
// switched off in `enabled` is not chosen. Failing to list the folder is returned.
errors::Result<std::string> AppType(std::string_view app_path, const EnabledSourceTypes& enabled);

}  // namespace vuvedu::app::discovery
