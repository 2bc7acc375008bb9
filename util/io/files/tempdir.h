// Fresh folders for temporary work.
//
//   auto dir = files::CreateTempDir("");      // "<system temp>/<random UUID>"
//   if (!dir) return errors::Fail(dir.error());
//   ...
//   std::filesystem::remove_all(*dir);        // the caller removes it
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::io::files {

// Creates `base` (the system's temporary folder when empty) joined with a new random UUID,
// with its missing parents, permission bits 0755, and returns its path. Errors: "error creating
// directory name: ...", "error creating tempDir: ...".
errors::Result<std::string> CreateTempDir(std::string_view base);

}  // namespace vuvedu::io::files
