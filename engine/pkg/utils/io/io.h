// Temporary files of the cluster operations (kubeconfigs and manifests).
//
//   auto path = io::CreateTempFile();            // owner-only, exclusive, random decimal name
//   if (!path) return path.error();
//   ... write it, hand it to the operation ...
//   io::DeleteFile(*path);
#pragma once

#include <string>

#include "util/errors/errors.h"

namespace vuvedu::engine::io {

// "/dev/shm" when that path is a directory, else "" (the system's temporary directory). Decided
// once, on the first call.
const std::string& TempDir();

// Creates a new, empty file exclusively in `dir` (TempDir() when empty, and the system's
// temporary directory when that is empty too) with mode 0600 and a random decimal name, closes
// it and returns its path. Retries a few times when a name is taken.
errors::Result<std::string> CreateTempFile(const std::string& dir = "");

// Removes a file when it exists; errors are ignored.
void DeleteFile(const std::string& path);

}  // namespace vuvedu::engine::io
