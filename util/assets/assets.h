// Files compiled into the program (util/assets/files at build time): the status badge template
// "badge.svg" and the UI file tree "ui/" (which holds placeholders only: the directory
// "ui/dist/app/assets/images/resources" and the empty files "ui/dist/app/gitkeep" and
// "ui/dist/app/assets/images/resources/.gitkeep").
//
//   auto svg = assets::ReadFile("badge.svg");            // std::optional<std::string_view>
//   bool dir = assets::IsDir("ui/dist/app/assets");       // true
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "util/embed/embed.h"

namespace vuvedu::assets {

using File = embed::File;

// Every file, sorted by path in ascending byte order.
std::span<const File> Files();

// The content of the file at `path` (relative, "/"-separated), or nullopt.
std::optional<std::string_view> ReadFile(std::string_view path);

// Whether `path` is a directory of the tree: a proper prefix, ending at a "/", of a file's
// path. The empty path is the root.
bool IsDir(std::string_view path);

namespace internal {
extern const File kFiles[];
extern const size_t kFileCount;
}  // namespace internal

}  // namespace vuvedu::assets
