// Files compiled into the program. A component declares its table in its own header and has the
// build write it (`vuvedu_embed` in cmake/module.cmake runs cmake/embed.cmake): each file's path
// relative to the embedded folder ("/"-separated) and its bytes, sorted by path. These functions
// look a table up.
//
//   // in the component's header, inside its namespace:
//   using File = embed::File;
//   namespace internal {
//   extern const File kFiles[];
//   extern const size_t kFileCount;
//   }
//   // in its .cc:
//   std::span<const File> Files() { return {internal::kFiles, internal::kFileCount}; }
//   auto script = embed::ReadFile(Files(), "apps/Deployment/health.lua");
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vuvedu::embed {

struct File {
  std::string_view path;
  std::string_view content;
};

// The content of the file at `path` in `files` (sorted by path), or nullopt.
std::optional<std::string_view> ReadFile(std::span<const File> files, std::string_view path);

// Whether `path` is a directory of the tree `files` (sorted by path) holds: a proper prefix,
// ending at a "/", of a file's path. The empty path is the root.
bool IsDir(std::span<const File> files, std::string_view path);

}  // namespace vuvedu::embed
