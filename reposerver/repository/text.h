// The text of a manifest file: UTF-8, or UTF-16 when a byte-order mark says so.
//
//   auto text = repository::ReadManifestText(path);   // UTF-8 without a byte-order mark
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::reposerver::repository {

// `bytes` as UTF-8: a UTF-8 byte-order mark is dropped; after a UTF-16 mark (either byte
// order) the rest is converted from UTF-16, unpaired surrogates and a trailing odd byte
// becoming U+FFFD. Anything else is returned as it is.
std::string DecodeManifestText(std::string bytes);

// Reads the whole file at `path` and decodes it as above; the errors of io::ReadFile.
errors::Result<std::string> ReadManifestText(const std::string& path);

}  // namespace vuvedu::reposerver::repository
