// Reading application sets from a YAML or JSON file, or from an http(s) URL.
//
//   auto sets = ConstructApplicationSet("appset.yaml");
//   if (!sets) cli::CheckError(sets.error());
#pragma once

#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "util/errors/errors.h"

namespace vuvedu::cmd::util {

// The application sets of every document of the file or URL (scheme http or https, any case),
// in document order; empty and "null" documents are skipped; an empty name gives none.
// Errors read "error reading applicationset from file <name>: " followed by "error reading
// file payload: ...", "error splitting YAML to string: ..." or "error unmarshalling appset: ...".
errors::Result<std::vector<application::v1alpha1::ApplicationSet>> ConstructApplicationSet(
    const std::string& file_or_url);

}  // namespace vuvedu::cmd::util
