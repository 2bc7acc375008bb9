// Sending local manifest files to the server over the GetManifestsWithFiles client stream: the
// matching files are packed into a gzip-compressed tar archive, announced by a header holding
// its SHA-256 checksum, and sent in chunks of at most kChunkSize bytes.
//
//   auto st = manifeststream::SendApplicationManifestQueryWithFiles(
//       ctx, [&](const auto& msg) { return stream->Send(msg); }, "guestbook", "", "./k8s",
//       {"*.yaml", "*.yml", "*.json"});
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apiclient/application/application.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::manifeststream {

inline constexpr size_t kChunkSize = 1024;

using SendFunc = std::function<errors::Status(
    const apiclient::application::ApplicationManifestQueryWithFilesWrapper&)>;

// A gzip-compressed tar archive of the regular files under `dir` (recursively, paths relative
// to it) whose file name matches one of `patterns` (shell globs on the name, not the path).
// Returns the archive and the number of files packed; a directory that cannot be read fails.
struct Archive {
  std::string bytes;
  size_t files = 0;
};
errors::Result<Archive> CompressFiles(const std::string& dir,
                                      const std::vector<std::string>& patterns);

// Packs and sends the files. Errors: "no files to send", "failed to compress files: …",
// "failed to send manifest stream header: …", "failed to send manifest stream file: …",
// "client stream context error: …" when `ctx` ends while sending.
errors::Status SendApplicationManifestQueryWithFiles(const context::Context& ctx,
                                                     const SendFunc& send, std::string_view name,
                                                     std::string_view app_namespace,
                                                     const std::string& dir,
                                                     const std::vector<std::string>& patterns);

}  // namespace vuvedu::manifeststream
